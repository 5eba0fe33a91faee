// A SOCKS5 client (RFC 1928, CONNECT only) with username/password authentication (RFC 1929).
//
// The dialer opens a connection to the proxy through its forward dialer (plain TCP or TLS), runs
// the method negotiation, the optional authentication and the CONNECT request for the target, and
// gives the connection, now a tunnel to the target. Target addresses are sent as IPv4 or IPv6
// addresses when they are literals, else as domain names for the proxy to resolve. Replies are
// parsed strictly: a wrong version, a non-zero reserved byte, an unknown address type, a reply
// code other than success, a short reply, all give their own error.
//
// Every failure is an OpError "socks connect tcp <proxy>-><target>: <cause>". Reply codes read as
// "general SOCKS server failure", "connection not allowed by ruleset", "network unreachable",
// "host unreachable", "connection refused", "TTL expired", "command not supported",
// "address type not supported", and "unknown code: <n>" for others. The password never appears in
// an error text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/proxy/conn.h"

namespace orvane::backend::proxy {

struct AuthOptions {
  std::string Username;
  std::string Password;  // a secret
};

// The text of a SOCKS5 reply code (1..8), or "unknown code: <n>".
std::string SocksReplyText(int code);

class SOCKS5Dialer final : public ContextDialer {
 public:
  // `auth` absent: only "no authentication" is offered; present: "no authentication" and
  // username/password.
  SOCKS5Dialer(std::string proxy_address, std::shared_ptr<const ContextDialer> forward, std::optional<AuthOptions> auth)
      : proxy_address_(std::move(proxy_address)), forward_(std::move(forward)), auth_(std::move(auth)) {}

  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) const override;

  const std::string& proxy_address() const { return proxy_address_; }

 private:
  base::Error Handshake(const base::Context& ctx, Conn& conn, std::string_view address) const;

  std::string proxy_address_;
  std::shared_ptr<const ContextDialer> forward_;
  std::optional<AuthOptions> auth_;
};

}  // namespace orvane::backend::proxy
