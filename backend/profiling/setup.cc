#include "backend/profiling/setup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

#include "backend/log/default_logger.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "deltaprof/standard.h"
#include "metrics/collector.h"
#include "metrics/registry.h"
#include "runtime/absl/abseil_contention.h"
#include "runtime/profiling.h"
#include "runtime/stack.h"
#include "runtime/threads.h"
#include "runtime/trace.h"

namespace orvane::backend {

namespace {

constexpr const char* kLegacySwitch = "OV_PLUGINS_PROFILER";
constexpr const char* kSwitch = "OV_PLUGIN_PROFILING_ENABLED";
constexpr const char* kLegacyPort = "OV_PLUGINS_PROFILER_PORT";
constexpr const char* kPort = "OV_PLUGIN_PROFILING_PORT";
constexpr const char* kBlockRate = "OV_PLUGIN_PROFILING_BLOCK_RATE";
constexpr const char* kMutexRate = "OV_PLUGIN_PROFILING_MUTEX_RATE";
constexpr const char* kDefaultPort = "6060";
constexpr int kDefaultCpuSeconds = 30;
constexpr int kDefaultTraceSeconds = 1;
constexpr std::string_view kDroppedSamplesMetric = "plugins_profiling_dropped_samples_total";
constexpr std::string_view kDroppedSamplesHelp =
    "Sampled allocations the heap profile could not record because its store was full";

int64_t ReadRate(const EnvLookup& env, const char* name, log::Logger& logger) {
  const std::optional<std::string> text = env(name);
  if (!text || text->empty()) return 0;
  auto [value, err] = ParseInt64(*text);
  if (err) logger.Error("Failed to parse environment variable as integer", "envVar", name, "error", err.Message());
  return value;
}

// Every profile answer: the three headers of a pprof download named `name`.
void SetProfile(HttpResponse& res, std::string_view name, std::string body) {
  for (auto& h : deltaprof::ResponseHeaders(name)) res.headers.push_back(std::move(h));
  res.body = std::move(body);
}

std::string Collect(const std::function<void(const deltaprof::Writer&)>& fn) {
  std::string out;
  const deltaprof::Writer w = [&out](std::string_view b) { out.append(b); };
  fn(w);
  return out;
}

// "seconds": a positive decimal integer, else the default; at most `max`.
int Seconds(const HttpRequest& req, int fallback, int max) {
  const std::string text = req.FormValue("seconds");
  int64_t v = base::ParseInt<int64_t>(text).value_or(fallback);
  if (v <= 0) v = fallback;
  return static_cast<int>(std::min<int64_t>(v, max));
}

// A profile answer, and its place in a running execution trace.
HttpHandler Traced(std::string name, HttpHandler h) {
  return [name = std::move(name), h = std::move(h)](const HttpRequest& req, HttpResponse& res) {
    const auto start = runtime::trace::Clock::now();
    h(req, res);
    if (runtime::trace::Enabled()) {
      runtime::trace::RecordComplete("pprof", name, start, runtime::trace::Clock::now() - start);
    }
  };
}

// Admission of the requests that symbolize: a few at once, a short line behind them.
class ProfileQueue {
 public:
  ProfileQueue(int running, int waiting) : max_running_(std::max(1, running)), max_waiting_(std::max(0, waiting)) {}

  // True when the caller may go on, now or after its turn came; false beyond the backlog.
  bool Enter() {
    runtime::UniqueLock lock(mu_);
    if (running_ >= max_running_) {
      if (waiting_ >= max_waiting_) return false;
      ++waiting_;
      turn_.wait(lock, [this]() ORVANE_REQUIRES(mu_) { return running_ < max_running_; });
      --waiting_;
    }
    ++running_;
    return true;
  }
  void Leave() {
    runtime::MutexLock lock(mu_);
    --running_;
    turn_.notify_one();
  }

