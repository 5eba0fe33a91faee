#include "runtime/symbolizer.h"

#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace test_symbols {

// Known functions at known lines, outside orvane::runtime so none of them counts as the layer's.
int g_known_line = 0;
[[gnu::noinline]] orvane::runtime::CallStack KnownFunction() {
  g_known_line = __LINE__ + 1;
  orvane::runtime::CallStack s = orvane::runtime::CaptureStack();
  // Leaves something to do after the call, so the compiler can't turn the capture into a tail call
  // and lose this function's frame.
  asm volatile("" ::: "memory");
  return s;
}

int g_inlined_line = 0, g_call_line = 0;
// Forced inline, so its code lies inside Outer and the stack holds no return address of its own
// for it. The capture must stay on the line after the assignment.
[[gnu::always_inline]] inline orvane::runtime::CallStack InlinedHelper() {
  g_inlined_line = __LINE__ + 1;
  orvane::runtime::CallStack s = orvane::runtime::CaptureStack();
  return s;
}
// Stays out of line to be the one real frame around InlinedHelper. It stores the line of the call,
// which the outer frame of the inline chain should report, so these two statements must stay
// adjacent as well.
[[gnu::noinline]] orvane::runtime::CallStack Outer() {
  g_call_line = __LINE__ + 1;
  orvane::runtime::CallStack s = InlinedHelper();
  asm volatile("" ::: "memory");
  return s;
}

// Inlined code: a member of a class template (named in full from its linkage name) inside a lambda
// (which -g1 debug information names "operator()" only, as addr2line does), inlined into one
// function.
template <typename T>
struct Box {
  [[gnu::always_inline]] orvane::runtime::CallStack Get(T) const { return orvane::runtime::CaptureStack(); }
};
[[gnu::noinline]] orvane::runtime::CallStack WithInlinedLambda() {
  auto inner = [](int k) __attribute__((always_inline)) { return Box<int>{}.Get(k); };
  orvane::runtime::CallStack s = inner(1);
  asm volatile("" ::: "memory");
  return s;
}

// Gives the demangler a name with class template arguments as well as a parameter type.
template <typename T>
struct Holder {
  [[gnu::noinline]] static orvane::runtime::CallStack Templated(const std::vector<T>&) {
    orvane::runtime::CallStack s = orvane::runtime::CaptureStack();
    asm volatile("" ::: "memory");
    return s;
  }
};

}  // namespace test_symbols

namespace orvane::runtime {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: for a shorter s the subtraction would wrap round and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TEST(Symbolize, NamesAFunctionWithFileLineStartAndEntry) {
  CallStack stack = test_symbols::KnownFunction();
  ASSERT_FALSE(stack.empty());
  Symbolized s = Symbolize(stack[0]);
  ASSERT_TRUE(s.Ok);
  // One frame, since nothing between KnownFunction and the capture was inlined.
  ASSERT_EQ(s.Frames.size(), 1u);
  const Frame& f = s.Frames[0];
  EXPECT_EQ(f.Function, "test_symbols::KnownFunction()");
  EXPECT_TRUE(EndsWith(f.File, "runtime/symbolizer_test.cc")) << f.File;
  EXPECT_EQ(f.Line, test_symbols::g_known_line);
  EXPECT_EQ(f.Entry, reinterpret_cast<uintptr_t>(&test_symbols::KnownFunction));
  EXPECT_EQ(f.StartLine, test_symbols::g_known_line - 2);  // the line of the declarator
  // A captured entry is a return address, which may already belong to the next statement. One byte
  // less falls inside the call instruction, so the lookup finds the line of the call.
  EXPECT_EQ(s.PC, stack[0] - 1);

