#include "metrics/text_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/result.h"
#include "metrics/names.h"

namespace orvane::metrics {
namespace {

// Byte classes for escaping: 1 = escaped in help texts and label values, 2 = escaped in label
// values only, 3 = not ASCII (the text must then be checked for UTF-8).
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> table{};
  table['\\'] = 1;
  table['\n'] = 1;
  table['"'] = 2;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 3;
  return table;
}();

// True when one of the 8 bytes of `word` is a backslash, a double quote, a line feed or not ASCII:
// label values are mostly plain, and this skips them 8 bytes at a time.
bool MayNeedEscaping(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_byte = [](uint64_t w, uint8_t b) {
    const uint64_t x = w ^ (kOnes * b);
    return (x - kOnes) & ~x & kHigh;
  };
  return ((word & kHigh) | has_byte(word, '\\') | has_byte(word, '"') | has_byte(word, '\n')) != 0;
}

// Appends `text` escaped; see internal::AppendEscaped.
bool Escape(std::string& out, std::string_view text, bool quote) {
  size_t i = 0;
  while (i + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (MayNeedEscaping(word)) break;
    i += 8;
  }
  size_t start = 0;
  bool ascii = true;
  for (; i < text.size(); ++i) {
    const uint8_t kind = kByteClass[static_cast<unsigned char>(text[i])];
    if (kind == 0) continue;
    if (kind == 3) {
      ascii = false;
      continue;
    }
    if (kind == 2 && !quote) continue;
    out.append(text.data() + start, i - start);
    out += '\\';
    out += text[i] == '\n' ? 'n' : text[i];
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
  return ascii || IsValidUtf8(text);
}

// A guess of the bytes a family takes, slightly high for usual numbers (values up to 12 digits,
// bounds up to 8), so that the buffer is sized once per call.
size_t Estimate(const MetricFamily& family) {
  const size_t name = family.name.size();
  size_t total = 2 * name + family.help.size() + 32;
  for (const Metric& metric : family.metrics) {
    size_t labels = 0;
    for (const LabelPair& label : metric.labels) labels += label.name.size() + label.value.size() + 4;
    // name, braces, space, the value and the line feed
    const size_t line = name + labels + 16;
    if (family.type != MetricType::kHistogram) {
      total += line;
    } else {
      // "_bucket", ",le=\"", the bound, "\"}"; then the +Inf bucket, _sum and _count
      total += (metric.buckets.size() + 1) * (line + 24) + 2 * (line + 6);
    }
  }
  return total;
}

}  // namespace

namespace internal {

bool AppendEscaped(std::string& out, std::string_view text, bool quote) { return Escape(out, text, quote); }

char* FormatBound(char* p, double value) {
  if (char* end = FormatSpecial(p, value)) return end;
  char* end = std::to_chars(p, p + kMaxNumber, value, std::chars_format::scientific).ptr;
  // The scientific form ends in "e+XX" or "e-XX" (at least two exponent digits).
  const char* e = static_cast<const char*>(std::memchr(p, 'e', end - p));
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  if (exponent < -4 || exponent >= 6) return end;
  return std::to_chars(p, p + kMaxNumber, value, std::chars_format::fixed).ptr;
}

size_t EstimateTextSize(const MetricFamily& family) { return Estimate(family); }

}  // namespace internal

namespace {

using internal::kMaxNumber;
using internal::TextCursor;
using internal::TextScratch;

class FamilyWriter {
 public:
  FamilyWriter(TextCursor& out, const MetricFamily& family, TextScratch& scratch)
      : out_(out), family_(family), scratch_(scratch) {}

  base::Error Write() {
    const std::string& name = family_.name;
    if (!IsValidMetricName(name)) return base::Errorf("invalid metric name \"%s\"", name.c_str());
    std::string& help = scratch_.text;
    help.clear();
    if (!Escape(help, family_.help, false)) {
      return base::Errorf("help text of metric \"%s\" is not valid UTF-8", name.c_str());
    }
    out_.Reserve(2 * name.size() + help.size() + 32);
    if (!help.empty()) {
      out_.Put("# HELP ");
      out_.Put(name);
      out_.Put(' ');
      out_.Put(help);
      out_.Put('\n');
    }
    out_.Put("# TYPE ");
    out_.Put(name);
    out_.Put(' ');
    out_.Put(MetricTypeName(family_.type));
    out_.Put('\n');
    for (const Metric& metric : family_.metrics) {
      ORVANE_RETURN_IF_ERROR(FormatLabels(metric));
      if (family_.type == MetricType::kHistogram) {
        WriteHistogram(metric);
      } else {
        StartLine("");
        CloseLabels();
        out_.PutSample(metric.value);
        out_.Put('\n');
      }
    }
    return nullptr;
  }

