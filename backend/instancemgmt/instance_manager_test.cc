#include "backend/instancemgmt/instance_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/instancemgmt/manual_timers.h"
#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"
#include "backend/log/testing/capture.h"
#include "base/usage_fault.h"
#include "config/orvane_cfg.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace orvane::backend::instancemgmt {
namespace {

using log::testing::CaptureBackendLog;

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// What the test provider and its instances did, in order ("new 1", "dispose 1", ...).
struct Journal {
  void Add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu);
    return events;
  }
  int Count(const std::string& event) const {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
  mutable std::mutex mu;
  std::vector<std::string> events;
};

class DisposableInstance final : public Instance, public InstanceDisposer {
 public:
  DisposableInstance(int id, Journal& journal) : id(id), journal_(journal) {}
  void Dispose() override {
    // A call that holds the instance marks it in use; disposing it then is the fault the manager
    // must never commit.
    if (users.load() != 0) journal_.Add("disposed while in use " + std::to_string(id));
    journal_.Add("dispose " + std::to_string(id));
  }
  const int id;
  std::atomic<int> users{0};

 private:
  Journal& journal_;
};

class PlainInstance final : public Instance {
 public:
  explicit PlainInstance(int id) : id(id) {}
  const int id;
};

// Keys by plugin id; an instance is stale when the plugin version differs from the one it was made
// for.
class TestProvider final : public InstanceProvider {
 public:
  base::Result<std::string> GetKey(const base::Context&, const backend::PluginContext& pctx) override {
    key_calls.fetch_add(1);
    if (pctx.PluginID.empty()) return base::New("no plugin id");
    return "key-" + pctx.PluginID;
  }
  bool NeedsUpdate(const base::Context&, const backend::PluginContext& pctx, const CachedInstance& cached) override {
    return cached.PluginContext.PluginVersion != pctx.PluginVersion;
  }
  base::Result<std::shared_ptr<Instance>> NewInstance(const base::Context&, const backend::PluginContext&) override {
    const int id = ++made;
    journal.Add("new " + std::to_string(id));
    if (before_new) before_new();
    if (fail_next.exchange(false)) return base::New("factory failed");
    if (disposable) return std::shared_ptr<Instance>(std::make_shared<DisposableInstance>(id, journal));
    return std::shared_ptr<Instance>(std::make_shared<PlainInstance>(id));
  }

  Journal journal;
  std::atomic<int> made{0};
  std::atomic<int> key_calls{0};
  std::atomic<bool> fail_next{false};
  bool disposable = true;
  std::function<void()> before_new;
};

int IdOf(const std::shared_ptr<Instance>& inst) {
  if (auto* d = dynamic_cast<DisposableInstance*>(inst.get())) return d->id;
  if (auto* p = dynamic_cast<PlainInstance*>(inst.get())) return p->id;
  return -1;
}

std::string EvictedLine(const std::string& key) {
  return R"({"@level":"debug","@message":"Evicted instance","@timestamp":"2025-03-04T05:06:07.000000Z","key":")" + key +
         R"("})";
}

enum class Strategy { kPlain, kExpiring };

std::string Name(Strategy s) { return s == Strategy::kPlain ? "Plain" : "Expiring"; }

backend::PluginContext Ctx(Strategy s, std::string plugin_id = "a", std::string version = "1") {
  backend::PluginContext p;
  p.PluginID = std::move(plugin_id);
  p.PluginVersion = std::move(version);
  if (s == Strategy::kExpiring) {
    p.OrvaneConfig =
        config::NewOrvaneCfg({{config::kFeatureTogglesEnable, std::string("other,") + kTTLPluginInstanceManager}});
  } else {
    p.OrvaneConfig = config::NewOrvaneCfg({});
  }
  return p;
}

class ManagerTest : public ::testing::TestWithParam<Strategy> {
 protected:
  ManagerTest()
      : timers_(std::make_shared<ManualTimers>()),
        provider_(std::make_shared<TestProvider>()),
        im_(NewInstanceManagerWrapper(provider_, {.clock = timers_, .timers = timers_})),
        gauge_start_(ActiveInstances().Value()) {}

