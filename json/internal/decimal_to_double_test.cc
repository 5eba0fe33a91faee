#include "json/internal/decimal_to_double.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace orvane::json {
namespace {

// What the reader gave before its one-pass conversion, as the reference: the JSON number grammar,
// then std::from_chars, with results out of range an error when too large and a signed zero when
// too small.
struct Outcome {
  bool ok = false;
  // Meaningful only when ok is true. Bits are kept because 0.0 == -0.0 would hide a lost sign.
  uint64_t bits = 0;
};

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero ends the integer part: for "01", i stops at 1, short of the size 2, and the
  // last comparison refuses it.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

Outcome Reference(const std::string& text) {
  // Needed first, since std::from_chars accepts texts that JSON does not allow, such as "01", "1."
  // and ".5".
  if (!IsJsonNumber(text)) return {false, 0};
  double d = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  if (res.ec == std::errc() && res.ptr == text.data() + text.size()) return {true, std::bit_cast<uint64_t>(d)};
  if (res.ec == std::errc::result_out_of_range) {
    // std::from_chars gives the same error for too large and too small and leaves d untouched.
    // std::strtod tells them apart: 1e309 becomes infinity and is an error, while 1e-400 becomes a
    // zero with the sign of the text.
    if (std::isinf(std::strtod(text.c_str(), nullptr))) return {false, 0};
    return {true, std::bit_cast<uint64_t>(text[0] == '-' ? -0.0 : 0.0)};
  }
  return {false, 0};
}

// The number read from `text` followed by `rest`, which must be where the reader stops.
Outcome Read(const std::string& text, const std::string& rest) {
  const std::string input = text + rest;
  Reader r(input);
  double d = 0;
  if (!r.ReadDouble(d) || !r.ok()) return {false, 0};
  if (r.position() != text.size()) return {false, 0};
  return {true, std::bit_cast<uint64_t>(d)};
}

// Each text is read alone (the end of the input is near, so the reader scans a copy) and followed
// by more of an array (scanned in place).
void ExpectSameAsReference(const std::string& text) {
  const Outcome want = Reference(text);
  for (const std::string& rest : {std::string(), "," + std::string(80, ' ') + "0]"}) {
    const Outcome got = Read(text, rest);
    ASSERT_EQ(got.ok, want.ok) << text << " followed by " << rest.size() << " bytes";
    if (want.ok) {
      ASSERT_EQ(got.bits, want.bits) << text << " followed by " << rest.size() << " bytes: got "
                                     << std::bit_cast<double>(got.bits) << ", want "
                                     << std::bit_cast<double>(want.bits);
    }
  }
}

TEST(DecimalToDouble, HardCasesAgreeWithFromChars) {
  const char* cases[] = {
      "0",
      "-0",
      "0.0",
      "-0.000",
      "0e10",
      "0E-999999",
      "1",
      "-1",
      "0.1",
      "0.2",
      "0.3",
      "3.14159",
      "9007199254740992",
      "9007199254740993",
      "9007199254740994",
      "9007199254740995",  // ties to even
      "9007199254740993.0",
      "900719925474099.25",
      "4503599627370496.5",
      "4503599627370497.5",
      "1e22",
      "1e23",
      "1e-22",
      "1e-23",
      "7.2057594037927933e16",
      "123456789012345678",
      "1234567890123456789",
      "9999999999999999999",
      "12345678901234567890",  // 20 digits: the general way
      "0.00000000000000000000000000000000000001",
      "1.00000000000000011102230246251565404236316680908203125",
      "2.2250738585072014e-308",
      "2.2250738585072011e-308",
      "2.2250738585072012e-308",  // normal edge
      "4.9406564584124654e-324",
      "5e-324",
      "2.4703282292062327e-324",
      "1e-320",
      "1e-400",
      "-1e-400",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "1e308",
      "1e309",
      "-1e309",
      "8.98846567431158e307",
      "1e-342",
      "1e-343",
      "1e-341",
      "1e308",
      "0.1e309",
      "10e307",
      "1e+2",
      "1E2",
      "1e-0",
      "2.5e-5",
      "123e-2",
      "0.000123",
      "100",
      "1000000000000000000000",
      "00",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "+1",
      "1.e5",
      "-.5",
      "NaN",
      "Infinity",
      "1e99999999999",
      "1e-99999999999",
      "0.0000000000000000000000000000000000000000000000000000000000000000000001e380",
      // Digit runs of every length around the eight-byte steps, and separators right after them.
      "12345678",
      "123456789",
      "1234567890123456",
      "12345678.12345678",
      "0.12345678",
      "0.00000000123456789",
      "0.000000000000000000000000000000000000001",
      "1.0000000",
      "10000000.00000001",
      "0.0",
      "0.00000000",
      "-0.00000000e5",
      "1e0000007",
      "1e00000007",  // an exponent of eight digits: the general way
      "1.5e+0300",
      "17976931348623157e292",
      "-2.2250738585072014e-308",
      "2.225073858507201e-308",  // the largest subnormal, written shortest
      "0.30000000000000004",
      "4.35679845e-6",
      "1.7976931348623157e+308",
      "9.999999999999999e22",
      "8.988465674311579e307",
      "0.5e-323",
      "1.",
      "1.e",
      "1e+-5",
      "--1",
      "-a",
  };
  for (const char* c : cases) ExpectSameAsReference(c);
}

TEST(DecimalToDouble, RandomDoublesAndDecimalsAgreeWithFromChars) {
  std::mt19937_64 rng(271828);
  char buf[64];
  // Doubles of every exponent, written shortest, with 17 digits and with fewer digits.
  for (int i = 0; i < 200000; ++i) {
    // Random bits spread the values evenly over the exponents, where random values from a range
    // would hardly reach the small ones.
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    ExpectSameAsReference(std::string(buf, end));
    // The precision counts digits after the point, so 0 to 18 gives 1 to 19 significant digits.
    end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, static_cast<int>(rng() % 19)).ptr;
    ExpectSameAsReference(std::string(buf, end));
    if (HasFailure()) return;
  }
  // Decimals of up to 19 digits in fixed and exponent forms over the whole exponent range.
  for (int i = 0; i < 200000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 19);
    std::string m;
    // The first digit is 1 to 9, since a leading zero would break the JSON grammar in the forms
    // that begin with m.
    for (int k = 0; k < digits; ++k) m += static_cast<char>('0' + (k == 0 ? 1 + rng() % 9 : rng() % 10));
    std::string text = (rng() & 1) ? "-" : "";
    const int form = static_cast<int>(rng() % 3);
    if (form == 0) {
      text += m + "e" + std::to_string(static_cast<int>(rng() % 680) - 360);
    } else if (form == 1) {
      // The point stays below m.size(), so at least one digit follows it: 512 becomes 0.512, 5.12
      // or 51.2.
      const size_t point = rng() % m.size();
      text += (point == 0 ? "0" : m.substr(0, point)) + "." + m.substr(point);
    } else {
      // Leading zeros add no significant digits but lower the value: 29 zeros before a 5, with
      // e-299, is 5e-329, which rounds to zero.
      text += "0." + std::string(rng() % 30, '0') + m + "e-" + std::to_string(rng() % 300);
    }
    ExpectSameAsReference(text);
    if (HasFailure()) return;
  }
}

// An empty result means that the caller must convert the text another way, not that the number is
// invalid.
TEST(DecimalToDouble, AnswersOnlyForNormalFiniteResults) {
  using internal::DecimalToDouble;
  EXPECT_EQ(DecimalToDouble(1, 0, false), 1.0);
  EXPECT_EQ(DecimalToDouble(25, -1, true), -2.5);
  EXPECT_EQ(DecimalToDouble(0, 0, false), std::nullopt);
  EXPECT_EQ(DecimalToDouble(5, -324, false), std::nullopt);  // subnormal
  EXPECT_EQ(DecimalToDouble(1, 309, false), std::nullopt);   // infinite
  EXPECT_EQ(DecimalToDouble(1, -343, false), std::nullopt);  // below the table
}

}  // namespace
}  // namespace orvane::json
