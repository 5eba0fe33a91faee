#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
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

TEST(Utf8, SequenceLengthAndValidityAgree) {
  struct Case {
    std::string in;
    size_t first;  // Utf8SequenceLength of the whole text
    bool valid;    // IsValidUtf8 of the whole text
  };
  const Case cases[] = {
      {"", 0, true},
      {"a", 1, true},
      {std::string("\0", 1), 1, true},
      {"\x7f", 1, true},
      {"\xc2\x80", 2, true},          // U+0080, the first two-byte character
      {"\xdf\xbf", 2, true},          // U+07FF
      {"\xe0\xa0\x80", 3, true},      // U+0800
      {"\xed\x9f\xbf", 3, true},      // U+D7FF, just below the surrogates
      {"\xee\x80\x80", 3, true},      // U+E000, just above them
      {"\xef\xbf\xbf", 3, true},      // U+FFFF
      {"\xf0\x90\x80\x80", 4, true},  // U+10000
      {"\xf4\x8f\xbf\xbf", 4, true},  // U+10FFFF, the last code point
      {"\xc0\x80", 0, false},         // overlong forms of U+0000, '/', U+07FF and U+FFFF
      {"\xc1\xbf", 0, false},
      {"\xe0\x9f\xbf", 0, false},
      {"\xf0\x8f\xbf\xbf", 0, false},
      {"\xed\xa0\x80", 0, false},  // surrogates U+D800 and U+DFFF
      {"\xed\xbf\xbf", 0, false},
      {"\xf4\x90\x80\x80", 0, false},  // U+110000
      {"\xf5\x80\x80\x80", 0, false},
      {"\xff", 0, false},
      {"\x80", 0, false},  // a continuation byte alone
      {"\xc3", 0, false},  // truncated sequences
      {"\xe2\x9c", 0, false},
      {"\xf0\x9f\x98", 0, false},
      {"\xe2\x28\xa1", 0, false},       // a continuation byte missing in the middle
      {"ok \xe2\x9c\x93 ok", 1, true},  // the check reads past the first character
      {"ok \xe2\x9c", 1, false},        // and up to the end
      {"\xc3\xa9\xc3", 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.in), c.first) << Quote(c.in);
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << Quote(c.in);
  }
}

// The value, or the error message.
template <class T>
std::string Parsed(std::string_view text, IntSyntax syntax = {}) {
  const Result<T> r = ParseInt<T>(text, syntax);
  if (!r.ok()) return r.error().Message();
  return std::to_string(*r);
}

