#include "backend/httpclient/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <thread>

#include "backend/handler_middleware.h"
#include "backend/httpclient/metrics.h"
#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"
#include "backend/proxy/resolver.h"
#include "backend/proxy/testing/peers.h"
#include "config/orvane_cfg.h"
#include "experimental/status/source.h"

namespace orvane::backend::httpclient {
namespace {

namespace pt = proxy::testing;
using std::chrono::milliseconds;

std::string Base(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The options come from the parser, on empty settings, so that Timeouts is already set and tests
// can write through it. The type becomes the datasource_type label, by which RequestTotal finds
// the series of one test.
Options Plain(std::string type) {
  auto s = parseHTTPSettings("{}", {});
  Options o = s->HTTPClientOptions();
  o.Labels["datasource_type"] = std::move(type);
  return o;
}

std::shared_ptr<Client> Make(const Options& o) {
  auto c = NewClient(o);
  if (!c.ok()) ADD_FAILURE() << c.error().Message();
  return c.ok() ? *c : nullptr;
}

// The values go in the order of the registered label names. The method is in lower case, and the
// code is "error" for a request that got no answer. An empty endpoint selects calls whose context
// names none.
double RequestTotal(const std::string& type, const std::string& code, const std::string& method,
                    const std::string& proxy, const std::string& endpoint = "") {
  return DatasourceRequestMetrics().request_total.WithLabelValues({type, code, method, proxy, endpoint}).Value();
}

TEST(Client, GetsReusesTheConnectionAndRecordsTheFamilies) {
  pt::HttpBackend backend;
  auto client = Make(Plain("reuse"));
  for (int i = 0; i < 3; ++i) {
    auto res = client->Get(base::Context(), Base(backend.port()) + "/1k");
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->StatusCode, 200);
    EXPECT_EQ(res->Body, std::string(1024, 'x'));
    EXPECT_EQ(res->Header.at("Content-Type"), std::vector<std::string>{"text/plain"});
  }
  EXPECT_EQ(backend.connections(), 1);
  EXPECT_EQ(client->IdleConnections(), 1u);
  EXPECT_EQ(RequestTotal("reuse", "200", "get", "false"), 3);
  auto& m = DatasourceRequestMetrics();
  EXPECT_EQ(m.response_size_bytes.WithLabelValues({"reuse", "false", ""}).SampleCount(), 3u);
  // The gauge keeps the size of the last answer, 1024, where a sum over the three would be 3072.
  EXPECT_EQ(m.response_size.WithLabelValues({"reuse", "false", ""}).Value(), 1024);
  EXPECT_EQ(m.request_in_flight.WithLabelValues({"reuse", "false", ""}).Value(), 0);
  EXPECT_EQ(m.request_duration_seconds.WithLabelValues({"reuse", "200", "get", "false", ""}).SampleCount(), 3u);

  // A head and a body that arrive apart.
  auto split = client->Get(base::Context(), Base(backend.port()) + "/split");
  ASSERT_TRUE(split.ok()) << split.error().Message();
  EXPECT_EQ(split->Body, "split");

  // Any status is an answer; the endpoint of the call labels the series.
  auto res = client->Get(WithEndpoint(base::Context(), Endpoint("queryData")), Base(backend.port()) + "/status/503");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->StatusCode, 503);
  EXPECT_EQ(RequestTotal("reuse", "503", "get", "false", "queryData"), 1);
  // Five requests so far, one with a split answer and one with status 503, and still the first
  // connection: an error status does not end reuse.
  EXPECT_EQ(backend.connections(), 1);
}

TEST(Client, SendsMethodBodyAndTheHeadersOfEverySource) {
  pt::HttpBackend backend;
  Options o = Plain("headers");
  o.Header = {{"X-Default", {"d"}}, {"X-Both", {"from-options"}}};
  o.BasicAuth = std::make_shared<BasicAuthOptions>(BasicAuthOptions{"alice", "s3cret"});
  o.ForwardHTTPHeaders = true;
  o.Middlewares.push_back([](Request& r) {
    r.Header["X-Middleware"] = {"m"};
    return base::Error();
  });
  auto client = Make(o);
  // X-Both is set in three places, and the request's own value has to win over the forwarded one
  // and the one from the options. Lower-case names have to arrive in canonical form: x-id-token
  // becomes X-Id-Token.
  auto ctx = WithForwardedHTTPHeaders(base::Context(), {{"x-id-token", {"tok"}}, {"X-Both", {"forwarded"}}});
  Request req{"POST", Base(backend.port()) + "/echo", {{"x-both", {"from-request"}}}, "payload"};
  auto res = client->Do(ctx, req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  const std::string& echo = res->Body;
  EXPECT_EQ(echo.rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << echo;
  for (const char* want : {"X-Default: d", "X-Both: from-request", "X-Id-Token: tok", "X-Middleware: m",
                           "Authorization: Basic YWxpY2U6czNjcmV0", "Content-Length: 7"}) {
    EXPECT_NE(echo.find(want), std::string::npos) << want << " in " << echo;
  }
  // A value that lost must be gone altogether, not sent as a second X-Both line.
  EXPECT_EQ(echo.find("forwarded"), std::string::npos);
  EXPECT_EQ(echo.find("from-options"), std::string::npos);
  EXPECT_EQ(echo.substr(echo.size() - 7), "payload");
  EXPECT_EQ(RequestTotal("headers", "200", "post", "false"), 1);

  // A body announced with "Expect: 100-continue" goes out after the wait when the server says
  // nothing.
  o.Timeouts->ExpectContinueTimeout = milliseconds(50);
  // Timeouts is a shared_ptr, so the new wait also shows in earlier copies of these options; the
  // first client is not used after this point.
  auto expecting = Make(o);
  auto r2 = expecting->Do(base::Context(),
                          Request{"PUT", Base(backend.port()) + "/echo", {{"Expect", {"100-continue"}}}, "later"});
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_EQ(r2->Body.substr(r2->Body.size() - 5), "later");
}

TEST(Client, FailuresNameTheRequestAndKeepTheirCause) {
  // Nothing listens on this port, so the connect is refused. The query of the URL has to be
  // missing from the message, because it can hold a key.
  const int port = pt::FreePort();
  auto client = Make(Plain("fail"));
  auto res = client->Get(base::Context(), Base(port) + "/x?api_key=secret");
  ASSERT_FALSE(res.ok());
  const std::string text = res.error().Message();
  EXPECT_EQ(text, "GET \"" + Base(port) + "/x\": dial tcp 127.0.0.1:" + std::to_string(port) +
                      ": connect: connection refused");
  EXPECT_EQ(text.find("secret"), std::string::npos);
  const auto* errno_err = base::As<base::ErrnoError>(res.error());
  ASSERT_NE(errno_err, nullptr);
  EXPECT_EQ(errno_err->code(), ECONNREFUSED);
  EXPECT_EQ(RequestTotal("fail", "error", "get", "false"), 1);

  // In turn: a scheme other than http and https, no scheme, an empty host, user information in the
  // URL, and a port above 65535.
  for (const char* bad : {"ftp://x/", "127.0.0.1:80/x", "http:///x", "http://u:p@h/", "http://h:99999/"}) {
    EXPECT_FALSE(client->Get(base::Context(), bad).ok()) << bad;
  }
  Options sig = Plain("fail");
  // The mere presence of the object makes NewClient refuse, even with its fields empty.
  sig.SigV4 = std::make_shared<SigV4Config>();
  EXPECT_FALSE(NewClient(sig).ok());
}

TEST(Client, TimeoutAndCancellationAbortARequestInProgress) {
  // A server that reads the request and never answers.
  pt::ScriptedServer silent([](int fd) {
    // Request bytes do not wake a poll for POLLRDHUP alone, but the client closing its end does.
    // The handler so holds the connection open without an answer until the client gives up, for 3
    // seconds at most.
    pollfd p{fd, POLLRDHUP, 0};
    ::poll(&p, 1, 3000);
  });
  Options o = Plain("slow");
  o.Timeouts->Timeout = milliseconds(150);
  auto client = Make(o);
  auto res = client->Get(base::Context(), Base(silent.port()) + "/");
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), base::ErrIOTimeout())) << res.error().Message();
  EXPECT_TRUE(experimental::status::IsDownstreamError(res.error()));

