/*
 * Drives PluginServer the way a host would: most tests start an InProcessServer with one small
 * Diagnostics service and call it through generated stubs on a channel. Where a change has to come
 * from the server's side, a test reaches into the server object, as the health and stop tests do.
 * The registration and bind tests build a PluginServer directly, because they check errors
 * returned before serving begins. The TLS tests share a fixture of three certificates, and the
 * protocol version test uses raw OpenSSL so that it can choose the versions the client offers.
 */
#include "backend/grpcplugin/server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <google/protobuf/descriptor.pb.h>

#include "backend/grpcplugin/auto_tls.h"
#include "backend/grpcplugin/broker.h"
#include "backend/grpcplugin/health.h"
#include "backend/grpcplugin/reflection.h"
#include "backend/grpcplugin/test_util.h"
#include "genproto/grpc/health/v1/health.grpc.pb.h"
#include "genproto/grpc/reflection/v1/reflection.grpc.pb.h"
#include "genproto/grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "genproto/plugin/grpc_controller.grpc.pb.h"
#include "genproto/plugin/grpc_stdio.grpc.pb.h"
#include "genproto/pluginv2/backend.grpc.pb.h"

namespace orvane::backend::grpcplugin {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using testing::InProcessServer;

// The "echo" message lets a test tell that this handler answered, not just that some call
// succeeded.
class EchoDiagnostics final : public pluginv2::Diagnostics::Service {
 public:
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest*,
                           pluginv2::CheckHealthResponse* response) override {
    response->set_status(pluginv2::CheckHealthResponse::OK);
    response->set_message("echo");
    return grpc::Status::OK;
  }
};

// Only the diagnostics kind is set, and other tests lean on that: pluginv2.Data stays
// unregistered, and reflection must list exactly kExpectedServices. The plugin shares ownership of
// the service and the server keeps the plugin set, so the service lives on after this function
// returns.
InProcessServer::Options WithDiagnostics() {
  InProcessServer::Options options;
  options.plugins[std::string(kDiagnosticsKind)] = ServicePlugin(std::make_shared<EchoDiagnostics>());
  return options;
}

// Gives a pointer because a ClientContext can be neither copied nor moved, and each call needs a
// fresh one. The ten seconds turn a hang into a failed call. In `Check(Deadline().get(), ...)` the
// temporary lives to the end of the full expression, long enough for a blocking unary call; a
// stream needs its context held in a variable for as long as the stream is used.
std::unique_ptr<grpc::ClientContext> Deadline() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return ctx;
}

TEST(PluginServer, HealthKnowsTheEmptyNameAndPlugin) {
  InProcessServer s(WithDiagnostics());
  auto stub = grpc::health::v1::Health::NewStub(s.Channel());
  for (const char* name : {"", "plugin"}) {
    HealthCheckRequest req;
    req.set_service(name);
    HealthCheckResponse resp;
    grpc::Status st = stub->Check(Deadline().get(), req, &resp);
    ASSERT_TRUE(st.ok()) << name << ": " << st.error_message();
    EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING) << name;
  }
  // pluginv2.Diagnostics is registered and serving, yet health does not know it: PluginServer's
  // constructor files its two names by hand, and registering a kind files none.
  for (const char* name : {"pluginv2.Data", "pluginv2.Diagnostics"}) {
    HealthCheckRequest req;
    req.set_service(name);
    HealthCheckResponse resp;
    grpc::Status st = stub->Check(Deadline().get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << name;
    EXPECT_EQ(st.error_message(), "unknown service");
  }

  grpc::health::v1::HealthListResponse list;
  ASSERT_TRUE(stub->List(Deadline().get(), {}, &list).ok());
  // The count also shows that asking for unknown names above did not file them.
  ASSERT_EQ(list.statuses().size(), 2u);
  EXPECT_EQ(list.statuses().at("").status(), HealthCheckResponse::SERVING);
  EXPECT_EQ(list.statuses().at("plugin").status(), HealthCheckResponse::SERVING);
}

