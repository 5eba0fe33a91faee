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

#include <cstdint>
#include <optional>

namespace orvane::json::internal {

// The double nearest to digits * 10^exponent (negated when `negative`), for 0 < digits < 10^19.
std::optional<double> DecimalToDouble(uint64_t digits, int64_t exponent, bool negative);

}  // namespace orvane::json::internal
