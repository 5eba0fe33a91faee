#include "backend/proxy/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "backend/proxy/conn.h"
#include "backend/proxy/testing/peers.h"
#include "base/strings.h"

namespace orvane::backend::proxy {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A resolv.conf of the test's own, naming the test's server; c-ares' own time-out and tries are
// long, so only the context can end a lookup the server drops.
struct TestResolver {
  TestResolver() {
    testing::WriteFileOrDie(dir.File("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
    config = std::make_shared<ResolverConfig>(ResolverConfig{dir.File("resolv.conf"), server.port()});
  }
  testing::TempDir dir;
  testing::NameServer server;
  std::shared_ptr<ResolverConfig> config;
};

std::string Text(const ResolvedAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (a.addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    port = ntohs(v6->sin6_port);
  }
  return base::StrFormat(a.addr.ss_family == AF_INET ? "%s:%u" : "[%s]:%u", buf, static_cast<unsigned>(port));
}

TEST(LookupHost, AnswersFromLiteralsHostsFileAndNameServer) {
  TestResolver r;
  struct Case {
    std::string host;
    int family;
    std::string want;  // the first address, or the error
    bool asks_server;
  };
  const Case cases[] = {
      {"127.0.0.9", AF_UNSPEC, "127.0.0.9:80", false},
      {"::1", AF_UNSPEC, "[::1]:80", false},
      {"", AF_INET, "127.0.0.1:80", false},
      {"127.0.0.9", AF_INET6, "lookup 127.0.0.9: no suitable address", false},
      {"localhost", AF_INET, "127.0.0.1:80", false},  // /etc/hosts
      {"db.answer.test", AF_INET, "127.0.0.7:80", true},
      {"db.answer.test", AF_UNSPEC, "127.0.0.7:80", true},
      {"db.missing.test", AF_INET, "lookup db.missing.test: no such host", true},
  };
  for (const Case& c : cases) {
    const int before = r.server.queries();
    auto got = LookupHost(base::Context(), c.host, 80, c.family, *r.config);
    EXPECT_EQ(got.ok() ? Text(got->front()) : got.error().Message(), c.want) << c.host;
    EXPECT_EQ(r.server.queries() > before, c.asks_server) << c.host;
  }
}

// A name server that never answers: the lookup ends with the context, within a slice or two,
// although c-ares alone would wait 30 seconds a try.
TEST(LookupHost, BlackHoleServerEndsWithTheContext) {
  TestResolver r;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(200));
    const auto start = Clock::now();
    auto got = LookupHost(ctx, "db.blackhole.test", 80, AF_UNSPEC, *r.config);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "lookup db.blackhole.test: i/o timeout");
    EXPECT_TRUE(base::Is(got.error(), base::ErrIOTimeout()));
    EXPECT_GE(took, milliseconds(190));
    EXPECT_LT(took, milliseconds(200 + 500));
  }
  EXPECT_GT(r.server.queries(), 0);  // it was asked, and nothing else was
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(milliseconds(100));
      c.Cancel();
    });
    const auto start = Clock::now();
    auto got = LookupHost(ctx, "db.blackhole.test", 80, AF_UNSPEC, *r.config);
    const auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "lookup db.blackhole.test: context canceled");
    EXPECT_LT(took, milliseconds(100 + 500));
  }
  // The dialer's own time-out bounds the lookup too, and the failure is the dial's.
  TCPDialer dialer(TCPOptions{milliseconds(200), std::chrono::seconds(30), r.config});
  const auto start = Clock::now();
  auto conn = dialer.DialContext(base::Context(), "tcp", "db.blackhole.test:5432");
  ASSERT_FALSE(conn.ok());
  EXPECT_LT(Clock::now() - start, milliseconds(200 + 500));
  EXPECT_EQ(conn.error().Message(), "dial tcp db.blackhole.test:5432: lookup db.blackhole.test: i/o timeout");
  EXPECT_EQ(conn.error()->Timeout(), std::optional<bool>(true));
}

}  // namespace
}  // namespace orvane::backend::proxy
