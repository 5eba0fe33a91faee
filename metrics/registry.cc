#include "metrics/registry.h"

#include <algorithm>
#include <iterator>

#include "base/no_destructor.h"
#include "base/strings.h"
#include "base/usage_fault.h"
#include "metrics/process_collector.h"
#include "metrics/text_format.h"

namespace orvane::metrics {
namespace {

// Compares names only, so labels of one name count as equal and become neighbours after sorting,
// which is how NormalizeFamily finds them.
bool LabelLess(const LabelPair& a, const LabelPair& b) { return a.name < b.name; }

// Orders series pair by pair, by name and then by value, and so needs the labels of each series
// sorted beforehand. Values compare as strings: "10" comes before "9".
bool LabelsLess(const Metric& a, const Metric& b) {
  return std::lexicographical_compare(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                                      [](const LabelPair& x, const LabelPair& y) {
                                        int c = x.name.compare(y.name);
                                        return c != 0 ? c < 0 : x.value < y.value;
                                      });
}

// The identity of a descriptor: its name and const labels. 0xff never occurs in UTF-8, so the
// parts can not run into each other.
std::string DescId(const Desc& desc, std::vector<LabelPair>& sorted_const) {
  // Sorting makes the id independent of the order in which the const labels were given. The sorted
  // labels stay in the caller's vector, from which Register takes their names.
  sorted_const = desc.const_labels;
  std::sort(sorted_const.begin(), sorted_const.end(), LabelLess);
  std::string id = desc.fq_name;
  for (const LabelPair& label : sorted_const) {
    id += '\xff';
    id += label.name;
    id += '\xff';
    id += label.value;
  }
  return id;
}

// Gives the part before the first 0xff, or the whole id when there are no const labels, as find
// then returns npos. The view points into `id`, so callers copy it into a string.
std::string_view FqNameOfId(std::string_view id) { return id.substr(0, id.find('\xff')); }

// "name{a=\"1\",b=\"2\"}", for messages about one series.
std::string SeriesText(const std::string& name, const Metric& metric) {
  std::string out = name;
  out += '{';
  for (size_t i = 0; i < metric.labels.size(); ++i) {
    if (i > 0) out += ',';
    out += metric.labels[i].name;
    out += "=\"";
    out += metric.labels[i].value;
    out += '"';
  }
  out += '}';
  return out;
}

// Sorts the labels and series of `family` and checks what sorting lets one see.
void NormalizeFamily(MetricFamily& family, std::vector<base::Error>& errors) {
  for (Metric& metric : family.metrics) {
    // Labels have to be in order before the series are sorted and compared below, since both steps
    // go through the labels position by position.
    if (!std::is_sorted(metric.labels.begin(), metric.labels.end(), LabelLess)) {
      std::sort(metric.labels.begin(), metric.labels.end(), LabelLess);
    }
    auto dup = std::adjacent_find(metric.labels.begin(), metric.labels.end(),
                                  [](const LabelPair& a, const LabelPair& b) { return a.name == b.name; });
    if (dup != metric.labels.end()) {
      errors.push_back(
          base::Errorf("series of \"%s\" has the label \"%s\" twice", family.name.c_str(), dup->name.c_str()));
    }
    if (family.type == MetricType::kHistogram) {
      for (size_t i = 1; i < metric.buckets.size(); ++i) {
        // Written as a negated "greater" so that a NaN bound is reported too: every ordered
        // comparison with NaN is false. Equal bounds are refused as well.
        if (!(metric.buckets[i].upper_bound > metric.buckets[i - 1].upper_bound)) {
          errors.push_back(
              base::Errorf("histogram %s has buckets out of order", SeriesText(family.name, metric).c_str()));
          break;
        }
      }
    }
  }
  if (!std::is_sorted(family.metrics.begin(), family.metrics.end(), LabelsLess)) {
    std::sort(family.metrics.begin(), family.metrics.end(), LabelsLess);
  }
  // Sorting made equal label sets neighbours, so one pass finds the repeats. Values play no part,
  // and three series with the same labels give two errors.
  for (size_t i = 1; i < family.metrics.size(); ++i) {
    if (family.metrics[i].labels == family.metrics[i - 1].labels) {
      errors.push_back(
          base::Errorf("series %s was collected twice", SeriesText(family.name, family.metrics[i]).c_str()));
    }
  }
}

// Sorts collected families by name, merges the series of families of one name and normalizes
// them: what Gather gives.
base::Result<std::vector<MetricFamily>> MergeCollected(std::vector<MetricFamily> collected) {
  // Sorting indices moves no family; ties keep the collection order, so that series of one name
  // merge in registration order.
  std::vector<uint32_t> order(collected.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    int c = collected[a].name.compare(collected[b].name);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<base::Error> errors;
  std::vector<MetricFamily> families;
  families.reserve(collected.size());
  for (uint32_t index : order) {
    MetricFamily& family = collected[index];
    // Dropped before any comparison, so a family without series can not cause a mismatch of type
    // or help text either.
    if (family.metrics.empty()) continue;
    if (families.empty() || families.back().name != family.name) {
      families.push_back(std::move(family));
      continue;
    }
    MetricFamily& into = families.back();
    // The first family of a name in collection order sets the type and help text. One that differs
    // is reported and its series stay out of the merge.
    if (into.type != family.type || into.help != family.help) {
      errors.push_back(
          base::Errorf("collected families named \"%s\" differ in type or help text", family.name.c_str()));
      continue;
    }
    std::move(family.metrics.begin(), family.metrics.end(), std::back_inserter(into.metrics));
  }
  // Runs after merging, so that a series given by two collectors is seen as a repeat, and also
  // when merging has already failed, so that one gather reports all the errors together.
  for (MetricFamily& family : families) NormalizeFamily(family, errors);
  if (!errors.empty()) return base::Join(std::move(errors));
  return families;
}

}  // namespace

std::string AlreadyRegisteredError::Message() const {
  return base::StrFormat("duplicate metrics collector registration attempted: \"%s\" is already registered",
                         fq_name_.c_str());
}

void Registerer::ThrowIfError(base::Error err) {
  if (err) base::ThrowUsageFault(err.Message());
}

// The path through records, which Registry::GatherText also falls back to. Gather then calls the
// collectors again, so the values may be newer than those of the first attempt. If Gather fails,
// `out` has not been touched.
base::Error Gatherer::GatherText(std::string& out) const {
  ORVANE_ASSIGN_OR_RETURN(std::vector<MetricFamily> families, Gather());
  return WriteText(out, families);
}

// An empty plan from the start lets a gather before the first registration use plan_ without a
// null check.
Registry::Registry() : plan_(std::make_shared<Plan>()) {}
Registry::~Registry() = default;

base::Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return base::New("cannot register a null collector");
  std::vector<Desc> descs;
  collector->Describe(descs);
  if (descs.empty()) return base::New("cannot register a collector that describes no metric family");

