// The serving routine as the host sees it: grpcplugin_testplugin started as a child process.
#include "backend/grpcplugin/serve.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/grpcplugin/auto_tls.h"
#include "backend/grpcplugin/handshake.h"
#include "backend/grpcplugin/test_util.h"
#include "genproto/grpc/health/v1/health.grpc.pb.h"
#include "genproto/plugin/grpc_controller.grpc.pb.h"
#include "genproto/plugin/grpc_stdio.grpc.pb.h"
#include "genproto/pluginv2/backend.grpc.pb.h"

namespace orvane::backend::grpcplugin {
namespace {

using namespace std::chrono_literals;
using testing::ChildPlugin;
using testing::LinesWith;
using testing::SplitFields;
using testing::TempDir;

// Each test gets a new fixture and so its own temporary directory. fields_ holds the handshake of
// the latest StartPlugin, so SocketPath refers to that child only.
class ServeTest : public ::testing::Test {
 protected:
  // The least a host must set: the cookie that lets the plugin run, and TMPDIR, so that the socket
  // is made inside dir_.
  std::map<std::string, std::string> HostEnv() const {
    return {{"orvane_plugin_type", "datasource"}, {"TMPDIR", dir_.path()}};
  }
  // Starts the plugin and reads its handshake line into fields_.
  std::unique_ptr<ChildPlugin> StartPlugin(std::map<std::string, std::string> env) {
    auto child = std::make_unique<ChildPlugin>(std::move(env));
    std::optional<std::string> line = child->ReadLine();
    // A missing line is reported with the child's standard error, but the child is still returned.
    // fields_ is then empty and SocketPath gives an empty string.
    EXPECT_TRUE(line.has_value()) << "no handshake line; stderr:\n" << child->Stderr();
    fields_ = line ? SplitFields(*line) : std::vector<std::string>{};
    return child;
  }
  // The fields are protocol version, application version, network, address, protocol and server
  // certificate, so index 3 is the socket path.
  std::string SocketPath() const { return fields_.size() > 3 ? fields_[3] : std::string(); }

  // A ClientContext cannot be moved, hence the pointer. In a call written with Deadline().get()
  // the temporary lives until the full expression ends, which covers a blocking call.
  static std::unique_ptr<grpc::ClientContext> Deadline() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + 10s);
    return ctx;
  }
  static bool Healthy(const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = grpc::health::v1::Health::NewStub(channel);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service("plugin");
    grpc::health::v1::HealthCheckResponse resp;
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + 5s);
    // A refused connection, a failed TLS handshake and an expired deadline all give false, so the
    // TLS tests can use this to show that a client is kept out.
    return stub->Check(ctx.get(), req, &resp).ok() && resp.status() == grpc::health::v1::HealthCheckResponse::SERVING;
  }
  static void Shutdown(const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = plugin::GRPCController::NewStub(channel);
    plugin::Empty empty;
    // The server may stop before its reply gets through, so the status proves nothing. Callers
    // judge the shutdown by the child's exit.
    stub->Shutdown(Deadline().get(), {}, &empty).IgnoreError();
  }

  TempDir dir_;
  std::vector<std::string> fields_;
};

TEST_F(ServeTest, RefusesToRunWithoutTheMagicCookie) {
  // The cases are a variable that is absent, one that is empty, a wrong value, and the right value
  // with a trailing space, which shows that the comparison is exact.
  for (const char* cookie : {static_cast<const char*>(nullptr), "", "app", "datasource "}) {
    std::map<std::string, std::string> env = {{"TMPDIR", dir_.path()}};
    if (cookie != nullptr) env["orvane_plugin_type"] = cookie;
    ChildPlugin child(env);
    EXPECT_EQ(child.ReadStdoutToEnd(), "");
    EXPECT_EQ(child.WaitExit(), std::optional<int>(1));
    const std::string err = child.Stderr();
    // Serve logs this entry before the cookie is checked, so it must be present and come before
    // the refusal text.
    const size_t serving = err.find("\"@message\":\"Serving plugin\"");
    ASSERT_NE(serving, std::string::npos) << err;
    EXPECT_NE(err.find("\"plugins\":[\"diagnostics\"]"), std::string::npos) << err;
    // Guards the unsigned subtraction below, which would wrap around if the output were shorter
    // than the message.
    ASSERT_GE(err.size(), kRefusalMessage.size());
    // The process exits straight after writing the refusal, so nothing may follow it, not even the
    // "Plugin server exited" entry.
    EXPECT_EQ(err.substr(err.size() - kRefusalMessage.size()), kRefusalMessage);
    EXPECT_LT(serving, err.size() - kRefusalMessage.size());
  }
}

