#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::base {
namespace {

TEST(Quote, GivesOneLineOfValidUtf8ForAnyInput) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"grüße ✓ 😀", "\"grüße ✓ 😀\""},                 // printable characters stay as they are
      {"\xff\xc3", R"("\xff\xc3")"},                  // invalid bytes and a cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\u0085\u00a0\u200b\u2028\u202e\ufeff", R"("\u0085\u00a0\u200b\u2028\u202e\ufeff")"},
      {"\U000E0041\U00100000", R"("\U000e0041\U00100000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(Quote, CutsAtCharacterBoundaries) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"abcdef", 3, R"("abc"...)"},
      {"abc", 3, R"("abc")"},
      {"aü", 2, R"("a"...)"},  // the two-byte character would cross the limit
      {"a\n", 1, R"("a"...)"},
      {"\xff\xff", 1, R"("\xff"...)"},
      {"", 0, R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in, c.max), c.out) << c.out;
}

}  // namespace
}  // namespace orvane::base