 private:
  const int max_running_, max_waiting_;
  runtime::Mutex mu_;
  runtime::CondVar turn_;
  int running_ ORVANE_GUARDED_BY(mu_) = 0;
  int waiting_ ORVANE_GUARDED_BY(mu_) = 0;
};

// Runs `fn` when the queue lets it, else answers 503.
void Queued(ProfileQueue& queue, HttpResponse& res, const std::function<void()>& fn) {
  if (!queue.Enter()) {
    res.headers.emplace_back("Retry-After", "1");
    res.Set(503, "text/plain; charset=utf-8", "too many profile requests at once; try again later\n");
    return;
  }
  struct Leave {
    ProfileQueue& q;
    ~Leave() { q.Leave(); }
  } leave{queue};
  fn();
}

std::string IndexPage() {
  struct entry {
    const char* name;
    const char* href;
    const char* what;
  };
  static const entry kEntries[] = {
      {"allocs", "allocs", "Sampled allocations since the process started (cumulative)."},
      {"block", "block", "Stacks that waited on the kit's condition variables, queues and timers (cumulative)."},
      {"cmdline", "cmdline", "The command line of this process."},
      {"delta_block", "delta_block", "Blocking since the previous request of this profile."},
      {"delta_heap", "delta_heap",
       "Allocations since the previous request of this profile; ?gc=1 first returns freed memory "
       "to the system."},
      {"delta_mutex", "delta_mutex", "Lock contention since the previous request of this profile."},
      {"heap", "heap", "Sampled memory in use, with the allocations since start."},
      {"mutex", "mutex", "Stacks of contended lock acquisitions (cumulative)."},
      {"profile", "profile?seconds=30", "CPU profile over ?seconds=N (default 30). Only one runs at a time."},
      {"symbol", "symbol", "Function names of program counters (POST 0x..+0x..)."},
      {"tasks", "tasks", "The current stack of every thread."},
      {"threads", "threads", "The stacks that made the kit's threads."},
      {"trace", "trace?seconds=1",
       "Chrome trace-event JSON of the kit's gRPC calls, instances and profiles over ?seconds=N."},
  };
  std::string html =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/"
      "\n<br>\n<p>Profiles:</p>\n"
      "<table>\n";
  for (const entry& e : kEntries) {
    html += base::StrFormat("<tr><td><a href=\"%s\">%s</a></td><td>%s</td></tr>\n", e.href, e.name, e.what);
  }
  html +=
      "</table>\n<p>Profiles are in the pprof format (gzip-compressed profile.proto); read them "
      "with "
      "<code>pprof</code>.</p>\n</body>\n</html>\n";
  return html;
}

// The "symbol" answer: the function name of every program counter asked for.
void AnswerSymbols(const ProfilingRoutesConfig& config, const HttpRequest& req, HttpResponse& res) {
  const ProfilingRoutesConfig* c = &config;
  // The client's numbers are program counters of locations; the symbolizer takes return
  // addresses (one past the call), hence the + 1.
  std::string out = "num_symbols: 1\n";
  std::string_view words = req.method == "POST" ? std::string_view(req.body) : std::string_view(req.query);
  while (!words.empty()) {
    const size_t plus = words.find('+');
    std::string_view word = words.substr(0, plus);
    words = plus == std::string_view::npos ? std::string_view() : words.substr(plus + 1);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.remove_suffix(1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    const uint64_t pc = base::ParseInt<uint64_t>(word, {.base = 16}).value_or(0);
    if (pc == 0) continue;
    const runtime::Symbolized sym = c->source.Symbolize(static_cast<uintptr_t>(pc + 1));
    if (sym.Frames.empty() || sym.Frames.back().Function.empty()) continue;
    out += base::StrFormat("%#llx ", static_cast<unsigned long long>(pc)) + sym.Frames.back().Function + "\n";
  }
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.Set(200, "text/plain; charset=utf-8", std::move(out));
}

// plugins_profiling_dropped_samples_total, read from the process's losses at every collection.
class DroppedSamplesCollector final : public metrics::Collector {
 public:
  void Describe(std::vector<metrics::Desc>& out) const override {
    metrics::Desc d;
    d.fq_name = kDroppedSamplesMetric;
    d.help = kDroppedSamplesHelp;
    d.type = metrics::MetricType::kCounter;
    out.push_back(std::move(d));
  }
  void Collect(std::vector<metrics::MetricFamily>& out) const override {
    ProfilingLosses::Process().Report(log::BackendLogger());
    metrics::MetricFamily f{
        std::string(kDroppedSamplesMetric), std::string(kDroppedSamplesHelp), metrics::MetricType::kCounter, {}};
    metrics::Metric m;
    m.value = static_cast<double>(ProfilingLosses::Process().Dropped());
    f.metrics.push_back(std::move(m));
    out.push_back(std::move(f));
  }
};

// Registered when the process starts, so that the host sees the counter before anything drops.
[[maybe_unused]] const bool kDroppedSamplesRegistered =
    (metrics::DefaultRegistry().MustRegister(std::make_shared<DroppedSamplesCollector>()), true);

}  // namespace

ProfilingLosses::ProfilingLosses(std::function<int()> refused, std::function<int64_t()> dropped)
    : refused_(std::move(refused)), dropped_(std::move(dropped)) {}

ProfilingLosses& ProfilingLosses::Process() {
  static base::NoDestructor<ProfilingLosses> losses([] { return runtime::StackReadsRefused(); },
                                                    [] { return runtime::DroppedAllocationSamples(); });
  return *losses;
}

void ProfilingLosses::Report(const log::Logger& logger) {
  if (!refused_told_.load(std::memory_order_relaxed)) {
    if (const int err = refused_(); err != 0 && !refused_told_.exchange(true)) {
      logger.Warn("Stack walks probe memory one page at a time: process_vm_readv is refused", "error",
                  base::FromErrno(err).Message());
    }
  }
  if (!dropped_told_.load(std::memory_order_relaxed)) {
    if (const int64_t n = dropped_(); n > 0 && !dropped_told_.exchange(true)) {
      logger.Warn("Profile samples dropped: the sample store is full", "dropped", n, "metric", kDroppedSamplesMetric);
    }
  }
}

ParsedInt64 ParseInt64(std::string_view text) {
  base::Result<int64_t> v = base::ParseInt<int64_t>(text, {.plus_sign = true});
  if (v.ok()) return {*v, nullptr};
  // A number out of range gives the nearest limit, as the host's parser does.
  int64_t nearest = 0;
  if (base::Is(v.error(), base::ErrRange())) {
    nearest = text.starts_with('-') ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return {nearest, v.error()};
}

ProfilerSettings ReadProfilerSettings(std::string_view plugin_id, const EnvLookup& env, log::Logger& logger) {
  ProfilerSettings s;
  if (const std::optional<std::string> legacy = env(kLegacySwitch)) {
    s.enabled = *legacy == plugin_id;
    if (s.enabled) {
      logger.Warn(
          "Use of OV_PLUGINS_PROFILER environment variable is deprecated and won't be supported in "
          "the future. "
          "Please use OV_PLUGIN_PROFILING_ENABLED instead.");
    }
  } else {
    const std::optional<std::string> on = env(kSwitch);
    s.enabled = on && *on == "true";
  }
  if (!s.enabled) return s;

  if (std::optional<std::string> legacy = env(kLegacyPort)) {
    s.port = std::move(*legacy);
    logger.Warn(
        "Use of OV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported "
        "in the future. "
        "Please use OV_PLUGIN_PROFILING_PORT instead.");
  } else if (std::optional<std::string> port = env(kPort)) {
    s.port = std::move(*port);
  } else {
    s.port = kDefaultPort;
  }
  s.block_rate = ReadRate(env, kBlockRate, logger);
  s.mutex_rate = ReadRate(env, kMutexRate, logger);
  logger.Info("Profiling enabled", "port", s.port, "blockProfileRate", s.block_rate, "mutexProfileRate", s.mutex_rate);
  return s;
}

void AddProfilingRoutes(HttpServer& server, const ProfilingRoutesConfig& config) {
  const ProfilingRoutesConfig* c = &config;
  auto queue = std::make_shared<ProfileQueue>(config.max_profiles_at_once, config.profile_backlog);
  server.Handle("/debug/pprof/", [c, queue](const HttpRequest& req, HttpResponse& res) {
    const std::string_view name = std::string_view(req.path).substr(std::string_view("/debug/pprof/").size());
    const auto start = runtime::trace::Clock::now();
    if (name.empty()) {
      res.Set(200, "text/html; charset=utf-8", IndexPage());
      return;
    }
    if (name == "heap" || name == "allocs") {
      ProfilingLosses::Process().Report(log::BackendLogger());
      Queued(*queue, res, [&] {
        SetProfile(res, name, Collect([&](const deltaprof::Writer& w) {
                     deltaprof::WriteHeapProfile(w, c->source, name == "allocs");
                   }));
      });
    } else if (name == "block" || name == "mutex") {
      Queued(*queue, res, [&] {
        const auto records = name == "block" ? c->source.BlockProfile() : c->source.MutexProfile();
        SetProfile(res, name, Collect([&](const deltaprof::Writer& w) {
                     deltaprof::WriteContentionProfile(w, c->source, records);
                   }));
      });
    } else if (name == "tasks" || name == "threads") {
      Queued(*queue, res, [&] {
        const auto threads = runtime::AllThreadStacks();
        SetProfile(res, name, Collect([&](const deltaprof::Writer& w) {
                     deltaprof::WriteThreadProfile(w, c->source, threads, name == "threads");
                   }));
      });
    } else {
      res.Set(404, "text/plain; charset=utf-8", "Unknown profile\n");
      return;
    }
    if (runtime::trace::Enabled()) {
      runtime::trace::RecordComplete("pprof", req.path, start, runtime::trace::Clock::now() - start);
    }
  });

  server.Handle("/debug/pprof/cmdline", [](const HttpRequest&, HttpResponse& res) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\0') text.pop_back();  // NUL-separated, not terminated
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.Set(200, "text/plain; charset=utf-8", std::move(text));
  });

  server.Handle(
      "/debug/pprof/profile", Traced("/debug/pprof/profile", [c, queue](const HttpRequest& req, HttpResponse& res) {
        const int seconds = Seconds(req, kDefaultCpuSeconds, c->max_seconds);
        if (base::Error err = runtime::StartCPUProfile()) {
          res.headers.emplace_back("X-Content-Type-Options", "nosniff");
          res.Set(409, "text/plain; charset=utf-8", "Could not enable CPU profiling: " + err.Message() + "\n");
          return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const runtime::CpuProfileResult result = runtime::StopCPUProfile();
        // Only the writing symbolizes: the sampling itself takes no turn.
        Queued(*queue, res, [&] {
          SetProfile(res, "profile",
                     Collect([&](const deltaprof::Writer& w) { deltaprof::WriteCpuProfile(w, c->source, result); }));
        });
      }));

  server.Handle("/debug/pprof/symbol", [c, queue](const HttpRequest& req, HttpResponse& res) {
    Queued(*queue, res, [&] { AnswerSymbols(*c, req, res); });
  });

  server.Handle("/debug/pprof/trace", [c](const HttpRequest& req, HttpResponse& res) {
    const int seconds = Seconds(req, kDefaultTraceSeconds, c->max_seconds);
    if (base::Error err = runtime::trace::Start()) {
      res.Set(409, "text/plain; charset=utf-8", "Could not enable tracing: " + err.Message() + "\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.headers.emplace_back("Content-Disposition", "attachment; filename=\"trace.json\"");
    res.Set(200, "application/json", runtime::trace::Stop());
  });

  server.Handle("/debug/pprof/delta_heap",
                Traced("/debug/pprof/delta_heap", [c, queue](const HttpRequest& req, HttpResponse& res) {
                  ProfilingLosses::Process().Report(log::BackendLogger());
                  Queued(*queue, res, [&] {
                    if (deltaprof::WantsCollection(req.FormValue("gc"))) deltaprof::CollectGarbage();
                    SetProfile(res, "heap", Collect([&](const deltaprof::Writer& w) { c->heap->Profile(w); }));
                  });
                }));
  server.Handle(
      "/debug/pprof/delta_block", Traced("/debug/pprof/delta_block", [c, queue](const HttpRequest&, HttpResponse& res) {
        Queued(*queue, res, [&] {
          SetProfile(res, c->block->Name(), Collect([&](const deltaprof::Writer& w) { c->block->Profile(w); }));
        });
      }));
  server.Handle(
      "/debug/pprof/delta_mutex", Traced("/debug/pprof/delta_mutex", [c, queue](const HttpRequest&, HttpResponse& res) {
        Queued(*queue, res, [&] {
          SetProfile(res, c->mutex->Name(), Collect([&](const deltaprof::Writer& w) { c->mutex->Profile(w); }));
        });
      }));
}

void setupProfiler(std::string_view plugin_id) {
  try {
    const EnvLookup env = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
    // Stacks are walked for failures' log entries too, with profiling on or off.
    ProfilingLosses::Process().Report(log::BackendLogger());
    const ProfilerSettings s = ReadProfilerSettings(plugin_id, env, log::BackendLogger());
    if (!s.enabled) return;
    runtime::SetBlockProfileRate(s.block_rate);
    if (s.mutex_rate >= 0) (void)runtime::SetMutexProfileFraction(s.mutex_rate);
    // gRPC's own locks too, once their profile is asked for.
    if (s.mutex_rate > 0) runtime::RecordAbseilContention();

    runtime::StartThread("pprof-server", [port = s.port] {
      // Nothing here may end the plugin: a failure is logged and the plugin serves on.
      try {
        // Process-wide and never stopped: the server ends with the process.
        static base::NoDestructor<ProfilingRoutesConfig> config;
        static base::NoDestructor<HttpServer> server;
        AddProfilingRoutes(*server, *config);
        base::Error err = server->Listen(":" + port);
        if (!err) err = server->Serve();
        if (!err) err = base::New("http: Server closed");
        log::BackendLogger().Error("Error Running profiler", "error", err.Message());
      } catch (const std::exception& e) {
        log::BackendLogger().Error("Error Running profiler", "error", std::string(e.what()));
      } catch (...) {
        log::BackendLogger().Error("Error Running profiler", "error", "unknown exception");
      }
    }).detach();
  } catch (const std::exception& e) {
    // Profiling never stops the plugin from starting.
    log::BackendLogger().Error("Error Running profiler", "error", std::string(e.what()));
  }
}

}  // namespace orvane::backend