  // Zero means no limit, so the next request can end early only through the cancel call.
  o.Timeouts->Timeout = std::chrono::seconds(0);
  auto unbounded = Make(o);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    c.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = unbounded->Get(ctx, Base(silent.port()) + "/");
  // Joined before the assertions, because a failed ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled())) << cancelled.error().Message();
  // The bound lies below the 3 seconds for which the server holds on, so meeting it shows that the
  // cancel ended the request and not the server closing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Reads one request head from `fd`; false when the peer went away first.
bool ReadRequestHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 65536) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head.push_back(c);
    if (head.ends_with("\r\n\r\n")) return true;
  }
  return false;
}

long MaxRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A hostile back end cannot make the client hold more than its response limit: a huge
// Content-Length fails at once (nothing reserved), a chunked or unframed body that never ends
// fails when it passes the limit, each with the downstream error and well within the deadline.
TEST(Client, ResponseLimitBoundsHostileBodies) {
  const std::string chunk(16384, 'x');
  char chunk_head[16];
  std::snprintf(chunk_head, sizeof chunk_head, "%zx\r\n", chunk.size());
  struct Case {
    const char* name;
    int64_t limit;  // 0: the default
    std::string head;
    std::string body;  // sent once, or forever when `endless`
    bool endless;
    std::string error;  // empty: a response with `body`
  };
  const Case cases[] = {
      {"huge Content-Length", 0, "HTTP/1.1 200 OK\r\nContent-Length: 1125899906842624\r\n\r\n", "abc", false,
       "response body larger than 67108864 bytes"},
      {"one byte over", 1000, "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", std::string(1001, 'y'), false,
       "response body larger than 1000 bytes"},
      {"exactly the limit", 1000, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'y'), false, ""},
      {"endless chunked", 1 << 20, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk_head + chunk + "\r\n",
       true, "response body larger than 1048576 bytes"},
      {"endless without framing", 1 << 20, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", chunk, true,
       "response body larger than 1048576 bytes"},
      // The default limit against a body that never ends: memory stays near 64 MiB.
      {"endless at the default", 0, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", chunk, true,
       "response body larger than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::ScriptedServer server([&c](int fd) {
      if (!ReadRequestHead(fd) || !pt::WriteAll(fd, c.head)) return;
      do {
        if (!pt::WriteAll(fd, c.body)) return;  // the client gave up
      } while (c.endless);
      pollfd p{fd, POLLRDHUP, 0};
      ::poll(&p, 1, 3000);
    });
    Options o = Plain("hostile");
    o.ResponseLimit = c.limit;
    o.Timeouts->Timeout = std::chrono::seconds(10);
    auto client = Make(o);
    const long rss_before = MaxRSSKiB();
    const auto start = std::chrono::steady_clock::now();
    auto res = client->Get(base::Context(), Base(server.port()) + "/big");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    // Peak memory: the body up to the limit, its string's spare room and the reading buffers.
    EXPECT_LT(MaxRSSKiB() - rss_before, 3 * (std::max<int64_t>(c.limit, kDefaultResponseLimit) >> 10));
    if (c.error.empty()) {
      ASSERT_TRUE(res.ok()) << res.error().Message();
      EXPECT_EQ(res->Body, c.body);
      continue;
    }
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(), "GET \"" + Base(server.port()) + "/big\": " + c.error);
    EXPECT_TRUE(experimental::status::IsDownstreamError(res.error()));
  }
  // The setting reaches the options.
  auto s = parseHTTPSettings(R"({"responseLimit":4096})", {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->HTTPClientOptions().ResponseLimit, 4096);
}

