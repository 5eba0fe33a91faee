// The Prometheus text exposition format, version 0.0.4: what the metrics call sends to the host.
//
//   std::string out;
//   if (base::Error err = metrics::WriteText(out, families)) return err;
//
// Writing appends to the caller's buffer; nothing else is allocated per value. Every name is
// checked before it is written, so that a hand-made family with a bad name gives an error instead
// of output that the host can not parse; on error the buffer is left as it was before the call.
// Pure functions, thread-safe.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metrics/metric_family.h"

namespace orvane::metrics {

// The content type of the format, for HTTP endpoints that serve it.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends one family: "# HELP" (left out when the help text is empty), "# TYPE", then one line per
// sample. Histograms give name_bucket{...,le="..."} lines (cumulative, ending with le="+Inf"),
// name_sum and name_count. Errors: "invalid metric name \"...\"", "invalid label name \"...\"
// in metric \"...\"".
base::Error WriteText(std::string& out, const MetricFamily& family);

// Appends every family in the given order. On error nothing of the call stays in `out`.
base::Error WriteText(std::string& out, std::span<const MetricFamily> families);

// A sample value: "+Inf", "-Inf", "NaN"; an integral value below 1e15 in magnitude as plain digits;
// any other value in its shortest form that reads back exactly.
void AppendSampleValue(std::string& out, double value);

// A bucket bound as the "le" label holds it, in the shortest form that reads back exactly, with an
// exponent from 1e+06 up and below 1e-04 ("0.005", "1", "131072", "1.048576e+06", "+Inf"). This
// is the form the other clients of the format give, so the same bucket is the same series for the
// server whichever client wrote it.
void AppendBoundValue(std::string& out, double value);

// --- For the writers of the registry and the families ---------------------------------------

namespace internal {

// Room for any number the format writes: a shortest double ("-2.2250738585072014e-308", 24
// bytes), an int64 or a uint64 (20).
inline constexpr size_t kMaxNumber = 32;

// Writes +Inf, -Inf or NaN at `p`; null when `value` is an ordinary number.
inline char* FormatSpecial(char* p, double value) {
  std::string_view text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "+Inf" : "-Inf";
  } else {
    return nullptr;
  }
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The sample value and bucket bound forms above, written at `p` (at most kMaxNumber bytes);
// give the end.
inline char* FormatSample(char* p, double value) {
  if (char* end = FormatSpecial(p, value)) return end;
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    return std::to_chars(p, p + kMaxNumber, static_cast<int64_t>(value)).ptr;
  }
  return std::to_chars(p, p + kMaxNumber, value).ptr;
}
char* FormatBound(char* p, double value);

// Appends `text` with backslash and line feed escaped, and the double quote too when `quote`.
// Gives false when the text is not UTF-8.
bool AppendEscaped(std::string& out, std::string_view text, bool quote);

// Writes into the caller's string through a cursor: room for the longest form of a line is made
// once, then its pieces are copied without further checks. The string is longer than what was
// written until Finish.
class TextCursor {
 public:
  explicit TextCursor(std::string& out) : out_(out), len_(out.size()) {}
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;

  void Reserve(size_t n) {
    if (out_.size() - len_ >= n) return;
    // Up to the capacity first (reserved for the whole call), then by doubling.
    out_.resize(len_ + n <= out_.capacity() ? out_.capacity() : std::max(out_.size() * 2, len_ + n));
  }
  void Put(std::string_view text) {
    std::memcpy(out_.data() + len_, text.data(), text.size());
    len_ += text.size();
  }
  void Put(char c) { out_[len_++] = c; }
  void PutUint(uint64_t v) {
    len_ = std::to_chars(out_.data() + len_, out_.data() + len_ + kMaxNumber, v).ptr - out_.data();
  }
  void PutSample(double v) { len_ = FormatSample(out_.data() + len_, v) - out_.data(); }

  size_t size() const { return len_; }
  void Truncate(size_t len) { len_ = len; }
  void Finish() { out_.resize(len_); }

 private:
  std::string& out_;
  size_t len_;
};

// Scratch space reused across the families of one call.
struct TextScratch {
  std::string text;                   // an escaped help text, or the label pairs of one series
  std::string prefix;                 // the common start of the bucket lines of one series
  std::vector<double> bounds;         // bucket bounds whose text is in bound_text
  std::string bound_text;             // those bounds formatted, each followed by "\"} "
  std::vector<size_t> bound_offsets;  // start of each bound in bound_text, and its end
};

// A guess of the bytes a family takes, slightly high for usual numbers, so that the buffer is
// sized once per call.
size_t EstimateTextSize(const MetricFamily& family);

// One family as WriteText writes it; on error the cursor may hold part of it.
base::Error WriteFamilyText(TextCursor& out, const MetricFamily& family, TextScratch& scratch);

}  // namespace internal

}  // namespace orvane::metrics