  // The caller's frame is this test.
  ASSERT_GE(stack.size(), 2u);
  Symbolized caller = Symbolize(stack[1]);
  ASSERT_TRUE(caller.Ok);
  // back() is the outermost function of the chain. Only part of its name is compared, because
  // gtest builds the test's class name around it.
  EXPECT_NE(caller.Frames.back().Function.find("NamesAFunctionWithFileLineStartAndEntry"), std::string::npos);
}

TEST(Symbolize, GivesTheInlineChainInnermostFirst) {
  CallStack stack = test_symbols::Outer();
  ASSERT_FALSE(stack.empty());
  Symbolized s = Symbolize(stack[0]);
  ASSERT_TRUE(s.Ok);
  // One address gives two frames here: the inlined function first, then the function it was
  // inlined into.
  ASSERT_EQ(s.Frames.size(), 2u);
  EXPECT_EQ(s.Frames[0].Function, "test_symbols::InlinedHelper()");
  EXPECT_EQ(s.Frames[0].Line, test_symbols::g_inlined_line);
  EXPECT_EQ(s.Frames[0].StartLine, 0);
  EXPECT_EQ(s.Frames[1].Function, "test_symbols::Outer()");
  EXPECT_EQ(s.Frames[1].Line, test_symbols::g_call_line);
  for (const Frame& f : s.Frames) {
    // The inlined copy has no symbol of its own, so both frames share the address of Outer.
    EXPECT_EQ(f.Entry, reinterpret_cast<uintptr_t>(&test_symbols::Outer));
    EXPECT_TRUE(EndsWith(f.File, "runtime/symbolizer_test.cc")) << f.File;
  }
}

// The frames of an address, as addr2line reads them from this executable: "function\nfile:line"
// pairs, innermost first.
std::vector<std::pair<std::string, std::string>> Addr2line(uintptr_t pc) {
  std::vector<std::pair<std::string, std::string>> out;
  // addr2line reads the file's own addresses: the executable's load bias (0 when it isn't
  // position-independent, as in the static build) comes off.
  uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        *static_cast<uintptr_t*>(data) = info->dlpi_addr;
        return 1;  // the first object listed is the executable
      },
      &bias);
  char command[512];
  std::snprintf(command, sizeof command, "addr2line -f -i -C -e /proc/%d/exe 0x%zx", static_cast<int>(getpid()),
                static_cast<size_t>(pc - bias));
  std::FILE* p = ::popen(command, "r");
  if (p == nullptr) return out;
  char function[4096], where[4096];
  while (std::fgets(function, sizeof function, p) != nullptr && std::fgets(where, sizeof where, p) != nullptr) {
    std::string f(function), w(where);
    f.pop_back();
    w = w.substr(0, w.rfind(':'));
    out.emplace_back(f, w);
  }
  ::pclose(p);
  return out;
}

TEST(Symbolize, InlinedFramesCarryTheNamesAndFilesAddr2lineGives) {
  for (CallStack stack : {test_symbols::WithInlinedLambda(), test_symbols::Outer()}) {
    ASSERT_FALSE(stack.empty());
    Symbolized s = Symbolize(stack[0]);
    ASSERT_TRUE(s.Ok);
    ASSERT_GE(s.Frames.size(), 2u);
    auto expected = Addr2line(s.PC);
    ASSERT_EQ(expected.size(), s.Frames.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(s.Frames[i].Function, expected[i].first) << i;
      EXPECT_TRUE(EndsWith(s.Frames[i].File, expected[i].second.substr(expected[i].second.rfind('/') + 1)))
          << s.Frames[i].File << " vs " << expected[i].second;
      EXPECT_EQ(s.Frames[i].Inlined, i + 1 < expected.size()) << i;
    }
  }
}

TEST(Symbolize, DemanglesInFullAndCachesAndSurvivesNonsense) {
  CallStack stack = test_symbols::Holder<std::string>::Templated({});
  Symbolized s = Symbolize(stack[0]);
  ASSERT_TRUE(s.Ok);
  // The text is tied to libstdc++'s std::__cxx11 string and to the demangler's spacing, such as ">
  // >". Another standard library would give another name.
  EXPECT_EQ(s.Frames.back().Function,
            "test_symbols::Holder<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > >"
            "::Templated(std::vector<std::__cxx11::basic_string<char, std::char_traits<char>, "
            "std::allocator<char> >, std::allocator<std::__cxx11::basic_string<char, "
            "std::char_traits<char>, std::allocator<char> > > > const&)");
  Symbolized again = Symbolize(stack[0]);
  EXPECT_EQ(again.Frames.back().Function, s.Frames.back().Function);
  EXPECT_EQ(again.Frames.back().Line, s.Frames.back().Line);

  // Values at both ends of the address range, where no code lies. Zero is an edge case of its own,
  // since one less than an unsigned 0 is the largest address.
  for (uintptr_t nonsense : {uintptr_t{0}, uintptr_t{1}, uintptr_t{0x10}, ~uintptr_t{0}}) {
    Symbolized n = Symbolize(nonsense);
    EXPECT_FALSE(n.Ok) << nonsense;
  }
  EXPECT_EQ(Demangle("_ZN3foo3barEv"), "foo::bar()");
  EXPECT_EQ(Demangle("main"), "main");
}

