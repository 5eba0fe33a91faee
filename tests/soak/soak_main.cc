// soak: starts a plugin as the host does and keeps it busy with many concurrent clients in a mix of
// calls, sampling the plugin's resident memory all along.
//
//   soak --plugin build/release/bin/quillet-datasource [--clients 16] [--calls 100000]
//        [--out DIR] [--warmup 0.1] [--max-growth-mib 5] [--sample-ms 500] [--mix unary|streams]
//
// Each client makes --calls calls over the one channel, cycling through QueryData with Arrow and
// JSON frames and 1 and 8 queries, CheckHealth and CollectMetrics (--mix unary, the default), or
// through RunStream "count/4" (four frames each), CallResource "echo" and CollectMetrics
// (--mix streams, for a plugin that serves them such as examples/datasource). Afterwards the plugin is shut
// down and must exit with status 0 (under ASan that includes its leak check). Passes when no call
// failed and, with --max-growth-mib > 0, the resident memory at the end exceeds the one sampled
// when the --warmup share of the calls was done by less than that many MiB. Writes the samples
// ("seconds calls rss_kib" per line) to DIR/rss.txt and prints a thinned curve and a summary line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/plugin_host/handshake.h"
#include "tools/plugin_host/plugin_client.h"
#include "tools/plugin_host/plugin_process.h"

namespace {

using namespace orvane;
using namespace orvane::tools;
using Clock = std::chrono::steady_clock;

// Defaults hold for options not given on the command line; `plugin` has no usable default, and
// ParseArgs rejects an empty one.
struct Options {
  std::string plugin;
  int clients = 16;
  // Per client, not in total: the defaults give 16 * 100000 = 1.6 million calls.
  long calls = 100000;
  std::string out = ".";
  double warmup = 0.1;
  double max_growth_mib = 5;
  int sample_ms = 500;
  bool streams = false;  // --mix streams
};

// One point of the memory curve. `calls` is the number finished by all clients together, which
// lets the warm-up share be found in calls rather than in time.
struct Sample {
  double seconds;
  long calls;
  long rss_kib;
};

// Scans the process's status file for its resident size. The 6 skips "VmRSS:"; strtol then passes
// over the blanks and stops before the unit. Gives -1 when the file cannot be opened or has no
// such line.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Every option takes a value, so arguments are read in pairs and a name at the very end is an
// error. A repeated option overwrites the earlier value.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--plugin")
      o.plugin = v;
    else if (a == "--clients")
      o.clients = std::atoi(v);
    else if (a == "--calls")
      o.calls = std::atol(v);
    else if (a == "--out")
      o.out = v;
    else if (a == "--warmup")
      o.warmup = std::atof(v);
    else if (a == "--max-growth-mib")
      o.max_growth_mib = std::atof(v);
    else if (a == "--sample-ms")
      o.sample_ms = std::atoi(v);
    else if (a == "--mix" && (std::string_view(v) == "unary" || std::string_view(v) == "streams"))
      o.streams = std::string_view(v) == "streams";
    else
      return false;
  }
  // atoi and atol give 0 for text that is not a number, so these checks also reject something like
  // "--clients abc".
  return !o.plugin.empty() && o.clients > 0 && o.calls > 0 && o.sample_ms > 0;
}

