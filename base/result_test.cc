/*
 * Checks Result and its propagation macros through small halving helpers, then misuse and
 * move-only values.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace orvane::base {
namespace {

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value %d", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  ORVANE_ASSIGN_OR_RETURN(int h, Half(v));
  // Assigns the existing h. The macro's temporary is named after its line, so two uses in one
  // scope need separate lines.
  ORVANE_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

Error Check(int v) {
  ORVANE_RETURN_IF_ERROR(Half(v).error());
  return nullptr;
}

TEST(Result, ValueOrError) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, and the second halving fails.
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
  EXPECT_EQ(Quarter(6).value_or(-1), -1);
  EXPECT_FALSE(Check(4));
  EXPECT_EQ(Check(5).Message(), "odd value 5");
}

TEST(Result, MisuseIsAUsageFault) {
  EXPECT_THROW((void)Result<int>{Error()}, UsageFault);
  Result<int> failed = New("nope");
  EXPECT_THROW((void)failed.value(), UsageFault);
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  // The move selects the rvalue overload of value().
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace orvane::base
