// A bare gRPC C++ server that stands in for a plugin in the round-trip benchmark: it announces a
// Unix socket with the same handshake line as a plugin and answers /pluginv2.Data/QueryData with
// the same payload as the quillet sample (its Arrow frame made once at start by the kit), but with
// no interceptors, no metrics, no conversion and no middleware. Run beside the real plugin with the
// same client:
//
//   plugin-host bench build/release/bin/bare_grpc_server --concurrency 16
//   plugin-host bench build/release/bin/quillet-datasource --concurrency 16
//
// The difference is what the kit costs per call on top of gRPC itself. With BARE_GRPC_DEFAULTS=1
// in its environment (plugin-host --env BARE_GRPC_DEFAULTS=1) the server also gets the kit's
// default server options (limits, call metrics interceptor), which isolates their share, and with
// BARE_GRPC_NOOP_INTERCEPTOR=1 one interceptor that only proceeds (the interception machinery
// alone). With BARE_GRPC_ASYNC=N it answers QueryData through the async API on N completion queues,
// each drained by one thread that runs the answer inline, the serving model the kit uses; BARE_GRPC_ASYNC_KIT=1 then
// answers through the kit's data adapter and the quillet handler instead of the ready answer, which isolates what the
// handler's work costs a call on a real server. It also serves grpc.health.v1 Check ("plugin" SERVING) and
// plugin.GRPCController/Shutdown, which the host tool uses. Every service uses the synchronous API: gRPC's default
// health service is a callback-API service, and one such service gives the whole server extra polling threads that hand
// every call over to the synchronous threads (a thread hop per call), which would slow this anchor down.
//
// /pluginv2.Stream/RunStream with the path "count/N" is the anchor for streaming throughput: it
// sends N StreamPacket messages of the same bytes as a stream handler that sends, for i = 0 .. N-1,
// a frame "count" with one int64 field "n" holding i through StreamSender::SendFrame (the first
// with schema and data, later ones data only). The two documents are made once by the kit's frame
// JSON writer; each packet only splices its number in, so the server does no frame work per
// packet. Any other path ends the stream with NOT_FOUND.
//
// With BARE_GRPC_NO_DEADLOCK_DETECTION=1 it turns Abseil's mutex deadlock detection off, as the
// kit's plugin server does (Debian's Abseil has it on), which isolates that share of the CPU.
//
// Replays for plugin-host bench --stream, --chunked and --big-frame with --compare-bare: with
// BARE_GRPC_STREAM_REPLAY=FILE RunStream sends the packets of FILE whatever the path, with
// BARE_GRPC_CHUNKED_REPLAY=FILE QueryChunkedData sends its messages, and with
// BARE_GRPC_QUERY_REPLAY=FILE QueryData answers with its one message (replay files as
// tools/plugin_host/bench_paths.h writes them: the plugin's own answer, so both servers send the very
// same bytes). Each file is read and parsed once at start.
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <absl/synchronization/mutex.h>

#include "backend/wire/data_adapter.h"
#include "backend/wire/diagnostics_adapter.h"
#include "metrics/registry.h"
#include "backend/serve/default_grpc.h"
#include "backend/serve/serve.h"
#include "backend/handler_middleware.h"
#include "data/frame.h"
#include "data/frame_json.h"
#include "genproto/grpc/health/v1/health.grpc.pb.h"
#include "genproto/plugin/grpc_controller.grpc.pb.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "pkg/plugin_host.h"
#include "tools/plugin_host/bench_paths.h"