// A back end whose name the name server never answers: the request ends with its time-out (or
// the caller's cancel), not after the resolver's own retry time.
TEST(Client, NameLookupEndsWithTheRequest) {
  pt::TempDir dir;
  pt::NameServer server;
  pt::WriteFileOrDie(dir.File("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
  auto resolver =
      std::make_shared<proxy::ResolverConfig>(proxy::ResolverConfig{dir.File("resolv.conf"), server.port()});
  Options o = Plain("lookup");
  o.Timeouts->Timeout = milliseconds(200);
  o.ConfigureTransport = [resolver](const Options& opts, proxy::Transport& transport) {
    auto dialer = std::make_shared<proxy::TCPDialer>(
        proxy::TCPOptions{opts.Timeouts->DialTimeout, opts.Timeouts->KeepAlive, resolver});
    transport.SetDialContext([dialer](const base::Context& ctx, std::string_view network, std::string_view address) {
      return dialer->DialContext(ctx, network, address);
    });
  };
  auto client = Make(o);
  const auto start = std::chrono::steady_clock::now();
  auto res = client->Get(base::Context(), "http://db.blackhole.test:8080/api");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(),
            "GET \"http://db.blackhole.test:8080/api\": dial tcp db.blackhole.test:8080: lookup db.blackhole.test: i/o "
            "timeout");
  EXPECT_TRUE(base::Is(res.error(), base::ErrIOTimeout()));
  EXPECT_LT(took, milliseconds(200 + 500));
  EXPECT_GT(server.queries(), 0);
}

TEST(Client, MaxConnsPerHostLimitsConcurrentConnections) {
  pt::HttpBackend backend;
  Options o = Plain("limit");
  // With one connection allowed and four threads, callers have to wait for the slot instead of
  // failing: all 4 * 5 = 20 requests succeed over a single connection.
  o.Timeouts->MaxConnsPerHost = 1;
  auto client = Make(o);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) ok += client->Get(base::Context(), Base(backend.port()) + "/1k").ok();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(backend.connections(), 1);
}

