// Error values of the kit.
//
// An `Error` is a cheap, immutable, thread-safe handle: null means success, anything else points to
// one link of an error chain (an `ErrorImpl`). A link has a message and may wrap one cause or a list
// of causes. The chain of an error is the error itself followed by everything reachable through
// unwrapping, depth first, lists in their order; `Is` and `As` walk it.
//
//   base::Error err = base::Wrap(OpenThing(), "failed to open thing");  // "failed to open thing: ..."
//   if (base::Is(err, base::Canceled())) ...
//   if (const auto* s = base::As<status::ErrorWithSource>(err)) ...
//
// Kinds of errors are classes derived from `ErrorImpl` (kept immutable after construction); they may
// override the kind's own `Is` test, the timeout and temporary queries and the carried gRPC status.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::base {

class Error;

// A gRPC status carried by an error: code, message and the serialized google.rpc.Status details
// (empty when there are none).
struct GrpcStatus {
  int code = 0;
  std::string message;
  std::string details;
};

// One link of an error chain. Implementations must be immutable once made.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  ErrorImpl() = default;
  ErrorImpl(const ErrorImpl&) = delete;
  ErrorImpl& operator=(const ErrorImpl&) = delete;

  virtual std::string Message() const = 0;
  // The single error this one wraps; null when it wraps none (or wraps a list).
  virtual Error Unwrap() const;
  // The errors this one wraps as a list (joined errors); empty otherwise.
  virtual std::span<const Error> UnwrapList() const;
  // The kind's own equality test against `target`; the chain walk tries identity first.
  virtual bool Is(const Error& target) const;
  // Timeout query; nullopt when the kind has none.
  virtual std::optional<bool> Timeout() const;
  // Temporary-failure query; nullopt when the kind has none. A kind with both queries is a
  // network error in the sense of the HTTP timeout rules.
  virtual std::optional<bool> Temporary() const;
  // The gRPC status this link carries itself; null when none.
  virtual const GrpcStatus* Status() const;
};

class [[nodiscard]] Error final {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: null is success
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // True when this is an error (not success), as in `if (err) return err;`.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The message; empty for success.
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  const ErrorImpl* get() const { return impl_.get(); }
  const ErrorImpl* operator->() const { return impl_.get(); }

  // Identity: two errors are equal when they are the same link (or both success).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

  // Marks an error as deliberately ignored.
  void IgnoreError() const {}

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// Makes an error of kind T from its constructor arguments.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A plain error with a fixed message.
Error New(std::string message);
// A plain error with a printf-style message.
Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "text: <cause message>", keeping `cause` reachable. Gives null when `cause` is null.
Error Wrap(Error cause, std::string_view text);
// An error with exactly `message` that wraps `cause` (for texts where the cause is not at the end).
Error WrapMessage(Error cause, std::string message);
// Joins errors into one that wraps the list; nulls are dropped; null when none remain. The message
// is the messages joined by line feeds.
Error Join(std::vector<Error> errors);

// Walks the chain of `err` depth first; `visit` returns true to stop. Gives true when stopped.
template <class Visit>
bool WalkChain(const Error& err, Visit&& visit);

// True when the chain of `err` holds `target` (identity, or a link whose own Is test says so).
bool Is(const Error& err, const Error& target);

// The first link of kind T in the chain of `err`, or null.
template <class T>
const T* As(const Error& err);

// The first gRPC status carried anywhere in the chain, or null.
const GrpcStatus* FindGrpcStatus(const Error& err);

// --- Well-known errors ----------------------------------------------------------------------

// The call context's cancellation error ("context canceled").
const Error& Canceled();
// The call context's deadline error ("context deadline exceeded"); reports a timeout and a
// temporary failure.
const Error& DeadlineExceeded();
// The process-wide permission-denied error ("permission denied").
const Error& ErrPermission();
// The deadline-exceeded error of input and output operations ("i/o timeout").
const Error& ErrIOTimeout();

// A system error code (errno), such as ECONNREFUSED. Its message is the system's text for the code
// in lower case ("connection refused"). It is the permission-denied error for EACCES and EPERM.
class ErrnoError final : public ErrorImpl {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Message() const override;
  bool Is(const Error& target) const override;
  std::optional<bool> Timeout() const override;
  std::optional<bool> Temporary() const override;

 private:
  int code_;
};
Error FromErrno(int code);

// An operating-system wrapper: an operation on a file path, a link or a system call that failed
// with a cause (usually an ErrnoError). Message "op path: cause" ("op: cause" without a path).
class OsError final : public ErrorImpl {
 public:
  OsError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  std::string Message() const override;
  Error Unwrap() const override { return cause_; }
  std::optional<bool> Timeout() const override;

 private:
  std::string op_, path_;
  Error cause_;
};
// An OsError for operation `op` on `path` (may be empty) failing with errno `code`.
Error OsErrorFromErrno(std::string op, std::string path, int code);

// An error carrying a gRPC status. Message "rpc error: code = <Name> desc = <message>".
class StatusError final : public ErrorImpl {
 public:
  explicit StatusError(GrpcStatus status) : status_(std::move(status)) {}
  std::string Message() const override;
  const GrpcStatus* Status() const override { return &status_; }

 private:
  GrpcStatus status_;
};
Error FromGrpcStatus(GrpcStatus status);
// The canonical name of a gRPC status code ("OK", "Canceled", "Unknown", ...).
std::string_view GrpcCodeName(int code);

// --- Implementation -------------------------------------------------------------------------

namespace internal {
template <class Visit>
bool WalkChainImpl(const Error& err, Visit& visit, int depth) {
  // Chains are built by the kit and by plugins; the bound keeps a cyclic or absurdly deep chain
  // from exhausting the stack.
  if (!err || depth > 10000) return false;
  if (visit(err)) return true;
  if (Error inner = err->Unwrap()) return WalkChainImpl(inner, visit, depth + 1);
  for (const Error& e : err->UnwrapList()) {
    if (WalkChainImpl(e, visit, depth + 1)) return true;
  }
  return false;
}
}  // namespace internal

template <class Visit>
bool WalkChain(const Error& err, Visit&& visit) {
  return internal::WalkChainImpl(err, visit, 0);
}

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  WalkChain(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.get());
    return found != nullptr;
  });
  return found;
}

}  // namespace orvane::base