  std::vector<std::string> ids;
  std::map<std::string, Dimensions> new_dimensions;
  std::vector<LabelPair> sorted_const;
  for (const Desc& desc : descs) {
    if (base::Error err = CheckDesc(desc)) return base::Wrap(err, "invalid descriptor");
    std::string id = DescId(desc, sorted_const);
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      return base::Errorf("descriptor of \"%s\" is given twice by one collector", desc.fq_name.c_str());
    }
    ids.push_back(std::move(id));
    Dimensions dims{desc.help, desc.type, {}, 0};
    for (const LabelPair& label : sorted_const) dims.label_names.push_back(label.name);
    dims.label_names.insert(dims.label_names.end(), desc.variable_labels.begin(), desc.variable_labels.end());
    std::sort(dims.label_names.begin(), dims.label_names.end());
    auto [it, inserted] = new_dimensions.try_emplace(desc.fq_name, std::move(dims));
    if (!inserted &&
        (it->second.help != desc.help || it->second.type != desc.type || it->second.label_names != dims.label_names)) {
      return base::Errorf("descriptors of \"%s\" given by one collector differ in help text, type or label names",
                          desc.fq_name.c_str());
    }
    it->second.uses++;
  }

  runtime::UniqueLock lock(mu_);
  for (const Entry& entry : entries_) {
    if (entry.collector == collector) return base::MakeError<AlreadyRegisteredError>(descs[0].fq_name, collector);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    auto owner = desc_owner_.find(ids[i]);
    if (owner == desc_owner_.end()) continue;
    for (const Entry& entry : entries_) {
      if (entry.collector.get() == owner->second) {
        return base::MakeError<AlreadyRegisteredError>(std::string(FqNameOfId(ids[i])), entry.collector);
      }
    }
  }
  for (const auto& [name, dims] : new_dimensions) {
    auto old = dimensions_.find(name);
    if (old != dimensions_.end() && (old->second.help != dims.help || old->second.type != dims.type ||
                                     old->second.label_names != dims.label_names)) {
      return base::Errorf(
          "descriptor of \"%s\" is inconsistent with the one already registered: the help text, "
          "type or "
          "label names differ",
          name.c_str());
    }
  }