// More distinct addresses than the cache holds, with a known one looked up again in between: its
// entry moves between the cache's generations and is dropped and read again, and stays right.
TEST(Symbolize, StaysRightPastTheCacheBound) {
  CallStack stack = test_symbols::KnownFunction();
  const uintptr_t code = reinterpret_cast<uintptr_t>(&test_symbols::KnownFunction);
  for (uintptr_t i = 0; i < 20000; ++i) {
    (void)SymbolizePC(code + 3 * i);
    if (i % 997 == 0) {
      Symbolized s = Symbolize(stack[0]);
      ASSERT_FALSE(s.Frames.empty()) << i;
      ASSERT_EQ(s.Frames[0].Function, "test_symbols::KnownFunction()") << i;
    }
  }
}

TEST(Symbolize, ManyThreadsAtOnceAgree) {
  CallStack stack = test_symbols::KnownFunction();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (uintptr_t a : stack) {
        Symbolized s = Symbolize(a);
        // Only the innermost address has a name known beforehand; the other lookups just add
        // concurrent load. The counter is atomic because gtest's checks run after the joins, on
        // the main thread.
        if (a == stack[0] && (s.Frames.empty() || s.Frames[0].Function != "test_symbols::KnownFunction()")) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

// The vDSO has no file to read: its functions are named from the symbol table the kernel maps.
TEST(Symbolize, NamesFunctionsOfTheVdso) {
  std::set<std::string> names;
  for (const Mapping& m : ReadMappings()) {
    if (m.File != "[vdso]") continue;
    for (uintptr_t a = m.Start; a < m.End; a += 4) {
      Symbolized s = SymbolizePC(a);
      if (s.Ok) names.insert(s.Frames[0].Function);
    }
  }
  EXPECT_TRUE(names.count("__vdso_clock_gettime")) << names.size();
  EXPECT_TRUE(names.count("__vdso_gettimeofday")) << names.size();
}

TEST(IsRuntimeFunction, LayerAndAllocatorEntryPoints) {
  struct Case {
    std::string_view name;
    bool runtime, task_exit;
  };
  // Near misses sit among the matches: "orvane::runtimefoo()" lacks the "::" after the namespace
  // and "mallocate" merely begins with "malloc", so a bare prefix comparison would fail. The empty
  // name belongs to neither group.
  const Case cases[] = {
      {"orvane::runtime::CaptureStack(int)", true, false},
      {"orvane::runtime::(anonymous namespace)::SampleAllocation(unsigned long)", true, false},
      {"__wrap_malloc", true, false},
      {"malloc", true, false},
      {"operator new(unsigned long)", true, false},
      {"operator delete(void*, unsigned long)", true, false},
      {"orvane::runtimefoo()", false, false},
      {"orvane::backend::QueryData()", false, false},
      {"mallocate", false, false},
      {"start_thread", false, true},
      {"clone3", false, true},
      {"__libc_start_call_main", false, true},
      {"_start", false, true},
      {"main", false, false},
      {"std::thread::_State_impl<>::_M_run()", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRuntimeFunction(c.name), c.runtime) << c.name;
    EXPECT_EQ(IsTaskExitFunction(c.name), c.task_exit) << c.name;
  }
}

TEST(FormatStack, OneLinePerFrameWithFileAndLine) {
  CallStack stack = test_symbols::Outer();
  std::string text = FormatStack(stack);
  std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first.substr(0, first.find(" at ")), "test_symbols::InlinedHelper()");
  EXPECT_TRUE(EndsWith(first, "runtime/symbolizer_test.cc:" + std::to_string(test_symbols::g_inlined_line))) << first;
  // Cuts out the text between the first two newlines. If the first line has 5 characters and the
  // second newline is at 12, the cut starts at 6 and takes 12 - 5 - 1 = 6 characters.
  std::string second = text.substr(first.size() + 1, text.find('\n', first.size() + 1) - first.size() - 1);
  EXPECT_TRUE(EndsWith(second, "symbolizer_test.cc:" + std::to_string(test_symbols::g_call_line))) << second;
  EXPECT_NE(text.find("OneLinePerFrameWithFileAndLine"), std::string::npos) << text;
  // An address without a symbol is printed in hex, already lowered by one: 0x10 becomes 0xf.
  EXPECT_EQ(FormatStack({0x10}), "0xf\n");
  EXPECT_EQ(FormatStack({}), "");
}

}  // namespace
}  // namespace orvane::runtime