TEST(ParseInt, ReadsWholeTextsExactlyAtEveryWidth) {
  struct Case {
    std::string text;
    std::string int8, uint8, int32, uint32, int64, uint64;
  };
  const std::string syntax = ": invalid syntax";
  const std::string range = ": value out of range";
  auto err = [](const std::string& text, const std::string& what) { return "parsing " + Quote(text) + what; };
  const Case cases[] = {
      {"0", "0", "0", "0", "0", "0", "0"},
      {"-0", "0", err("-0", syntax), "0", err("-0", syntax), "0", err("-0", syntax)},
      {"127", "127", "127", "127", "127", "127", "127"},
      {"128", err("128", range), "128", "128", "128", "128", "128"},
      {"-128", "-128", err("-128", syntax), "-128", err("-128", syntax), "-128", err("-128", syntax)},
      {"-129", err("-129", range), err("-129", syntax), "-129", err("-129", syntax), "-129", err("-129", syntax)},
      {"255", err("255", range), "255", "255", "255", "255", "255"},
      {"256", err("256", range), err("256", range), "256", "256", "256", "256"},
      {"2147483647", err("2147483647", range), err("2147483647", range), "2147483647", "2147483647", "2147483647",
       "2147483647"},
      {"2147483648", err("2147483648", range), err("2147483648", range), err("2147483648", range), "2147483648",
       "2147483648", "2147483648"},
      {"-2147483648", err("-2147483648", range), err("-2147483648", syntax), "-2147483648", err("-2147483648", syntax),
       "-2147483648", err("-2147483648", syntax)},
      {"-2147483649", err("-2147483649", range), err("-2147483649", syntax), err("-2147483649", range),
       err("-2147483649", syntax), "-2147483649", err("-2147483649", syntax)},
      {"4294967296", err("4294967296", range), err("4294967296", range), err("4294967296", range),
       err("4294967296", range), "4294967296", "4294967296"},
      {"9223372036854775807", err("9223372036854775807", range), err("9223372036854775807", range),
       err("9223372036854775807", range), err("9223372036854775807", range), "9223372036854775807",
       "9223372036854775807"},
      {"9223372036854775808", err("9223372036854775808", range), err("9223372036854775808", range),
       err("9223372036854775808", range), err("9223372036854775808", range), err("9223372036854775808", range),
       "9223372036854775808"},
      {"-9223372036854775808", err("-9223372036854775808", range), err("-9223372036854775808", syntax),
       err("-9223372036854775808", range), err("-9223372036854775808", syntax), "-9223372036854775808",
       err("-9223372036854775808", syntax)},
      {"18446744073709551616", err("18446744073709551616", range), err("18446744073709551616", range),
       err("18446744073709551616", range), err("18446744073709551616", range), err("18446744073709551616", range),
       err("18446744073709551616", range)},
      {"007", "7", "7", "7", "7", "7", "7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed<int8_t>(c.text), c.int8) << c.text;
    EXPECT_EQ(Parsed<uint8_t>(c.text), c.uint8) << c.text;
    EXPECT_EQ(Parsed<int32_t>(c.text), c.int32) << c.text;
    EXPECT_EQ(Parsed<uint32_t>(c.text), c.uint32) << c.text;
    EXPECT_EQ(Parsed<int64_t>(c.text), c.int64) << c.text;
    EXPECT_EQ(Parsed<uint64_t>(c.text), c.uint64) << c.text;
  }
}

TEST(ParseInt, RejectsAnythingButTheNumber) {
  // Each is a syntax error for int64_t, with or without the plus sign.
  const std::string texts[] = {
      "",
      "-",
      "+",
      "--1",
      "+-1",
      "-+1",
      "++1",
      " 1",
      "1 ",
      "1\n",
      "\t1",
      "1x",
      "x1",
      "1.0",
      "1e3",
      "0x10",
      "1_000",
      "１",
      "9223372036854775808x",  // junk after an overflowing number is junk first
      std::string("1\0", 2),
  };
  for (const std::string& text : texts) {
    for (bool plus : {false, true}) {
      const Result<int64_t> r = ParseInt<int64_t>(text, {.plus_sign = plus});
      ASSERT_FALSE(r.ok()) << Quote(text);
      EXPECT_TRUE(Is(r.error(), ErrSyntax())) << Quote(text);
      EXPECT_FALSE(Is(r.error(), ErrRange())) << Quote(text);
      EXPECT_EQ(r.error().Message(), "parsing " + Quote(text) + ": invalid syntax");
    }
  }
  const Result<int64_t> big = ParseInt<int64_t>("-9223372036854775809");
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), ErrRange()));
  EXPECT_FALSE(Is(big.error(), ErrSyntax()));
}

// The whole numbers of the host's configuration texts: an optional sign and decimal digits.
TEST(ParseInt, WithPlusSignAcceptsOnlySignAndDigits) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"10MB", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const Result<int64_t> got = ParseInt<int64_t>(text, {.plus_sign = true});
    EXPECT_EQ(got.ok() ? std::optional<int64_t>(*got) : std::nullopt, want) << text;
  }
}

TEST(ParseInt, PlusSignAndBaseWhenAsked) {
  struct Case {
    std::string text;
    IntSyntax syntax;
    std::string int64, uint16;
  };
  const std::string bad = ": invalid syntax";
  auto err = [](const std::string& text, const std::string& what) { return "parsing " + Quote(text) + what; };
  const Case cases[] = {
      {"+1", {}, err("+1", bad), err("+1", bad)},
      {"+1", {.plus_sign = true}, "1", "1"},
      {"+0", {.plus_sign = true}, "0", "0"},
      {"+65536", {.plus_sign = true}, "65536", err("+65536", ": value out of range")},
      {"-1", {.plus_sign = true}, "-1", err("-1", bad)},
      {"ff", {.base = 16}, "255", "255"},
      {"FFFF", {.base = 16}, "65535", "65535"},
      {"10000", {.base = 16}, "65536", err("10000", ": value out of range")},
      {"0xff", {.base = 16}, err("0xff", bad), err("0xff", bad)},
      {"-7fffffffffffffff", {.base = 16}, "-9223372036854775807", err("-7fffffffffffffff", bad)},
      {"g", {.base = 16}, err("g", bad), err("g", bad)},
      {"+a", {.base = 16, .plus_sign = true}, "10", "10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed<int64_t>(c.text, c.syntax), c.int64) << c.text;
    EXPECT_EQ(Parsed<uint16_t>(c.text, c.syntax), c.uint16) << c.text;
  }
}

}  // namespace
}  // namespace orvane::base
