// Conversion of a decimal number, given as its significant digits and decimal exponent, to the
// nearest double (ties to even), for the JSON reader: the reader checks the grammar of a number and
// gathers its digits in the same pass, so the text is not read a second time to convert it.
//
// The method is the one of Eisel and Lemire (a 64x128-bit product with a truncated power of five,
// whose error is too small to ever change the rounding, as Mushtak and Lemire proved for up to 19
// digits). It answers only for results that are normal finite doubles; for zero, subnormal and
// infinite results it gives nothing and the caller converts the text with std::from_chars, which
// also decides how out-of-range values are reported.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "json/internal/powers_of_five.h"

namespace orvane::json::internal {

// The high and low halves of a * b.
inline void Multiply128(uint64_t a, uint64_t b, uint64_t& high, uint64_t& low) {
  __extension__ using Wide = unsigned __int128;
  const Wide p = static_cast<Wide>(a) * b;
  high = static_cast<uint64_t>(p >> 64);
  low = static_cast<uint64_t>(p);
}

// The double nearest to digits * 10^exponent (negated when `negative`), for 0 < digits < 10^19.
// Inline: the reader converts every number with it, and a call costs a good part of the work.
inline std::optional<double> DecimalToDouble(uint64_t w, int64_t q, bool negative) {
  constexpr int kMantissaBits = 52;
  constexpr int kMinimumExponent = -1023;
  constexpr int kInfinitePower = 0x7FF;
  // Only in this range of decimal exponents can a product be exactly halfway between two doubles.
  constexpr int64_t kMinExponentRoundToEven = -4;
  constexpr int64_t kMaxExponentRoundToEven = 23;
  if (w == 0 || q < kSmallestPowerOfTen || q > kLargestPowerOfTen) return std::nullopt;
  const int lz = std::countl_zero(w);
  w <<= lz;

  // The top of w * 5^q; the second half of the power only matters when the bits below the
  // mantissa (and its rounding bits) are all ones.
  const size_t index = static_cast<size_t>(q - kSmallestPowerOfTen);
  uint64_t high, low;
  Multiply128(w, kPowersOfFive128[index][0], high, low);
  constexpr uint64_t kPrecisionMask = ~uint64_t{0} >> (kMantissaBits + 3);
  if ((high & kPrecisionMask) == kPrecisionMask) {
    uint64_t second_high, second_low;
    Multiply128(w, kPowersOfFive128[index][1], second_high, second_low);
    low += second_high;
    if (second_high > low) ++high;
  }

  const int upper_bit = static_cast<int>(high >> 63);
  const int shift = upper_bit + 64 - kMantissaBits - 3;
  uint64_t mantissa = high >> shift;
  // floor(log2(10^q)) + 63, exact for the whole range of q.
  const int64_t power_of_ten_in_two = ((int64_t{152170 + 65536} * q) >> 16) + 63;
  int64_t power2 = power_of_ten_in_two + upper_bit - lz - kMinimumExponent;
  if (power2 <= 0) return std::nullopt;  // subnormal or zero

  // A product that is exactly halfway rounds to even.
  if (low <= 1 && q >= kMinExponentRoundToEven && q <= kMaxExponentRoundToEven && (mantissa & 3) == 1 &&
      (mantissa << shift) == high) {
    mantissa &= ~uint64_t{1};
  }
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (uint64_t{2} << kMantissaBits)) {
    mantissa = uint64_t{1} << kMantissaBits;
    ++power2;
  }
  mantissa &= ~(uint64_t{1} << kMantissaBits);
  if (power2 >= kInfinitePower) return std::nullopt;  // out of range

  uint64_t bits = mantissa | (static_cast<uint64_t>(power2) << kMantissaBits);
  if (negative) bits |= uint64_t{1} << 63;
  return std::bit_cast<double>(bits);
}

}  // namespace orvane::json::internal
