// Interrupt counting: from the handshake on, an interrupt signal (SIGINT, as a terminal sends to
// the whole process group of the host) never stops the plugin. Each one is counted and logged at
// Trace level as "plugin received interrupt signal, ignoring" with "count" (1 for the first).
//
// The signal handler only bumps an atomic counter and writes one byte to a pipe (both safe in a
// signal handler); a task of its own reads the pipe and writes the log entries. This works
// whatever the signal masks of threads made earlier, which a sigwait-based task would depend on.
//
// Thread-safety: StartInterruptCounter may be called from any thread; only its first call has an
// effect, and the handler and task stay for the rest of the process.
#pragma once

#include <cstdint>
#include <memory>

#include "backend/log/log.h"
#include "base/error.h"

namespace orvane::backend::grpcplugin {

// Installs the SIGINT handler and starts the counting task, which logs through `logger` (kept
// alive for the rest of the process).
base::Error StartInterruptCounter(std::shared_ptr<log::Logger> logger);

// The number of interrupts received since StartInterruptCounter.
uint64_t InterruptCount();

}  // namespace orvane::backend::grpcplugin
