#include "backend/proxy/proxy.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"
#include "backend/proxy/testing/peers.h"
#include "experimental/status/source.h"
#include "metrics/registry.h"

namespace orvane::backend::proxy {
namespace {

using testing::ScriptedServer;

// The JSON is passed on unchecked, so a test can supply malformed text. The fixed UID is what the
// tests expect as the fallback user name.
DataSourceInstanceSettings Settings(std::string json, std::map<std::string, std::string> secure = {}) {
  DataSourceInstanceSettings s;
  s.UID = "ds-uid";
  s.Name = "My DS";
  s.Type = "my-type";
  s.JSONData = json::RawMessage{std::move(json)};
  s.DecryptedSecureJSONData = std::move(secure);
  return s;
}

// Needs no certificates, and the address need not be reachable while a test only builds dialers,
// since building one doesn't connect.
std::shared_ptr<const ClientCfg> Insecure(std::string address) {
  auto cfg = std::make_shared<ClientCfg>();
  cfg->ProxyAddress = std::move(address);
  cfg->AllowInsecure = true;
  return cfg;
}

// The default logger replaced by a memory sink for the test's life.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<log::MemorySink>()) { log::SetDefaultLogger(log::NewJSONLogger(sink_)); }
  // Installs a new stderr logger, not the one that was there before. Captures must therefore not
  // be nested: the end of the inner one would cut off the outer.
  ~LogCapture() { log::SetDefaultLogger(log::NewStderrLogger(log::Level::Debug)); }
  std::vector<std::string> Lines() const { return sink_->Lines(); }