 private:
  // Checks the label names of `metric` and writes its escaped pairs into scratch_.text, once for
  // all the lines of the series.
  base::Error FormatLabels(const Metric& metric) {
    std::string& text = scratch_.text;
    text.clear();
    for (const LabelPair& label : metric.labels) {
      if (!IsValidLabelName(label.name) || (family_.type == MetricType::kHistogram && label.name == "le")) {
        return base::Errorf("invalid label name \"%s\" in metric \"%s\"", label.name.c_str(), family_.name.c_str());
      }
      if (!text.empty()) text += ',';
      text += label.name;
      text += "=\"";
      if (!Escape(text, label.value, true)) {
        return base::Errorf("a label value of metric \"%s\" is not valid UTF-8", family_.name.c_str());
      }
      text += '"';
    }
    // The longest line of the series: name, "_bucket{", labels, ",le=\"", bound, "\"} ", count.
    line_room_ = family_.name.size() + text.size() + 16 + 2 * kMaxNumber;
    return nullptr;
  }

  // Makes room for a line, then writes name+suffix and "{labels" when there are labels.
  void StartLine(std::string_view suffix) {
    out_.Reserve(line_room_);
    out_.Put(family_.name);
    out_.Put(suffix);
    if (!scratch_.text.empty()) {
      out_.Put('{');
      out_.Put(scratch_.text);
    }
  }
  void CloseLabels() { out_.Put(scratch_.text.empty() ? std::string_view(" ") : std::string_view("} ")); }

  // The series of a family mostly share their bounds: they are formatted once per run of series
  // with equal bounds.
  void FormatBounds(const Metric& metric) {
    const size_t n = metric.buckets.size();
    bool same = scratch_.bounds.size() == n;
    for (size_t i = 0; same && i < n; ++i) {
      same = std::bit_cast<uint64_t>(scratch_.bounds[i]) == std::bit_cast<uint64_t>(metric.buckets[i].upper_bound);
    }
    if (same) return;
    scratch_.bounds.resize(n);
    scratch_.bound_text.clear();
    scratch_.bound_offsets.clear();
    char buf[kMaxNumber];
    for (size_t i = 0; i < n; ++i) {
      scratch_.bounds[i] = metric.buckets[i].upper_bound;
      scratch_.bound_offsets.push_back(scratch_.bound_text.size());
      scratch_.bound_text.append(buf, internal::FormatBound(buf, metric.buckets[i].upper_bound));
      scratch_.bound_text += "\"} ";
    }
    scratch_.bound_offsets.push_back(scratch_.bound_text.size());
  }

  void WriteHistogram(const Metric& metric) {
    FormatBounds(metric);
    // Every bucket line starts alike: "name_bucket{labels,le=\"" is built once per series.
    std::string& prefix = scratch_.prefix;
    prefix.assign(family_.name);
    prefix += "_bucket{";
    if (!scratch_.text.empty()) {
      prefix += scratch_.text;
      prefix += ',';
    }
    prefix += "le=\"";
    const std::string_view bounds = scratch_.bound_text;
    const size_t room = prefix.size() + 4 + 2 * kMaxNumber;
    bool has_inf = false;
    for (size_t i = 0; i < metric.buckets.size(); ++i) {
      out_.Reserve(room);
      out_.Put(prefix);
      out_.Put(bounds.substr(scratch_.bound_offsets[i], scratch_.bound_offsets[i + 1] - scratch_.bound_offsets[i]));
      out_.PutUint(metric.buckets[i].cumulative_count);
      out_.Put('\n');
      has_inf = std::isinf(metric.buckets[i].upper_bound) && metric.buckets[i].upper_bound > 0;
    }
    if (!has_inf) {
      out_.Reserve(room);
      out_.Put(prefix);
      out_.Put("+Inf\"} ");
      out_.PutUint(metric.sample_count);
      out_.Put('\n');
    }
    StartLine("_sum");
    CloseLabels();
    out_.PutSample(metric.sample_sum);
    out_.Put('\n');
    StartLine("_count");
    CloseLabels();
    out_.PutUint(metric.sample_count);
    out_.Put('\n');
  }

  TextCursor& out_;
  const MetricFamily& family_;
  TextScratch& scratch_;
  size_t line_room_ = 0;
};

}  // namespace

namespace internal {

base::Error WriteFamilyText(TextCursor& out, const MetricFamily& family, TextScratch& scratch) {
  return FamilyWriter(out, family, scratch).Write();
}

}  // namespace internal

const char* MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

void AppendSampleValue(std::string& out, double value) {
  char buf[kMaxNumber];
  out.append(buf, internal::FormatSample(buf, value));
}

void AppendBoundValue(std::string& out, double value) {
  char buf[kMaxNumber];
  out.append(buf, internal::FormatBound(buf, value));
}

base::Error WriteText(std::string& out, const MetricFamily& family) {
  return WriteText(out, std::span<const MetricFamily>(&family, 1));
}

base::Error WriteText(std::string& out, std::span<const MetricFamily> families) {
  const size_t start = out.size();
  size_t estimate = 0;
  for (const MetricFamily& family : families) estimate += Estimate(family);
  out.reserve(start + estimate);
  TextCursor cursor(out);
  TextScratch scratch;
  for (const MetricFamily& family : families) {
    if (base::Error err = internal::WriteFamilyText(cursor, family, scratch)) {
      cursor.Truncate(start);
      cursor.Finish();
      return err;
    }
  }
  cursor.Finish();
  return nullptr;
}

}  // namespace orvane::metrics
