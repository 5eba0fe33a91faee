#include "json/internal/decimal_to_double.h"

#include <bit>

#include "json/internal/powers_of_five.h"

namespace orvane::json::internal {

namespace {

struct U128 {
  uint64_t high, low;
};

U128 Multiply(uint64_t a, uint64_t b) {
  __extension__ using Wide = unsigned __int128;
  const Wide p = static_cast<Wide>(a) * b;
  return {static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
}

constexpr int kMantissaBits = 52;
constexpr int kMinimumExponent = -1023;
constexpr int kInfinitePower = 0x7FF;
// Only in this range of decimal exponents can a product be exactly halfway between two doubles.
constexpr int64_t kMinExponentRoundToEven = -4;
constexpr int64_t kMaxExponentRoundToEven = 23;

}  // namespace

std::optional<double> DecimalToDouble(uint64_t w, int64_t q, bool negative) {
  if (w == 0 || q < kSmallestPowerOfTen || q > kLargestPowerOfTen) return std::nullopt;
  const int lz = std::countl_zero(w);
  w <<= lz;

  // The top of w * 5^q; the second half of the power only matters when the bits below the
  // mantissa (and its rounding bits) are all ones.
  const size_t index = static_cast<size_t>(q - kSmallestPowerOfTen);
  U128 product = Multiply(w, kPowersOfFive128[index][0]);
  constexpr uint64_t kPrecisionMask = ~uint64_t{0} >> (kMantissaBits + 3);
  if ((product.high & kPrecisionMask) == kPrecisionMask) {
    const U128 second = Multiply(w, kPowersOfFive128[index][1]);
    product.low += second.high;
    if (second.high > product.low) ++product.high;
  }

  const int upper_bit = static_cast<int>(product.high >> 63);
  const int shift = upper_bit + 64 - kMantissaBits - 3;
  uint64_t mantissa = product.high >> shift;
  // floor(log2(10^q)) + 63, exact for the whole range of q.
  const int64_t power_of_ten_in_two = ((int64_t{152170 + 65536} * q) >> 16) + 63;
  int64_t power2 = power_of_ten_in_two + upper_bit - lz - kMinimumExponent;
  if (power2 <= 0) return std::nullopt;  // subnormal or zero

  // A product that is exactly halfway rounds to even.
  if (product.low <= 1 && q >= kMinExponentRoundToEven && q <= kMaxExponentRoundToEven && (mantissa & 3) == 1 &&
      (mantissa << shift) == product.high) {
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