// Returns the exit status 1 so that callers can write `return Fail(...)`. Pass null for `proc`
// when there is no process yet or its stderr would not help to explain the failure.
int Fail(const std::string& what, PluginProcess* proc) {
  std::fprintf(stderr, "soak: FAILED: %s\n", what.c_str());
  if (proc != nullptr) std::fprintf(stderr, "plugin stderr (tail):\n%s\n", proc->StderrTail(40).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: soak --plugin PATH [--clients N] [--calls N] [--out DIR] [--warmup F] "
                 "[--max-growth-mib M] [--sample-ms MS] [--mix unary|streams]\n");
    return 2;
  }

  // Each step needs the one before it: the process prints its handshake line, and the client
  // connects to what that line names. `plugin` and `c` are references into `proc` and `client`,
  // which must therefore live until the end of main; `client`, declared later, is destroyed first.
  PluginStartOptions start;
  start.executable = o.plugin;
  auto proc = PluginProcess::Start(start);
  if (!proc.ok()) return Fail(proc.error().Message(), nullptr);
  PluginProcess& plugin = **proc;
  auto line = plugin.ReadHandshakeLine(std::chrono::seconds(30));
  if (!line.ok()) return Fail(line.error().Message(), &plugin);
  auto hs = ParseHandshake(*line);
  if (!hs.ok()) return Fail(hs.error().Message(), &plugin);
  auto client = PluginClient::Connect(*hs, nullptr, std::chrono::seconds(30), std::chrono::seconds(30));
  if (!client.ok()) return Fail(client.error().Message(), &plugin);
  PluginClient& c = **client;

  std::vector<pluginv2::QueryDataRequest> queries;
  // Builds four requests in the order format 0 with 1 and 8 queries, then format 1 with 1 and 8.
  // The clients use kinds 0 to 3 directly as indexes into `queries`, so a change in the number of
  // requests needs a change there too.
  for (int format : {0, 1}) {
    for (int n : {1, 8}) {
      QueryOptions q;
      q.format = format;
      q.ref_ids.clear();
      // Gives each query its own refId: "A" alone, or "A" to "H" for eight.
      for (int i = 0; i < n; ++i) q.ref_ids.push_back(std::string(1, static_cast<char>('A' + i)));
      auto req = BuildQueryDataRequest(q);
      if (!req.ok()) return Fail(req.error().Message(), &plugin);
      queries.push_back(std::move(*req));
    }
  }
  const std::string plugin_id = o.streams ? "orvane-example-datasource" : "orvane-quillet-datasource";
  pluginv2::RunStreamRequest stream_req;
  FillPluginContext(*stream_req.mutable_plugincontext(), plugin_id);
  // The 4 must agree with the packet count that the clients check after each stream.
  stream_req.set_path("count/4");
  pluginv2::CallResourceRequest resource_req;
  FillPluginContext(*resource_req.mutable_plugincontext(), plugin_id);
  resource_req.set_path("echo");
  resource_req.set_method("GET");
  resource_req.set_url("echo");

  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::mutex first_mu;
  std::string first_error;
  // Called from all client threads. fetch_add gives the old value, so exactly one thread sees 0
  // and stores its message; later failures only count. An empty error means success, so results
  // can be passed in unconditionally.
  auto record = [&](const base::Error& err) {
    if (!err) return;
    if (failed.fetch_add(1) == 0) {
      std::lock_guard<std::mutex> lock(first_mu);
      first_error = err.Message();
    }
  };

  const auto t0 = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  std::vector<Sample> samples;
  std::atomic<bool> stop_sampling{false};
  // Only this thread touches `samples` until it is joined, so the vector needs no lock. The first
  // sample is taken at once, before any sleep, and the stop flag is seen only after a sleep, so
  // the join can take up to one --sample-ms.
  std::thread sampler([&] {
    while (!stop_sampling.load()) {
      samples.push_back({seconds(), done.load(), RssKiB(plugin.pid())});
      std::this_thread::sleep_for(std::chrono::milliseconds(o.sample_ms));
    }
  });

  std::vector<std::thread> clients;
  for (int t = 0; t < o.clients; ++t) {
    clients.emplace_back([&, t] {
      for (long i = 0; i < o.calls; ++i) {
        if (o.streams) {
          // Adding the thread number staggers the clients: at i = 0, thread 0 opens a stream,
          // thread 1 calls the resource and thread 2 collects metrics, so different kinds overlap
          // from the start.
          const int kind = static_cast<int>((i + t) % 3);
          if (kind == 0) {
            int64_t packets = 0;
            base::Error err =
                c.RunStream(stream_req, StreamLimits{}, [&](const pluginv2::StreamPacket&) -> base::Error {
                  ++packets;
                  return nullptr;
                });
            // An error from the call itself comes before the packet count, since a stream that
            // broke off would also have the wrong count.
            record(err ? err : packets == 4 ? nullptr : base::New("RunStream count/4 sent another number of packets"));
          } else if (kind == 1) {
            int parts = 0;
            base::Error err = c.CallResource(resource_req, [&](const pluginv2::CallResourceResponse& r) -> base::Error {
              ++parts;
              return r.code() == 200 ? nullptr : base::New("CallResource echo did not answer 200");
            });
            record(err ? err : parts == 1 ? nullptr : base::New("CallResource echo sent another number of parts"));
          } else {
            record(c.CollectMetrics(plugin_id).error());
          }
          // Counts finished calls, failed ones included, so `done` reaches clients * calls in
          // every completed run.
          done.fetch_add(1);
          continue;
        }
        const int kind = static_cast<int>((i + t) % 6);
        if (kind < 4) {
          auto r = c.QueryData(queries[static_cast<size_t>(kind)]);
          // A call can succeed as a whole and still leave queries out, so the number of responses
          // is compared with the number of queries sent.
          if (r.ok() && r->responses_size() != queries[static_cast<size_t>(kind)].queries_size()) {
            record(base::New("QueryData answered the wrong number of queries"));
          } else {
            record(r.error());
          }
        } else if (kind == 4) {
          auto r = c.CheckHealth(plugin_id);
          if (r.ok() && r->status() != pluginv2::CheckHealthResponse::OK)
            record(base::New("CheckHealth not OK"));
          else
            record(r.error());
        } else {
          record(c.CollectMetrics(plugin_id).error());
        }
        done.fetch_add(1);
      }
    });
  }
  for (auto& th : clients) th.join();
  // Taken before the sampler is joined, so that its last sleep does not lower the calls per
  // second.
  const double elapsed = seconds();
  const long total = done.load();
  stop_sampling.store(true);
  sampler.join();
  // The closing sample must be taken while the plugin still runs, as its memory can no longer be
  // read after it exits. Adding it here is sound because the sampler has been joined. It also
  // makes sure `samples` is never empty, which the calls to back() below depend on.
  samples.push_back({seconds(), total, RssKiB(plugin.pid())});

  // A failed shutdown counts as one more failure, although `total` is already fixed and does not
  // include it.
  if (base::Error shutdown = c.Shutdown(std::chrono::seconds(10))) record(shutdown);
  const ExitStatus st = plugin.Stop(std::chrono::seconds(30));

  // The curve: every sample to the file, about twenty on the terminal.
  std::error_code mkdir_error;
  std::filesystem::create_directories(o.out, mkdir_error);
  std::ofstream curve(o.out + "/rss.txt");
  curve << "# seconds calls rss_kib\n";
  for (const Sample& s : samples) curve << s.seconds << ' ' << s.calls << ' ' << s.rss_kib << '\n';
  curve.close();
  // With 45 samples the step is 45 / 20 = 2 and 23 rows are printed; up to 39 samples give step 1
  // and every row. The last sample gets its own row below, since the steps may jump over it.
  const size_t step = samples.size() > 20 ? samples.size() / 20 : 1;
  std::printf("%10s %10s %10s\n", "seconds", "calls", "rss_kib");
  for (size_t i = 0; i < samples.size(); i += step) {
    std::printf("%10.1f %10ld %10ld\n", samples[i].seconds, samples[i].calls, samples[i].rss_kib);
  }
  std::printf("%10.1f %10ld %10ld (end)\n", samples.back().seconds, samples.back().calls, samples.back().rss_kib);

  // With 1.6 million calls and a warm-up of 0.1 this is 160000, and the first sample showing at
  // least that many calls becomes the baseline. The closing sample carries `total`, so any share
  // up to 1 finds one.
  const long warm_calls = static_cast<long>(o.warmup * static_cast<double>(total));
  long baseline = samples.back().rss_kib;
  for (const Sample& s : samples) {
    if (s.calls >= warm_calls) {
      baseline = s.rss_kib;
      break;
    }
  }
  // Samples from before the warm-up are left out, so a peak during start-up does not show here.
  long peak = baseline;
  for (const Sample& s : samples) {
    if (s.calls >= warm_calls && s.rss_kib > peak) peak = s.rss_kib;
  }
  const double growth_mib = static_cast<double>(samples.back().rss_kib - baseline) / 1024.0;
  std::printf(
      "SOAK clients=%d calls=%ld failed=%ld seconds=%.1f calls_per_second=%.0f rss_after_warmup_kib=%ld "
      "rss_end_kib=%ld rss_peak_kib=%ld growth_mib=%.2f plugin=\"%s\"\n",
      o.clients, total, failed.load(), elapsed, static_cast<double>(total) / elapsed, baseline, samples.back().rss_kib,
      peak, growth_mib, st.String().c_str());

  // The checks come after the SOAK line, so a failing run still reports its figures. Failed calls
  // are reported ahead of the exit status and the growth. Reading `first_error` without its mutex
  // is fine, as all clients have been joined.
  if (failed.load() != 0) return Fail(std::to_string(failed.load()) + " calls failed, first: " + first_error, &plugin);
  if (!st.Success()) return Fail("plugin did not exit cleanly after Shutdown: " + st.String(), &plugin);
  // Growth equal to the limit already fails: with the default, 5120 KiB is 5.00 MiB and does not
  // pass.
  if (o.max_growth_mib > 0 && growth_mib >= o.max_growth_mib) {
    return Fail("resident memory grew by " + std::to_string(growth_mib) + " MiB after warm-up", nullptr);
  }
  return 0;
}
