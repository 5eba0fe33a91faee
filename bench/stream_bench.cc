// Streaming calls over the plugin's real socket, as the host receives them. It starts the plugins
// itself, from the directory of this binary:
//   - RunStream "count/100000" of example-datasource (kit) beside bare_grpc_server's bare gRPC
//     server-streaming method sending packets of the same sizes (bare), and the same with the kit's
//     default server options (bare_kit_defaults); packets/s;
//   - QueryChunkedData of 100 frames of 10,000 rows from chunked_bench_plugin beside the same
//     frames as one QueryData answer, in Arrow and JSON; frames/s and bytes/s of frame bytes.
// Run with alternating repetitions:
//   bench_streams --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/stream.h"
#include "data/field.h"
#include "data/frame.h"
#include "data/frame_json.h"
#include "tools/plugin_host/handshake.h"
#include "tools/plugin_host/plugin_client.h"
#include "tools/plugin_host/plugin_process.h"

namespace tools = orvane::tools;
namespace base = orvane::base;

namespace {

constexpr int kPackets = 100000;
constexpr int kFrames = 100;
constexpr int kRows = 10000;

// One started plugin and its connection, for the whole run.
struct Started {
  std::unique_ptr<tools::PluginProcess> proc;
  std::unique_ptr<tools::PluginClient> client;

  ~Started() {
    if (client) client->Shutdown(std::chrono::seconds(3)).IgnoreError();
    if (proc) proc->Stop(std::chrono::seconds(3));
  }
};

std::string BinDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/') + 1);
}

std::unique_ptr<Started> Start(const std::string& name, std::vector<std::pair<std::string, std::string>> env = {}) {
  tools::PluginStartOptions opts;
  opts.executable = BinDir() + name;
  opts.env = std::move(env);
  auto s = std::make_unique<Started>();
  auto fail = [&](const base::Error& err) {
    std::fprintf(stderr, "cannot start %s: %s\n", name.c_str(), err.Message().c_str());
    std::exit(1);
  };
  auto proc = tools::PluginProcess::Start(opts);
  if (!proc.ok()) fail(proc.error());
  s->proc = std::move(*proc);
  auto line = s->proc->ReadHandshakeLine(std::chrono::seconds(15));
  if (!line.ok()) fail(base::Wrap(line.error(), s->proc->StderrTail(5, std::chrono::seconds(1))));
  auto hs = tools::ParseHandshake(*line);
  if (!hs.ok()) fail(hs.error());
  auto client = tools::PluginClient::Connect(*hs, nullptr, std::chrono::seconds(15), std::chrono::seconds(120));
  if (!client.ok()) fail(client.error());
  s->client = std::move(*client);
  return s;
}

// User plus system CPU seconds used so far by the process `pid` (from /proc, in clock ticks).
double ProcessCPUSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  // Fields after the command: state (3) ... utime (14), stime (15).
  if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Started* g_example = nullptr;
Started* g_bare = nullptr;
Started* g_bare_defaults = nullptr;
Started* g_chunked = nullptr;

void RunStream(benchmark::State& state, Started* const* plugin) {
  pluginv2::RunStreamRequest req;
  tools::FillPluginContext(*req.mutable_plugincontext(), "orvane-example-datasource");
  req.set_path("count/" + std::to_string(kPackets));
  int64_t packets = 0, bytes = 0;
  const double cpu_before = ProcessCPUSeconds((*plugin)->proc->pid());
  for (auto _ : state) {
    base::Error err = (*plugin)->client->RunStream(req, {}, [&](const pluginv2::StreamPacket& p) -> base::Error {
      ++packets;
      bytes += static_cast<int64_t>(p.data().size());
      return nullptr;
    });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  if (packets != kPackets * static_cast<int64_t>(state.iterations())) state.SkipWithError("packets lost");
  // The server's own CPU per packet, which the machine's load does not stretch as it does time.
  state.counters["server_cpu_us_per_packet"] =
      (ProcessCPUSeconds((*plugin)->proc->pid()) - cpu_before) * 1e6 / static_cast<double>(packets);
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(bytes);
}
BENCHMARK_CAPTURE(RunStream, kit, &g_example)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RunStream, bare, &g_bare)->Unit(benchmark::kMillisecond)->UseRealTime();
// The bare server with the kit's default server options (limits, metrics interceptor): their share.
BENCHMARK_CAPTURE(RunStream, bare_kit_defaults, &g_bare_defaults)->Unit(benchmark::kMillisecond)->UseRealTime();

