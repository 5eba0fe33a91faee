/*
 * Turns a connection to a SOCKS5 proxy into a tunnel to a target address. DialContext checks the
 * network name, has the forward dialer connect to the proxy, and passes that connection to
 * Handshake, which runs the exchange in a fixed order: greeting, login if the proxy asks for it,
 * CONNECT, reply. Each step starts only after the previous answer has been read and checked, and
 * the first failure ends the exchange. Handshake gives bare causes; DialContext wraps them with
 * the proxy and target addresses.
 */
#include "backend/proxy/socks5.h"

#include <arpa/inet.h>

#include <cstring>

namespace orvane::backend::proxy {
namespace {

constexpr unsigned char kVersion = 0x05;
constexpr unsigned char kAuthVersion = 0x01;  // RFC 1929 sub-negotiation
constexpr unsigned char kMethodNone = 0x00;
constexpr unsigned char kMethodUserPass = 0x02;
constexpr unsigned char kMethodNoAcceptable = 0xff;
constexpr unsigned char kCmdConnect = 0x01;
constexpr unsigned char kAtypIPv4 = 0x01;
constexpr unsigned char kAtypDomain = 0x03;
constexpr unsigned char kAtypIPv6 = 0x04;

}  // namespace

// Zero would land in the default branch too, but Handshake calls this only for a non-zero reply
// byte.
std::string SocksReplyText(int code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code: " + std::to_string(code);
  }
}

// The address is split before the first write, so a malformed target sends nothing, although the
// proxy connection is already open by then.
base::Error SOCKS5Dialer::Handshake(const base::Context& ctx, Conn& conn, std::string_view address) const {
  std::string host;
  uint16_t port = 0;
  ORVANE_RETURN_IF_ERROR(SplitHostPort(address, host, port));

  // Method negotiation.
  std::string hello{static_cast<char>(kVersion)};
  if (auth_) {
    hello += {static_cast<char>(2), static_cast<char>(kMethodNone), static_cast<char>(kMethodUserPass)};
  } else {
    hello += {static_cast<char>(1), static_cast<char>(kMethodNone)};
  }
  ORVANE_RETURN_IF_ERROR(conn.Write(ctx, hello));
  // The bytes must be unsigned: 0xff has to compare equal to kMethodNoAcceptable, and a signed
  // char would hold -1.
  unsigned char choice[2];
  ORVANE_RETURN_IF_ERROR(conn.ReadFull(ctx, reinterpret_cast<char*>(choice), 2));
  if (choice[0] != kVersion) return base::Errorf("unexpected protocol version %d", choice[0]);
  if (choice[1] == kMethodNoAcceptable) return base::New("no acceptable authentication methods");
  if (choice[1] == kMethodUserPass) {
    // The proxy may only choose what the greeting offered. Without this check the lines below
    // would read an empty auth_.
    if (!auth_) return base::Errorf("unsupported authentication method %d", choice[1]);
    if (auth_->Username.empty() || auth_->Username.size() > 255 || auth_->Password.size() > 255) {
      return base::New("invalid username/password: each must be 1 to 255 bytes");
    }
    std::string req{static_cast<char>(kAuthVersion)};
    req += static_cast<char>(auth_->Username.size());
    req += auth_->Username;
    req += static_cast<char>(auth_->Password.size());
    req += auth_->Password;
    ORVANE_RETURN_IF_ERROR(conn.Write(ctx, req));
    unsigned char status[2];
    ORVANE_RETURN_IF_ERROR(conn.ReadFull(ctx, reinterpret_cast<char*>(status), 2));
    if (status[0] != kAuthVersion) {
      return base::Errorf("unexpected username/password version %d", status[0]);
    }
    if (status[1] != 0) return base::New("username/password authentication failed");
  } else if (choice[1] != kMethodNone) {
    return base::Errorf("unsupported authentication method %d", choice[1]);
  }

  // CONNECT request.
  std::string req{static_cast<char>(kVersion), static_cast<char>(kCmdConnect), 0};
  // inet_pton writes network byte order, so its bytes go into the request unchanged. Whatever it
  // rejects in both families, such as "db.internal", is sent as a domain name.
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req += static_cast<char>(kAtypIPv4);
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    req += static_cast<char>(kAtypIPv6);
    req.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    // The length travels in one byte, so a longer name would wrap in the cast below and misframe
    // the request.
    if (host.empty() || host.size() > 255) return base::New("FQDN too long or empty");
    req += static_cast<char>(kAtypDomain);
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes high byte first: 5432 is 0x1538, sent as 15 38.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  ORVANE_RETURN_IF_ERROR(conn.Write(ctx, req));

  // Reply: VER REP RSV ATYP BND.ADDR BND.PORT.
  unsigned char head[4];
  ORVANE_RETURN_IF_ERROR(conn.ReadFull(ctx, reinterpret_cast<char*>(head), 4));
  if (head[0] != kVersion) return base::Errorf("unexpected protocol version %d", head[0]);
  if (head[1] != 0) return base::New(SocksReplyText(head[1]));
  if (head[2] != 0) return base::Errorf("non-zero reserved field %d in reply", head[2]);
  size_t addr_len = 0;
  switch (head[3]) {
    case kAtypIPv4:
      addr_len = 4;
      break;
    case kAtypIPv6:
      addr_len = 16;
      break;
    // A domain has no fixed size, so its length byte must be read before the rest can be measured.
    case kAtypDomain: {
      unsigned char n = 0;
      ORVANE_RETURN_IF_ERROR(conn.ReadFull(ctx, reinterpret_cast<char*>(&n), 1));
      if (n == 0) return base::New("empty domain name in reply");
      addr_len = n;
      break;
    }
    default:
      return base::Errorf("unknown address type %d in reply", head[3]);
  }
  // Fits the longest case, 255 name bytes plus 2 port bytes. The bound address is read only to get
  // past it.
  char rest[258];
  // The count must be exact: one byte more would swallow tunnel data, one byte less would leave
  // part of the reply to be taken for it.
  base::Error err = conn.ReadFull(ctx, rest, addr_len + 2);
  if (err == ErrEOF()) return ErrUnexpectedEOF();  // the reply stopped half-way
  return err;
}

base::Result<std::unique_ptr<Conn>> SOCKS5Dialer::DialContext(const base::Context& ctx, std::string_view network,
                                                              std::string_view address) const {
  auto fail = [&](base::Error err) -> base::Error {
    return base::MakeError<OpError>("socks connect", std::string(network), proxy_address_, std::string(address),
                                    std::move(err));
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return fail(base::New("network not implemented"));
  }
  // The proxy is dialed with "tcp" whichever accepted variant the caller named; that name is
  // otherwise used only in error texts.
  auto conn = forward_->DialContext(ctx, "tcp", proxy_address_);
  if (!conn.ok()) return fail(conn.error());
  // On failure the local conn is destroyed on return, so a half-negotiated connection never
  // reaches the caller.
  if (base::Error err = Handshake(ctx, **conn, address)) return fail(err);
  return std::move(*conn);
}

}  // namespace orvane::backend::proxy
