#include "metrics/metrics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>

#include "base/strings.h"
#include "base/usage_fault.h"
#include "metrics/names.h"
#include "metrics/text_format.h"
#include "runtime/mutex.h"

namespace orvane::metrics {
namespace internal {

// Where each exposed label comes from, in the order of exposure (sorted by name).
struct LabelSlot {
  // Both views point into the strings of the family's descriptor, which must therefore stay
  // unchanged once the layout is built.
  std::string_view name;
  int variable_index;  // index into the series' label values; -1 for a const label
  std::string_view const_value;
};

// Series of a family and what is needed to expose them.
template <class Cell>
class FamilyState {
 public:
  // Complete before it is inserted; afterwards only the cell changes, so the strings can be read
  // without further locking.
  struct Child {
    // The cell is built in place because cells cannot be copied: from no arguments for counters
    // and gauges, from the span of bounds for histograms.
    template <class... Args>
    explicit Child(std::vector<std::string> label_values, Args&&... args)
        : values(std::move(label_values)), cell(std::forward<Args>(args)...) {}
    // In declaration order of the variable labels, not in the order of exposure;
    // LabelSlot::variable_index leads from one to the other.
    std::vector<std::string> values;
    Cell cell;
    // The text of the series' lines up to the value, made once with the series: for counters and
    // gauges "name{labels} " (or "name "), for histograms "name_bucket{labels,le=\"".
    std::string line_start;
    // Histograms: "{labels} " (or " "), which follows "name_sum" and "name_count".
    std::string labels_end;
  };

  Cell* Find(std::string_view key) const {
    runtime::SharedLock lock(mu_);
    auto it = children_.find(key);
    return it == children_.end() ? nullptr : &it->second->cell;
  }

  // Stores `child` under `key` unless another thread stored one first; gives the stored cell.
  Cell& Insert(std::string_view key, std::unique_ptr<Child> child) {
    runtime::UniqueLock lock(mu_);
    auto [it, inserted] = children_.try_emplace(std::string(key), std::move(child));
    return it->second->cell;
  }

  // Visits the series sorted by their exposed labels, which saves the registry a sort.
  template <class F>
  void ForEachSorted(F&& visit) const {
    runtime::SharedLock lock(mu_);
    if (children_.size() <= 1) {
      visit.Reserve(children_.size());
      for (const auto& entry : children_) visit(*entry.second);
      return;
    }
    std::vector<const Child*> sorted;
    sorted.reserve(children_.size());
    for (const auto& entry : children_) sorted.push_back(entry.second.get());
    std::sort(sorted.begin(), sorted.end(), [this](const Child* a, const Child* b) {
      for (const LabelSlot& slot : layout) {
        if (slot.variable_index < 0) continue;
        int c = a->values[slot.variable_index].compare(b->values[slot.variable_index]);
        if (c != 0) return c < 0;
      }
      return false;
    });
    visit.Reserve(sorted.size());
    for (const Child* child : sorted) visit(*child);
  }

  // Filled in the Family constructor and only read afterwards, which is why it is used without
  // mu_.
  std::vector<LabelSlot> layout;