TEST_F(ServeTest, AnnouncesServesAndExitsOnShutdown) {
  auto env = HostEnv();
  env["PLUGIN_PROTOCOL_VERSIONS"] = "3,x";
  env["PLUGIN_MULTIPLEX_GRPC"] = "false";  // announces the mode, but serves the socket plainly
  auto child = StartPlugin(env);
  ASSERT_EQ(fields_.size(), 7u);
  EXPECT_EQ(fields_[6], "true");
  EXPECT_EQ(fields_[0], "1");
  EXPECT_EQ(fields_[1], "2");
  EXPECT_EQ(fields_[2], "unix");
  EXPECT_TRUE(testing::IsPluginSocketPath(SocketPath(), dir_.path())) << SocketPath();
  EXPECT_EQ(fields_[4], "grpc");
  EXPECT_EQ(fields_[5], "");
  EXPECT_TRUE(child->WaitForStderr("server sent invalid plugin version \"x\"\n"));
  EXPECT_TRUE(child->WaitForStderr("\"@message\":\"plugin address\""));
  EXPECT_EQ(child->Stderr().find("invalid plugin version \"3\""), std::string::npos);
  EXPECT_EQ(LinesWith(child->Stderr(), {"\"@message\":\"plugin address\"", "\"network\":\"unix\"",
                                        "\"address\":\"" + SocketPath() + "\""})
                .size(),
            1u)
      << child->Stderr();

  struct stat st;
  ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  auto channel = testing::InsecureChannel(SocketPath());
  ASSERT_TRUE(Healthy(channel));
  auto diag = pluginv2::Diagnostics::NewStub(channel);
  pluginv2::CheckHealthResponse resp;
  ASSERT_TRUE(diag->CheckHealth(Deadline().get(), {}, &resp).ok());
  EXPECT_EQ(resp.message(), "dummy");

  Shutdown(channel);
  EXPECT_EQ(child->WaitExit(), std::optional<int>(0));
  EXPECT_NE(::access(SocketPath().c_str(), F_OK), 0);
  const std::string err = child->Stderr();
  EXPECT_EQ(LinesWith(err, {"\"@level\":\"debug\"", "\"@message\":\"Plugin server exited\""}).size(), 1u) << err;
  // Nothing but the handshake line ever reaches standard output.
  EXPECT_EQ(child->ReadStdoutToEnd(), "");
}

TEST_F(ServeTest, SocketGetsTheHostsGroupAndMode0660) {
  // The number and the name are two ways to give group 0. Handing a file to that group needs root
  // or membership of it, so the test depends on the user it runs as.
  for (const char* group : {"0", "root"}) {
    auto env = HostEnv();
    env["PLUGIN_UNIX_SOCKET_GROUP"] = group;
    auto child = StartPlugin(env);
    struct stat st;
    // The group is set before the handshake line is written, so the socket needs no further wait.
    ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0) << group;
    EXPECT_EQ(st.st_gid, 0u) << group;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so a stray special bit would fail the test too.
    EXPECT_EQ(st.st_mode & 07777, 0660u) << group;
    Shutdown(testing::InsecureChannel(SocketPath()));
    EXPECT_EQ(child->WaitExit(), std::optional<int>(0));
  }
}