  backend::PluginContext Ctx(std::string plugin_id = "a", std::string version = "1") const {
    return instancemgmt::Ctx(GetParam(), std::move(plugin_id), std::move(version));
  }
  std::shared_ptr<Instance> MustGet(const backend::PluginContext& p) {
    base::Result<std::shared_ptr<Instance>> r = im_->Get(base::Context(), p);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }
  double Active() const { return ActiveInstances().Value() - gauge_start_; }
  bool Plain() const { return GetParam() == Strategy::kPlain; }

  CaptureBackendLog quiet_;  // keeps the entries of tests that do not check them off stderr
  std::shared_ptr<ManualTimers> timers_;
  std::shared_ptr<TestProvider> provider_;
  std::unique_ptr<InstanceManager> im_;
  const double gauge_start_;
};

INSTANTIATE_TEST_SUITE_P(Strategies, ManagerTest, ::testing::Values(Strategy::kPlain, Strategy::kExpiring),
                         [](const auto& info) { return Name(info.param); });

TEST_P(ManagerTest, SameContextGetsOneInstance) {
  std::shared_ptr<Instance> a = MustGet(Ctx());
  std::shared_ptr<Instance> b = MustGet(Ctx());
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(provider_->made.load(), 1);
  EXPECT_EQ(Active(), 1);

  // Another key gets its own instance.
  std::shared_ptr<Instance> c = MustGet(Ctx("b"));
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(Active(), 2);
}

TEST_P(ManagerTest, TypedGetChecksTheInstanceType) {
  provider_->disposable = false;
  base::Result<std::shared_ptr<PlainInstance>> plain = im_->Get<PlainInstance>(base::Context(), Ctx());
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ((*plain)->id, 1);
  base::Result<std::shared_ptr<DisposableInstance>> wrong = im_->Get<DisposableInstance>(base::Context(), Ctx());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(),
            "instance of type orvane::backend::instancemgmt::(anonymous namespace)::PlainInstance is not a "
            "orvane::backend::instancemgmt::(anonymous namespace)::DisposableInstance");
  // Errors of the untyped Get come through unchanged.
  EXPECT_EQ(im_->Get<PlainInstance>(base::Context(), Ctx("")).error().Message(), "no plugin id");
}

TEST_P(ManagerTest, ConcurrentFirstCallsMakeOneInstance) {
  constexpr int kCallers = 12;
  // The first NewInstance waits until every caller has asked for its key, so that the others are
  // contending for the key's lock while the instance is made.
  provider_->before_new = [&] {
    for (int i = 0; i < 100000 && provider_->key_calls.load() < kCallers; ++i) {
      std::this_thread::yield();
    }
  };
  std::latch start(kCallers);
  std::vector<std::shared_ptr<Instance>> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = MustGet(Ctx());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(provider_->made.load(), 1);
  for (const auto& inst : got) EXPECT_EQ(inst.get(), got[0].get());
  EXPECT_EQ(Active(), 1);
}

TEST_P(ManagerTest, StaleInstanceIsReplacedAndDisposed) {
  { MustGet(Ctx("a", "1")); }
  EXPECT_EQ(Active(), 1);
  std::shared_ptr<Instance> b = MustGet(Ctx("a", "2"));
  EXPECT_EQ(IdOf(b), 2);
  EXPECT_EQ(MustGet(Ctx("a", "2")).get(), b.get());

  if (Plain()) {
    // The replaced instance lives on for five seconds.
    EXPECT_EQ(provider_->journal.Events(), (std::vector<std::string>{"new 1", "new 2"}));
    EXPECT_EQ(Active(), 2);
    timers_->Advance(milliseconds(4999));
    EXPECT_EQ(provider_->journal.Count("dispose 1"), 0);
    EXPECT_EQ(Active(), 2);
    timers_->Advance(milliseconds(1));
  } else {
    // Disposed before the new instance is made.
    EXPECT_EQ(provider_->journal.Events(), (std::vector<std::string>{"new 1", "dispose 1", "new 2"}));
  }
  EXPECT_EQ(provider_->journal.Count("dispose 1"), 1);
  EXPECT_EQ(Active(), 1);
  timers_->Advance(hours(1));
  EXPECT_EQ(provider_->journal.Count("dispose 1"), 1);
}