 private:
  // is_transparent here and in Equal lets find take a string_view, so a lookup builds no
  // std::string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  mutable runtime::SharedMutex mu_;
  // Keyed by the label values, each followed by 0xff: a byte that UTF-8 never holds, so the key
  // of a valid value list is unambiguous (values are checked before a series is stored).
  std::unordered_map<std::string, std::unique_ptr<Child>, Hash, Equal> children_ ORVANE_GUARDED_BY(mu_);
};

}  // namespace internal

namespace {

// {"ab", "c"} gives ab, ff, c, ff and {"a", "bc"} gives a, ff, bc, ff, so the two differ. No
// values give the empty key, under which an unlabelled family keeps its one series.
void BuildKey(std::string& key, std::span<const std::string_view> values) {
  key.clear();
  for (std::string_view v : values) {
    key.append(v);
    key.push_back('\xff');
  }
}

// One overload per cell type lets Collect treat all families alike. The histogram one leaves
// `value` at 0.
void Fill(const Counter& c, Metric& m) { m.value = c.Value(); }
void Fill(const Gauge& g, Metric& m) { m.value = g.Value(); }
void Fill(const Histogram& h, Metric& m) { h.Snapshot(m); }

// Default buckets when none are given; a final +Inf dropped; strictly increasing.
std::vector<double> NormalizeBuckets(const Desc& desc, std::vector<double> bounds) {
  // The defaults come first so that back() has an element to read. {0.1, 1, +Inf} becomes {0.1,
  // 1}; a lone +Inf leaves no bounds, and every observation then counts in the +Inf bucket.
  if (bounds.empty()) bounds = DefBuckets();
  if (std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (size_t i = 0; i < bounds.size(); ++i) {
    // The NaN test is needed for the first bound, which has no predecessor to be compared with;
    // the message then prints nan in the predecessor's place.
    if (std::isnan(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) {
      base::ThrowUsageFault(
          base::StrFormat("histogram buckets of \"%s\" must be strictly increasing numbers: %g follows %g",
                          desc.fq_name.c_str(), bounds[i], i > 0 ? bounds[i - 1] : NAN));
    }
  }
  return bounds;
}

// The exposed label pairs of a series, escaped: a="x",b="y".
std::string RenderLabels(std::span<const internal::LabelSlot> layout, std::span<const std::string> values) {
  // Stays empty when the series has no labels; callers test for that to leave out the braces or
  // the comma.
  std::string text;
  for (const auto& slot : layout) {
    if (!text.empty()) text += ',';
    text += slot.name;
    text += "=\"";
    internal::AppendEscaped(
        text, slot.variable_index < 0 ? slot.const_value : std::string_view(values[slot.variable_index]), true);
    text += '"';
  }
  return text;
}

// Checks nothing; the Family constructor does. Variable labels keep their declared order, as
// callers pass values by position.
Desc MakeDesc(std::string fq_name, std::string help, MetricType type,
              const std::map<std::string, std::string>& const_labels, std::vector<std::string> label_names) {
  Desc desc{std::move(fq_name), std::move(help), type, std::move(label_names), {}};
  for (const auto& [name, value] : const_labels) desc.const_labels.push_back({name, value});
  return desc;
}

}  // namespace

// --- Buckets ------------------------------------------------------------------------------------

std::vector<double> DefBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

// Written as !(width > 0) so that NaN is refused too. Each bound is computed from `start`, which
// keeps rounding errors from adding up: 1, 0.5, 3 gives 1, 1.5, 2.
std::vector<double> LinearBuckets(double start, double width, int count) {
  if (count < 1 || !(width > 0)) {
    base::ThrowUsageFault("LinearBuckets needs a positive count and a positive width");
  }
  std::vector<double> out(count);
  for (int i = 0; i < count; ++i) out[i] = start + width * i;
  return out;
}

// Each bound is the previous one times `factor`, so 128, 2, 27 ends at 128 * 2^26 = 8589934592.
// The negated comparisons refuse NaN.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1 || !(start > 0) || !(factor > 1)) {
    base::ThrowUsageFault("ExponentialBuckets needs a positive count, a positive start and a factor above 1");
  }
  std::vector<double> out(count);
  double bound = start;
  for (int i = 0; i < count; ++i, bound *= factor) out[i] = bound;
  return out;
}

// --- Series -------------------------------------------------------------------------------------

void Gauge::SetToCurrentTime() {
  // The conversion to double seconds keeps the fraction of a second.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Set(std::chrono::duration<double>(now).count());
}

// The array has one slot more than there are bounds, for +Inf, and make_unique value-initializes
// it, so all counts start at 0.
Histogram::Histogram(std::span<const double> upper_bounds)
    : upper_bounds_(upper_bounds), counts_(std::make_unique<std::atomic<uint64_t>[]>(upper_bounds.size() + 1)) {}

// Finds the first bound that is not below the value. With bounds 0.5, 1, 2 the value 1 goes to
// index 1 and 2.0001 to index 3, the +Inf slot.
void Histogram::Observe(double value) {
  const double* bounds = upper_bounds_.data();
  const size_t n = upper_bounds_.size();
  size_t i;
  if (n <= 32) {
    // Short lists: a forward scan beats a binary search and sends NaN to +Inf by itself.
    i = 0;
    while (i < n && !(value <= bounds[i])) ++i;
  } else {
    // NaN must bypass the search: it compares false with every bound, so lower_bound would return
    // index 0.
    i = std::isnan(value) ? n : static_cast<size_t>(std::lower_bound(bounds, bounds + n, value) - bounds);
  }
  // Only the value's own bucket is counted; readers add up the cumulative counts.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A failed exchange loads the current bits into `old`, so the addition is redone on the newest
  // sum and no observation is lost. Once NaN has been observed, the sum stays NaN.
  uint64_t old = sum_bits_.load(std::memory_order_relaxed);
  while (!sum_bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + value),
                                          std::memory_order_relaxed)) {
  }
}

