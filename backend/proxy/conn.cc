#include "backend/proxy/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/proxy/resolver.h"
#include "base/no_destructor.h"
#include "base/strings.h"

namespace orvane::backend::proxy {
namespace {

// An error that is nothing but its text. ErrEOF and ErrUnexpectedEOF each keep one instance for
// callers to compare against.
class SentinelError final : public base::ErrorImpl {
 public:
  explicit SentinelError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// The socket must already be non-blocking: on a blocking one, recv or send would sleep in the
// kernel, where the context is not looked at.
class FdConn final : public Conn {
 public:
  explicit FdConn(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // Tries recv before any wait, so bytes that have already arrived are returned even if the
  // context has ended; the context matters only once the socket runs dry.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::recv(fd_.get(), buf, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return ErrEOF();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::OsErrorFromErrno("read", "", errno);
      }
      ORVANE_RETURN_IF_ERROR(WaitFd(ctx, fd_.get(), POLLIN));
    }
  }

  // The kernel may accept only part of the data: if send takes 4 of 10 bytes, the loop goes on
  // with the remaining 6. On an error, a leading part may already have been sent. Empty data
  // succeeds without a system call.
  base::Error Write(const base::Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would
      // by default end the process.
      ssize_t put = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (put >= 0) {
        data.remove_prefix(static_cast<size_t>(put));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::OsErrorFromErrno("write", "", errno);
      ORVANE_RETURN_IF_ERROR(WaitFd(ctx, fd_.get(), POLLOUT));
    }
    return nullptr;
  }