TEST_F(ServeTest, SocketSetupFailuresEndWithoutAHandshake) {
  struct Case {
    std::string var, value, error;
  };
  // Both failures come up before the server is made: the first while reserving the path, the
  // second while looking up the group. The extra backslashes match quotes that are themselves
  // escaped inside the JSON log entry.
  const Case cases[] = {
      {"PLUGIN_UNIX_SOCKET_DIR", dir_.path() + "/missing", "no such file or directory"},
      {"PLUGIN_UNIX_SOCKET_GROUP", "no-such-group",
       "failed to find gid from \\\"no-such-group\\\": group: unknown group no-such-group"},
  };
  for (const auto& c : cases) {
    auto env = HostEnv();
    env[c.var] = c.value;
    ChildPlugin child(env);
    EXPECT_EQ(child.ReadStdoutToEnd(), "") << c.var;
    // ServeRoutine logs these failures and returns instead of ending the process, so the exit
    // status is 0 and the closing log entry still appears.
    EXPECT_EQ(child.WaitExit(), std::optional<int>(0)) << c.var;
    const std::string err = child.Stderr();
    EXPECT_EQ(LinesWith(err, {"\"@level\":\"error\"", "\"@message\":\"plugin init error\"", c.error}).size(), 1u)
        << err;
    EXPECT_NE(err.find("\"@message\":\"Plugin server exited\""), std::string::npos) << err;
  }
}