uint64_t Histogram::SampleCount() const {
  uint64_t total = 0;
  for (size_t i = 0; i <= upper_bounds_.size(); ++i) total += counts_[i].load(std::memory_order_relaxed);
  return total;
}

double Histogram::SampleSum() const { return std::bit_cast<double>(sum_bits_.load(std::memory_order_relaxed)); }

// Own counts 2, 2, 1, 3 under bounds 0.5, 1, 2 give buckets 2, 4, 5 and a count of 8. The count
// extends the same running total; a second pass through SampleCount could see newer observations
// and disagree with the buckets.
void Histogram::Snapshot(Metric& out) const {
  const size_t n = upper_bounds_.size();
  out.buckets.resize(n);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < n; ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.buckets[i] = {upper_bounds_[i], cumulative};
  }
  out.sample_count = cumulative + counts_[n].load(std::memory_order_relaxed);
  out.sample_sum = SampleSum();
}

// --- Families -----------------------------------------------------------------------------------

template <class Cell>
Family<Cell>::Family(Desc desc, std::vector<double> upper_bounds)
    : desc_(std::move(desc)), state_(std::make_unique<internal::FamilyState<Cell>>()) {
  // Has to precede the layout, whose views point into these strings: sorting later would move the
  // strings under them.
  std::sort(desc_.const_labels.begin(), desc_.const_labels.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  if (base::Error err = CheckDesc(desc_)) base::ThrowUsageFault(err.Message());
  // The bounds must be final before the first series is made, since each Histogram keeps a span
  // into upper_bounds_. Other cell types ignore the argument.
  if constexpr (std::is_same_v<Cell, Histogram>) {
    upper_bounds_ = NormalizeBuckets(desc_, std::move(upper_bounds));
  }
  auto& layout = state_->layout;
  for (const LabelPair& label : desc_.const_labels) layout.push_back({label.name, -1, label.value});
  for (size_t i = 0; i < desc_.variable_labels.size(); ++i) {
    layout.push_back({desc_.variable_labels[i], static_cast<int>(i), {}});
  }
  // The index taken before sorting still names the declared position: variable labels datasource,
  // code with const labels app, zone end as app (-1), code (1), datasource (0), zone (-1).
  std::sort(layout.begin(), layout.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  // What every write of the family repeats is rendered here, once.
  std::string help;
  internal::AppendEscaped(help, desc_.help, false);  // UTF-8 was checked with the descriptor
  // Empty help leaves out the HELP line; the TYPE line is written in either case.
  if (!help.empty()) header_text_ = "# HELP " + desc_.fq_name + ' ' + help + '\n';
  header_text_ += "# TYPE " + desc_.fq_name + ' ' + MetricTypeName(desc_.type) + '\n';
  char number[internal::kMaxNumber];
  // If two bounds format as 0.1 and 1, each followed by three characters, the ends are 6 and 10.
  // AppendText cuts the pieces out and formats no bound again.
  for (double bound : upper_bounds_) {
    bound_text_.append(number, internal::FormatBound(number, bound));
    bound_text_ += "\"} ";
    bound_ends_.push_back(bound_text_.size());
  }

  // A family without variable labels has one series, shown from the start.
  if (desc_.variable_labels.empty()) WithLabelValues({});
}

// Defined here because FamilyState is incomplete in the header, and unique_ptr needs the complete
// type to delete it.
template <class Cell>
Family<Cell>::~Family() = default;

// An existing series costs a key and a lookup; checking the encoding, copying the values and
// rendering happen only on a miss.
template <class Cell>
base::Result<Cell*> Family<Cell>::GetMetricWithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != desc_.variable_labels.size()) {
    return base::Errorf("inconsistent label cardinality for \"%s\": expected %zu label values but got %zu",
                        desc_.fq_name.c_str(), desc_.variable_labels.size(), values.size());
  }
  // Reused per thread so that finding an existing series allocates nothing.
  thread_local std::string key;
  BuildKey(key, values);
  // Searching before the UTF-8 check is sound: stored keys hold exactly one 0xff per value, and a
  // value that contains 0xff adds another, so an invalid list matches no stored key.
  if (Cell* cell = state_->Find(key)) return cell;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!IsValidUtf8(values[i])) {
      return base::Errorf("value of label \"%s\" of \"%s\" is not valid UTF-8", desc_.variable_labels[i].c_str(),
                          desc_.fq_name.c_str());
    }
  }
  using Child = typename internal::FamilyState<Cell>::Child;
  std::vector<std::string> owned(values.begin(), values.end());
  std::unique_ptr<Child> child;
  // Must run before `owned` is moved into the Child.
  const std::string labels = RenderLabels(state_->layout, owned);
  if constexpr (std::is_same_v<Cell, Histogram>) {
    child = std::make_unique<Child>(std::move(owned), std::span<const double>(upper_bounds_));
    // Label code="0" on family h gives h_bucket{code="0",le=" as the start; without labels it is
    // h_bucket{le=". The piece from bound_text_ closes the quote and the brace.
    child->line_start = desc_.fq_name + "_bucket{";
    if (!labels.empty()) child->line_start += labels + ',';
    child->line_start += "le=\"";
    child->labels_end = labels.empty() ? std::string(" ") : '{' + labels + "} ";
  } else {
    child = std::make_unique<Child>(std::move(owned));
    child->line_start = labels.empty() ? desc_.fq_name + ' ' : desc_.fq_name + '{' + labels + "} ";
  }
  return &state_->Insert(key, std::move(child));
}