TEST_P(ManagerTest, InstanceWithoutDisposeIsDroppedAtOnce) {
  provider_->disposable = false;
  CaptureBackendLog log;
  std::weak_ptr<Instance> first = MustGet(Ctx("a", "1"));
  EXPECT_EQ(Active(), 1);
  MustGet(Ctx("a", "2"));
  EXPECT_EQ(Active(), 1);
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(timers_->Pending(), 1u);  // the expiring cache's sweep, no dispose timer
  EXPECT_EQ(log.Lines(), Plain() ? std::vector<std::string>{} : std::vector<std::string>{EvictedLine("key-a")});
}

TEST_P(ManagerTest, FailingNewInstanceAfterStaleEntryStoresNothing) {
  { MustGet(Ctx("a", "1")); }
  provider_->fail_next = true;
  base::Result<std::shared_ptr<Instance>> r = im_->Get(base::Context(), Ctx("a", "2"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "factory failed");
  // The stale entry is gone: even the old context makes a new instance now.
  std::shared_ptr<Instance> again = MustGet(Ctx("a", "2"));
  EXPECT_EQ(IdOf(again), 3);
  EXPECT_EQ(provider_->made.load(), 3);
  timers_->Advance(seconds(5));
  EXPECT_EQ(provider_->journal.Count("dispose 1"), 1);
  EXPECT_EQ(provider_->journal.Count("dispose 2"), 0);  // never made
  EXPECT_EQ(Active(), 1);
}

TEST_P(ManagerTest, GetKeyErrorIsGivenUnchanged) {
  base::Result<std::shared_ptr<Instance>> r = im_->Get(base::Context(), Ctx(""));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no plugin id");
  bool called = false;
  base::Error err = im_->Do(base::Context(), Ctx(""), [&](const auto&) { called = true; });
  EXPECT_EQ(err.Message(), "no plugin id");
  EXPECT_FALSE(called);
  EXPECT_EQ(provider_->made.load(), 0);
  EXPECT_EQ(Active(), 0);
}

TEST_P(ManagerTest, DoCallsTheCallbackWithTheInstance) {
  std::shared_ptr<Instance> seen;
  EXPECT_TRUE(im_->Do(base::Context(), Ctx(), [&](const std::shared_ptr<Instance>& i) { seen = i; }).ok());
  EXPECT_EQ(seen.get(), MustGet(Ctx()).get());
}

TEST_P(ManagerTest, DoRefusesNullCallbackFirst) {
  try {
    im_->Do(base::Context(), Ctx(), nullptr).IgnoreError();
    FAIL() << "no usage fault";
  } catch (const base::UsageFault& e) {
    EXPECT_STREQ(e.what(), "fn cannot be nil");
  }
  EXPECT_EQ(provider_->key_calls.load(), 0);
  EXPECT_EQ(provider_->made.load(), 0);
}

// The fault mended here: an instance that a call holds is never disposed under it. It is disposed
// once its time has come and the last holder has let go, whichever is later.
TEST_P(ManagerTest, HeldInstanceIsDisposedOnlyWhenReleased) {
  std::shared_ptr<Instance> held = MustGet(Ctx("a", "1"));
  auto* d = dynamic_cast<DisposableInstance*>(held.get());
  ASSERT_NE(d, nullptr);
  d->users = 1;
  MustGet(Ctx("a", "2"));
  timers_->Advance(seconds(10));
  EXPECT_EQ(provider_->journal.Count("dispose 1"), 0);
  EXPECT_EQ(Active(), 2);

  CaptureBackendLog log;
  d->users = 0;
  held.reset();
  EXPECT_EQ(provider_->journal.Count("dispose 1"), 1);
  EXPECT_EQ(provider_->journal.Count("disposed while in use 1"), 0);
  EXPECT_EQ(Active(), 1);
  EXPECT_EQ(log.Lines(), Plain() ? std::vector<std::string>{} : std::vector<std::string>{EvictedLine("key-a")});
}

TEST_P(ManagerTest, ReleasedBeforeTheDelayIsDisposedOnTime) {
  std::shared_ptr<Instance> held = MustGet(Ctx("a", "1"));
  MustGet(Ctx("a", "2"));
  held.reset();
  if (Plain()) {
    EXPECT_EQ(provider_->journal.Count("dispose 1"), 0);
    timers_->Advance(seconds(5));
  }
  EXPECT_EQ(provider_->journal.Count("dispose 1"), 1);
}

// Many calls renew and use one key at once while the timers run; under the thread sanitizer this
// also checks the locking. Every instance is disposed at most once and never while in use.
TEST_P(ManagerTest, ConcurrentRenewalNeverDisposesAnInstanceInUse) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 400;
  CaptureBackendLog log;
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done.load()) {
      timers_->Advance(seconds(1));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Versions change every few calls, so instances are replaced all the time.
        const std::string version = std::to_string((i / 7 + t) % 3);
        base::Error err =
            im_->Do(base::Context(), Ctx(i % 2 ? "a" : "b", version), [&](const std::shared_ptr<Instance>& inst) {
              auto* d = dynamic_cast<DisposableInstance*>(inst.get());
              d->users.fetch_add(1);
              std::this_thread::yield();
              d->users.fetch_sub(1);
            });
        EXPECT_TRUE(err.ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  ticker.join();
  timers_->Advance(seconds(5));

  const int made = provider_->made.load();
  int disposed = 0;
  for (int id = 1; id <= made; ++id) {
    const int n = provider_->journal.Count("dispose " + std::to_string(id));
    EXPECT_LE(n, 1) << "instance " << id;
    disposed += n;
    EXPECT_EQ(provider_->journal.Count("disposed while in use " + std::to_string(id)), 0);
  }
  // Everything but the cached instances has gone: two keys with the plain manager; the expiring
  // one may also have swept them while the clock ran.
  EXPECT_EQ(Active(), made - disposed);
  if (Plain()) {
    EXPECT_EQ(Active(), 2);
  } else {
    EXPECT_LE(Active(), 2);
  }
}

// Keys "org-<OrgID>", with the OrgID as their number when `numbers` is on; stale on a version
// change. Counts GetKey calls, so a test sees which lookups went by number.
class NumericProvider final : public InstanceProvider {
 public:
  base::Result<std::string> GetKey(const base::Context&, const backend::PluginContext& pctx) override {
    key_calls.fetch_add(1);
    return "org-" + std::to_string(pctx.OrgID);
  }
  bool GetNumericKey(const base::Context&, const backend::PluginContext& pctx, uint64_t& number) override {
    if (!numbers) return false;
    number = static_cast<uint64_t>(pctx.OrgID);
    return true;
  }
  bool NeedsUpdate(const base::Context&, const backend::PluginContext& pctx, const CachedInstance& cached) override {
    return cached.PluginContext.PluginVersion != pctx.PluginVersion;
  }
  base::Result<std::shared_ptr<Instance>> NewInstance(const base::Context&, const backend::PluginContext&) override {
    return std::shared_ptr<Instance>(std::make_shared<PlainInstance>(++made));
  }
  std::atomic<int> key_calls{0};
  std::atomic<int> made{0};
  std::atomic<bool> numbers{true};
};

// A key's number finds the instance of its text: GetKey runs only the first time a number is
// seen, calls that give no number share the instance, and renewal goes on as by text.
TEST(InstanceManagerWrapper, NumericKeysFindTheInstanceOfTheirText) {
  for (Strategy s : {Strategy::kPlain, Strategy::kExpiring}) {
    SCOPED_TRACE(Name(s));
    CaptureBackendLog quiet;
    auto timers = std::make_shared<ManualTimers>();
    auto provider = std::make_shared<NumericProvider>();
    auto im = NewInstanceManagerWrapper(provider, {.clock = timers, .timers = timers});
    auto get = [&](int64_t org, std::string version) {
      backend::PluginContext p = Ctx(s, "a", std::move(version));
      p.OrgID = org;
      base::Result<std::shared_ptr<Instance>> r = im->Get(base::Context(), p);
      EXPECT_TRUE(r.ok());
      return r.ok() ? IdOf(*r) : -1;
    };
    EXPECT_EQ(get(7, "1"), 1);
    EXPECT_EQ(get(7, "1"), 1);
    EXPECT_EQ(get(8, "1"), 2);
    EXPECT_EQ(provider->key_calls.load(), 2);  // once per number
    provider->numbers = false;
    EXPECT_EQ(get(7, "1"), 1);
    provider->numbers = true;
    EXPECT_EQ(get(7, "2"), 3);  // stale: renewed
    EXPECT_EQ(get(7, "2"), 3);
    EXPECT_EQ(get(8, "1"), 2);
    EXPECT_EQ(provider->key_calls.load(), 3);
    EXPECT_EQ(provider->made.load(), 3);
  }
}

TEST(ActiveInstances, IsAGaugeOfTheProcessRegistryFromTheStart) {
  base::Result<std::vector<metrics::MetricFamily>> families = metrics::DefaultRegistry().Gather();
  ASSERT_TRUE(families.ok());
  const metrics::MetricFamily* found = nullptr;
  for (const auto& f : *families) {
    if (f.name == "plugins_active_instances") found = &f;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->help, "The number of active plugin instances");
  EXPECT_EQ(found->type, metrics::MetricType::kGauge);
  ASSERT_EQ(found->metrics.size(), 1u);
  EXPECT_TRUE(found->metrics[0].labels.empty());
  EXPECT_EQ(found->metrics[0].value, ActiveInstances().Value());
}

// --- Choice of the manager ----------------------------------------------------------------------

TEST(InstanceManagerWrapper, ToggleChoosesTheExpiringManager) {
  CaptureBackendLog quiet;
  auto timers = std::make_shared<ManualTimers>();
  auto provider = std::make_shared<TestProvider>();
  auto im = NewInstanceManagerWrapper(provider, {.clock = timers, .timers = timers});

  backend::PluginContext null_cfg = Ctx(Strategy::kPlain);
  null_cfg.OrvaneConfig = nullptr;
  backend::PluginContext spaced = Ctx(Strategy::kPlain);
  spaced.OrvaneConfig =
      config::NewOrvaneCfg({{config::kFeatureTogglesEnable, std::string(" ") + kTTLPluginInstanceManager}});

  std::shared_ptr<Instance> plain = *im->Get(base::Context(), Ctx(Strategy::kPlain));
  std::shared_ptr<Instance> expiring = *im->Get(base::Context(), Ctx(Strategy::kExpiring));
  // Each manager has its own instance for the key.
  EXPECT_NE(plain.get(), expiring.get());
  EXPECT_EQ((*im->Get(base::Context(), null_cfg)).get(), plain.get());
  EXPECT_EQ((*im->Get(base::Context(), spaced)).get(), plain.get());
  EXPECT_EQ(provider->made.load(), 2);

  // Only the expiring manager's instance goes after a while without use.
  plain.reset();
  expiring.reset();
  timers->Advance(hours(3));
  EXPECT_EQ(provider->journal.Events(), (std::vector<std::string>{"new 1", "new 2", "dispose 2"}));
}

TEST(InstanceManagerWrapper, NullProviderIsAUsageFault) {
  try {
    NewInstanceManagerWrapper(nullptr);
    FAIL() << "no usage fault";
  } catch (const base::UsageFault& e) {
    EXPECT_STREQ(e.what(), "provider cannot be nil");
  }
}

TEST(InstanceManagerWrapper, ToggleEnabledFollowsTheConfigurationsToggles) {
  const std::string ttl = kTTLPluginInstanceManager;
  const std::vector<std::string> values = {
      ttl, "a," + ttl, ttl + ",b", " " + ttl, ttl + " ", "a,,b", "", ",", "TTLPluginInstanceManager", ttl + "x,y"};
  for (const std::string& v : values) {
    config::OrvaneCfg cfg({{config::kFeatureTogglesEnable, v}});
    for (const std::string& name : {ttl, std::string(), std::string("b")}) {
      EXPECT_EQ(ToggleEnabled(cfg, name), cfg.FeatureToggles().IsEnabled(name))
          << "value '" << v << "' name '" << name << "'";
    }
  }
  EXPECT_FALSE(ToggleEnabled(config::OrvaneCfg(), ttl));
}

// --- The expiring manager's time limit -------------------------------------------------------------

class ExpiringManagerTest : public ::testing::Test {
 protected:
  ExpiringManagerTest()
      : timers_(std::make_shared<ManualTimers>()),
        provider_(std::make_shared<TestProvider>()),
        im_(NewInstanceManagerWrapper(provider_, {.clock = timers_, .timers = timers_})),
        gauge_start_(ActiveInstances().Value()) {}
  int GetId() { return IdOf(*im_->Get(base::Context(), Ctx(Strategy::kExpiring))); }
  double Active() const { return ActiveInstances().Value() - gauge_start_; }

  CaptureBackendLog quiet_;  // keeps the entries of tests that do not check them off stderr
  std::shared_ptr<ManualTimers> timers_;
  std::shared_ptr<TestProvider> provider_;
  std::unique_ptr<InstanceManager> im_;
  const double gauge_start_;
};

TEST_F(ExpiringManagerTest, UseKeepsTheInstanceAndTheSweepRemovesUnusedOnes) {
  CaptureBackendLog log;
  EXPECT_EQ(GetId(), 1);
  timers_->Advance(minutes(59));
  EXPECT_EQ(GetId(), 1);  // moves the expiry to 1 hour from now
  timers_->Advance(minutes(59));
  EXPECT_EQ(GetId(), 1);
  EXPECT_TRUE(log.Lines().empty());

  // Last use at 1h58m, expired at 2h58m, swept at 4h.
  timers_->Advance(minutes(61));
  EXPECT_EQ(provider_->journal.Count("dispose 1"), 0);
  timers_->Advance(minutes(61));
  EXPECT_EQ(provider_->journal.Count("dispose 1"), 1);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{EvictedLine("key-a")});
  EXPECT_EQ(Active(), 0);
  EXPECT_EQ(GetId(), 2);
}