// The certificate of handshake field 6 as PEM, checked to be a DER certificate for localhost.
std::string FieldCertificatePem(const std::string& field) {
  EXPECT_FALSE(field.empty());
  // The plugin encodes the certificate without padding, so no '=' may appear in the field.
  EXPECT_EQ(field.find('='), std::string::npos);
  std::optional<std::string> der = testing::DecodeBase64(field);
  EXPECT_TRUE(der.has_value());
  if (!der) return "";
  // d2i_X509 advances the pointer it is given, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  EXPECT_NE(cert, nullptr);
  if (cert == nullptr) return "";
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data still belongs to the BIO, so it is copied before BIO_free releases it.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

TEST_F(ServeTest, AutomaticMutualTLSAdmitsOnlyTheHostsCertificates) {
  auto host = MakeServerCertificate();
  // A second certificate made in the same way but never given to the plugin. It shows that being
  // well formed is not enough to be admitted.
  auto other = MakeServerCertificate();
  ASSERT_TRUE(host.ok() && other.ok());
  auto env = HostEnv();
  // Only the certificate goes to the plugin; the private key stays with the test, which acts as
  // the host.
  env["PLUGIN_CLIENT_CERT"] = host->cert_pem;
  auto child = StartPlugin(env);
  ASSERT_EQ(fields_.size(), 6u);
  const std::string server_pem = FieldCertificatePem(fields_[5]);
  EXPECT_TRUE(child->WaitForStderr("\"@message\":\"configuring server automatic mTLS\""));

  // The three TLS channels all trust the plugin's real certificate and differ only in the
  // client's: the host's, none, and a foreign one. A refusal therefore comes from the client side
  // of the check. The last channel tries without TLS.
  EXPECT_TRUE(Healthy(testing::TLSChannel(SocketPath(), server_pem, &*host)));
  EXPECT_FALSE(Healthy(testing::TLSChannel(SocketPath(), server_pem, nullptr)));
  EXPECT_FALSE(Healthy(testing::TLSChannel(SocketPath(), server_pem, &*other)));
  EXPECT_FALSE(Healthy(testing::InsecureChannel(SocketPath())));

  // Shutdown has to use the admitted certificate as well, or the call would be refused and the
  // child would go on serving.
  Shutdown(testing::TLSChannel(SocketPath(), server_pem, &*host));
  EXPECT_EQ(child->WaitExit(), std::optional<int>(0));
}

TEST_F(ServeTest, AClientCertificateThatDoesNotParseAdmitsNobody) {
  auto host = MakeServerCertificate();
  ASSERT_TRUE(host.ok());
  auto env = HostEnv();
  env["PLUGIN_CLIENT_CERT"] = "not a certificate";
  auto child = StartPlugin(env);
  // The parse failure is logged but does not stop the plugin. It still sets up TLS and announces a
  // server certificate, now with an empty pool of accepted clients.
  ASSERT_EQ(fields_.size(), 6u);
  const std::string server_pem = FieldCertificatePem(fields_[5]);
  EXPECT_TRUE(child->WaitForStderr("\"@message\":\"client cert provided but failed to parse\""));
  EXPECT_EQ(LinesWith(child->Stderr(), {"\"@level\":\"error\"", "\"cert\":\"not a certificate\""}).size(), 1u);
  // Even the well-formed certificate is refused, so no Shutdown call could get through either, and
  // the test ends without checking for a normal exit.
  EXPECT_FALSE(Healthy(testing::TLSChannel(SocketPath(), server_pem, &*host)));
  EXPECT_FALSE(Healthy(testing::TLSChannel(SocketPath(), server_pem, nullptr)));
}

// A failed ASSERT here leaves this helper only; the calling test goes on.
void Interrupt(pid_t pid) { ASSERT_EQ(::kill(pid, SIGINT), 0); }

TEST_F(ServeTest, InterruptsAreCountedAndIgnored) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer defers a signal that lands in a thread it does not watch (one waiting
  // inside the uninstrumented gRPC library) until that thread calls into it again, which may be
  // never; the plugin then never sees the interrupt. Release and ASan builds check this.
  GTEST_SKIP() << "signals are deferred under the thread sanitizer";
#endif
  auto child = StartPlugin(HostEnv());
  const std::string message = "\"@message\":\"plugin received interrupt signal, ignoring\"";
  // The counter is installed before the handshake line is written, so a signal sent as soon as
  // StartPlugin returns is already caught.
  Interrupt(child->pid());
  // Pending signals of the same kind are not queued, so two sent in quick succession could merge
  // into one. Waiting for the first count keeps them apart.
  ASSERT_TRUE(child->WaitForStderr("\"count\":1")) << child->Stderr();
  Interrupt(child->pid());
  ASSERT_TRUE(child->WaitForStderr("\"count\":2")) << child->Stderr();
  const std::string err = child->Stderr();
  EXPECT_EQ(LinesWith(err, {"\"@level\":\"trace\"", message, "\"count\":1"}).size(), 1u) << err;
  EXPECT_EQ(LinesWith(err, {"\"@level\":\"trace\"", message, "\"count\":2"}).size(), 1u) << err;
  auto channel = testing::InsecureChannel(SocketPath());
  EXPECT_TRUE(Healthy(channel));
  Shutdown(channel);
  EXPECT_EQ(child->WaitExit(), std::optional<int>(0));
}

TEST_F(ServeTest, OrdinaryPrintingGoesToGRPCStdioAndTheLogToStandardError) {
  auto child = StartPlugin(HostEnv());
  auto channel = testing::InsecureChannel(SocketPath());
  auto stdio = plugin::GRPCStdio::NewStub(channel);
  grpc::ClientContext ctx;
  // Limits the reading loop below: if less output arrives than expected, Read fails at the
  // deadline instead of blocking for good.
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto reader = stdio->StreamStdio(&ctx, {});

  auto diag = pluginv2::Diagnostics::NewStub(channel);
  pluginv2::CheckHealthRequest req;
  req.mutable_plugincontext()->set_orgid(42);
  pluginv2::CheckHealthResponse resp;
  ASSERT_TRUE(diag->CheckHealth(Deadline().get(), req, &resp).ok());

  std::string out, err;
  plugin::StdioData data;
  // "out:42" with its newline is 7 bytes and is expected twice, so each stream is complete at 14.
  // The sizes are tested before Read, which would otherwise wait for data that never comes. Pieces
  // may be split or interleaved, so they are gathered by channel.
  while ((out.size() < 14 || err.size() < 14) && reader->Read(&data)) {
    ASSERT_NE(data.channel(), plugin::StdioData::INVALID);
    (data.channel() == plugin::StdioData::STDOUT ? out : err) += data.data();
  }
  EXPECT_EQ(out, "out:42\nout:42\n");
  EXPECT_EQ(err, "err:42\nerr:42\n");

  Shutdown(channel);
  EXPECT_EQ(child->WaitExit(), std::optional<int>(0));
  // The log still reached the host's standard error; the printing did not.
  EXPECT_EQ(child->Stderr().find("err:42"), std::string::npos);
  EXPECT_NE(child->Stderr().find("\"@message\":\"Plugin server exited\""), std::string::npos);
  EXPECT_EQ(child->ReadStdoutToEnd(), "");
}

}  // namespace
}  // namespace orvane::backend::grpcplugin
