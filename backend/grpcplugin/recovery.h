// Recovery of the plugin-process services (health, reflection, broker, controller, standard-stream
// forwarding): a failure raised inside one of their calls ends that call alone, with the error the
// recovery handler gives (the backend layer passes the same handler it gives the plugin's own
// services, which logs "panic triggered" once and gives status Unknown). gRPC's own dispatch would
// instead turn the failure into a fixed "Unexpected error in RPC handling" with no log at all.
//
//   grpc::Status Check(...) override {
//     return Recovered(recovery_, [&] { ...; return grpc::Status::OK; });
//   }
//
// Thread-safety: Recovered runs on the call's thread; the handler must be safe to call from any
// number of calls at once.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "backend/log/log.h"
#include "base/error.h"

namespace orvane::backend::grpcplugin {

// How often a long-lived call of the plugin-process services (a synchronous-API handler, which
// has no wake-up of its own for the host's cancellation) looks whether it was cancelled.
inline constexpr std::chrono::milliseconds kCancelPoll{100};

// Turns a failure raised inside a call into the call's error; called on the failing call's
// thread while the failure is being handled.
using RecoveryHandler = std::function<base::Error(std::exception_ptr failure)>;

// The failure's what() text, or "unknown exception" for anything else (or no failure).
std::string FailureText(std::exception_ptr failure);

// The error every recovery gives for `failure`: status Unknown, "panic triggered: <what>".
base::Error PanicError(std::exception_ptr failure);

// The recovery of a server given none: logs "panic triggered" once (Error, "error": the failure's
// what(), or "unknown exception") through `logger` and gives Unknown "panic triggered: <what>".
RecoveryHandler LoggingRecovery(std::shared_ptr<log::Logger> logger);

// The gRPC status of a call that failed with `failure`: `recovery`'s error (its carried status, or
// Unknown with its message), or Unknown "panic triggered: <what>" when there is no handler, when the
// handler gives no error (a failed call never goes out as a success) or when it fails itself.
grpc::Status RecoveredStatus(const RecoveryHandler& recovery, std::exception_ptr failure) noexcept;

// Runs `call` (giving a grpc::Status); a failure raised inside it ends in RecoveredStatus.
template <class Call>
grpc::Status Recovered(const RecoveryHandler& recovery, Call&& call) noexcept {
  try {
    return call();
  } catch (...) {
    return RecoveredStatus(recovery, std::current_exception());
  }
}

}  // namespace orvane::backend::grpcplugin
