#include "backend/log/default_logger.h"

#include <mutex>
#include <vector>

#include "backend/log/json_logger.h"
#include "base/no_destructor.h"
#include "runtime/mutex.h"

namespace orvane::backend::log {

namespace {

// The two process-wide references. Readers take a plain pointer (one acquire load); every logger
// ever installed is kept in `installed`, so a pointer read before a replacement stays valid.
struct ProcessLoggers {
  ProcessLoggers() {
    std::shared_ptr<Logger> first = NewStderrLogger(Level::Debug);
    default_logger.store(first.get(), std::memory_order_release);
    backend_logger.store(first.get(), std::memory_order_release);
    installed.push_back(std::move(first));
  }
  void Set(std::atomic<Logger*>& slot, std::shared_ptr<Logger> logger) {
    if (logger == nullptr) return;
    runtime::MutexLock lock(mu);
    slot.store(logger.get(), std::memory_order_release);
    installed.push_back(std::move(logger));
  }

  std::atomic<Logger*> default_logger{nullptr};
  std::atomic<Logger*> backend_logger{nullptr};
  runtime::Mutex mu;
  std::vector<std::shared_ptr<Logger>> installed ORVANE_GUARDED_BY(mu);
};

ProcessLoggers& Loggers() {
  static base::NoDestructor<ProcessLoggers> loggers;
  return *loggers;
}

// Made during process initialisation, before main, as the process-wide objects of the kit are.
[[maybe_unused]] const bool kMadeAtStart = (Loggers(), true);

}  // namespace

Logger& DefaultLogger() { return *Loggers().default_logger.load(std::memory_order_acquire); }
Logger& BackendLogger() { return *Loggers().backend_logger.load(std::memory_order_acquire); }

void SetDefaultLogger(std::shared_ptr<Logger> logger) { Loggers().Set(Loggers().default_logger, std::move(logger)); }
void SetBackendLogger(std::shared_ptr<Logger> logger) { Loggers().Set(Loggers().backend_logger, std::move(logger)); }

}  // namespace orvane::backend::log
