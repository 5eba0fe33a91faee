// The process-wide loggers.
//
// `DefaultLogger` is a JSON line logger (see json_logger.h) at level Debug, without a name, writing
// to the process's standard error as it is at start: it writes to descriptor 2 itself with
// write(2), never through the C or C++ stream objects (stderr, std::cerr). When the plugin-serving
// layer later points those printing handles at a pipe, log lines still reach the host on descriptor
// 2; the serving layer must therefore redirect the handles, not descriptor 2 (no dup2 onto it).
//
// `BackendLogger` is a second reference to the same logger, taken at start; the entry, instance
// management and profiling setup log through it, everything else through DefaultLogger. Each
// reference can be replaced on its own; replacing one does not change the other.
//
// Thread-safety: all functions may be called from any thread. A logger that has been replaced is
// kept alive until the process ends, so a reference obtained earlier stays valid.
#pragma once

#include <memory>

#include "backend/log/log.h"

namespace orvane::backend::log {

Logger& DefaultLogger();
Logger& BackendLogger();

// Replaces a reference (a null logger is ignored). Meant for start-up and tests; every logger ever
// installed stays alive until the process ends.
void SetDefaultLogger(std::shared_ptr<Logger> logger);
void SetBackendLogger(std::shared_ptr<Logger> logger);

}  // namespace orvane::backend::log
