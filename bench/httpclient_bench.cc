// The HTTP client under load: 16 concurrent GETs of a 1 KiB answer (and, direct, of a 1 MiB one) from a local back
// end, direct,
// through plain SOCKS5 proxies (microsocks with user/password, dante without) and through TLS
// SOCKS chains (stunnel in front of either), beside curl doing the same load in the same run; and
// the cost of making a dialer. microsocks forwards in 1 KiB pieces, so a 1 KiB answer with its
// head reaches the client in two segments and waits on Nagle and delayed ACKs: the microsocks
// rows measure that peer more than the client (curl sees the same), the dante rows the client.
//
// Each iteration sends one batch of kBatch requests (kBigBatch of 1 MiB) from 16 threads; "req_per_s" is the batch over
// its wall time and "p99_us" the 99th percentile of the batch's request latencies. Runs that need
// a missing binary (curl, microsocks, stunnel4, openssl) are skipped with the reason.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "backend/httpclient/client.h"
#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"
#include "backend/proxy/proxy.h"
#include "backend/proxy/testing/peers.h"

namespace orvane::backend::httpclient {
namespace {

namespace pt = proxy::testing;
constexpr int kConcurrency = 16;
constexpr int kBatch = 1600;
constexpr int kBigBatch = 160;
constexpr size_t kBig = 1 << 20;

// The peers live for the whole run.
struct Peers {
  pt::TempDir dir;
  pt::Certs certs;
  std::string certs_error;
  pt::HttpBackend backend;
  std::unique_ptr<pt::ProxyChain> chain;
  int dante_port = 0;
  std::unique_ptr<pt::Process> dante;
  int dante_tls_port = 0;
  std::unique_ptr<pt::Process> dante_tls;
  Peers() {
    // Dial failures would log; keep the output to the benchmark's table.
    log::SetDefaultLogger(log::NewJSONLogger(std::make_shared<log::MemorySink>(), log::Level::Error));
    certs_error = certs.Make(dir);
    // Dante as a second SOCKS5 server (no authentication), to tell the client's cost from
    // microsocks' own.
    if (const std::string danted = pt::FindBinary("danted"); !danted.empty()) {
      dante_port = pt::FreePort();
      pt::WriteFileOrDie(dir.File("sockd.conf"),
                         "logoutput: /dev/null\ninternal: 127.0.0.1 port = " + std::to_string(dante_port) +
                             "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                             "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                             "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
      dante = std::make_unique<pt::Process>(
          std::vector<std::string>{danted, "-f", dir.File("sockd.conf"), "-p", dir.File("sockd.pid")});
      if (!pt::WaitForPort(dante_port, 5000)) dante_port = 0;
    }
    const std::string stunnel = pt::FindBinary("stunnel4");
    if (dante_port != 0 && certs_error.empty() && !stunnel.empty()) {
      dante_tls_port = pt::FreePort();
      pt::WriteFileOrDie(dir.File("dante-tls.conf"),
                         "foreground = yes\npid =\n[socks]\naccept = 127.0.0.1:" + std::to_string(dante_tls_port) +
                             "\nconnect = 127.0.0.1:" + std::to_string(dante_port) + "\ncert = " + certs.server_cert +
                             "\nkey = " + certs.server_key + "\nCAfile = " + certs.ca_cert +
                             "\nverifyChain = yes\nrequireCert = yes\nsslVersionMin = TLSv1.3\n");
      dante_tls = std::make_unique<pt::Process>(std::vector<std::string>{stunnel, dir.File("dante-tls.conf")});
      if (!pt::WaitForPort(dante_tls_port, 5000)) dante_tls_port = 0;
    }
    if (certs_error.empty()) chain = std::make_unique<pt::ProxyChain>(dir, certs, "alice", "s3cret");
  }
  std::string url(size_t size = 1024) const {
    return "http://127.0.0.1:" + std::to_string(backend.port()) + (size == kBig ? "/1m" : "/1k");
  }
  std::string skip() const {
    if (!certs_error.empty()) return certs_error;
    return chain->skip_reason;
  }
  std::shared_ptr<config::ClientCfg> TLSCfg() const {
    auto cfg = std::make_shared<config::ClientCfg>();
    cfg->RootCAsVals = {pt::ReadFileOrDie(certs.ca_cert)};
    cfg->ClientCertVal = pt::ReadFileOrDie(certs.client_cert);
    cfg->ClientKeyVal = pt::ReadFileOrDie(certs.client_key);
    cfg->ServerName = "proxy.test";
    cfg->ProxyAddress = "127.0.0.1:" + std::to_string(chain->tls_port);
    return cfg;
  }
  std::shared_ptr<config::ClientCfg> PlainCfg() const {
    auto cfg = std::make_shared<config::ClientCfg>();
    cfg->AllowInsecure = true;
    cfg->ProxyAddress = "127.0.0.1:" + std::to_string(chain->socks_port);
    return cfg;
  }
};

Peers& GetPeers() {
  static Peers* peers = new Peers();
  return *peers;
}

Options BaseOptions() {
  Options o = parseHTTPSettings("{}", {})->HTTPClientOptions();
  o.Timeouts->MaxIdleConnsPerHost = kConcurrency;
  o.Labels["datasource_type"] = "bench";
  return o;
}

std::shared_ptr<proxy::Options> ProxyOpts(std::shared_ptr<config::ClientCfg> cfg) {
  auto p = std::make_shared<proxy::Options>();
  p->Enabled = true;
  p->DatasourceName = "bench";
  p->DatasourceType = "bench";
  p->Auth = std::make_shared<proxy::AuthOptions>(proxy::AuthOptions{"alice", "s3cret"});
  p->ClientCfg = std::move(cfg);
  return p;
}

void Report(benchmark::State& state, std::vector<double>& latencies_us, double seconds, int failures) {
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["req_per_s"] = static_cast<double>(latencies_us.size()) / seconds;
  state.counters["p99_us"] = latencies_us.empty() ? 0 : latencies_us[latencies_us.size() * 99 / 100];
  state.counters["failures"] = failures;
}

void RunLoad(benchmark::State& state, Client& client, const std::string& url, size_t size = 1024) {
  const int batch = size == kBig ? kBigBatch : kBatch;
  std::vector<double> all;
  double total_seconds = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::vector<double>> per(kConcurrency);
    std::atomic<int> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kConcurrency; ++t) {
      threads.emplace_back([&, t] {
        while (next.fetch_add(1) < batch) {
          const auto s = std::chrono::steady_clock::now();
          auto res = client.Get(base::Context(), url);
          if (!res.ok() || res->Body.size() != size) ++failures;
          per[t].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
        }
      });
    }
    for (auto& th : threads) th.join();
    total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  }
  Report(state, all, total_seconds, failures.load());
}

void BM_Get16_Direct(benchmark::State& state) {
  auto client = *NewClient(BaseOptions());
  RunLoad(state, *client, GetPeers().url());
}
BENCHMARK(BM_Get16_Direct)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Get16_Direct1M(benchmark::State& state) {
  auto client = *NewClient(BaseOptions());
  RunLoad(state, *client, GetPeers().url(kBig), kBig);
  state.SetBytesProcessed(state.iterations() * kBigBatch * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_Get16_Direct1M)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Get16_PlainSocks(benchmark::State& state) {
  Peers& p = GetPeers();
  if (!p.skip().empty()) return state.SkipWithError(p.skip().c_str());
  Options o = BaseOptions();
  o.ProxyOptions = ProxyOpts(p.PlainCfg());
  auto client = *NewClient(o);
  RunLoad(state, *client, p.url());
}
BENCHMARK(BM_Get16_PlainSocks)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Get16_TLSSocksChain(benchmark::State& state) {
  Peers& p = GetPeers();
  if (!p.skip().empty()) return state.SkipWithError(p.skip().c_str());
  Options o = BaseOptions();
  o.ProxyOptions = ProxyOpts(p.TLSCfg());
  auto client = *NewClient(o);
  RunLoad(state, *client, p.url());
}
BENCHMARK(BM_Get16_TLSSocksChain)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Get16_DanteSocks(benchmark::State& state) {
  Peers& p = GetPeers();
  if (p.dante_port == 0) return state.SkipWithError("dante-server not installed or not starting");
  auto cfg = std::make_shared<config::ClientCfg>();
  cfg->AllowInsecure = true;
  cfg->ProxyAddress = "127.0.0.1:" + std::to_string(p.dante_port);
  Options o = BaseOptions();
  o.ProxyOptions = ProxyOpts(cfg);
  o.ProxyOptions->Auth = nullptr;
  auto client = *NewClient(o);
  RunLoad(state, *client, p.url());
}
BENCHMARK(BM_Get16_DanteSocks)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Get16_TLSDanteChain(benchmark::State& state) {
  Peers& p = GetPeers();
  if (p.dante_tls_port == 0) return state.SkipWithError("dante-server, stunnel4 or openssl missing");
  auto cfg = std::make_shared<config::ClientCfg>(*p.TLSCfg());
  cfg->ProxyAddress = "127.0.0.1:" + std::to_string(p.dante_tls_port);
  Options o = BaseOptions();
  o.ProxyOptions = ProxyOpts(cfg);
  o.ProxyOptions->Auth = nullptr;
  auto client = *NewClient(o);
  RunLoad(state, *client, p.url());
}
BENCHMARK(BM_Get16_TLSDanteChain)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The anchor: curl with 16 transfers in parallel over the same batch (connections reused),
// reporting each transfer's total time.
void Curl(benchmark::State& state, const std::string& extra, size_t size = 1024) {
  const std::string curl = pt::FindBinary("curl");
  if (curl.empty()) return state.SkipWithError("curl not installed");
  Peers& p = GetPeers();
  pt::TempDir dir;
  std::string config;
  const int batch = size == kBig ? kBigBatch : kBatch;
  for (int i = 0; i < batch; ++i) config += "url = \"" + p.url(size) + "\"\noutput = \"/dev/null\"\n";
  pt::WriteFileOrDie(dir.File("urls"), config);
  const std::string cmd = curl + " -s --parallel --parallel-max " + std::to_string(kConcurrency) + " " + extra +
                          " -w '%{time_total}\\n' -K " + dir.File("urls") + " 2>/dev/null";
  std::vector<double> all;
  double total_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    FILE* f = ::popen(cmd.c_str(), "r");
    char line[64];
    while (std::fgets(line, sizeof line, f) != nullptr) all.push_back(std::atof(line) * 1e6);
    ::pclose(f);
    total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Report(state, all, total_seconds, 0);
}

void BM_Get16_CurlDirect(benchmark::State& state) { Curl(state, ""); }
BENCHMARK(BM_Get16_CurlDirect)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Get16_CurlDirect1M(benchmark::State& state) {
  Curl(state, "", kBig);
  state.SetBytesProcessed(state.iterations() * kBigBatch * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_Get16_CurlDirect1M)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Get16_CurlPlainSocks(benchmark::State& state) {
  Peers& p = GetPeers();
  if (!p.skip().empty()) return state.SkipWithError(p.skip().c_str());
  Curl(state, "--proxy socks5://alice:s3cret@127.0.0.1:" + std::to_string(p.chain->socks_port));
}
BENCHMARK(BM_Get16_CurlPlainSocks)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Get16_CurlDanteSocks(benchmark::State& state) {
  Peers& p = GetPeers();
  if (p.dante_port == 0) return state.SkipWithError("dante-server not installed or not starting");
  Curl(state, "--proxy socks5://127.0.0.1:" + std::to_string(p.dante_port));
}
BENCHMARK(BM_Get16_CurlDanteSocks)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// Making a dialer: with TLS (the certificates parsed into a fresh TLS context) and without.
void BM_NewDialer(benchmark::State& state, bool tls) {
  Peers& p = GetPeers();
  if (!p.certs_error.empty()) return state.SkipWithError(p.certs_error.c_str());
  auto cfg = tls ? p.TLSCfg() : p.PlainCfg();
  for (auto _ : state) {
    auto d = proxy::NewSecureSocksProxyContextDialer(ProxyOpts(cfg));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK_CAPTURE(BM_NewDialer, tls, true);
BENCHMARK_CAPTURE(BM_NewDialer, insecure, false);

}  // namespace
}  // namespace orvane::backend::httpclient

BENCHMARK_MAIN();