  for (const std::string& id : ids) desc_owner_.emplace(id, collector.get());
  for (auto& [name, dims] : new_dimensions) {
    auto [it, inserted] = dimensions_.try_emplace(name, dims);
    if (!inserted) it->second.uses += dims.uses;
  }
  entries_.push_back({std::move(collector), std::move(ids)});
  UpdatePlan();
  return nullptr;
}

bool Registry::Unregister(const Collector& collector) {
  runtime::UniqueLock lock(mu_);
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.collector.get() == &collector; });
  if (it == entries_.end()) return false;
  for (const std::string& id : it->desc_ids) {
    desc_owner_.erase(id);
    auto dims = dimensions_.find(std::string(FqNameOfId(id)));
    if (dims != dimensions_.end() && --dims->second.uses == 0) dimensions_.erase(dims);
  }
  entries_.erase(it);
  UpdatePlan();
  return true;
}

base::Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::shared_ptr<const Plan> plan;
  {
    runtime::SharedLock lock(mu_);
    plan = plan_;
  }
  std::vector<MetricFamily> collected;
  collected.reserve(plan->collectors.size());
  for (const auto& collector : plan->collectors) collector->Collect(collected);
  return MergeCollected(std::move(collected));
}

base::Error Registry::GatherText(std::string& out) const {
  std::shared_ptr<const Plan> plan;
  {
    runtime::SharedLock lock(mu_);
    plan = plan_;
  }
  std::vector<MetricFamily> collected;
  collected.reserve(plan->collected.size());
  for (const Collector* collector : plan->collected) collector->Collect(collected);
  base::Result<std::vector<MetricFamily>> merged = MergeCollected(std::move(collected));
  // A complete gather gives the complete list of errors.
  if (!merged.ok()) return Gatherer::GatherText(out);
  const std::vector<MetricFamily>& families = *merged;
  const auto& direct = plan->direct;

  const size_t start = out.size();
  const size_t hint = text_size_hint_.load(std::memory_order_relaxed);
  size_t estimate = 0;
  for (const MetricFamily& family : families) estimate += internal::EstimateTextSize(family);
  out.reserve(start + std::max(estimate, hint + hint / 16));
  internal::TextCursor cursor(out);
  internal::TextScratch scratch;
  size_t i = 0;
  size_t j = 0;
  while (i < direct.size() || j < families.size()) {
    if (j == families.size() || (i < direct.size() && direct[i]->text_name() < families[j].name)) {
      direct[i++]->AppendText(cursor);
      continue;
    }
    if (i < direct.size() && direct[i]->text_name() == families[j].name) {
      // Another collector gives a family of this name too: their series merge as Gather merges them.
      cursor.Truncate(start);
      cursor.Finish();
      return Gatherer::GatherText(out);
    }
    if (base::Error err = internal::WriteFamilyText(cursor, families[j++], scratch)) {
      cursor.Truncate(start);
      cursor.Finish();
      return err;
    }
  }
  cursor.Finish();
  text_size_hint_.store(out.size() - start, std::memory_order_relaxed);
  return nullptr;
}

void Registry::UpdatePlan() {
  auto plan = std::make_shared<Plan>();
  plan->collectors.reserve(entries_.size());
  std::vector<const internal::TextCollector*> parts;
  for (const Entry& entry : entries_) {
    plan->collectors.push_back(entry.collector);
    parts.clear();
    entry.collector->AppendTextFamilies(parts);
    // Only families whose name no other descriptor shares: shared names merge through records.
    const bool direct =
        !parts.empty() && std::all_of(parts.begin(), parts.end(), [&](const auto* part) ORVANE_REQUIRES(mu_) {
          auto dims = dimensions_.find(part->text_name());
          return dims != dimensions_.end() && dims->second.uses == 1;
        });
    if (direct) {
      plan->direct.insert(plan->direct.end(), parts.begin(), parts.end());
    } else {
      plan->collected.push_back(entry.collector.get());
    }
  }
  std::sort(plan->direct.begin(), plan->direct.end(),
            [](const internal::TextCollector* a, const internal::TextCollector* b) {
              return a->text_name() < b->text_name();
            });
  plan_ = std::move(plan);
}

Registry& DefaultRegistry() {
  static base::NoDestructor<Registry> registry;
  // Runs once, after `registry` exists, under the same start-up guard as any function-local static.
  static const bool with_collectors = [] {
    registry->MustRegister(NewProcessCollector());
    registry->MustRegister(NewRuntimeCollector());
    return true;
  }();
  (void)with_collectors;
  return *registry;
}

}  // namespace orvane::metrics