TEST(PluginServer, HealthWatchSendsTheStatusAndItsChanges) {
  InProcessServer s(WithDiagnostics());
  auto stub = grpc::health::v1::Health::NewStub(s.Channel());

  HealthCheckRequest req;
  req.set_service("plugin");
  auto ctx = Deadline();
  auto watch = stub->Watch(ctx.get(), req);
  HealthCheckResponse resp;
  ASSERT_TRUE(watch->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  // The first Read has to come before this change; otherwise the watch could open with NOT_SERVING
  // and there would be no second message to wait for.
  s.server().health().SetServingStatus("plugin", HealthCheckResponse::NOT_SERVING);
  ASSERT_TRUE(watch->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);

  // An unknown name is answered, not refused, and learns when the name is filed.
  HealthCheckRequest other;
  other.set_service("pluginv2.Data");
  auto ctx2 = Deadline();
  auto watch2 = stub->Watch(ctx2.get(), other);
  ASSERT_TRUE(watch2->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVICE_UNKNOWN);
  s.server().health().SetServingStatus("pluginv2.Data", HealthCheckResponse::SERVING);
  ASSERT_TRUE(watch2->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);

  // Ending the server ends the watches.
  s.server().RequestStop();
  ASSERT_TRUE(s.WaitStopped());
  // False means the stream has ended. PluginServer::Wait shuts the health service down before the
  // gRPC server, so that Watch handlers waiting for a change can return.
  EXPECT_FALSE(watch->Read(&resp));
  EXPECT_FALSE(watch2->Read(&resp));
}

// Six services come from Register itself and the last from WithDiagnostics. The tests compare for
// equality, so a service added in either place needs an entry here; being a set, it ignores the
// order of registration.
const std::set<std::string> kExpectedServices = {
    "grpc.health.v1.Health",
    "grpc.reflection.v1.ServerReflection",
    "grpc.reflection.v1alpha.ServerReflection",
    "plugin.GRPCBroker",
    "plugin.GRPCController",
    "plugin.GRPCStdio",
    "pluginv2.Diagnostics",
};

// Sends the requests over one stream in lockstep, reading each response before the next write, so
// out[i] answers requests[i]. The expectations inside the loop do not stop it: after a failed read
// an empty response takes the slot and the indexes still match.
template <class Stub, class Request, class Response>
std::vector<Response> Reflect(Stub& stub, const std::vector<Request>& requests) {
  auto ctx = Deadline();
  auto stream = stub.ServerReflectionInfo(ctx.get());
  std::vector<Response> out;
  for (const auto& r : requests) {
    EXPECT_TRUE(stream->Write(r));
    Response resp;
    EXPECT_TRUE(stream->Read(&resp));
    out.push_back(resp);
  }
  // Tells the server that no more requests follow, so its handler can end the stream; without it
  // Finish would wait for a status until the deadline.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  return out;
}

// Each entry is a serialized FileDescriptorProto. The order is kept, because callers check which
// file comes first. An error response holds no descriptors and gives an empty list.
template <class Response>
std::vector<std::string> FileNames(const Response& resp) {
  std::vector<std::string> names;
  for (const auto& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto file;
    EXPECT_TRUE(file.ParseFromString(bytes));
    names.push_back(file.name());
  }
  return names;
}

// Api supplies the stub and message types, so both protocol versions must give the same answers to
// the same requests. It runs as a plain function: a fatal assertion leaves this function, not the
// test that called it.
template <class Api>
void CheckReflection(const std::shared_ptr<grpc::Channel>& channel) {
  using Request = typename Api::Request;
  using Response = typename Api::Response;
  auto stub = Api::Service::NewStub(channel);
  // The checks below use the same indexes: 0 lists the services, 1 to 3 find files by service,
  // file name and method, 4 and 5 ask for things that do not exist, and 6 asks for extension
  // numbers.
  std::vector<Request> requests(7);
  requests[0].set_list_services("");
  requests[1].set_file_containing_symbol("plugin.GRPCStdio");
  requests[2].set_file_by_filename("backend.proto");
  requests[3].set_file_containing_symbol("pluginv2.Diagnostics.CheckHealth");
  requests[4].set_file_containing_symbol("no.such.Symbol");
  requests[5].set_file_by_filename("no/such.proto");
  // The host lies outside the group of alternative request fields, so it can be set together with
  // the extension query; the server has to echo it as valid_host.
  requests[6].set_host("plugin-host");
  requests[6].set_all_extension_numbers_of_type("google.protobuf.Empty");
  std::vector<Response> got = Reflect<decltype(*stub), Request, Response>(*stub, requests);
  // Must be fatal, since the checks below index up to got[6].
  ASSERT_EQ(got.size(), requests.size());

  std::set<std::string> listed;
  for (const auto& s : got[0].list_services_response().service()) listed.insert(s.name());
  EXPECT_EQ(listed, kExpectedServices);

  // The file comes first, then the files it imports.
  EXPECT_EQ(FileNames(got[1]), (std::vector<std::string>{"plugin/grpc_stdio.proto", "google/protobuf/empty.proto"}));
  std::vector<std::string> backend = FileNames(got[2]);
  ASSERT_FALSE(backend.empty());
  EXPECT_EQ(backend[0], "backend.proto");
  // Equal sizes mean that no file is sent twice, even when several imports lead to the same one.
  EXPECT_EQ(std::set<std::string>(backend.begin(), backend.end()).size(), backend.size());
  // A method's symbol leads to the file that declares it, with the same imports in the same order
  // as asking for that file by name.
  EXPECT_EQ(FileNames(got[3]), backend);

  // A failed lookup is an error inside an ordinary response, not a failed call. The stream stays
  // open, which is why requests 5 and 6 still get their answers after this one.
  EXPECT_EQ(got[4].error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  EXPECT_EQ(got[4].error_response().error_message(), "symbol not found");
  EXPECT_EQ(got[5].error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  EXPECT_EQ(got[5].error_response().error_message(), "file not found");
  EXPECT_EQ(got[6].valid_host(), "plugin-host");
  EXPECT_EQ(got[6].original_request().all_extension_numbers_of_type(), "google.protobuf.Empty");
  EXPECT_EQ(got[6].all_extension_numbers_response().base_type_name(), "google.protobuf.Empty");
  EXPECT_EQ(got[6].all_extension_numbers_response().extension_number_size(), 0);
}

// Binds CheckReflection to one protocol version; Service is the generated outer class whose
// NewStub makes the stub.
struct V1 {
  using Service = grpc::reflection::v1::ServerReflection;
  using Request = grpc::reflection::v1::ServerReflectionRequest;
  using Response = grpc::reflection::v1::ServerReflectionResponse;
};
struct V1Alpha {
  using Service = grpc::reflection::v1alpha::ServerReflection;
  using Request = grpc::reflection::v1alpha::ServerReflectionRequest;
  using Response = grpc::reflection::v1alpha::ServerReflectionResponse;
};

TEST(PluginServer, ReflectionDescribesEveryRegisteredService) {
  InProcessServer s(WithDiagnostics());
  {
    // Register adds reflection before the plugin's kinds, yet pluginv2.Diagnostics is expected
    // here, so the names must be gathered after the kinds have registered. This asks the server
    // object itself; the calls below ask over the wire.
    auto names = s.server().reflection().ServiceNames();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kExpectedServices);
  }
  CheckReflection<V1>(s.Channel());
  CheckReflection<V1Alpha>(s.Channel());
}

TEST(PluginServer, ServesThePluginsKindsAndAnswersUnimplementedForOthers) {
  InProcessServer s(WithDiagnostics());
  auto diag = pluginv2::Diagnostics::NewStub(s.Channel());
  pluginv2::CheckHealthResponse resp;
  ASSERT_TRUE(diag->CheckHealth(Deadline().get(), {}, &resp).ok());
  EXPECT_EQ(resp.message(), "echo");

  // Making a stub contacts nobody, so it works even though no data kind is registered. The missing
  // service shows only when a method is called.
  auto data = pluginv2::Data::NewStub(s.Channel());
  pluginv2::QueryDataResponse qresp;
  EXPECT_EQ(data->QueryData(Deadline().get(), {}, &qresp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// Derives from Plugin and not GRPCPlugin, so the dynamic_cast in Register gives null. FailingKind
// passes that cast and fails one step later, in GRPCServer, whose message Register wraps with the
// quoted kind name.
class PlainKind final : public Plugin {};
class FailingKind final : public GRPCPlugin {
 public:
  base::Error GRPCServer(grpc::ServerBuilder&) override { return base::New("no adapter"); }
};

TEST(PluginServer, RegisterRefusesKindsThatCannotBeServed) {
  struct Case {
    std::shared_ptr<Plugin> kind;
    std::string message;
  };
  const Case cases[] = {
      {std::make_shared<PlainKind>(), "\"data\" is not a GRPC-compatible plugin"},
      {std::make_shared<FailingKind>(), "error registering \"data\": no adapter"},
  };
  for (const auto& c : cases) {
    // Each case needs its own server, because Register may be called only once, whether or not it
    // succeeds.
    PluginServer server(log::NewJSONLogger(std::make_shared<log::MemorySink>()), {}, {});
    PluginSet plugins;
    plugins["data"] = c.kind;
    base::Error err = server.Register(plugins, {});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), c.message);
    server.Wait();  // never started: returns at once
  }
}

TEST(PluginServer, StartReportsASocketThatCannotBeBound) {
  testing::TempDir dir;
  PluginServer server(log::NewJSONLogger(std::make_shared<log::MemorySink>()), {}, {});
  // An empty plugin set is valid: the loop over the kinds does nothing and the protocol's own
  // services are still registered.
  ASSERT_TRUE(server.Register({}, {}).ok());
  // The "missing" directory is never created, so the bind fails. Start then drops its server
  // pointer, and the destructor's Wait returns at once instead of waiting for a server that never
  // ran.
  base::Error err = server.Start(dir.path() + "/missing/plugin1", nullptr);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("could not bind the socket"), std::string::npos) << err.Message();
}

TEST(PluginServer, OptionsAreAppliedBeforeTheLayersOwn) {
  InProcessServer::Options options = WithDiagnostics();
  options.grpc_server = [](grpc::ServerBuilder& b) { b.SetMaxReceiveMessageSize(64); };
  InProcessServer s(std::move(options));
  auto stub = grpc::health::v1::Health::NewStub(s.Channel());
  HealthCheckRequest req;
  // The name alone takes 100 bytes, and with its tag and length the message is 102, over the limit
  // of 64. The server refuses it before the handler runs; without the limit, Check would answer
  // NOT_FOUND for this unknown name.
  req.set_service(std::string(100, 'x'));
  HealthCheckResponse resp;
  EXPECT_EQ(stub->Check(Deadline().get(), req, &resp).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(PluginServer, ControllerShutdownStopsTheServerAndEndsOpenCalls) {
  InProcessServer s(WithDiagnostics());
  // An open broker stream and an open stdio stream must not hold the stop up.
  auto broker = plugin::GRPCBroker::NewStub(s.Channel());
  auto bctx = Deadline();
  auto bstream = broker->StartStream(bctx.get());
  plugin::ConnInfo info;
  info.set_service_id(9);
  ASSERT_TRUE(bstream->Write(info));
  auto stdio = plugin::GRPCStdio::NewStub(s.Channel());
  auto sctx = Deadline();
  auto sstream = stdio->StreamStdio(sctx.get(), {});

  auto controller = plugin::GRPCController::NewStub(s.Channel());
  plugin::Empty empty;
  // The handler closes the broker and sets the stop request; the thread inside Wait then shuts the
  // server down with a deadline of now. The reply races that cancellation, so three outcomes are
  // accepted.
  grpc::Status st = controller->Shutdown(Deadline().get(), {}, &empty);
  // The call itself may be cut off by the stop it causes.
  EXPECT_TRUE(st.ok() || st.error_code() == grpc::StatusCode::CANCELLED ||
              st.error_code() == grpc::StatusCode::UNAVAILABLE)
      << st.error_message();
  // Fatal, because the reads below rely on the streams having ended; against a running server they
  // could block until their deadlines.
  ASSERT_TRUE(s.WaitStopped());

  plugin::StdioData data;
  EXPECT_FALSE(sstream->Read(&data));
  plugin::ConnInfo back;
  EXPECT_FALSE(bstream->Read(&back));
  // Nothing listens any more.
  EXPECT_FALSE(testing::Connects(s.Channel(), std::chrono::milliseconds(200)));
}

// --- Mutual TLS ---------------------------------------------------------------------------------

class MutualTLS : public ::testing::Test {
 protected:
  // Results are checked before they are dereferenced, and a fatal failure in SetUp keeps the test
  // body from running.
  void SetUp() override {
    auto server_cert = MakeServerCertificate();
    auto host = MakeServerCertificate();
    auto stranger = MakeServerCertificate();
    ASSERT_TRUE(server_cert.ok() && host.ok() && stranger.ok());
    server_cert_ = *server_cert;
    host_ = *host;
    stranger_ = *stranger;
  }
  // `pool` holds the client certificates to accept; the server presents server_cert_ whatever the
  // pool is. The check is not fatal because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  std::unique_ptr<InProcessServer> Serve(const CertPool& pool) {
    auto creds = MutualTLSCredentials(server_cert_, pool);
    EXPECT_TRUE(creds.ok());
    InProcessServer::Options options = WithDiagnostics();
    options.credentials = *creds;
    return std::make_unique<InProcessServer>(std::move(options));
  }
  // The default request carries the empty service name, which the server reports as SERVING, so a
  // false result comes from the connection and not from the health status. The three seconds bound
  // the refused cases.
  bool Healthy(const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = grpc::health::v1::Health::NewStub(channel);
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
    HealthCheckResponse resp;
    return stub->Check(ctx.get(), {}, &resp).ok();
  }

  // host_ and stranger_ act as clients: host_ is put in the pool where it should be admitted,
  // stranger_ never is.
  ServerCertificate server_cert_, host_, stranger_;
};

TEST_F(MutualTLS, AcceptsOnlyClientsWithACertificateFromThePool) {
  auto s = Serve(ParseCertPool(host_.cert_pem));
  // The three TLS clients are given the right server certificate, so they differ only in what they
  // present: a certificate from the pool, none, or one the pool does not hold.
  EXPECT_TRUE(Healthy(testing::TLSChannel(s->socket_path(), server_cert_.cert_pem, &host_)));
  EXPECT_FALSE(Healthy(testing::TLSChannel(s->socket_path(), server_cert_.cert_pem, nullptr)));
  EXPECT_FALSE(Healthy(testing::TLSChannel(s->socket_path(), server_cert_.cert_pem, &stranger_)));
  EXPECT_FALSE(Healthy(s->Channel()));  // plaintext
}

// An empty pool must not be taken to mean that clients go unchecked: host_, admitted in the test
// above, is refused here.
TEST_F(MutualTLS, AnEmptyPoolAdmitsNobody) {
  auto s = Serve(CertPool{});
  EXPECT_FALSE(Healthy(testing::TLSChannel(s->socket_path(), server_cert_.cert_pem, &host_)));
  EXPECT_FALSE(Healthy(testing::TLSChannel(s->socket_path(), server_cert_.cert_pem, nullptr)));
}

// A self-signed client certificate on P-256 (the curve gRPC accepts from TLS 1.2 clients).
ServerCertificate P256ClientCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // The start lies a minute in the past so that the certificate is already valid when used; it
  // expires in an hour.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("host"), -1, -1, 0);
  // Issuer equals subject and the key signs itself, so the certificate can stand in the pool as
  // its own root. The fields have to be set before X509_sign, since the signature covers them.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* c = BIO_new(BIO_s_mem());
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, cert);
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  auto text = [](BIO* b) {
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, which has no terminating zero, so the text is
    // copied by length before the BIOs are freed.
    long len = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(len));
  };
  ServerCertificate out{text(c), text(k), ""};
  BIO_free(c);
  BIO_free(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Runs a TLS handshake with OpenSSL over the socket, offering at most `max_version`; gives ""
// on success, else OpenSSL's reason.
std::string OpenSSLHandshake(const std::string& path, int max_version, const ServerCertificate& client) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field into a zeroed struct keeps the terminating zero.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Old versions need the lowest security level to be offered at all.
  SSL_CTX_set_security_level(ctx, 0);
  // With the lowest version fixed, `max_version` alone sets the range: TLS1_1_VERSION offers 1.0
  // and 1.1, TLS1_3_VERSION offers 1.0 to 1.3.
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  // ALPN names are length-prefixed: one byte of value 2 and then "h2", three bytes in all. The hex
  // escape ends before the 'h', which is not a hex digit.
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
  BIO* cert_bio = BIO_new_mem_buf(client.cert_pem.data(), static_cast<int>(client.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(client.key_pem.data(), static_cast<int>(client.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The certificate goes in before the key, so OpenSSL can check that the two match. The context
  // takes its own references, which is why both are still freed below.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string result;
  // With TLS 1.3 the client's side finishes before the server has judged the client certificate,
  // so success there shows that the version was agreed, not that the certificate was accepted.
  if (SSL_connect(ssl) != 1) {
    char reason[256] = "handshake failed";
    // The error queue can be empty, for instance when the peer just closes the connection. The
    // preset text then stays, so a failure never comes back as "", which means success.
    if (unsigned long code = ERR_peek_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    result = reason;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  // The queue belongs to the thread and ERR_peek_error reads its oldest entry, so a leftover would
  // be reported as the reason of the next handshake.
  ERR_clear_error();
  ::close(fd);
  return result;
}

TEST_F(MutualTLS, RefusesProtocolsBelowTLS12) {
  // The refused handshakes end with writes on a closed socket.
  ::signal(SIGPIPE, SIG_IGN);
  const ServerCertificate p256 = P256ClientCertificate();
  // The two PEM texts are joined so that the pool holds both clients; the refusals below then
  // depend on the version offered.
  auto s = Serve(ParseCertPool(host_.cert_pem + p256.cert_pem));
  // These two successes show that the helper and both certificates work, which gives the failures
  // below their meaning.
  EXPECT_EQ(OpenSSLHandshake(s->socket_path(), TLS1_3_VERSION, host_), "");
  EXPECT_EQ(OpenSSLHandshake(s->socket_path(), TLS1_2_VERSION, p256), "");
  // The same client, offering only older versions, is turned away (the server closes the
  // connection without an answer).
  EXPECT_NE(OpenSSLHandshake(s->socket_path(), TLS1_1_VERSION, p256), "");
  EXPECT_NE(OpenSSLHandshake(s->socket_path(), TLS1_VERSION, p256), "");
}

}  // namespace
}  // namespace orvane::backend::grpcplugin
