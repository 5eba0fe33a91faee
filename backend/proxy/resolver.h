// Name lookups of the outbound network code (the TCP dialer, and so the HTTP client and the
// dialer that reaches the secure SOCKS proxy), made with c-ares rather than the C library.
//
// The C library's getaddrinfo blocks for the resolver's whole retry time, whatever the call's
// cancellation or deadline, and in a static executable it depends on the name-service modules of
// the machine the plugin runs on. Here a lookup reads /etc/hosts and /etc/resolv.conf itself and
// waits on its sockets in the same short slices as every other blocking step of a call
// (kPollSlice), so a cancelled context or a passed deadline ends it at once: base::Canceled() or
// base::ErrIOTimeout() ("i/o timeout").
//
// Bounds: one c-ares channel (its few UDP/TCP sockets) per lookup in progress, closed when the
// lookup ends; a lookup lasts at most as long as the context allows, and without a deadline at
// most c-ares' own time-outs and tries from resolv.conf ("options timeout:N attempts:N"). Literal
// addresses never reach the resolver.
//
// Thread-safe: lookups share nothing.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace orvane::backend::proxy {

// Where the resolver reads its configuration. The defaults are the system's; tests point it at a
// resolv.conf of their own and a name server on a port of their own.
struct ResolverConfig {
  std::string resolv_conf = "/etc/resolv.conf";
  // The port of the name servers that resolv.conf names; 0: 53.
  uint16_t dns_port = 0;
};

// A failed lookup: "lookup <host>: <cause>", the cause reachable; its time-out and temporary
// queries are the cause's (true for "i/o timeout").
class DNSError final : public base::ErrorImpl {
 public:
  DNSError(std::string host, base::Error err) : host_(std::move(host)), err_(std::move(err)) {}
  const std::string& host() const { return host_; }
  std::string Message() const override { return "lookup " + host_ + ": " + err_.Message(); }
  base::Error Unwrap() const override { return err_; }
  std::optional<bool> Timeout() const override { return err_->Timeout(); }
  std::optional<bool> Temporary() const override { return err_->Temporary(); }

 private:
  std::string host_;
  base::Error err_;
};

struct ResolvedAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses of `host` (a name or a literal IPv4 or IPv6 address) for `family` (AF_INET,
// AF_INET6 or AF_UNSPEC), each with `port`. An empty host is the local system (the loopback
// address). Errors are DNSErrors: "lookup <host>: no such host", "lookup <host>: no suitable
// address" (a literal of the other family), "lookup <host>: <c-ares's reason>", "lookup
// <host>: i/o timeout" when the name servers did not answer in time, and the context's end as
// above.
base::Result<std::vector<ResolvedAddress>> LookupHost(const base::Context& ctx, const std::string& host, uint16_t port,
                                                      int family, const ResolverConfig& config = {});

}  // namespace orvane::backend::proxy
