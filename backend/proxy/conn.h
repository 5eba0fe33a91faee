// Connections and dialers of the outbound network code: the `Conn` interface that the SOCKS
// client, the TLS layer and the HTTP client read and write through, the plain TCP dialer, and the
// network-operation error kind (`OpError`) that tells which operation on which address failed.
//
// Every blocking step takes the call context: sockets are non-blocking and every wait is a poll
// cut into short slices between which the context is checked, so a cancelled context or a passed
// deadline aborts a connect, a handshake or a read in progress within a few milliseconds. A
// cancelled context gives base::Canceled() ("context canceled"); a passed deadline gives
// base::ErrIOTimeout() ("i/o timeout"), as a read that runs past its time limit would.
//
// A Conn is used by one thread at a time; dialers are immutable and may be shared by any number
// of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace orvane::backend::proxy {

struct ResolverConfig;

// A failed network operation: "<op> <net> [<source>->]<addr>: <cause>", for example
// "dial tcp 127.0.0.1:1080: connect: connection refused" or
// "socks connect tcp 127.0.0.1:1080->db.internal:5432: host unreachable". The cause stays
// reachable; the timeout and temporary queries are the cause's.
class OpError final : public base::ErrorImpl {
 public:
  OpError(std::string op, std::string net, std::string source, std::string addr, base::Error err)
      : op_(std::move(op)),
        net_(std::move(net)),
        source_(std::move(source)),
        addr_(std::move(addr)),
        err_(std::move(err)) {}
  const std::string& op() const { return op_; }
  const std::string& net() const { return net_; }
  const std::string& source() const { return source_; }
  const std::string& addr() const { return addr_; }
  std::string Message() const override;
  base::Error Unwrap() const override { return err_; }
  std::optional<bool> Timeout() const override;
  std::optional<bool> Temporary() const override;

 private:
  std::string op_, net_, source_, addr_;
  base::Error err_;
};

// The end of a stream ("EOF"), and a stream that ended inside a message ("unexpected EOF").
const base::Error& ErrEOF();
const base::Error& ErrUnexpectedEOF();

// A byte stream.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn() = default;

  // Reads up to `n` bytes, at least one; ErrEOF() at the end of the stream.
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) = 0;
  // Writes all of `data`.
  virtual base::Error Write(const base::Context& ctx, std::string_view data) = 0;
  // The socket under the stream (for waits and liveness checks); stays owned by the Conn.
  virtual int fd() const = 0;
  // Whether bytes already read from the socket wait inside the stream (a TLS record).
  virtual bool HasBuffered() const { return false; }

  // Reads exactly `n` bytes; a stream that ends before gives ErrUnexpectedEOF() (ErrEOF() when it
  // ends before the first byte).
  base::Error ReadFull(const base::Context& ctx, char* buf, size_t n);
};

// Dialers. Every dialer of the kit honours the call context; `Dialer` alone is the shape of one
// that might not, which callers check for before they rely on it.
class Dialer {
 public:
  Dialer() = default;
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;
  virtual ~Dialer() = default;
  // Dialing with the empty call context.
  virtual base::Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address) const = 0;
};

class ContextDialer : public Dialer {
 public:
  virtual base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                          std::string_view address) const = 0;
  base::Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address) const override {
    return DialContext(base::Context::Background(), network, address);
  }
};

// The connection-opening function of a transport.
using DialContextFunc = std::function<base::Result<std::unique_ptr<Conn>>(
    const base::Context&, std::string_view network, std::string_view address)>;

// Plain TCP. `timeout` bounds the name lookup and the connect (0: no limit besides the context);
// `keep_alive` is the interval of keep-alive probes (0: on with the platform's interval; negative:
// off). Names are looked up by LookupHost (resolver.h) with `resolver`, the system's configuration
// when null.
struct TCPOptions {
  base::Duration timeout{0};
  base::Duration keep_alive{0};
  std::shared_ptr<const ResolverConfig> resolver;
};

class TCPDialer final : public ContextDialer {
 public:
  explicit TCPDialer(TCPOptions options) : options_(options) {}
  // Network "tcp", "tcp4" or "tcp6"; `address` is "host:port" ("[v6]:port" for IPv6). Every
  // address the host name resolves to is tried in order. Failures are OpErrors with op "dial".
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) const override;

 private:
  TCPOptions options_;
};

// A Conn over a connected non-blocking socket.
std::unique_ptr<Conn> NewFdConn(base::UniqueFd fd);

// Splits "host:port" and "[v6]:port"; the error text names the address.
base::Error SplitHostPort(std::string_view address, std::string& host, uint16_t& port);

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT). Gives base::Canceled() once `ctx` is
// cancelled and base::ErrIOTimeout() once its deadline has passed.
base::Error WaitFd(const base::Context& ctx, int fd, short events);

// How long one poll may sleep before the context is looked at again. The context offers no
// wake-up of its own, so this bounds how late a cancellation is noticed.
inline constexpr auto kPollSlice = std::chrono::milliseconds(10);

// The error of a wait that the context ended: a passed deadline reads as the operation's time-out
// (base::ErrIOTimeout()), a cancellation as itself.
base::Error ContextWaitError(const base::Error& ctx_err);

}  // namespace orvane::backend::proxy
