// Streaming throughput over a Unix socket, in one process. RunStream: the kit's stream path (the stream
// plugin kind under handlePanic, the default server options with the call metrics, the stream
// adapter, the middleware handler and a handler that sends frame i through StreamSender::SendFrame)
// beside a bare gRPC server-streaming method that writes packets of the same bytes with nothing in
// between, and beside that bare method under the kit's default server options, which isolates the
// share of the call metrics. All stream "count/N"; items per second are packets received by the
// client. QueryChunkedData: 100 frames of 10,000 rows, one message per frame, beside the same
// frames as one QueryData answer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "backend/wire/data_adapter.h"
#include "backend/serve/default_grpc.h"
#include "backend/handler_middleware.h"
#include "backend/serve/serve.h"
#include "backend/wire/stream_adapter.h"
#include "data/frame.h"
#include "data/frame_json.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "metrics/registry.h"

namespace backend = orvane::backend;
namespace base = orvane::base;
namespace data = orvane::data;

namespace {

// Skips the six characters of "count/", so "count/100000" gives 100000. std::stoll throws when no
// digits follow, so a path must have the exact form that Stream() builds.
int64_t CountOf(const std::string& path) { return std::stoll(path.substr(6)); }

// One field with one row. The kit's handler and the bare server's templates both start from this
// frame, which is what keeps their packets the same bytes; a change of shape here reaches both.
std::shared_ptr<data::Frame> CountFrame(int64_t i) {
  return data::NewFrame("count", data::NewField("n", std::nullopt, std::vector<int64_t>{i}));
}

class CountStreams final : public backend::StreamHandler {
 public:
  base::Result<backend::PublishStreamResponse> PublishStream(const base::Context&,
                                                             const backend::PublishStreamRequest&) override {
    return base::New("no");
  }
  base::Result<backend::SubscribeStreamResponse> SubscribeStream(const base::Context&,
                                                                 const backend::SubscribeStreamRequest&) override {
    return base::New("no");
  }
  base::Error RunStream(const base::Context&, const backend::RunStreamRequest& req,
                        backend::StreamSender& sender) override {
    const int64_t n = CountOf(req.Path);
    for (int64_t i = 0; i < n; ++i) {
      // The first packet is encoded with IncludeAll and the later ones with IncludeDataOnly.
      // bareStream picks its template by the same i == 0 test, so the two must change together. A
      // failed send returns here and ends the stream early.
      ORVANE_RETURN_IF_ERROR(sender.SendFrame(*CountFrame(i), i == 0 ? data::IncludeAll : data::IncludeDataOnly));
    }
    return nullptr;
  }
};

// The same bytes, made once and spliced per packet.
class BareStream final : public pluginv2::Stream::Service {
 public:
  BareStream() {
    for (auto [include, t] : {std::pair{data::IncludeAll, &first_}, std::pair{data::IncludeDataOnly, &later_}}) {
      const std::string doc = *data::FrameToJSON(*CountFrame(987654321), include);
      const size_t at = doc.rfind("987654321");
      t->prefix = doc.substr(0, at);
      t->suffix = doc.substr(at + 9);
    }
  }
  grpc::Status RunStream(grpc::ServerContext*, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override {
    const int64_t n = CountOf(req->path());
    pluginv2::StreamPacket packet;
    for (int64_t i = 0; i < n; ++i) {
      const Template& t = i == 0 ? first_ : later_;
      std::string* d = packet.mutable_data();
      d->clear();
      d->append(t.prefix).append(std::to_string(i)).append(t.suffix);
      if (!writer->Write(packet)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }

 private:
  // The JSON text before and after the number.
  struct Template {
    std::string prefix, suffix;
  };
  Template first_, later_;
};

struct Servers {
  Servers() {
    char tmpl[] = "/tmp/stream_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    {
      grpc::ServerBuilder b;
      b.AddListeningPort("unix:" + dir + "/bare", grpc::InsecureServerCredentials());
      b.RegisterService(&bare);
      bare_server = b.BuildAndStart();
    }
    {
      // The bare method under the kit's default server options (limits, call metrics).
      grpc::ServerBuilder b;
      for (const auto& option : backend::defaultGRPCMiddlewares(backend::ServeOpts{}, bare_registry)) option(b);
      b.AddListeningPort("unix:" + dir + "/bare-defaults", grpc::InsecureServerCredentials());
      b.RegisterService(&bare_defaults);
      bare_defaults_server = b.BuildAndStart();
    }
    {
      auto handlers = std::make_shared<backend::Handlers>();
      handlers->StreamHandler = std::make_shared<CountStreams>();
      auto chain = backend::HandlerFromMiddlewares(handlers, {});
      kind = std::make_unique<backend::StreamGRPCPlugin>(std::make_shared<backend::StreamSDKAdapter>(*chain),
                                                         backend::handlePanic);
      grpc::ServerBuilder b;
      for (const auto& option : backend::defaultGRPCMiddlewares(backend::ServeOpts{}, registry)) option(b);
      (void)kind->GRPCServer(b);
      b.AddListeningPort("unix:" + dir + "/kit", grpc::InsecureServerCredentials());
      kit_server = b.BuildAndStart();
    }
  }
  ~Servers() {
    kit_server->Shutdown();
    bare_defaults_server->Shutdown();
    bare_server->Shutdown();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  BareStream bare, bare_defaults;
  orvane::metrics::Registry registry, bare_registry;
  std::unique_ptr<backend::StreamGRPCPlugin> kind;
  std::unique_ptr<grpc::Server> bare_server, bare_defaults_server, kit_server;
};

// The first call starts all three servers; initialization of a local static runs once even with
// several threads.
Servers& TheServers() {
  static Servers* s = new Servers();  // lives for the whole run
  return *s;
}

// The channel and stub are made before the timed loop, but gRPC channels connect lazily, so the
// first call of a run may also pay for connecting.
void Stream(benchmark::State& state, const std::string& socket) {
  auto stub = pluginv2::Stream::NewStub(
      grpc::CreateChannel("unix:" + TheServers().dir + "/" + socket, grpc::InsecureChannelCredentials()));
  pluginv2::RunStreamRequest req;
  req.mutable_plugincontext()->set_pluginid("bench");
  req.set_path("count/" + std::to_string(state.range(0)));
  int64_t packets = 0;
  for (auto _ : state) {
    // A ClientContext belongs to a single call and cannot be reused, hence a new one per
    // iteration.
    grpc::ClientContext ctx;
    auto reader = stub->RunStream(&ctx, req);
    pluginv2::StreamPacket packet;
    while (reader->Read(&packet)) ++packets;
    // Read returns false both at a normal end and on an error; Finish tells which it was.
    if (!reader->Finish().ok()) state.SkipWithError("stream failed");
  }
  state.SetItemsProcessed(packets);
}

// The names must match the socket files that the Servers constructor opens.
void BM_RunStreamBare(benchmark::State& state) { Stream(state, "bare"); }
void BM_RunStreamBareWithDefaults(benchmark::State& state) { Stream(state, "bare-defaults"); }
void BM_RunStreamKit(benchmark::State& state) { Stream(state, "kit"); }

// A stream that drops every message: what is measured is the kit's work before gRPC.
class NullStream final : public backend::ServerStreamSender<pluginv2::StreamPacket> {
 public:
  const base::Context& Context() const override { return ctx_; }
  base::Error Send(const pluginv2::StreamPacket& p) override {
    benchmark::DoNotOptimize(p.data().data());
    return nullptr;
  }

 private:
  base::Context ctx_;
};

// The kit's own work per packet without gRPC: the handler's frame and its JSON, the sender and the
// packet sender, into a stream that drops the message.
void BM_KitPacketWithoutGRPC(benchmark::State& state) {
  NullStream stream;
  auto packets = std::make_shared<backend::runStreamServer>(stream);
  backend::StreamSender sender(packets);
  int64_t i = 0;
  for (auto _ : state) {
    if (sender.SendFrame(*CountFrame(i), i == 0 ? data::IncludeAll : data::IncludeDataOnly)) {
      state.SkipWithError("send failed");
    }
    ++i;
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_KitPacketWithoutGRPC);

// The same with one frame whose value changes per packet, as the example's "count" handler does:
// what is left is the frame's JSON and the kit's sender alone.
void BM_KitPacketReusedFrameWithoutGRPC(benchmark::State& state) {
  NullStream stream;
  auto packets = std::make_shared<backend::runStreamServer>(stream);
  backend::StreamSender sender(packets);
  auto frame = CountFrame(0);
  data::Field& field = *frame->Fields[0];
  int64_t i = 0;
  for (auto _ : state) {
    field.Set<int64_t>(0, i);
    if (sender.SendFrame(*frame, i == 0 ? data::IncludeAll : data::IncludeDataOnly)) {
      state.SkipWithError("send failed");
    }
    ++i;
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_KitPacketReusedFrameWithoutGRPC);

// Much of the work happens on gRPC's threads, which the default CPU time of the benchmark thread
// misses; UseRealTime bases the rates on elapsed time.
BENCHMARK(BM_RunStreamBare)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunStreamBareWithDefaults)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunStreamKit)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// QueryChunkedData of kChunkFrames frames of kChunkRows rows (a time and a float64 column), one
// message per frame, in both frame formats, beside the same frames sent as one QueryData answer.
// Items per second are frames received; bytes per second are frame bytes received.
constexpr int kChunkFrames = 100;
constexpr int kChunkRows = 10000;

// Built once on first use, then only read, so handler calls on different threads can share it.
const data::Frames& ChunkFrames() {
  static const data::Frames* frames = [] {
    auto* out = new data::Frames();
    for (int f = 0; f < kChunkFrames; ++f) {
      std::vector<base::Time> times(kChunkRows);
      std::vector<double> values(kChunkRows);
      for (int r = 0; r < kChunkRows; ++r) {
        // Rows are one second apart: row 9999 is 9,999,000 ms after row 0. The value below is
        // different per frame too: row 5 of frame 3 holds 2.5 + 3 = 5.5.
        times[r] = base::Time::UnixMilli(1'700'000'000'000 + int64_t{r} * 1000);
        values[r] = r * 0.5 + f;
      }
      out->push_back(data::NewFrame("series", data::NewField("time", std::nullopt, std::move(times)),
                                    data::NewField("value", std::nullopt, std::move(values))));
    }
    return out;
  }();
  return *frames;
}

class ManyFrames final : public backend::QueryDataHandler, public backend::QueryChunkedDataHandler {
 public:
  base::Result<backend::QueryDataResponse> QueryData(const base::Context&,
                                                     const backend::QueryDataRequest& req) override {
    backend::QueryDataResponse resp;
    for (const backend::DataQuery& q : req.Queries) resp.Responses[q.RefID].Frames = ChunkFrames();
    return resp;
  }
  base::Error QueryChunkedData(const base::Context& ctx, const backend::QueryChunkedDataRequest& req,
                               backend::ChunkedDataWriter& w) override {
    for (const backend::DataQuery& q : req.Queries) {
      for (size_t i = 0; i < ChunkFrames().size(); ++i) {
        // Frame ids run from "f0" to "f99" and start again for each query.
        std::string id = std::to_string(i);
        id.insert(0, 1, 'f');
        // A failed write ends the whole call, including queries not yet reached.
        ORVANE_RETURN_IF_ERROR(w.WriteFrame(ctx, q.RefID, id, *ChunkFrames()[i]));
      }
    }
    return nullptr;
  }
};

struct DataServer {
  DataServer() {
    char tmpl[] = "/tmp/chunked_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto handler = std::make_shared<ManyFrames>();
    auto handlers = std::make_shared<backend::Handlers>();
    handlers->QueryDataHandler = handler;
    handlers->QueryChunkedDataHandler = handler;
    auto chain = backend::HandlerFromMiddlewares(handlers, {});
    kind = std::make_unique<backend::DataGRPCPlugin>(std::make_shared<backend::dataSDKAdapter>(*chain, *chain),
                                                     backend::handlePanic);
    grpc::ServerBuilder b;
    for (const auto& option : backend::defaultGRPCMiddlewares(backend::ServeOpts{}, registry)) option(b);
    (void)kind->GRPCServer(b);
    b.AddListeningPort("unix:" + dir + "/data", grpc::InsecureServerCredentials());
    server = b.BuildAndStart();
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    stub = pluginv2::Data::NewStub(
        grpc::CreateCustomChannel("unix:" + dir + "/data", grpc::InsecureChannelCredentials(), args));
  }
  std::string dir;
  orvane::metrics::Registry registry;
  std::unique_ptr<backend::DataGRPCPlugin> kind;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<pluginv2::Data::Stub> stub;
};

// The first call starts the server; both data benchmarks then share it and its stub.
DataServer& TheDataServer() {
  static DataServer* s = new DataServer();  // lives for the whole run
  return *s;
}

// A template because the two request types are distinct messages that share the fields set here.
template <class Request>
Request OneQuery(pluginv2::DataFrameFormat format) {
  Request req;
  req.mutable_plugincontext()->set_pluginid("bench");
  auto* q = req.add_queries();
  // BM_QueryDataSameFrames looks its answer up under this id. The time range below does not affect
  // the result, as manyFrames never reads it.
  q->set_refid("A");
  q->mutable_timerange()->set_toepochms(1);
  req.set_format(format);
  return req;
}

void BM_QueryChunkedData(benchmark::State& state) {
  // Benchmark arguments are integers, so the enum value travels as one and is cast back here.
  const auto format = static_cast<pluginv2::DataFrameFormat>(state.range(0));
  auto req = OneQuery<pluginv2::QueryChunkedDataRequest>(format);
  int64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto reader = TheDataServer().stub->QueryChunkedData(&ctx, req);
    pluginv2::QueryChunkedDataResponse msg;
    while (reader->Read(&msg)) {
      // One message counts as one frame here, while the QueryData benchmark counts the frames
      // inside its answer, so both report 100 items per complete call.
      ++frames;
      bytes += static_cast<int64_t>(msg.frame().size());
    }
    if (!reader->Finish().ok()) state.SkipWithError("chunked query failed");
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(bytes);
}

void BM_QueryDataSameFrames(benchmark::State& state) {
  const auto format = static_cast<pluginv2::DataFrameFormat>(state.range(0));
  auto req = OneQuery<pluginv2::QueryDataRequest>(format);
  int64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    if (!TheDataServer().stub->QueryData(&ctx, req, &resp).ok()) state.SkipWithError("query failed");
    for (const std::string& f : resp.responses().at("A").frames()) {
      ++frames;
      bytes += static_cast<int64_t>(f.size());
    }
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(bytes);
}

// Both benchmarks register the same formats, unit and clock, so their rows can be compared pair by
// pair.
BENCHMARK(BM_QueryChunkedData)->Arg(pluginv2::ARROW)->Arg(pluginv2::JSON)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryDataSameFrames)
    ->Arg(pluginv2::ARROW)
    ->Arg(pluginv2::JSON)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
