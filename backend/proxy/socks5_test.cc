/*
 * Checks the dialer byte for byte against a scripted proxy on loopback. Recorder plays the proxy's
 * side on a server thread and stores what the client sent; the test thread dials, then compares
 * those strings under the mutex. Each message is stored before it is answered, so once a dial has
 * succeeded the recording is complete. The refusal cases steer Recorder through its method and
 * status bytes and compare the whole error text.
 */
#include "backend/proxy/socks5.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>

#include "backend/proxy/testing/peers.h"

namespace orvane::backend::proxy {
namespace {

using testing::ReadN;
using testing::ScriptedServer;
using testing::WriteAll;

// Records what the client sends up to and including its CONNECT request, then answers success
// with a bound address of type `bound_atyp`.
struct Recorder {
  // Guards the three recorded strings, which the server thread writes and the test thread reads.
  std::mutex mu;
  std::string greeting, auth, request;
  // Run reads this and auth_status without the lock, so both must be set before the server is
  // started.
  unsigned char method = 0x00;
  unsigned char auth_status = 0x00;

  void Run(int fd) {
    unsigned char head[2];
    if (!ReadN(fd, head, 2)) return;
    std::string methods(head[1], '\0');
    if (!ReadN(fd, methods.data(), methods.size())) return;
    {
      std::lock_guard<std::mutex> l(mu);
      greeting = std::string(reinterpret_cast<char*>(head), 2) + methods;
    }
    WriteAll(fd, std::string{'\x05', static_cast<char>(method)});
    // 0xff refuses every offered method, so no further client message is expected.
    if (method == 0xff) return;
    if (method == 0x02) {
      unsigned char v[2];
      if (!ReadN(fd, v, 2)) return;
      std::string user(v[1], '\0');
      ReadN(fd, user.data(), user.size());
      unsigned char plen;
      ReadN(fd, &plen, 1);
      std::string pass(plen, '\0');
      ReadN(fd, pass.data(), pass.size());
      {
        std::lock_guard<std::mutex> l(mu);
        auth = std::string(reinterpret_cast<char*>(v), 2) + user + static_cast<char>(plen) + pass;
      }
      WriteAll(fd, std::string{'\x01', static_cast<char>(auth_status)});
      if (auth_status != 0) return;
    }
    // Four fixed bytes plus the first address byte, which for a domain name is its length; that is
    // enough to work out how much is left.
    unsigned char req[5];
    if (!ReadN(fd, req, 5)) return;
    // What remains is the address less the byte already read, plus 2 port bytes: 5 for IPv4, 17
    // for IPv6. For a name the byte read was the length, so "db.internal" leaves 11 + 2 = 13.
    size_t rest = req[3] == 1 ? 3 + 2 : req[3] == 4 ? 15 + 2 : req[4] + 2;
    std::string tail(rest, '\0');
    ReadN(fd, tail.data(), rest);
    {
      std::lock_guard<std::mutex> l(mu);
      request = std::string(reinterpret_cast<char*>(req), 5) + tail;
    }
    // A domain-name bound address, to check that form of the reply too.
    WriteAll(fd, std::string("\x05\x00\x00\x03\x04host\x01\xbb", 11));
    // Sent right behind the reply, so a client that reads too far into its buffer would lose the
    // start of it.
    WriteAll(fd, "tunnel");  // what the target "sends" first
    // Holds the socket open until the client closes or sends something, so the test can still read
    // the tunnel bytes.
    char c;
    ::recv(fd, &c, 1, 0);
  }
};

std::shared_ptr<const ContextDialer> Direct() { return std::make_shared<TCPDialer>(TCPOptions{}); }

TEST(SOCKS5Dialer, SendsEachAddressForm) {
  // The explicit lengths keep the embedded zero bytes. The name is a separate literal because its
  // leading "d" and "b" are hex digits and would extend the \x0b escape.
  struct Case {
    std::string target;
    std::string request;
  } cases[] = {
      {"10.1.2.3:80", std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50", 10)},
      {"[::1]:443", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + "\x01\xbb"},
      {"db.internal:5432", std::string("\x05\x01\x00\x03\x0b", 5) + "db.internal" + "\x15\x38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder rec;
    // Declared after rec so that it is destroyed first: its destructor joins the threads that
    // still use rec.
    ScriptedServer server([&](int fd) { rec.Run(fd); });
    SOCKS5Dialer dialer(server.address(), Direct(), std::nullopt);
    auto conn = dialer.DialContext(base::Context(), "tcp", c.target);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    char buf[6];
    // An Error converts to true when it holds a failure, so false means all 6 bytes arrived.
    ASSERT_FALSE((*conn)->ReadFull(base::Context(), buf, 6));
    EXPECT_EQ(std::string(buf, 6), "tunnel");  // the tunnel carries bytes after the reply
    conn->reset();
    std::lock_guard<std::mutex> l(rec.mu);
    EXPECT_EQ(rec.greeting, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(rec.request, c.request);
  }
}

TEST(SOCKS5Dialer, AuthenticatesWithUserAndPassword) {
  Recorder rec;
  rec.method = 0x02;
  ScriptedServer server([&](int fd) { rec.Run(fd); });
  SOCKS5Dialer dialer(server.address(), Direct(), AuthOptions{"alice", "s3cret"});
  auto conn = dialer.DialContext(base::Context(), "tcp", "10.0.0.1:1");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  conn->reset();
  std::lock_guard<std::mutex> l(rec.mu);
  // Two methods are offered, 00 and 02, even though credentials are present; the proxy's choice of
  // 02 triggers the login.
  EXPECT_EQ(rec.greeting, std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(rec.auth, std::string("\x01\x05", 2) + "alice" + "\x06" + "s3cret");
}

TEST(SOCKS5Dialer, RefusalsHaveTheirOwnTextsWithoutThePassword) {
  // The third row has the proxy pick the login method that a client without credentials never
  // offered; the fourth picks a method the client does not offer at all.
  struct Case {
    unsigned char method, auth_status;
    bool with_auth;
    std::string want;
  } cases[] = {
      {0x02, 0x01, true, "username/password authentication failed"},
      {0xff, 0x00, true, "no acceptable authentication methods"},
      {0x02, 0x00, false, "unsupported authentication method 2"},
      {0x01, 0x00, true, "unsupported authentication method 1"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    rec.method = c.method;
    rec.auth_status = c.auth_status;
    ScriptedServer server([&](int fd) { rec.Run(fd); });
    std::optional<AuthOptions> auth;
    if (c.with_auth) auth = AuthOptions{"alice", "s3cret"};
    SOCKS5Dialer dialer(server.address(), Direct(), auth);
    auto conn = dialer.DialContext(base::Context(), "tcp", "10.0.0.1:1");
    ASSERT_FALSE(conn.ok());
    const std::string text = conn.error().Message();
    // Comparing the whole text also pins the wrapper: operation, network, proxy address and
    // target.
    EXPECT_EQ(text, "socks connect tcp " + server.address() + "->10.0.0.1:1: " + c.want);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
  }
  // Nothing has to listen on this port, because the network name is rejected before the forward
  // dialer is called.
  SOCKS5Dialer dialer("127.0.0.1:1", Direct(), std::nullopt);
  EXPECT_NE(dialer.DialContext(base::Context(), "udp", "10.0.0.1:1").error().Message().find("network not implemented"),
            std::string::npos);
  EXPECT_EQ(SocksReplyText(1), "general SOCKS server failure");
  EXPECT_EQ(SocksReplyText(200), "unknown code: 200");
}

}  // namespace
}  // namespace orvane::backend::proxy