namespace {

// The messages of the replay file named by the variable `env` (none when it is unset).
template <class Message>
std::vector<Message> Replay(const char* env) {
  std::vector<Message> out;
  const char* path = std::getenv(env);
  if (path == nullptr || *path == '\0') return out;
  auto raw = orvane::tools::ReadReplayFile(path);
  if (!raw.ok()) {
    std::fprintf(stderr, "%s: %s\n", env, raw.error().Message().c_str());
    std::exit(1);
  }
  out.resize(raw->size());
  for (size_t i = 0; i < raw->size(); ++i) {
    if (!out[i].ParseFromString((*raw)[i])) {
      std::fprintf(stderr, "%s: message %zu does not parse\n", env, i);
      std::exit(1);
    }
  }
  return out;
}

// The quillet answer for one query with refId A, made once through the kit.
pluginv2::DataResponse SampleAnswer() {
  auto handlers = std::make_shared<orvane::backend::Handlers>();
  handlers->QueryDataHandler = std::make_shared<orvane::pkg::PluginHost>();
  auto chain = orvane::backend::HandlerFromMiddlewares(handlers, {});
  orvane::backend::dataSDKAdapter adapter(*chain, nullptr);
  pluginv2::QueryDataRequest req;
  req.mutable_plugincontext()->set_orgid(1);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->mutable_timerange()->set_fromepochms(1);
  q->mutable_timerange()->set_toepochms(2);
  auto resp = adapter.QueryData(orvane::base::Context(), std::move(req));
  if (!resp.ok()) {
    std::fprintf(stderr, "sample answer: %s\n", resp.error().Message().c_str());
    std::exit(1);
  }
  return resp->responses().at("A");
}

// BARE_GRPC_ASYNC=N: QueryData through the async API on N completion queues, each drained by one
// thread that runs the handler inline (no hand-over to another thread).
class AsyncData final : public pluginv2::Data::WithAsyncMethod_QueryData<pluginv2::Data::Service> {
 public:
  void Serve(grpc::ServerCompletionQueue* cq, int posted) {
    for (int i = 0; i < posted; ++i) Post(cq);
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) {
      auto* call = static_cast<Call*>(tag);
      if (call->finishing || !ok) {
        std::unique_ptr<Call>{call};  // its call has ended (or never started)
        continue;
      }
      Post(cq);
      pluginv2::QueryDataResponse resp;
      if (kit_ != nullptr) {
        auto r = kit_->QueryData(orvane::base::Context(), std::move(call->request));
        if (r.ok()) resp = std::move(*r);
      } else {
        for (const auto& q : call->request.queries()) (*resp.mutable_responses())[q.refid()] = answer_;
      }
      call->finishing = true;
      call->responder.Finish(resp, grpc::Status::OK, call);
    }
  }

 private:
  struct Call {
    grpc::ServerContext context;
    pluginv2::QueryDataRequest request;
    grpc::ServerAsyncResponseWriter<pluginv2::QueryDataResponse> responder{&context};
    bool finishing = false;
  };
  void Post(grpc::ServerCompletionQueue* cq) {
    Call* call = std::make_unique<Call>().release();  // owned by its queue events until the call ends
    RequestQueryData(&call->context, &call->request, &call->responder, cq, cq, call);
  }
  const pluginv2::DataResponse answer_ = SampleAnswer();
  std::unique_ptr<orvane::backend::dataSDKAdapter> kit_ = [] {
    std::unique_ptr<orvane::backend::dataSDKAdapter> out;
    if (std::getenv("BARE_GRPC_ASYNC_KIT") == nullptr) return out;
    auto handlers = std::make_shared<orvane::backend::Handlers>();
    handlers->QueryDataHandler = std::make_shared<orvane::pkg::PluginHost>();
    out = std::make_unique<orvane::backend::dataSDKAdapter>(*orvane::backend::HandlerFromMiddlewares(handlers, {}),
                                                            nullptr);
    return out;
  }();
};

