/*
 * Checks that Any keeps a value under its exact type, stores texts as std::string and tells a
 * typed null from the untyped one.
 */
#include "base/any.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane::base {
namespace {

TEST(Any, TypeIsExact) {
  Any v = int32_t{7};
  EXPECT_TRUE(v.Is<int32_t>());
  EXPECT_FALSE(v.Is<int64_t>());
  EXPECT_EQ(v.As<int32_t>(), 7);
  EXPECT_EQ(v.Get<int64_t>(), nullptr);
  EXPECT_THROW(v.As<int64_t>(), UsageFault);
  Any n = std::optional<double>{};
  EXPECT_TRUE(n.has_value());  // a typed null is a value
  EXPECT_TRUE(n.Is<std::optional<double>>());
}

TEST(Any, TextsAreStoredAsStrings) {
  Any a = "literal";
  Any b = std::string_view("view");
  EXPECT_EQ(a.As<std::string>(), "literal");
  EXPECT_EQ(b.As<std::string>(), "view");
}

TEST(Any, UntypedNullAndNames) {
  Any none;
  Any null = nullptr;
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(null.has_value());
  EXPECT_EQ(none.TypeName(), "nil");
  EXPECT_EQ(Any(int{1}).TypeName(), "int");
  // Only a fragment is compared, because the spelling of the allocator argument in the demangled
  // name depends on the standard library.
  EXPECT_NE(Any(std::vector<int>{}).TypeName().find("vector<int"), std::string::npos);
}

}  // namespace
}  // namespace orvane::base
