// Registries: where collectors are registered and from which metrics are gathered.
//
// The process shares one registry, DefaultRegistry(): the families that the kit registers at start
// live there, the metrics call of the host gathers it, and it holds from the start a process
// collector and a runtime collector (process_collector.h). Tests make their own `Registry`.
//
//   static auto& active = *metrics::DefaultRegistry().MustRegister(metrics::NewGauge(
//       {.metric_namespace = "plugins", .name = "active_instances", .help = "..."}));
//
// Registration checks the collector's descriptors: two collectors may not describe the same family
// with the same const label values (AlreadyRegisteredError), and every descriptor of one name must
// agree on help text, type and label names. Gathering calls every collector, merges families of the
// same name, sorts families by name and series by label values, and checks that no series appears
// twice.
//
// Thread-safety: every operation may run on any number of threads at once. Collectors are called
// without the registry's lock held.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "metrics/collector.h"
#include "metrics/metric_family.h"
#include "runtime/mutex.h"

namespace orvane::metrics {

// The error of registering a collector for series that another registered collector (or the same
// one) already describes. `existing` is that collector, so a caller may use it instead.
class AlreadyRegisteredError final : public base::ErrorImpl {
 public:
  AlreadyRegisteredError(std::string fq_name, std::shared_ptr<Collector> existing)
      : fq_name_(std::move(fq_name)), existing_(std::move(existing)) {}
  const std::shared_ptr<Collector>& existing() const { return existing_; }
  std::string Message() const override;

 private:
  std::string fq_name_;
  std::shared_ptr<Collector> existing_;
};

class Registerer {
 public:
  Registerer() = default;
  Registerer(const Registerer&) = delete;
  Registerer& operator=(const Registerer&) = delete;
  virtual ~Registerer() = default;

  // Registers `collector`. Errors: AlreadyRegisteredError ("duplicate metrics collector
  // registration attempted: \"<name>\" is already registered"), an invalid or inconsistent
  // descriptor ("descriptor of \"<name>\" ..."), a collector without descriptors, a null collector.
  virtual base::Error Register(std::shared_ptr<Collector> collector) = 0;

  // Removes `collector`; true when it was registered.
  virtual bool Unregister(const Collector& collector) = 0;

  // Register, with a usage fault (base::UsageFault with the error's text) instead of an error.
  // Gives `collector` back, for `static auto& x = *registry.MustRegister(NewCounter(...));`.
  template <class C>
  std::shared_ptr<C> MustRegister(std::shared_ptr<C> collector) {
    ThrowIfError(Register(collector));
    return collector;
  }

 private:
  static void ThrowIfError(base::Error err);
};

class Gatherer {
 public:
  Gatherer() = default;
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;
  virtual ~Gatherer() = default;

  // Every family of every collector, sorted by name, each with its series sorted by label values
  // (and the labels of each series by name); families without series are left out. Errors,
  // joined: families of one name with different types or help texts, a series given twice,
  // a series with a label name twice, histogram buckets out of order. No families are given
  // when there is an error.
  virtual base::Result<std::vector<MetricFamily>> Gather() const = 0;

  // Gather, written in the text format (text_format.h) at the end of `out`: the metrics call's
  // work. The same errors as Gather and WriteText; on error `out` is left as it was.
  virtual base::Error GatherText(std::string& out) const;
};

class Registry final : public Registerer, public Gatherer {
 public:
  Registry();
  ~Registry() override;

  // Registerer
  base::Error Register(std::shared_ptr<Collector> collector) override;
  bool Unregister(const Collector& collector) override;

  // Gatherer
  base::Result<std::vector<MetricFamily>> Gather() const override;
  // Families whose collector writes its own text (the families of metrics.h) and that no other
  // collector shares are written straight from their series, with no records made in between.
  base::Error GatherText(std::string& out) const override;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<std::string> desc_ids;
  };
  // What a gather visits, made again on every change of the registered collectors, so that a
  // gather only takes a reference to it.
  struct Plan {
    std::vector<std::shared_ptr<Collector>> collectors;  // in registration order
    std::vector<const Collector*> collected;             // the others, in registration order
    std::vector<const internal::TextCollector*> direct;  // sorted by name; names unique
  };
  void UpdatePlan() ORVANE_REQUIRES(mu_);
  // What all descriptors of one name must agree on, and how many there are.
  struct Dimensions {
    std::string help;
    MetricType type;
    std::vector<std::string> label_names;  // sorted: const and variable together
    size_t uses = 0;
  };

  mutable runtime::SharedMutex mu_;
  std::vector<Entry> entries_ ORVANE_GUARDED_BY(mu_);                          // in registration order
  std::map<std::string, const Collector*> desc_owner_ ORVANE_GUARDED_BY(mu_);  // desc id -> collector
  std::map<std::string, Dimensions> dimensions_ ORVANE_GUARDED_BY(mu_);        // fq_name -> dimensions
  std::shared_ptr<const Plan> plan_ ORVANE_GUARDED_BY(mu_);
  // The size of the last text written, to size the next one's buffer at once.
  mutable std::atomic<size_t> text_size_hint_{0};
};

// The process-wide registry, made on first use with the process and runtime collectors registered,
// and never destroyed.
Registry& DefaultRegistry();

}  // namespace orvane::metrics
