/*
 * Defines the concrete error kinds behind the Error handle and the searches over them. ErrorImpl's
 * defaults mean "nothing to report", and each kind overrides just what it knows: a wrapper gives
 * its cause, a join its list, a sentinel its timeout answers. Is and FindGrpcStatus hand WalkChain
 * a test to run on the errors it visits, so a new kind takes part by overriding the matching
 * method.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/no_destructor.h"
#include "base/strings.h"

namespace orvane::base {

Error ErrorImpl::Unwrap() const { return nullptr; }
std::span<const Error> ErrorImpl::UnwrapList() const { return {}; }
bool ErrorImpl::Is(const Error&) const { return false; }
// An empty optional means the error takes no position, which differs from false; OsError::Timeout
// relies on the difference.
std::optional<bool> ErrorImpl::Timeout() const { return std::nullopt; }
std::optional<bool> ErrorImpl::Temporary() const { return std::nullopt; }
const GrpcStatus* ErrorImpl::Status() const { return nullptr; }

namespace {

class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// The message is stored complete, and Message never adds the cause's text. Wrap therefore builds
// it in beforehand, while WrapMessage leaves it out.
class WrapError final : public ErrorImpl {
 public:
  WrapError(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

// Messages are separated by newlines with none at the end, so "a" and "b" give "a\nb". Join has
// removed null entries before the list gets here.
class JoinError final : public ErrorImpl {
 public:
  explicit JoinError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i) out += '\n';
      out += errors_[i].Message();
    }
    return out;
  }
  std::span<const Error> UnwrapList() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

// A sentinel with fixed timeout and temporary answers.
class SentinelError final : public ErrorImpl {
 public:
  SentinelError(std::string message, std::optional<bool> timeout, std::optional<bool> temporary)
      : message_(std::move(message)), timeout_(timeout), temporary_(temporary) {}
  std::string Message() const override { return message_; }
  std::optional<bool> Timeout() const override { return timeout_; }
  std::optional<bool> Temporary() const override { return temporary_; }

 private:
  std::string message_;
  std::optional<bool> timeout_, temporary_;
};

}  // namespace

Error New(std::string message) { return MakeError<TextError>(std::move(message)); }

// Formats into the stack buffer first. vsnprintf returns the full length even when it cuts the
// text off, so a text of up to 511 characters is done in one pass and a longer one is formatted
// again at its exact size. A negative result, a formatting failure, leaves the message empty.
Error Errorf(const char* format, ...) {
  char stack[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first pass uses up the list it is given, so it gets a copy and args stays fresh for a
  // second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(stack, sizeof stack, format, copy);
  va_end(copy);
  std::string message;
  if (n >= 0 && static_cast<size_t>(n) < sizeof stack) {
    message.assign(stack, static_cast<size_t>(n));
  } else if (n >= 0) {
    // vsnprintf also writes a terminating NUL, so 600 characters need 601 bytes; the extra one is
    // cut off afterwards.
    message.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return New(std::move(message));
}

// A null cause gives null, so a result can be wrapped without checking it first. Text "open" over
// "permission denied" gives "open: permission denied".
Error Wrap(Error cause, std::string_view text) {
  if (!cause) return nullptr;
  std::string message(text);
  message += ": ";
  message += cause.Message();
  return MakeError<WrapError>(std::move(message), std::move(cause));
}

// Unlike Wrap, makes an error even when the cause is null, and uses the message exactly as passed.
Error WrapMessage(Error cause, std::string message) {
  return MakeError<WrapError>(std::move(message), std::move(cause));
}

// Nulls are dropped, and a list with nothing left gives null. A single remaining error is still
// put in a JoinError.
Error Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return nullptr;
  return MakeError<JoinError>(std::move(errors));
}

// A null target matches only a null error. Otherwise an error matches by being equal to the target
// or by its own Is, which is how an EACCES error matches ErrPermission.
bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  return WalkChain(err, [&](const Error& e) { return e == target || e->Is(target); });
}

const GrpcStatus* FindGrpcStatus(const Error& err) {
  const GrpcStatus* found = nullptr;
  WalkChain(err, [&](const Error& e) {
    found = e->Status();
    return found != nullptr;
  });
  return found;
}

// Sentinels live for the whole process; they are never destroyed so that errors made during exit
// still compare equal to them.
const Error& Canceled() {
  static const NoDestructor<Error> e(MakeError<SentinelError>("context canceled", std::nullopt, std::nullopt));
  return *e;
}
const Error& DeadlineExceeded() {
  static const NoDestructor<Error> e(MakeError<SentinelError>("context deadline exceeded", true, true));
  return *e;
}
const Error& ErrPermission() {
  static const NoDestructor<Error> e(MakeError<SentinelError>("permission denied", std::nullopt, std::nullopt));
  return *e;
}
const Error& ErrIOTimeout() {
  static const NoDestructor<Error> e(MakeError<SentinelError>("i/o timeout", true, true));
  return *e;
}

std::string ErrnoError::Message() const {
  char buf[256];
  // GNU strerror_r returns the text, not necessarily in buf.
  std::string text = strerror_r(code_, buf, sizeof buf);
  // Lowers the first letter so the text reads well after a prefix: "Permission denied" becomes
  // "permission denied".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool ErrnoError::Is(const Error& target) const {
  return (code_ == EACCES || code_ == EPERM) && target == ErrPermission();
}

std::optional<bool> ErrnoError::Timeout() const {
  return code_ == EAGAIN || code_ == EWOULDBLOCK || code_ == ETIMEDOUT;
}

// Timeouts count as temporary too. Dereferencing is sound because ErrnoError::Timeout always
// returns a value.
std::optional<bool> ErrnoError::Temporary() const {
  return code_ == EINTR || code_ == EMFILE || code_ == ENFILE || code_ == ECONNRESET || code_ == ECONNABORTED ||
         *Timeout();
}

Error FromErrno(int code) { return MakeError<ErrnoError>(code); }

// With op "open" and path "/a" the text starts "open /a: "; an empty path also drops the space,
// giving "open: ".
std::string OsError::Message() const {
  std::string out = op_;
  if (!path_.empty()) {
    out += ' ';
    out += path_;
  }
  out += ": ";
  out += cause_.Message();
  return out;
}

// Asks the direct cause only. With no cause, or one that takes no position, the answer is false
// rather than empty.
std::optional<bool> OsError::Timeout() const {
  if (cause_) {
    if (auto t = cause_->Timeout()) return t;
  }
  return false;
}

Error OsErrorFromErrno(std::string op, std::string path, int code) {
  return MakeError<OsError>(std::move(op), std::move(path), FromErrno(code));
}

// The code is the index into the table, so the order of names must not change: 7 gives
// "PermissionDenied". Codes outside 0 to 16, such as -1 or 17, give "Unknown", the same name as
// code 2.
std::string_view GrpcCodeName(int code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Unknown";
}

// The name is a string_view, so its length is passed explicitly instead of relying on a
// terminating NUL. Code 5 with message "no row" gives "rpc error: code = NotFound desc = no row".
std::string StatusError::Message() const {
  return StrFormat("rpc error: code = %.*s desc = %s", static_cast<int>(GrpcCodeName(status_.code).size()),
                   GrpcCodeName(status_.code).data(), status_.message.c_str());
}

Error FromGrpcStatus(GrpcStatus status) { return MakeError<StatusError>(std::move(status)); }

}  // namespace orvane::base