class BareData final : public pluginv2::Data::Service {
 public:
  grpc::Status QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse* resp) override {
    if (!query_replay_.empty()) {
      *resp = query_replay_.front();
      return grpc::Status::OK;
    }
    for (const auto& q : req->queries()) (*resp->mutable_responses())[q.refid()] = answer_;
    return grpc::Status::OK;
  }

  grpc::Status QueryChunkedData(grpc::ServerContext*, const pluginv2::QueryChunkedDataRequest*,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) override {
    if (chunked_replay_.empty()) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no chunked replay");
    for (const auto& m : chunked_replay_) {
      if (!writer->Write(m)) return grpc::Status(grpc::StatusCode::CANCELLED, "stream ended");
    }
    return grpc::Status::OK;
  }

 private:
  const pluginv2::DataResponse answer_ = SampleAnswer();
  const std::vector<pluginv2::QueryDataResponse> query_replay_ =
      Replay<pluginv2::QueryDataResponse>("BARE_GRPC_QUERY_REPLAY");
  const std::vector<pluginv2::QueryChunkedDataResponse> chunked_replay_ =
      Replay<pluginv2::QueryChunkedDataResponse>("BARE_GRPC_CHUNKED_REPLAY");
};

// The frame JSON document of the frame "count" holding the single int64 value `i`.
std::string CountFrameJSON(int64_t i, orvane::data::FrameInclude include) {
  auto frame = orvane::data::NewFrame("count", orvane::data::NewField("n", std::nullopt, std::vector<int64_t>{i}));
  auto doc = orvane::data::FrameToJSON(*frame, include);
  if (!doc.ok()) {
    std::fprintf(stderr, "count frame: %s\n", doc.error().Message().c_str());
    std::exit(1);
  }
  return *doc;
}

// A document split around its one number, so that a packet is prefix + digits + suffix.
struct Template {
  std::string prefix, suffix;
};

Template SplitAtNumber(int64_t marker, orvane::data::FrameInclude include) {
  const std::string doc = CountFrameJSON(marker, include);
  const std::string digits = std::to_string(marker);
  const size_t at = doc.rfind(digits);
  if (at == std::string::npos) {
    std::fprintf(stderr, "count frame: no number in %s\n", doc.c_str());
    std::exit(1);
  }
  return {doc.substr(0, at), doc.substr(at + digits.size())};
}

class BareStream final : public pluginv2::Stream::Service {
 public:
  grpc::Status RunStream(grpc::ServerContext*, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override {
    if (!replay_.empty()) {
      for (const auto& p : replay_) {
        if (!writer->Write(p)) return grpc::Status(grpc::StatusCode::CANCELLED, "stream ended");
      }
      return grpc::Status::OK;
    }
    const std::string& path = req->path();
    int64_t n = -1;
    constexpr std::string_view kPrefix = "count/";
    if (path.compare(0, kPrefix.size(), kPrefix) == 0) {
      const char* begin = path.data() + kPrefix.size();
      const char* end = path.data() + path.size();
      auto [ptr, ec] = std::from_chars(begin, end, n);
      if (ec != std::errc() || ptr != end || begin == end) n = -1;
    }
    if (n < 0) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown stream path");
    pluginv2::StreamPacket packet;
    char digits[24];
    for (int64_t i = 0; i < n; ++i) {
      const Template& t = i == 0 ? first_ : later_;
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, i);
      (void)ec;
      std::string* data = packet.mutable_data();
      data->clear();
      data->append(t.prefix).append(digits, end).append(t.suffix);
      if (!writer->Write(packet)) return grpc::Status(grpc::StatusCode::CANCELLED, "stream ended");
    }
    return grpc::Status::OK;
  }

 private:
  // A marker that appears nowhere else in the document.
  const Template first_ = SplitAtNumber(987654321, orvane::data::IncludeAll);
  const Template later_ = SplitAtNumber(987654321, orvane::data::IncludeDataOnly);
  const std::vector<pluginv2::StreamPacket> replay_ = Replay<pluginv2::StreamPacket>("BARE_GRPC_STREAM_REPLAY");
};

