/*
 * Turns an exception caught inside a call into the status that call ends with: RecoveredStatus
 * converts the handler's error, or falls back to an Unknown status built from FailureText.
 */
#include "backend/grpcplugin/recovery.h"

#include <string>

namespace orvane::backend::grpcplugin {

namespace {

grpc::Status Unknown(std::exception_ptr failure) noexcept {
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + FailureText(failure));
}

}  // namespace

std::string FailureText(std::exception_ptr failure) {
  try {
    // Rethrowing a null pointer is undefined, so null skips to the final return, where exceptions
    // not derived from std::exception also end up.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

base::Error PanicError(std::exception_ptr failure) {
  return base::FromGrpcStatus(
      base::GrpcStatus{static_cast<int>(grpc::StatusCode::UNKNOWN), "panic triggered: " + FailureText(failure), {}});
}

RecoveryHandler LoggingRecovery(std::shared_ptr<log::Logger> logger) {
  return [logger = std::move(logger)](std::exception_ptr failure) -> base::Error {
    logger->Error("panic triggered", "error", FailureText(failure));
    return PanicError(failure);
  };
}

grpc::Status RecoveredStatus(const RecoveryHandler& recovery, std::exception_ptr failure) noexcept {
  if (!recovery) return Unknown(failure);
  base::Error err;
  try {
    // An exception escaping the handler here would terminate the process, since this function is
    // noexcept.
    err = recovery(failure);
  } catch (...) {
    return Unknown(failure);
  }
  if (!err) return Unknown(failure);
  // A carried code of 0 means OK, so it falls through to Unknown below.
  if (const base::GrpcStatus* s = base::FindGrpcStatus(err); s != nullptr && s->code != 0) {
    // The status's own message is used only when err itself holds that status; otherwise err's
    // full message goes out.
    return grpc::Status(static_cast<grpc::StatusCode>(s->code), err->Status() == s ? s->message : err.Message(),
                        s->details);
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

}  // namespace orvane::backend::grpcplugin