// TLS servers made of stunnel in front of a back end.
struct Peers {
  pt::TempDir dir;
  pt::Certs certs;
  std::string skip;
  Peers() { skip = certs.Make(dir); }
};

// Starts stunnel on a free port, reported through `port`, and forwards the decrypted traffic to
// `backend_port`. Null means that stunnel is not installed or did not listen within 5 seconds.
// `extra` is appended last and so belongs to the [https] service section.
std::unique_ptr<pt::Process> TLSFront(const Peers& p, int backend_port, int& port, bool require_client_cert,
                                      const std::string& extra = "") {
  const std::string stunnel =
      !pt::FindBinary("stunnel4").empty() ? pt::FindBinary("stunnel4") : pt::FindBinary("stunnel");
  if (stunnel.empty()) return nullptr;
  port = pt::FreePort();
  // The port in the name keeps fronts that share a directory from overwriting each other's
  // configuration.
  const std::string conf = p.dir.File("https-" + std::to_string(port) + ".conf");
  // With foreground set, stunnel stays the child that Process started instead of becoming a
  // daemon; the empty pid turns off the pid file. Both are global options, so they stand before
  // the [https] section.
  std::string text = "foreground = yes\npid =\n[https]\naccept = 127.0.0.1:" + std::to_string(port) +
                     "\nconnect = 127.0.0.1:" + std::to_string(backend_port) + "\ncert = " + p.certs.server_cert +
                     "\nkey = " + p.certs.server_key + "\n";
  if (require_client_cert) text += "CAfile = " + p.certs.ca_cert + "\nverifyChain = yes\nrequireCert = yes\n";
  text += extra;
  pt::WriteFileOrDie(conf, text);
  auto proc = std::make_unique<pt::Process>(std::vector<std::string>{stunnel, conf});
  if (!pt::WaitForPort(port, 5000)) return nullptr;
  return proc;
}

TEST(Client, TLSOptions) {
  Peers p;
  if (!p.skip.empty()) GTEST_SKIP() << p.skip;
  pt::HttpBackend backend;
  int port = 0;
  auto front = TLSFront(p, backend.port(), port, /*require_client_cert=*/true);
  if (!front) GTEST_SKIP() << "stunnel4 not installed or not starting";
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/1k";
  const std::string ca = pt::ReadFileOrDie(p.certs.ca_cert);
  const std::string cert = pt::ReadFileOrDie(p.certs.client_cert);
  const std::string key = pt::ReadFileOrDie(p.certs.client_key);
  struct Case {
    const char* name;
    TLSOptions tls;
    bool ok;
  } cases[] = {
      {"ca and client cert", {ca, cert, key, false, "", 0, 0}, true},
      {"server name from the URL host (IP SAN)", {ca, cert, key, false, "", 0, 0}, true},
      {"named server", {ca, cert, key, false, "proxy.test", 0, 0}, true},
      {"server name mismatch", {ca, cert, key, false, "other.test", 0, 0}, false},
      {"no client cert", {ca, "", "", false, "", 0, 0}, false},
      {"unknown CA", {"", cert, key, false, "", 0, 0}, false},
      {"skip verify", {"", cert, key, true, "other.test", 0, 0}, true},
  };
  for (const Case& c : cases) {
    Options o = Plain("tls");
    o.TLS = std::make_shared<TLSOptions>(c.tls);
    auto client = Make(o);
    // The rows that must fail still get a client, since their trouble only shows in the handshake.
    ASSERT_NE(client, nullptr) << c.name;
    auto res = client->Get(base::Context(), url);
    EXPECT_EQ(res.ok(), c.ok) << c.name << ": " << (res.ok() ? "ok" : res.error().Message());
    if (res.ok()) {
      EXPECT_EQ(res->Body.size(), 1024u) << c.name;
    }
  }
  // A key that does not belong to the certificate is refused when the client is made, before any
  // request. PEM text has BEGIN lines, so finding that word in the error would mean that key or
  // certificate text got into it.
  Options bad = Plain("tls");
  bad.TLS =
      std::make_shared<TLSOptions>(TLSOptions{ca, cert, pt::ReadFileOrDie(p.certs.other_client_key), false, "", 0, 0});
  auto made = NewClient(bad);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message().find("BEGIN"), std::string::npos);
}