// CheckHealth and CollectMetrics (for plugin-host bench --mix): the quillet answers, made once at
// start through the kit (the metrics text of this process's default registry).
class BareDiagnostics final : public pluginv2::Diagnostics::Service {
 public:
  BareDiagnostics() {
    auto host = std::make_shared<orvane::pkg::PluginHost>();
    orvane::backend::diagnosticsSDKAdapter adapter(&orvane::metrics::DefaultRegistry(), host);
    pluginv2::CheckHealthRequest hreq;
    hreq.mutable_plugincontext()->set_orgid(1);
    auto h = adapter.CheckHealth(orvane::base::Context(), std::move(hreq));
    auto m = adapter.CollectMetrics(orvane::base::Context(), pluginv2::CollectMetricsRequest());
    if (!h.ok() || !m.ok()) {
      std::fprintf(stderr, "sample diagnostics: %s\n", (h.ok() ? m.error() : h.error()).Message().c_str());
      std::exit(1);
    }
    health_ = std::move(*h);
    metrics_ = std::move(*m);
  }
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest*,
                           pluginv2::CheckHealthResponse* resp) override {
    *resp = health_;
    return grpc::Status::OK;
  }
  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* resp) override {
    *resp = metrics_;
    return grpc::Status::OK;
  }

 private:
  pluginv2::CheckHealthResponse health_;
  pluginv2::CollectMetricsResponse metrics_;
};

// BARE_GRPC_NOOP_INTERCEPTOR=1: one server interceptor that only proceeds, to show what the
// interception machinery itself costs a call.
class NoopInterceptor final : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }
};
class NoopInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new NoopInterceptor;
  }
};

class health final : public grpc::health::v1::Health::Service {
 public:
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override {
    if (!req->service().empty() && req->service() != "plugin") {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    }
    resp->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

class controller final : public plugin::GRPCController::Service {
 public:
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

}  // namespace

int main() {
  const char* dir = std::getenv("PLUGIN_UNIX_SOCKET_DIR");
  const std::string path =
      std::string(dir != nullptr && *dir ? dir : "/tmp") + "/bare-grpc-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());

  BareData data;
  BareStream stream;
  controller ctl;
  health checks;
  BareDiagnostics diagnostics;
  if (const char* v = std::getenv("BARE_GRPC_NO_DEADLOCK_DETECTION"); v != nullptr && std::string(v) == "1") {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  }
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(16 << 20);
  if (const char* defaults = std::getenv("BARE_GRPC_DEFAULTS"); defaults != nullptr && std::string(defaults) == "1") {
    for (const auto& option : orvane::backend::defaultGRPCMiddlewares(orvane::backend::ServeOpts{})) option(builder);
  }
  if (const char* noop = std::getenv("BARE_GRPC_NOOP_INTERCEPTOR"); noop != nullptr && std::string(noop) == "1") {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(std::make_unique<NoopInterceptorFactory>());
    builder.experimental().SetInterceptorCreators(std::move(creators));
  }
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  const char* async_env = std::getenv("BARE_GRPC_ASYNC");
  const int async_threads = async_env != nullptr ? std::atoi(async_env) : 0;
  AsyncData async_data;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
  if (async_threads > 0) {
    builder.RegisterService(&async_data);
    for (int i = 0; i < async_threads; ++i) cqs.push_back(builder.AddCompletionQueue());
  } else {
    builder.RegisterService(&data);
  }
  builder.RegisterService(&stream);
  builder.RegisterService(&ctl);
  builder.RegisterService(&checks);
  builder.RegisterService(&diagnostics);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot serve on %s\n", path.c_str());
    return 1;
  }
  std::vector<std::thread> async_workers;
  for (auto& cq : cqs) async_workers.emplace_back([&async_data, q = cq.get()] { async_data.Serve(q, 16); });
  std::printf("1|2|unix|%s|grpc|\n", path.c_str());
  std::fflush(stdout);

  {
    std::unique_lock lock(ctl.mu);
    ctl.cv.wait(lock, [&] { return ctl.stop; });
  }
  // Shutdown from this thread, not from inside the controller's own call.
  // With a deadline: without one the sync server lingers for seconds after the last call.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  for (auto& cq : cqs) cq->Shutdown();
  for (auto& t : async_workers) t.join();
  ::unlink(path.c_str());
  return 0;
}
