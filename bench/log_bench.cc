// Costs of the JSON line logger: an entry below the level, written entries to /dev/null and to a
// sink that discards (formatting alone), bound pairs, and eight threads sharing one family.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>

#include "backend/log/json_logger.h"
#include "base/error.h"

namespace orvane::backend::log {
namespace {

// Each benchmark sets up its logger and string arguments before the timed loop, so an iteration
// costs just the log call or the With. Loggers come from DevNullLogger, except in the formatting
// case, which plugs in this sink, and the contended case, whose threads take one logger from
// SharedLogger.
class DiscardSink final : public Sink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

std::shared_ptr<Logger> DevNullLogger(Level level) {
  return NewJSONLogger(NewFdSink(base::UniqueFd(open("/dev/null", O_WRONLY | O_CLOEXEC))), level);
}

void BM_BelowLevel(benchmark::State& state) {
  auto logger = DevNullLogger(Level::Info);
  const std::string address = "/tmp/plugin123456789";
  for (auto _ : state) {
    // Debug ranks below Info, so the four pairs are passed but no line should reach the sink.
    logger->Debug("plugin address", "network", "unix", "address", address, "port", 6060);
  }
}
BENCHMARK(BM_BelowLevel);

void BM_ThreePairsDevNull(benchmark::State& state) {
  auto logger = DevNullLogger(Level::Debug);
  const std::string port = "6060";
  for (auto _ : state) {
    logger->Info("Profiling enabled", "port", port, "blockProfileRate", 0, "mutexProfileRate", 0);
  }
}
BENCHMARK(BM_ThreePairsDevNull);

void BM_ThreePairsFormatOnly(benchmark::State& state) {
  auto logger = NewJSONLogger(std::make_shared<DiscardSink>());
  const std::string port = "6060";
  for (auto _ : state) {
    // Same call as in BM_ThreePairsDevNull, so the gap between the two results is roughly the cost
    // of the write.
    logger->Info("Profiling enabled", "port", port, "blockProfileRate", 0, "mutexProfileRate", 0);
  }
}
BENCHMARK(BM_ThreePairsFormatOnly);

void BM_BoundAndCallPairsDevNull(benchmark::State& state) {
  // Three pairs are bound once here and three come with the call, so an entry carries six.
  auto logger = DevNullLogger(Level::Debug)
                    ->With({"pluginId", "orvane-quillet-datasource", "endpoint", "queryData", "uid", "abc123"});
  const base::Error err = base::New("connection refused");
  for (auto _ : state) {
    logger->Error("received err from dialer", "error", err, "attempt", 3, "elapsed", 1.25);
  }
}
BENCHMARK(BM_BoundAndCallPairsDevNull);

void BM_With(benchmark::State& state) {
  auto logger = DevNullLogger(Level::Debug);
  for (auto _ : state) {
    // The derived logger is dropped at once, so its destruction is timed too.
    benchmark::DoNotOptimize(logger->With({"endpoint", "queryData", "uid", "abc123"}));
  }
}
BENCHMARK(BM_With);

// Eight threads writing through one family (one lock) to /dev/null.
std::shared_ptr<Logger>& SharedLogger() {
  // Every benchmark thread runs the whole function; a static, initialised once, keeps them on one
  // logger, where a local would remove the contention.
  static std::shared_ptr<Logger> logger = DevNullLogger(Level::Debug);
  return logger;
}
void BM_ThreePairsDevNullContended(benchmark::State& state) {
  Logger& logger = *SharedLogger();
  for (auto _ : state) {
    logger.Info("Profiling enabled", "port", "6060", "blockProfileRate", 0, "mutexProfileRate", 0);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because threads waiting for a lock may consume little CPU time.
BENCHMARK(BM_ThreePairsDevNullContended)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvane::backend::log

BENCHMARK_MAIN();