// The whole chain: client -> TLS 1.3 with a client certificate (stunnel) -> SOCKS5 with user and
// password (microsocks) -> the back end.
class ProxyChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers_.skip.empty()) GTEST_SKIP() << peers_.skip;
    chain_ = std::make_unique<pt::ProxyChain>(peers_.dir, peers_.certs, "alice", "s3cret");
    if (!chain_->ok()) GTEST_SKIP() << chain_->skip_reason;
  }

  // Proxy settings that replace the host's own, so that a test can change one link of the chain,
  // such as the client certificate or the expected server name. It needs `chain_`, so it works
  // only after SetUp.
  std::shared_ptr<config::ClientCfg> Cfg(const std::string& client_cert, const std::string& client_key,
                                         const std::string& server_name = "proxy.test") {
    auto cfg = std::make_shared<config::ClientCfg>();
    cfg->RootCAsVals = {pt::ReadFileOrDie(peers_.certs.ca_cert)};
    cfg->ClientCertVal = pt::ReadFileOrDie(client_cert);
    cfg->ClientKeyVal = pt::ReadFileOrDie(client_key);
    cfg->ServerName = server_name;
    cfg->ProxyAddress = "127.0.0.1:" + std::to_string(chain_->tls_port);
    return cfg;
  }

  // HTTP options for a data source `ds` whose proxy settings come the way the host sends them.
  Options Proxied(const std::string& ds, const std::string& password,
                  std::shared_ptr<config::ClientCfg> cfg = nullptr) {
    DataSourceInstanceSettings s;
    // The UID serves as the SOCKS user name, so it has to be the "alice" that the chain was
    // started with.
    s.UID = "alice";
    s.Name = ds;
    s.Type = "chain";
    s.JSONData = json::RawMessage{R"({"enableSecureSocksProxy":true,"timeout":5})"};
    s.DecryptedSecureJSONData = {{"secureSocksProxyPassword", password}};
    auto host_cfg = config::NewOrvaneCfg({
        {config::kProxyServerEnabled, "true"},
        {config::kProxyAddress, "127.0.0.1:" + std::to_string(chain_->tls_port)},
        {config::kProxyServerName, "proxy.test"},
        {config::kProxyRootCACertVals, pt::ReadFileOrDie(peers_.certs.ca_cert)},
        {config::kProxyClientCertVal, pt::ReadFileOrDie(peers_.certs.client_cert)},
        {config::kProxyClientKeyVal, pt::ReadFileOrDie(peers_.certs.client_key)},
    });
    auto o = HTTPClientOptions(s, config::WithOrvaneConfig(base::Context(), host_cfg));
    EXPECT_TRUE(o.ok());
    if (cfg) o->ProxyOptions->ClientCfg = cfg;
    return *o;
  }

  // Counts tunnel dials, not requests, for one data source; code "0" stands for a dial that
  // succeeded.
  static uint64_t Observed(const std::string& code, const std::string& ds) {
    return proxy::SecureSocksRequestsDuration().WithLabelValues({code, ds, "chain"}).SampleCount();
  }

  // Declared before `chain_`, which is built from its directory and certificates. Members are
  // destroyed in reverse order, so the chain goes first.
  Peers peers_;
  std::unique_ptr<pt::ProxyChain> chain_;
};

TEST_F(ProxyChainTest, RequestsGoThroughTheTunnel) {
  pt::HttpBackend backend;
  auto client = Make(Proxied("chain-ok", "s3cret"));
  ASSERT_TRUE(client->SecureSocksProxyEnabled());
  for (int i = 0; i < 2; ++i) {
    auto res = client->Get(base::Context(), Base(backend.port()) + "/1k");
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->Body.size(), 1024u);
  }
  EXPECT_EQ(Observed("0", "chain-ok"), 1u);  // the second request reused the tunnel
  EXPECT_EQ(RequestTotal("chain", "200", "get", "true"), 2);

  // An https target through the tunnel: TLS to the target inside TLS to the proxy.
  int https_port = 0;
  auto front = TLSFront(peers_, backend.port(), https_port, false);
  ASSERT_NE(front, nullptr);
  Options o = Proxied("chain-ok", "s3cret");
  // These TLS options are for the target; the TLS to the proxy takes its certificates from the
  // proxy options.
  o.TLS = std::make_shared<TLSOptions>(TLSOptions{pt::ReadFileOrDie(peers_.certs.ca_cert), "", "", false, "", 0, 0});
  auto https = Make(o);
  auto res = https->Get(base::Context(), "https://127.0.0.1:" + std::to_string(https_port) + "/1k");
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->Body.size(), 1024u);
  // The new client has no connection of its own to reuse, so it dials a second tunnel, and the
  // count for the same data source goes from 1 to 2.
  EXPECT_EQ(Observed("0", "chain-ok"), 2u);
}