  int fd() const override { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

void SetKeepAlive(int fd, base::Duration keep_alive) {
  int on = keep_alive.count() >= 0 ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (keep_alive.count() > 0) {
    // The socket options take whole seconds and the cast truncates, so 500 ms would become 0; the
    // lower bound makes it 1. A value of 1500 ms also gives 1.
    int secs =
        static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

// One connect attempt to one resolved address.
base::Result<base::UniqueFd> ConnectOne(const base::Context& ctx, const sockaddr* sa, socklen_t len,
                                        const TCPOptions& options) {
  base::UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::OsErrorFromErrno("socket", "", errno);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetKeepAlive(fd.get(), options.keep_alive);
  int rc;
  do {
    rc = ::connect(fd.get(), sa, len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return base::OsErrorFromErrno("connect", "", errno);
    // A non-blocking connect finishes in the background, and the socket turns writable on success
    // and on failure alike. Only SO_ERROR tells the two apart, so a successful wait alone does not
    // mean connected.
    ORVANE_RETURN_IF_ERROR(WaitFd(ctx, fd.get(), POLLOUT));
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return base::OsErrorFromErrno("connect", "", soerr);
  }
  return fd;
}

}  // namespace

std::string OpError::Message() const {
  std::string out = op_;
  out += ' ';
  out += net_;
  out += ' ';
  if (!source_.empty()) {
    out += source_;
    out += "->";
  }
  out += addr_;
  out += ": ";
  out += err_.Message();
  return out;
}

// No cause gives no answer, while a cause that has no opinion itself counts as "not a timeout".
// Temporary follows the same scheme.
std::optional<bool> OpError::Timeout() const {
  if (!err_) return std::nullopt;
  if (auto t = err_->Timeout()) return t;
  return false;
}

std::optional<bool> OpError::Temporary() const {
  if (!err_) return std::nullopt;
  if (auto t = err_->Temporary()) return t;
  return false;
}

const base::Error& ErrEOF() {
  static const base::NoDestructor<base::Error> e(base::MakeError<SentinelError>("EOF"));
  return *e;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::NoDestructor<base::Error> e(base::MakeError<SentinelError>("unexpected EOF"));
  return *e;
}

// Cancellation passes through unchanged; only an expired deadline is translated. WaitFd and the
// check before a dial both use this, so they report the same errors.
base::Error ContextWaitError(const base::Error& ctx_err) {
  // A deadline passing during a network operation reads as the operation's time-out.
  return base::Is(ctx_err, base::DeadlineExceeded()) ? base::ErrIOTimeout() : ctx_err;
}

// Loops because one Read may deliver less than asked. With n = 10, 4 bytes and then the end of the
// stream give ErrUnexpectedEOF; other errors are returned as they are, even after partial data.
// With n = 0 it succeeds without reading.
base::Error Conn::ReadFull(const base::Context& ctx, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    base::Result<size_t> got = Read(ctx, buf + have, n - have);
    if (!got.ok()) {
      if (have > 0 && got.error() == ErrEOF()) return ErrUnexpectedEOF();
      return got.error();
    }
    have += *got;
  }
  return nullptr;
}

base::Error WaitFd(const base::Context& ctx, int fd, short events) {
  for (;;) {
    // Checked before each poll, so an ended context wins over a descriptor that is ready.
    if (base::Error err = ctx.Err()) return ContextWaitError(err);
    auto slice = kPollSlice;
    if (auto deadline = ctx.Deadline()) {
      // Adding 999 µs rounds up to whole milliseconds: 0.4 ms left becomes 1 ms, not 0, which
      // would make the loop spin until the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now() +
                                                                        std::chrono::microseconds(999));
      // The clamp to 0 matters because poll treats a negative timeout as "wait forever".
      if (left < slice) slice = std::max(left, std::chrono::milliseconds(0));
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (rc > 0) return nullptr;  // ready, or an error/hang-up that the next call reports
    if (rc < 0 && errno != EINTR) return base::OsErrorFromErrno("poll", "", errno);
  }
}

base::Error SplitHostPort(std::string_view address, std::string& host, uint16_t& port) {
  std::string_view h, p;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return base::Errorf("address %.*s: missing port in address", static_cast<int>(address.size()), address.data());
    }
    h = address.substr(1, close - 1);
    p = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Errorf("address %.*s: missing port in address", static_cast<int>(address.size()), address.data());
    }
    h = address.substr(0, colon);
    if (h.find(':') != std::string_view::npos) {
      return base::Errorf("address %.*s: too many colons in address", static_cast<int>(address.size()), address.data());
    }
    p = address.substr(colon + 1);
  }
  const base::Result<uint16_t> value = base::ParseInt<uint16_t>(p);
  if (!value.ok()) {
    return base::Errorf("address %.*s: invalid port", static_cast<int>(address.size()), address.data());
  }
  host.assign(h);
  port = *value;
  return nullptr;
}

std::unique_ptr<Conn> NewFdConn(base::UniqueFd fd) { return std::make_unique<FdConn>(std::move(fd)); }

base::Result<std::unique_ptr<Conn>> TCPDialer::DialContext(const base::Context& parent, std::string_view network,
                                                           std::string_view address) const {
  auto fail = [&](base::Error err) -> base::Error {
    return base::MakeError<OpError>("dial", std::string(network), "", std::string(address), std::move(err));
  };
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return fail(base::New("unknown network " + std::string(network)));
  }
  std::string host;
  uint16_t port = 0;
  if (base::Error err = SplitHostPort(address, host, port)) return fail(err);

  base::Context ctx = parent;
  base::Canceler cancel;
  if (options_.timeout.count() > 0) std::tie(ctx, cancel) = base::WithTimeout(parent, options_.timeout);
  if (base::Error err = ctx.Err()) return fail(ContextWaitError(err));

  // The lookup honours the context as the connect does; literal addresses (the usual case for a
  // proxy) never reach the resolver.
  static const ResolverConfig kSystem;
  auto resolved = LookupHost(ctx, host, port, family, options_.resolver ? *options_.resolver : kSystem);
  if (!resolved.ok()) return fail(resolved.error());
  base::Error last;
  for (const ResolvedAddress& a : *resolved) {
    auto fd = ConnectOne(ctx, reinterpret_cast<const sockaddr*>(&a.addr), a.len, options_);
    if (fd.ok()) {
      cancel.Cancel();
      return NewFdConn(std::move(*fd));
    }
    last = fd.error();
    if (ctx.Err()) break;
  }
  cancel.Cancel();
  return fail(last ? last : base::New("no suitable address found"));
}

}  // namespace orvane::backend::proxy