template <class Cell>
Cell& Family<Cell>::WithLabelValues(std::span<const std::string_view> values) {
  base::Result<Cell*> cell = GetMetricWithLabelValues(values);
  if (!cell.ok()) base::ThrowUsageFault(cell.error().Message());
  // The first star opens the Result, the second follows the cell pointer.
  return **cell;
}

// Gives the descriptor even while the family has no series and Collect gives nothing.
template <class Cell>
void Family<Cell>::Describe(std::vector<Desc>& out) const {
  out.push_back(desc_);
}

template <class Cell>
void Family<Cell>::Collect(std::vector<MetricFamily>& out) const {
  using Child = typename internal::FamilyState<Cell>::Child;
  struct Visitor {
    void Reserve(size_t n) { family.metrics.reserve(n); }
    void operator()(const Child& child) {
      Metric& m = family.metrics.emplace_back();
      m.labels.reserve(layout.size());
      for (const auto& slot : layout) {
        const std::string_view value =
            slot.variable_index < 0 ? slot.const_value : std::string_view(child.values[slot.variable_index]);
        LabelPair& label = m.labels.emplace_back();
        label.name.assign(slot.name);
        label.value.assign(value);
      }
      Fill(child.cell, m);
    }
    MetricFamily& family;
    const std::vector<internal::LabelSlot>& layout;
  };
  // Filled in place at the end of `out`; the reference holds because nothing else is added to
  // `out` during the walk.
  MetricFamily& family = out.emplace_back();
  family.name = desc_.fq_name;
  family.help = desc_.help;
  family.type = desc_.type;
  state_->ForEachSorted(Visitor{family, state_->layout});
  // A labelled family not used yet adds no record.
  if (family.metrics.empty()) out.pop_back();
}