TEST_F(ProxyChainTest, RefusalsAlongTheChain) {
  // The default logger is global: it is swapped before the clients are made so that the sink gets
  // their lines, and replaced again at the end of the test.
  auto sink = std::make_shared<log::MemorySink>();
  log::SetDefaultLogger(log::NewJSONLogger(sink));
  pt::HttpBackend backend;
  const std::string url = Base(backend.port()) + "/1k";
  // Each row breaks another link: the SOCKS password, the client certificate shown to the proxy,
  // and the name expected in the proxy's certificate.
  struct Case {
    const char* ds;
    std::string password;
    std::shared_ptr<config::ClientCfg> cfg;
  } cases[] = {
      {"chain-password", "wrong-pass", nullptr},
      {"chain-other-ca", "s3cret", Cfg(peers_.certs.other_client_cert, peers_.certs.other_client_key)},
      {"chain-name", "s3cret", Cfg(peers_.certs.client_cert, peers_.certs.client_key, "wrong.test")},
  };
  for (const Case& c : cases) {
    auto client = Make(Proxied(c.ds, c.password, c.cfg));
    auto res = client->Get(base::Context(), url);
    ASSERT_FALSE(res.ok()) << c.ds;
    EXPECT_TRUE(experimental::status::HasSource(res.error(), "downstream")) << c.ds;
    // A refused dial is observed once, under the code that DialErrorCode derives from the returned
    // error, and not as a success.
    EXPECT_EQ(Observed("0", c.ds), 0u) << c.ds;
    EXPECT_EQ(proxy::SecureSocksRequestsDuration()
                  .WithLabelValues({proxy::DialErrorCode(res.error()), c.ds, "chain"})
                  .SampleCount(),
              1u)
        << c.ds << ": " << res.error().Message();
  }
  EXPECT_EQ(backend.connections(), 0);
  // No secret of the chain in any line.
  const std::string key = pt::ReadFileOrDie(peers_.certs.client_key);
  for (const std::string& line : sink->Lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-pass"), std::string::npos) << line;
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
  }

  // A cancelled call: the context's error, one Debug entry, nothing observed.
  sink->Clear();
  auto client = Make(Proxied("chain-cancel", "s3cret"));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the call, so the result does not depend on timing.
  cancel.Cancel();
  auto res = client->Get(ctx, url);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), base::Canceled()));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("context cancelled or deadline exceeded, returning context error"), std::string::npos);
  for (const char* code : {"0", "context_canceled_error", "dial_error"}) EXPECT_EQ(Observed(code, "chain-cancel"), 0u);
  log::SetDefaultLogger(log::NewStderrLogger(log::Level::Debug));
}

TEST_F(ProxyChainTest, AProxyOfferingOnlyTLS12IsRefused) {
  // The same microsocks behind a second stunnel that speaks TLS 1.2 at most.
  int port = 0;
  // The SOCKS server and the demand for a client certificate are the same as in the chain, which
  // leaves the TLS version as the one difference that can cause the refusal.
  auto old_tls = TLSFront(peers_, chain_->socks_port, port, true, "sslVersionMax = TLSv1.2\n");
  ASSERT_NE(old_tls, nullptr);
  auto cfg = Cfg(peers_.certs.client_cert, peers_.certs.client_key);
  // Cfg fills in the address of the chain's own TLS front, so it has to be pointed at the second
  // one.
  cfg->ProxyAddress = "127.0.0.1:" + std::to_string(port);
  auto client = Make(Proxied("chain-tls12", "s3cret", cfg));
  pt::HttpBackend backend;
  auto res = client->Get(base::Context(), Base(backend.port()) + "/1k");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("tls handshake"), std::string::npos) << res.error().Message();
  EXPECT_EQ(backend.connections(), 0);
}

}  // namespace
}  // namespace orvane::backend::httpclient
