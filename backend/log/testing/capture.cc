#include "backend/log/testing/capture.h"

#include "backend/log/default_logger.h"
#include "base/time.h"

namespace orvane::backend::log::testing {

namespace {

base::Time FixedClock() { return base::Time::Date(2025, 3, 4, 5, 6, 7, 0, base::Location::UTC()); }

}  // namespace

CaptureBackendLog::CaptureBackendLog() : sink_(std::make_shared<MemorySink>()), original_(BackendLogger().With({})) {
  SetBackendLogger(NewJSONLogger(sink_, {.level = Level::Debug, .name = "", .clock = &FixedClock}));
}

CaptureBackendLog::~CaptureBackendLog() { SetBackendLogger(original_); }

}  // namespace orvane::backend::log::testing