template <class Cell>
void Family<Cell>::AppendText(internal::TextCursor& out) const {
  using Child = typename internal::FamilyState<Cell>::Child;
  using internal::kMaxNumber;
  struct Visitor {
    // Called once before the series, with their number: a family without series shows nothing.
    void Reserve(size_t n) {
      if (n == 0) return;
      out.Reserve(family.header_text_.size());
      out.Put(family.header_text_);
    }
    void operator()(const Child& child) {
      if constexpr (!std::is_same_v<Cell, Histogram>) {
        // Room for the whole line: its start, the longest number and the newline.
        out.Reserve(child.line_start.size() + kMaxNumber + 1);
        out.Put(child.line_start);
        out.PutSample(child.cell.Value());
        out.Put('\n');
      } else {
        const Histogram& h = child.cell;
        const std::string& name = family.desc_.fq_name;
        const std::string_view bounds = family.bound_text_;
        const size_t n = family.bound_ends_.size();
        // Each of the n + 1 bucket lines gets room for two numbers, the bound and the count, and 8
        // characters of punctuation. The two closing lines need at most 7 besides name, labels and
        // number: "_count" and the newline.
        out.Reserve((n + 1) * (child.line_start.size() + 2 * kMaxNumber + 8) +
                    2 * (name.size() + child.labels_end.size() + kMaxNumber + 8));
        uint64_t cumulative = 0;
        size_t begin = 0;
        for (size_t i = 0; i < n; ++i) {
          cumulative += h.counts_[i].load(std::memory_order_relaxed);
          out.Put(child.line_start);
          // With ends 6 and 10, the second bound is the four characters from 6 on.
          out.Put(bounds.substr(begin, family.bound_ends_[i] - begin));
          begin = family.bound_ends_[i];
          out.PutUint(cumulative);
          out.Put('\n');
        }
        // Read once and written twice, so the +Inf line and _count agree even while observations
        // arrive.
        const uint64_t count = cumulative + h.counts_[n].load(std::memory_order_relaxed);
        const double sum = h.SampleSum();
        out.Put(child.line_start);
        out.Put("+Inf\"} ");
        out.PutUint(count);
        out.Put('\n');
        out.Put(name);
        out.Put("_sum");
        out.Put(child.labels_end);
        out.PutSample(sum);
        out.Put('\n');
        out.Put(name);
        out.Put("_count");
        out.Put(child.labels_end);
        out.PutUint(count);
        out.Put('\n');
      }
    }
    const Family& family;
    internal::TextCursor& out;
  };
  state_->ForEachSorted(Visitor{*this, out});
}

// The member templates are defined in this file, so these are the cell types other files can link
// against.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// The empty bounds are ignored for a counter.
std::shared_ptr<CounterFamily> NewCounter(const Opts& opts, std::vector<std::string> label_names) {
  return std::make_shared<CounterFamily>(
      MakeDesc(BuildFQName(opts.metric_namespace, opts.subsystem, opts.name), opts.help, MetricType::kCounter,
               opts.const_labels, std::move(label_names)),
      std::vector<double>{});
}

std::shared_ptr<GaugeFamily> NewGauge(const Opts& opts, std::vector<std::string> label_names) {
  return std::make_shared<GaugeFamily>(
      MakeDesc(BuildFQName(opts.metric_namespace, opts.subsystem, opts.name), opts.help, MetricType::kGauge,
               opts.const_labels, std::move(label_names)),
      std::vector<double>{});
}

// An empty bucket list is passed on as it is; NormalizeBuckets puts the defaults in.
std::shared_ptr<HistogramFamily> NewHistogram(const HistogramOpts& opts, std::vector<std::string> label_names) {
  return std::make_shared<HistogramFamily>(
      MakeDesc(BuildFQName(opts.metric_namespace, opts.subsystem, opts.name), opts.help, MetricType::kHistogram,
               opts.const_labels, std::move(label_names)),
      opts.buckets);
}

}  // namespace orvane::metrics
