#include "runtime/throw_site.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/symbolizer.h"

namespace test_throws {

[[gnu::noinline]] void ThrowsRuntimeError() { throw std::runtime_error("thrown here"); }
[[gnu::noinline]] void ThrowsInt() { throw 7; }
// A throw from inside the C++ library (std::__throw_out_of_range_fmt).
[[gnu::noinline]] char AtOutOfRange(const std::string& s) { return s.at(s.size() + 3); }

}  // namespace test_throws

namespace orvane::runtime {
namespace {

std::exception_ptr Caught(void (*f)()) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::string FirstFunction(const CallStack& stack) {
  if (stack.empty()) return "";
  Symbolized s = Symbolize(stack[0]);
  return s.Frames.empty() ? "" : s.Frames.back().Function;
}

TEST(ThrowSite, IsWhereTheExceptionWasThrown) {
  std::exception_ptr runtime_error = Caught(test_throws::ThrowsRuntimeError);
  std::exception_ptr integer = Caught(test_throws::ThrowsInt);
  std::exception_ptr library = Caught([] { (void)test_throws::AtOutOfRange("abc"); });
  // Each failure finds its own throw, the older ones too, and the stack goes on to this test.
  EXPECT_EQ(FirstFunction(ThrowSite(runtime_error)), "test_throws::ThrowsRuntimeError()");
  EXPECT_EQ(FirstFunction(ThrowSite(integer)), "test_throws::ThrowsInt()");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer builds link the C++ library dynamically: its own throws bypass the wrapper there.
  CallStack at = ThrowSite(library);
  EXPECT_NE(FormatStack(at).find("test_throws::AtOutOfRange("), std::string::npos) << FormatStack(at);
  EXPECT_NE(FormatStack(at).find("IsWhereTheExceptionWasThrown"), std::string::npos) << FormatStack(at);
#endif

  // A rethrow keeps the first throw's record.
  std::exception_ptr again;
  try {
    try {
      test_throws::ThrowsInt();
    } catch (...) {
      throw;
    }
  } catch (...) {
    again = std::current_exception();
  }
  EXPECT_EQ(FirstFunction(ThrowSite(again)), "test_throws::ThrowsInt()");
}

TEST(ThrowSite, NothingForFailuresThrownElsewhere) {
  EXPECT_TRUE(ThrowSite(nullptr).empty());
  std::exception_ptr other_thread;
  std::thread([&] { other_thread = Caught(test_throws::ThrowsRuntimeError); }).join();
  EXPECT_TRUE(ThrowSite(other_thread).empty());
  // Pushed out of the ring by later throws.
  std::exception_ptr old = Caught(test_throws::ThrowsRuntimeError);
  std::exception_ptr kept[kThrowSiteRing];
  for (auto& k : kept) k = Caught(test_throws::ThrowsInt);
  EXPECT_TRUE(ThrowSite(old).empty());
  EXPECT_FALSE(ThrowSite(kept[0]).empty());
}

}  // namespace
}  // namespace orvane::runtime