// The kit's share of one count packet without the socket: the frame's data-only JSON document
// through StreamSender::SendFrame into a packet sender that keeps nothing.
class DropPackets final : public orvane::backend::StreamPacketSender {
 public:
  base::Error Send(const orvane::backend::StreamPacket& p) override {
    benchmark::DoNotOptimize(p.Data.bytes.data());
    return nullptr;
  }
};

void SendFrameInProcess(benchmark::State& state) {
  DropPackets packets;
  orvane::backend::StreamSender sender(packets);
  auto frame = orvane::data::NewFrame("count", orvane::data::NewField("n", std::nullopt, std::vector<int64_t>{0}));
  int64_t i = 0;
  for (auto _ : state) {
    frame->Fields[0]->Set<int64_t>(0, i++);
    if (base::Error err = sender.SendFrame(*frame, orvane::data::IncludeDataOnly)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SendFrameInProcess);

pluginv2::QueryDataRequest FramesRequest(int format) {
  tools::QueryOptions q;
  q.plugin_id = "orvane-example-datasource";
  q.format = format;
  q.json = "{\"frames\":" + std::to_string(kFrames) + ",\"rows\":" + std::to_string(kRows) + "}";
  return tools::BuildQueryDataRequest(q).value_or(pluginv2::QueryDataRequest());
}

void Chunked(benchmark::State& state) {
  const pluginv2::QueryDataRequest one = FramesRequest(static_cast<int>(state.range(0)));
  pluginv2::QueryChunkedDataRequest req;
  *req.mutable_plugincontext() = one.plugincontext();
  *req.mutable_queries() = one.queries();
  req.set_format(one.format());
  int64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    base::Error err =
        g_chunked->client->QueryChunkedData(req, [&](const pluginv2::QueryChunkedDataResponse& m) -> base::Error {
          if (m.status() != 200) return base::New("chunk failed: " + m.error());
          ++frames;
          bytes += static_cast<int64_t>(m.frame().size());
          return nullptr;
        });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  if (frames != kFrames * static_cast<int64_t>(state.iterations())) state.SkipWithError("frames lost");
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(Chunked)->ArgName("json")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void OneAnswer(benchmark::State& state) {
  const pluginv2::QueryDataRequest req = FramesRequest(static_cast<int>(state.range(0)));
  int64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    base::Result<pluginv2::QueryDataResponse> resp = g_chunked->client->QueryData(req);
    if (!resp.ok()) {
      state.SkipWithError(resp.error().Message().c_str());
      return;
    }
    for (const auto& [ref, answer] : resp->responses()) {
      frames += answer.frames_size();
      for (const std::string& f : answer.frames()) bytes += static_cast<int64_t>(f.size());
    }
  }
  if (frames != kFrames * static_cast<int64_t>(state.iterations())) state.SkipWithError("frames lost");
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(OneAnswer)->ArgName("json")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto example = Start("example-datasource");
  auto bare = Start("bare_grpc_server");
  auto bare_defaults = Start("bare_grpc_server", {{"BARE_GRPC_DEFAULTS", "1"}});
  auto chunked = Start("chunked_bench_plugin");
  g_example = example.get();
  g_bare = bare.get();
  g_bare_defaults = bare_defaults.get();
  g_chunked = chunked.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