// An expired entry that a call replaces before the sweep reaches it still leaves through the
// eviction step: its instance is disposed and the gauge counts it out.
TEST_F(ExpiringManagerTest, ExpiredEntryReplacedBeforeTheSweepIsEvicted) {
  CaptureBackendLog log;
  EXPECT_EQ(GetId(), 1);
  timers_->Advance(minutes(61));
  EXPECT_EQ(GetId(), 2);
  EXPECT_EQ(provider_->journal.Events(), (std::vector<std::string>{"new 1", "dispose 1", "new 2"}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{EvictedLine("key-a")});
  EXPECT_EQ(Active(), 1);
  timers_->Advance(hours(2));  // the sweep finds nothing of the first instance
  EXPECT_EQ(provider_->journal.Count("dispose 1"), 1);
}

TEST_F(ExpiringManagerTest, DestroyingTheManagerStopsTheSweep) {
  EXPECT_EQ(GetId(), 1);
  EXPECT_EQ(timers_->Pending(), 1u);
  im_.reset();
  EXPECT_EQ(timers_->Pending(), 0u);
  // Instances still cached are not disposed when the manager goes.
  EXPECT_EQ(provider_->journal.Count("dispose 1"), 0);
}

}  // namespace
}  // namespace orvane::backend::instancemgmt