 private:
  std::shared_ptr<log::MemorySink> sink_;
};

// The type label is fixed, so a dialer under test must use "my-type" as well. Counts add up over
// the life of the process; reusing a data source name in another test would mix their results.
uint64_t Observations(const std::string& code, const std::string& ds) {
  return SecureSocksRequestsDuration().WithLabelValues({code, ds, "my-type"}).SampleCount();
}

// Options for an insecure proxy at `address`, with a data-source name of its own so that each
// test reads its own series.
std::shared_ptr<Options> InsecureOptions(const std::string& address, const std::string& ds,
                                         std::optional<AuthOptions> auth = AuthOptions{"u", "p"}) {
  auto o = std::make_shared<Options>();
  o->Enabled = true;
  o->DatasourceName = ds;
  o->DatasourceType = "my-type";
  // Passing nullopt leaves Auth null, and the dialer then offers no authentication. The scripted
  // SOCKS replies depend on that, as they expect the shortest greeting.
  if (auth) o->Auth = std::make_shared<AuthOptions>(*auth);
  o->Timeouts = std::make_shared<TimeoutOptions>(TimeoutOptions{std::chrono::seconds(5), std::chrono::seconds(30)});
  o->ClientCfg = Insecure(address);
  return o;
}

TEST(ProxyOptions, ReadsTheDataSourceSettings) {
  auto cfg = Insecure("127.0.0.1:1");
  // The seconds show the conversion rules: 2.9 is cut to 2, the string "5" becomes 0, -1 is kept,
  // and absent members give 30. A user name of 7 isn't a string, so the UID takes its place.
  struct Case {
    std::string json;
    bool enabled;
    std::string user;
    int64_t timeout_s, keep_alive_s;
  } cases[] = {
      {R"({})", false, "", 0, 0},
      {R"({"enableSecureSocksProxy":"true"})", false, "", 0, 0},
      {R"({"enableSecureSocksProxy":false})", false, "", 0, 0},
      {R"({"enableSecureSocksProxy":true})", true, "ds-uid", 30, 30},
      {R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":"alice","timeout":2.9,"keepAlive":"5"})", true,
       "alice", 2, 0},
      {R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":7,"timeout":12,"keepAlive":-1})", true, "ds-uid",
       12, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ProxyOptions(Settings(c.json, {{"secureSocksProxyPassword", "pw"}}), cfg);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    if (!c.enabled) {
      // Off is a success that holds a null pointer, which is why the ok() check above applies to
      // these cases too.
      EXPECT_EQ(*got, nullptr);
      continue;
    }
    const Options& o = **got;
    EXPECT_TRUE(o.Enabled);
    EXPECT_EQ(o.DatasourceName, "My DS");
    EXPECT_EQ(o.DatasourceType, "my-type");
    EXPECT_EQ(o.Auth->Username, c.user);
    EXPECT_EQ(o.Auth->Password, "pw");
    EXPECT_EQ(o.Timeouts->Timeout, std::chrono::seconds(c.timeout_s));
    EXPECT_EQ(o.Timeouts->KeepAlive, std::chrono::seconds(c.keep_alive_s));
    // Compares pointers: the options must share the very object passed in, not a copy.
    EXPECT_EQ(o.ClientCfg, cfg);
  }
  EXPECT_FALSE(ProxyOptions(Settings("{not json"), cfg).ok());
  auto no_password = ProxyOptions(Settings(R"({"enableSecureSocksProxy":true})"), cfg);
  // Auth exists even without a stored password; the password is just empty.
  EXPECT_EQ((*no_password)->Auth->Password, "");
}

TEST(ProxyOptions, FromContextUsesTheHostConfiguration) {
  auto ds = Settings(R"({"enableSecureSocksProxy":true})");
  // A context without host configuration isn't an error. The data source's opt-in still yields
  // options, with the client settings left open for the environment to fill.
  auto none = ProxyOptionsFromContext(ds, base::Context());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->ClientCfg, nullptr);

  auto cfg = config::NewOrvaneCfg({{config::kProxyServerEnabled, "true"},
                                   {config::kProxyAddress, "proxy:1080"},
                                   {config::kProxyServerName, "proxy.test"}});
  auto ctx = config::WithOrvaneConfig(base::Context(), cfg);
  auto got = ProxyOptionsFromContext(ds, ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->ClientCfg->ProxyAddress, "proxy:1080");
  auto client = ProxyClient(ds, ctx);
  ASSERT_TRUE(client.ok());
  // True needs both halves, the opt-in from the data source and the client settings from the
  // context.
  EXPECT_TRUE((*client)->SecureSocksProxyEnabled());

  // Here an unusable configuration comes back as an error, whereas ClientCfgFromEnv answers
  // unusable variables with null.
  auto bad = config::NewOrvaneCfg({{config::kProxyServerEnabled, "true"}, {config::kProxyAllowInsecure, "maybe"}});
  EXPECT_FALSE(ProxyOptionsFromContext(ds, config::WithOrvaneConfig(base::Context(), bad)).ok());

  // Off for the data source: a client whose proxy is off and that leaves a transport alone.
  auto off = ProxyClient(Settings("{}"), ctx);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE((*off)->SecureSocksProxyEnabled());
  // Records that the setter was called, which is enough to show that the transport was left alone.
  struct Spy final : Transport {
    void SetDialContext(DialContextFunc) override { set = true; }
    bool set = false;
  } spy;
  // An Error converts to true when it holds an error, so EXPECT_FALSE means success here and in
  // the tests below.
  EXPECT_FALSE((*off)->ConfigureSecureSocksHTTPProxy(spy));
  EXPECT_FALSE(spy.set);
}

TEST(ProxyClient, ConfigureRefusesTheDefaultTransportAndSetsOthers) {
  struct FakeTransport final : Transport {
    explicit FakeTransport(bool def) : def(def) {}
    void SetDialContext(DialContextFunc d) override { dial = std::move(d); }
    bool IsDefaultTransport() const override { return def; }
    bool def;
    DialContextFunc dial;
  };
  // Nothing has to listen on this port: configuring a transport builds the dialer and stores the
  // function without calling it.
  auto client = New(InsecureOptions("127.0.0.1:1", "configure"));
  FakeTransport def(true), own(false);
  EXPECT_TRUE(client->ConfigureSecureSocksHTTPProxy(def));
  // The refusal must come before SetDialContext, so the function is still empty.
  EXPECT_FALSE(def.dial);
  EXPECT_FALSE(client->ConfigureSecureSocksHTTPProxy(own));
  EXPECT_TRUE(own.dial);
}

TEST(NewSecureSocksProxyContextDialer, RefusesUnusableSettings) {
  testing::TempDir dir;
  testing::Certs certs;
  ASSERT_EQ(certs.Make(dir), "");
  const std::string ca = testing::ReadFileOrDie(certs.ca_cert);
  const std::string key = testing::ReadFileOrDie(certs.client_key);
  const std::string cert = testing::ReadFileOrDie(certs.client_cert);
  testing::WriteFileOrDie(dir.File("garbage.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  auto with = [&](auto edit) {
    auto o = InsecureOptions("127.0.0.1:1", "refuse");
    auto cfg = std::make_shared<ClientCfg>();
    cfg->ProxyAddress = "127.0.0.1:1";
    cfg->ServerName = "proxy.test";
    edit(*cfg);
    o->ClientCfg = cfg;
    auto got = NewSecureSocksProxyContextDialer(o);
    return got.ok() ? std::string("ok") : got.error().Message();
  };
  struct Case {
    const char* name;
    std::function<void(ClientCfg&)> edit;
    std::string want;
  } cases[] = {
      {"pems",
       [&](ClientCfg& c) {
         c.RootCAsVals = {ca};
         c.ClientCertVal = cert;
         c.ClientKeyVal = key;
       },
       "ok"},
      {"key as root", [&](ClientCfg& c) { c.RootCAsVals = {key}; }, "instantiating tls dialer: root ca is invalid"},
      {"bad root", [&](ClientCfg& c) { c.RootCAsVals = {testing::ReadFileOrDie(dir.File("garbage.pem"))}; },
       "instantiating tls dialer: failed to append CA certificate to pool"},
      {"no roots", [&](ClientCfg&) {}, "instantiating tls dialer: one or more root ca are required"},
      // [""] is one path, the empty one, and reading it fails.
      {"empty root path", [&](ClientCfg& c) { c.RootCAs = {""}; },
       "instantiating tls dialer: open: no such file or directory"},
      // Entries are checked and added one by one: the bad certificate fails before the key is seen.
      {"bad root, then key",
       [&](ClientCfg& c) {
         c.RootCAsVals = {testing::ReadFileOrDie(dir.File("garbage.pem")), key};
       },
       "instantiating tls dialer: failed to append CA certificate to pool"},
      {"directory as key file",
       [&](ClientCfg& c) {
         c.RootCAs = {certs.ca_cert};
         c.ClientCert = certs.client_cert;
         c.ClientKey = dir.path();
       },
       "instantiating tls dialer: read " + dir.path() + ": is a directory"},
      {"files",
       [&](ClientCfg& c) {
         c.RootCAs = {certs.ca_cert};
         c.ClientCert = certs.client_cert;
         c.ClientKey = certs.client_key;
       },
       "ok"},
      {"bad root file", [&](ClientCfg& c) { c.RootCAs = {dir.File("garbage.pem")}; },
       "instantiating tls dialer: failed to append CA certificate " + dir.File("garbage.pem")},
      {"key file as root", [&](ClientCfg& c) { c.RootCAs = {certs.client_key}; },
       "instantiating tls dialer: root ca is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with(c.edit), c.want) << c.name;
  }
  // A key that doesn't belong to the certificate: the TLS library's error, without key material.
  std::string mismatch = with([&](ClientCfg& c) {
    c.RootCAsVals = {ca};
    c.ClientCertVal = cert;
    c.ClientKeyVal = testing::ReadFileOrDie(certs.other_client_key);
  });
  EXPECT_EQ(mismatch.rfind("instantiating tls dialer: tls: ", 0), 0u) << mismatch;
  EXPECT_EQ(mismatch.find("PRIVATE"), std::string::npos);
  // The host sends an empty pair with a CA: the dialer fails now with the TLS library's error, not
  // later at every handshake.
  std::string no_pair = with([&](ClientCfg& c) { c.RootCAsVals = {ca}; });
  EXPECT_EQ(no_pair.rfind("instantiating tls dialer: tls: ", 0), 0u) << no_pair;
  EXPECT_NE(no_pair.find("no start line"), std::string::npos) << no_pair;

  EXPECT_EQ(NewSecureSocksProxyContextDialer(nullptr).error().Message(), "proxy not enabled");
  auto disabled = InsecureOptions("127.0.0.1:1", "refuse");
  disabled->Enabled = false;
  EXPECT_EQ(NewSecureSocksProxyContextDialer(disabled).error().Message(), "proxy not enabled");
}

TEST(NewSecureSocksProxyContextDialer, FillsDefaultsFromTheEnvironment) {
  testing::TempDir dir;
  testing::Certs certs;
  ASSERT_EQ(certs.Make(dir), "");
  const char* vars[] = {config::kProxyServerEnabled, config::kProxyAddress,   config::kProxyAllowInsecure,
                        config::kProxyClientCert,    config::kProxyClientKey, config::kProxyRootCACert,
                        config::kProxyServerName};
  for (const char* v : vars) ::unsetenv(v);

  auto options = [] {
    auto o = std::make_shared<Options>();
    o->Enabled = true;
    return o;
  };
  auto o = options();
  EXPECT_EQ(NewSecureSocksProxyContextDialer(o).error().Message(), "proxy not enabled");
  ASSERT_NE(o->Timeouts, nullptr);  // the defaults stay applied
  EXPECT_EQ(o->Timeouts->Timeout, std::chrono::seconds(30));
  EXPECT_EQ(o->Timeouts->KeepAlive, std::chrono::seconds(30));

  ::setenv(config::kProxyAddress, "127.0.0.1:1080", 1);
  ::setenv(config::kProxyAllowInsecure, "true", 1);
  o = options();
  EXPECT_TRUE(NewSecureSocksProxyContextDialer(o).ok());
  EXPECT_TRUE(o->ClientCfg->AllowInsecure);

  ::setenv(config::kProxyAllowInsecure, "false", 1);
  ::setenv(config::kProxyClientCert, certs.client_cert.c_str(), 1);
  ::setenv(config::kProxyClientKey, certs.client_key.c_str(), 1);
  ::setenv(config::kProxyRootCACert, (certs.ca_cert + " " + certs.ca_cert).c_str(), 1);
  EXPECT_EQ(ClientCfgFromEnv(), nullptr);  // no server name yet
  ::setenv(config::kProxyServerName, "proxy.test", 1);
  auto cfg = ClientCfgFromEnv();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->RootCAsVals.size(), 2u);
  EXPECT_EQ(cfg->ClientKeyVal, testing::ReadFileOrDie(certs.client_key));
  EXPECT_EQ(cfg->ServerName, "proxy.test");
  EXPECT_FALSE(cfg->AllowInsecure);

  ::setenv(config::kProxyRootCACert, (certs.ca_cert + " " + dir.File("missing.pem")).c_str(), 1);
  EXPECT_EQ(ClientCfgFromEnv(), nullptr);
  ::setenv(config::kProxyRootCACert, (certs.ca_cert + " " + dir.path()).c_str(), 1);
  EXPECT_EQ(ClientCfgFromEnv(), nullptr);  // a directory is not a readable file
  ::setenv(config::kProxyRootCACert, certs.ca_cert.c_str(), 1);
  ::setenv(config::kProxyServerEnabled, "False", 1);
  EXPECT_EQ(ClientCfgFromEnv(), nullptr);
  ::setenv(config::kProxyServerEnabled, "1", 1);
  EXPECT_NE(ClientCfgFromEnv(), nullptr);
  for (const char* v : vars) ::unsetenv(v);
}

TEST(DialErrorCode, FollowsTheTable) {
  // Puts a cause inside an OpError with fixed addresses. DialErrorCode tests the text of the whole
  // error, so its suffix rules work only because the cause comes last in it.
  auto op = [](std::string cause) {
    return base::MakeError<OpError>("socks connect", "tcp", "p:1", "t:2", base::New(std::move(cause)));
  };
  // The longer texts check how matching works: "connection refused" is found in the middle or at
  // the end of a message, and "unexpected EOF" counts by its ending.
  const std::pair<std::string, std::string> cases[] = {
      {"general SOCKS server failure", "1"},
      {"connection not allowed by ruleset", "2"},
      {"network unreachable", "3"},
      {"host unreachable", "4"},
      {"dial tcp p:1: connect: connection refused", "5"},
      {"TTL expired", "6"},
      {"command not supported", "7"},
      {"address type not supported", "8"},
      {"EOF", "eof_error"},
      {"unexpected EOF", "eof_error"},
      {"read: i/o timeout", "io_timeout_error"},
      {"context canceled", "context_canceled_error"},
      {"operation was canceled", "context_canceled_error"},
      {"unknown code: 42", "42"},
      {"username/password authentication failed", "socks_unknown_error"},
  };
  for (const auto& [cause, code] : cases) EXPECT_EQ(DialErrorCode(op(cause)), code) << cause;
  EXPECT_EQ(DialErrorCode(nullptr), "0");
  // The same words would give "5" inside an OpError; a plain error isn't searched.
  EXPECT_EQ(DialErrorCode(base::New("connection refused")), "dial_error");
  EXPECT_EQ(DialErrorCode(base::Wrap(op("host unreachable"), "outer")), "4");
}

// A SOCKS server that accepts "no authentication" and answers CONNECT with `reply`.
std::function<void(int)> Replying(std::string reply) {
  // The reply is captured by value because the script runs after this function has returned.
  return [reply](int fd) {
    // Version 5, one method offered, and that method is "no authentication". A client with
    // credentials would send a different greeting and put the reads below out of step.
    unsigned char hello[3];
    if (!testing::ReadN(fd, hello, 3)) return;  // 05 01 00
    // The explicit length is needed because the second byte is zero, where a plain C string would
    // end.
    testing::WriteAll(fd, std::string("\x05\x00", 2));
    // Four header bytes, four of IPv4 address and two of port. The target must be an IPv4 literal,
    // as a host name makes a request of another length.
    unsigned char head[10];
    if (!testing::ReadN(fd, head, 10)) return;  // an IPv4 CONNECT
    testing::WriteAll(fd, reply);
    char c;
    ::recv(fd, &c, 1, 0);  // until the client closes
  };
}

// Builds a full ten-byte IPv4 answer and puts the code in its second byte: Reply(5) begins 05 05
// 00 01. The length is explicit because of the zero bytes.
std::string Reply(int code) {
  std::string r("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  r[1] = static_cast<char>(code);
  return r;
}

TEST(InstrumentedSocksDialer, LabelsEveryReplyAndFailure) {
  // Codes 1 to 8 are recognised by their texts. 9 lies outside the table and must come out as its
  // own number, while answers that break the protocol end as "socks_unknown_error".
  struct Case {
    std::string name;
    std::function<void(int)> script;
    std::string code;
  } cases[] = {
      {"ok", Replying(Reply(0)), "0"},
      {"r1", Replying(Reply(1)), "1"},
      {"r2", Replying(Reply(2)), "2"},
      {"r3", Replying(Reply(3)), "3"},
      {"r4", Replying(Reply(4)), "4"},
      {"r5", Replying(Reply(5)), "5"},
      {"r6", Replying(Reply(6)), "6"},
      {"r7", Replying(Reply(7)), "7"},
      {"r8", Replying(Reply(8)), "8"},
      {"r9", Replying(Reply(9)), "9"},
      {"eof",
       [](int fd) {
         // Takes the greeting and ends without answering, so the client meets the end of the
         // stream while waiting for the chosen method.
         unsigned char b[3];
         testing::ReadN(fd, b, 3);
       },
       "eof_error"},
      {"half",
       [](int fd) {
         // Sends five of the ten reply bytes and stops. The cut falls inside the answer, but the
         // label is the same as for a close before it.
         unsigned char b[13];
         if (testing::ReadN(fd, b, 3) && testing::WriteAll(fd, std::string("\x05\x00", 2)) &&
             testing::ReadN(fd, b, 10)) {
           testing::WriteAll(fd, std::string("\x05\x00\x00\x01\x7f", 5));
         }
       },
       "eof_error"},
      {"stall",
       [](int fd) {
         // Sends nothing and waits until the client hangs up, or for 3 s at the longest. The
         // client's limit of 300 ms runs out first.
         pollfd p{fd, POLLRDHUP, 0};
         ::poll(&p, 1, 3000);
       },
       "io_timeout_error"},
      {"version", Replying(std::string("\x04\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10)), "socks_unknown_error"},
      {"reserved", Replying(std::string("\x05\x00\x01\x01\x7f\x00\x00\x01\x00\x50", 10)), "socks_unknown_error"},
      {"atyp", Replying(std::string("\x05\x00\x00\x07\x7f\x00\x00\x01\x00\x50", 10)), "socks_unknown_error"},
  };
  // Lives across the whole loop, so the count of log lines at the end covers all the cases.
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    const std::string ds = "codes-" + c.name;
    auto o = InsecureOptions(server.address(), ds, std::nullopt);
    // Set before the dialer is built, because the factory copies the limit. It keeps the "stall"
    // case short and still gives the other local exchanges time to finish.
    o->Timeouts->Timeout = std::chrono::milliseconds(300);
    auto dialer = NewSecureSocksProxyContextDialer(o);
    ASSERT_TRUE(dialer.ok()) << dialer.error().Message();
    auto conn = (*dialer)->DialContext(base::Context(), "tcp", "127.0.0.1:80");
    EXPECT_EQ(conn.ok(), c.code == "0");
    if (!conn.ok()) {
      EXPECT_TRUE(experimental::status::HasSource(conn.error(), "downstream"));
      // The downstream mark wraps the error without hiding the OpError inside it.
      EXPECT_NE(base::As<OpError>(conn.error()), nullptr);
    }
    EXPECT_EQ(Observations(c.code, ds), 1u);
  }
  // Every failure logged once at Error with its pairs.
  int errors = 0;
  for (const std::string& line : logs.Lines()) {
    if (line.find("received opErr from dialer") == std::string::npos) continue;
    ++errors;
    EXPECT_NE(line.find(R"("network":"tcp")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("addr":"127.0.0.1:80")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("code":)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("opErr":"socks connect tcp 127.0.0.1:)"), std::string::npos) << line;
  }
  // There are sixteen cases, and all but "ok" fail with an OpError.
  EXPECT_EQ(errors, 15);
}

TEST(InstrumentedSocksDialer, DialerWithoutContextIsADialError) {
  // Implements Dial without DialContext, so the cast inside the instrumented dialer fails. If Dial
  // were called after all, its "not reached" would show up in the message checked below.
  struct Plain final : Dialer {
    base::Result<std::unique_ptr<Conn>> Dial(std::string_view, std::string_view) const override {
      return base::New("not reached");
    }
  };
  LogCapture logs;
  InstrumentedSocksDialer dialer("plain", "my-type", std::make_shared<Plain>());
  auto conn = dialer.DialContext(base::Context(), "tcp", "h:1");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "unable to cast socks proxy dialer to context proxy dialer");
  EXPECT_TRUE(experimental::status::HasSource(conn.error(), "downstream"));
  // The attempt is counted although no connection was tried.
  EXPECT_EQ(Observations("dial_error", "plain"), 1u);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("@level":"error","@message":"received err from dialer")"), std::string::npos);
  // The pairs are expected in alphabetical order, not in the order in which the dialer passes them
  // to the logger.
  EXPECT_NE(lines[0].find(
                R"("addr":"h:1","err":"unable to cast socks proxy dialer to context proxy dialer","network":"tcp")"),
            std::string::npos)
      << lines[0];
}

// A proxy that closes the connection in the middle of the TLS handshake.
TEST(InstrumentedSocksDialer, TLSProxyClosingMidHandshakeIsEOF) {
  testing::TempDir dir;
  testing::Certs certs;
  ASSERT_EQ(certs.Make(dir), "");
  ScriptedServer closer([](int fd) {
    char hello[512];
    ::recv(fd, hello, sizeof hello, 0);  // the ClientHello, then close
  });
  auto o = InsecureOptions(closer.address(), "tls-eof");
  // The certificates must be usable although the handshake can't finish, because the factory
  // checks them before it opens a connection.
  auto cfg = std::make_shared<ClientCfg>();
  cfg->ProxyAddress = closer.address();
  cfg->ServerName = "proxy.test";
  cfg->RootCAsVals = {testing::ReadFileOrDie(certs.ca_cert)};
  cfg->ClientCertVal = testing::ReadFileOrDie(certs.client_cert);
  cfg->ClientKeyVal = testing::ReadFileOrDie(certs.client_key);
  o->ClientCfg = cfg;
  auto dialer = NewSecureSocksProxyContextDialer(o);
  ASSERT_TRUE(dialer.ok()) << dialer.error().Message();
  LogCapture logs;
  auto conn = (*dialer)->DialContext(base::Context(), "tcp", "10.0.0.1:80");
  ASSERT_FALSE(conn.ok());
  // The addresses run from the proxy to the target. The cause at the end is what gives this error
  // the label "eof_error".
  EXPECT_EQ(conn.error().Message(), "socks connect tcp " + closer.address() + "->10.0.0.1:80: tls handshake: EOF");
  EXPECT_EQ(Observations("eof_error", "tls-eof"), 1u);
}

TEST(InstrumentedSocksDialer, RefusedProxyIsCodeFive) {
  LogCapture logs;
  const int port = testing::FreePort();  // nothing listens there
  auto dialer = NewSecureSocksProxyContextDialer(InsecureOptions("127.0.0.1:" + std::to_string(port), "refused"));
  ASSERT_TRUE(dialer.ok());
  // Uses the call without a context, which must pass through the same timing and labelling.
  auto conn = (*dialer)->Dial("tcp", "example.test:80");
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Message().find("connection refused"), std::string::npos);
  // The refusal comes from the TCP connect, before a SOCKS message is sent, and shares its label
  // with SOCKS reply 5.
  EXPECT_EQ(Observations("5", "refused"), 1u);
}

TEST(InstrumentedSocksDialer, ContextEndsTheDialInProgressOrBeforeIt) {
  ScriptedServer stall([](int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    ::poll(&p, 1, 3000);
  });
  // The three blocks share this dialer and its series, so their order matters: the first expects
  // counts of zero that the later ones raise. The options allow 5 s, far more than the 100 ms
  // after which the contexts end.
  auto dialer = NewSecureSocksProxyContextDialer(InsecureOptions(stall.address(), "ctx"));
  ASSERT_TRUE(dialer.ok());

  {  // Cancelled before: the context's error, one Debug entry, nothing observed.
    LogCapture logs;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel.Cancel();
    auto conn = (*dialer)->DialContext(ctx, "tcp", "127.0.0.1:80");
    ASSERT_FALSE(conn.ok());
    // Equality with the context's own error shows that it came back unwrapped, without the
    // downstream mark.
    EXPECT_EQ(conn.error(), base::Canceled());
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(
                  R"("@level":"debug","@message":"context cancelled or deadline exceeded, returning context error")"),
              std::string::npos);
    for (const char* code : {"0", "context_canceled_error", "io_timeout_error"})
      EXPECT_EQ(Observations(code, "ctx"), 0u);
  }
  {  // Cancelled while the proxy stalls: aborted at once, observed as a cancellation.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // The thread gets its own copy of the cancel handle. The delay lets the dial get under way, so
    // that the cancellation meets an exchange in progress and not the check at the start.
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto conn = (*dialer)->DialContext(ctx, "tcp", "127.0.0.1:80");
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the assertions, because a failing ASSERT returns at once and destroying a
    // thread that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(base::Is(conn.error(), base::Canceled()));
    EXPECT_TRUE(experimental::status::IsDownstreamError(conn.error()));
    // Two seconds lie well above the 100 ms delay but below both the script's 3 s and the options'
    // 5 s, so a pass means that the cancellation ended the dial.
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(Observations("context_canceled_error", "ctx"), 1u);
  }
  {  // A deadline passing during the exchange.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(100));
    auto conn = (*dialer)->DialContext(ctx, "tcp", "127.0.0.1:80");
    ASSERT_FALSE(conn.ok());
    // A deadline that passes gets the time-out label, not the cancellation label of the block
    // above.
    EXPECT_EQ(Observations("io_timeout_error", "ctx"), 1u);
  }
}

}  // namespace
}  // namespace orvane::backend::proxy
