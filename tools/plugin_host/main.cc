// plugin-host: starts a plugin executable the way the Orvane host does, speaks the handshake and
// the plugin protocol with it, prints what it answers and always ends it again. See options.h
// for the command line.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/strings.h"
#include "json/reader.h"
#include "runtime/mutex.h"
#include "tools/plugin_host/bench.h"
#include "tools/plugin_host/bench_paths.h"
#include "tools/plugin_host/client_cert.h"
#include "tools/plugin_host/handshake.h"
#include "tools/plugin_host/mux_dialer.h"
#include "tools/plugin_host/new_project.h"
#include "tools/plugin_host/options.h"
#include "tools/plugin_host/plugin_client.h"
#include "tools/plugin_host/plugin_process.h"
#include "tools/plugin_host/report.h"
#include "tools/plugin_host/session.h"
#include "tools/plugin_host/ui_api.h"

namespace orvane::tools {
namespace {

constexpr size_t kStderrTailLines = 20;

void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

bool ReadsTrue(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "True" || v == "TRUE";
}

// One started plugin and its connection. StopPlugin may run on the signal task while the main
// task works with the plugin, so the members it touches are guarded by mu_. proc_, mux_ and
// client_ are set by the main task under mu_ and read by it without the lock (it is their only
// writer); the signal task reads them under mu_.
class Session {
 public:
  explicit Session(const HostOptions& options) : options_(options) {}

  // Called with the plugin's standard error as it is read (set before Start).
  std::function<void(std::string_view)> on_stderr;

  // Starts the plugin and connects; once started, does nothing (a session's commands call it).
  base::Error Start() {
    if (client_) return nullptr;
    // --multiplex asks for the mode; so does the variable itself, given with --env.
    bool multiplex = options_.multiplex;
    for (const auto& [k, v] : options_.env) {
      if (k == "PLUGIN_MULTIPLEX_GRPC") multiplex = ReadsTrue(v);
    }
    PluginStartOptions start;
    start.executable = options_.plugin;
    if (options_.multiplex) start.env.emplace_back("PLUGIN_MULTIPLEX_GRPC", "true");
    start.env.insert(start.env.end(), options_.env.begin(), options_.env.end());
    start.forward_output = options_.verbose;
    start.on_stderr = on_stderr;
    if (options_.mtls) {
      ORVANE_ASSIGN_OR_RETURN(ClientCertificate cert, MakeClientCertificate());
      cert_ = std::make_unique<ClientCertificate>(std::move(cert));
      start.client_cert_pem = cert_->cert_pem;
    }
    {
      ORVANE_ASSIGN_OR_RETURN(auto proc, PluginProcess::Start(start));
      runtime::MutexLock lock(mu_);
      proc_ = std::move(proc);
    }
    ORVANE_ASSIGN_OR_RETURN(std::string line, proc_->ReadHandshakeLine(options_.start_timeout));
    ORVANE_ASSIGN_OR_RETURN(Handshake hs, ParseHandshake(line));
    if (options_.mtls && hs.server_cert_der.empty()) {
      return base::New("plugin announced no server certificate although it was given a client certificate");
    }
    if (multiplex) {
      if (!hs.multiplex) return base::New("plugin does not offer multiplexed connections (no seventh handshake field)");
      ORVANE_ASSIGN_OR_RETURN(auto dialer, MuxDialer::Start(hs.address));
      hs.address = dialer->path();
      runtime::MutexLock lock(mu_);
      mux_ = std::move(dialer);
    }
    ORVANE_ASSIGN_OR_RETURN(auto client,
                            PluginClient::Connect(hs, cert_.get(), options_.start_timeout, options_.call_timeout));
    runtime::MutexLock lock(mu_);
    client_ = std::move(client);
    return nullptr;
  }

  PluginClient& client() { return *client_; }
  pid_t pid() {
    runtime::MutexLock lock(mu_);
    return proc_ ? proc_->pid() : -1;
  }

  // Ends the plugin: Shutdown when connected (SIGTERM otherwise), a wait of --stop-timeout, then
  // SIGKILL for its process group. Gives the exit status; nullopt when no plugin was started.
  std::optional<ExitStatus> StopPlugin() {
    runtime::MutexLock lock(mu_);
    if (!proc_) return std::nullopt;
    if (status_) return status_;
    if (!proc_->PollExit()) {
      if (client_) {
        client_->Shutdown(options_.stop_timeout).IgnoreError();
      } else {
        proc_->Terminate();
      }
    }
    status_ = proc_->Stop(options_.stop_timeout);
    return status_;
  }

  // For the signal task, which ends the process without unwinding.
  void RemoveSocketDir() {
    runtime::MutexLock lock(mu_);
    if (proc_) proc_->RemoveSocketDir();
  }

  // The tail of the plugin's stderr for an error report; empty with --verbose, which showed it.
  std::string StderrTail() {
    runtime::MutexLock lock(mu_);
    if (!proc_ || options_.verbose) return "";
    return proc_->StderrTail(kStderrTailLines, std::chrono::seconds(1));
  }

 private:
  const HostOptions& options_;
  std::unique_ptr<ClientCertificate> cert_;
  runtime::Mutex mu_;
  std::unique_ptr<PluginProcess> proc_;
  std::unique_ptr<MuxDialer> mux_;  // outlives the client, whose connections are its streams
  std::unique_ptr<PluginClient> client_;
  std::optional<ExitStatus> status_ ORVANE_GUARDED_BY(mu_);
};

void ReportError(const base::Error& err, Session* session) {
  std::fflush(stdout);
  std::string text = "plugin-host: " + err.Message();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  text += '\n';
  if (session != nullptr) {
    const std::string tail = session->StderrTail();
    if (!tail.empty()) {
      text += "plugin-host: plugin's last standard error lines:\n";
      size_t start = 0;
      while (start <= tail.size()) {
        const size_t nl = tail.find('\n', start);
        text += "  " + tail.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
}

base::Error CommandHealth(Session& s, const HostOptions& o) {
  ORVANE_ASSIGN_OR_RETURN(std::string process, s.client().ProcessHealth());
  Print("process: " + process + "\n");
  ORVANE_ASSIGN_OR_RETURN(pluginv2::CheckHealthResponse health,
                          s.client().CheckHealth(o.query.plugin_id, o.query.settings.get()));
  Print(FormatHealth(health));
  if (health.status() != pluginv2::CheckHealthResponse::OK) {
    return base::Errorf("plugin reports health status %s: %s",
                        pluginv2::CheckHealthResponse::HealthStatus_Name(health.status()).c_str(),
                        health.message().c_str());
  }
  return nullptr;
}

base::Error RunQuery(Session& s, const QueryOptions& q) {
  ORVANE_ASSIGN_OR_RETURN(pluginv2::QueryDataRequest req, BuildQueryDataRequest(q));
  ORVANE_ASSIGN_OR_RETURN(pluginv2::QueryDataResponse resp, s.client().QueryData(req));
  ORVANE_ASSIGN_OR_RETURN(std::string text, FormatQueryResponse(resp));
  Print(text);
  for (const std::string& ref : q.ref_ids) {
    auto it = resp.responses().find(ref);
    if (it == resp.responses().end()) return base::Errorf("plugin gave no answer for query \"%s\"", ref.c_str());
    if (!it->second.error().empty()) {
      return base::Errorf("query \"%s\" failed with status %d: %s", ref.c_str(), static_cast<int>(it->second.status()),
                          it->second.error().c_str());
    }
  }
  return nullptr;
}

base::Error CommandMetrics(Session& s, const HostOptions& o) {
  ORVANE_ASSIGN_OR_RETURN(std::string text, s.client().CollectMetrics(o.query.plugin_id, o.query.settings.get()));
  Print(text);
  return nullptr;
}

base::Error CommandDemo(Session& s, const HostOptions& o) {
  Print("== health\n");
  ORVANE_RETURN_IF_ERROR(CommandHealth(s, o));

  QueryOptions q = o.query;
  q.ref_ids = {"A"};
  q.query_type = "demo-arrow";
  q.format = 0;
  Print("\n== query A (Arrow frames)\n");
  ORVANE_RETURN_IF_ERROR(RunQuery(s, q));
  q.ref_ids = {"B"};
  q.query_type = "demo-json";
  q.format = 1;
  Print("\n== query B (JSON frames)\n");
  ORVANE_RETURN_IF_ERROR(RunQuery(s, q));

  Print("\n== metrics\n");
  ORVANE_ASSIGN_OR_RETURN(std::string text, s.client().CollectMetrics(o.query.plugin_id, o.query.settings.get()));
  const MetricsSummary m = SummarizeMetrics(text, "grpc_server_", 5);
  Print(base::StrFormat("%d metric families, %d samples\n", m.families, m.samples));
  Print(m.sample_lines);

  Print("\n== shutdown\n");
  std::fflush(stdout);
  const std::optional<ExitStatus> st = s.StopPlugin();
  Print("plugin ended: " + st->String() + "\n");
  if (!st->Success()) return base::Errorf("plugin did not exit cleanly after Shutdown: %s", st->String().c_str());
  return nullptr;
}

base::Result<BenchResult> RunOneBenchCalls(Session& s, const HostOptions& o);

// One bench run against a started plugin, with the plugin process's CPU time over the run.
base::Result<BenchResult> RunOneBench(Session& s, const HostOptions& o) {
  ORVANE_ASSIGN_OR_RETURN(const double cpu0, ProcessCpuSeconds(s.pid()));
  ORVANE_ASSIGN_OR_RETURN(BenchResult r, RunOneBenchCalls(s, o));
  ORVANE_ASSIGN_OR_RETURN(const double cpu1, ProcessCpuSeconds(s.pid()));
  r.server_cpu_seconds = cpu1 - cpu0;
  return r;
}

// QueryData alone, or the --mix.
base::Result<BenchResult> RunOneBenchCalls(Session& s, const HostOptions& o) {
  if (!o.mix) {
    ORVANE_ASSIGN_OR_RETURN(pluginv2::QueryDataRequest req, BuildQueryDataRequest(o.query));
    return RunBench(s.client().data(), req, o.concurrency, o.calls, o.call_timeout);
  }
  QueryOptions arrow_q = o.query, json_q = o.query;
  arrow_q.format = 0;
  json_q.format = 1;
  ORVANE_ASSIGN_OR_RETURN(pluginv2::QueryDataRequest arrow, BuildQueryDataRequest(arrow_q));
  ORVANE_ASSIGN_OR_RETURN(pluginv2::QueryDataRequest json, BuildQueryDataRequest(json_q));
  PluginClient& c = s.client();
  const std::string& id = o.query.plugin_id;
  std::vector<BenchCall> mix = {
      {"QueryData arrow", o.weights.arrow, [&] { return c.QueryData(arrow).error(); }},
      {"QueryData json", o.weights.json, [&] { return c.QueryData(json).error(); }},
      {"CheckHealth", o.weights.health, [&] { return c.CheckHealth(id, o.query.settings.get()).error(); }},
      {"CollectMetrics", o.weights.metrics, [&] { return c.CollectMetrics(id, o.query.settings.get()).error(); }},
  };
  return RunBenchMix(mix, o.concurrency, o.calls);
}

base::Error CheckBench(const BenchResult& r) {
  if (r.errors > 0) {
    return base::Errorf("%lld of %lld calls failed, the first with: %s", static_cast<long long>(r.errors),
                        static_cast<long long>(r.calls), r.first_error.Message().c_str());
  }
  return nullptr;
}

base::Error CommandResource(Session& s, const HostOptions& o) {
  pluginv2::CallResourceRequest req;
  FillPluginContext(*req.mutable_plugincontext(), o.query.plugin_id, o.query.settings.get());
  req.set_path(o.path);
  req.set_method(o.method);
  req.set_url(o.path);
  req.set_body(o.body);
  int parts = 0;
  return s.client().CallResource(req, [&](const pluginv2::CallResourceResponse& part) -> base::Error {
    Print(FormatResourcePart(part, ++parts));
    return nullptr;
  });
}

template <class Request>
Request StreamRequest(const HostOptions& o) {
  Request req;
  FillPluginContext(*req.mutable_plugincontext(), o.query.plugin_id, o.query.settings.get());
  req.set_path(o.path);
  req.set_data(o.data);
  return req;
}

base::Error CommandSubscribe(Session& s, const HostOptions& o) {
  ORVANE_ASSIGN_OR_RETURN(pluginv2::SubscribeStreamResponse resp,
                          s.client().SubscribeStream(StreamRequest<pluginv2::SubscribeStreamRequest>(o)));
  Print(FormatSubscribe(resp));
  return nullptr;
}

base::Error CommandPublish(Session& s, const HostOptions& o) {
  json::Reader check(o.data);
  if (!check.Skip() || !check.ReadEnd()) return base::Wrap(check.error(), "--data is not a JSON document");
  ORVANE_ASSIGN_OR_RETURN(pluginv2::PublishStreamResponse resp,
                          s.client().PublishStream(StreamRequest<pluginv2::PublishStreamRequest>(o)));
  Print(FormatPublish(resp));
  return nullptr;
}

base::Error CommandStream(Session& s, const HostOptions& o) {
  FrameDocuments docs;
  int64_t packets = 0;
  ORVANE_RETURN_IF_ERROR(
      s.client().RunStream(StreamRequest<pluginv2::RunStreamRequest>(o), StreamLimits{o.max_packets, o.stream_time},
                           [&](const pluginv2::StreamPacket& packet) -> base::Error {
                             ORVANE_ASSIGN_OR_RETURN(std::string text, FormatStreamPacket(docs, packets++, packet));
                             Print(text);
                             return nullptr;
                           }));
  Print(base::StrFormat("%lld packets\n", static_cast<long long>(packets)));
  return nullptr;
}

base::Error CommandChunked(Session& s, const HostOptions& o) {
  ORVANE_ASSIGN_OR_RETURN(pluginv2::QueryChunkedDataRequest req,
                          BuildQueryChunkedDataRequest(o.query, o.chunked_queries));
  FrameDocuments docs;
  base::Error first_failure;
  ORVANE_RETURN_IF_ERROR(
      s.client().QueryChunkedData(req, [&](const pluginv2::QueryChunkedDataResponse& chunk) -> base::Error {
        ORVANE_ASSIGN_OR_RETURN(std::string text, FormatChunk(docs, chunk));
        Print(text);
        if (!chunk.error().empty() && !first_failure) {
          first_failure = base::Errorf("query \"%s\" failed with status %d: %s", chunk.refid().c_str(),
                                       static_cast<int>(chunk.status()), chunk.error().c_str());
        }
        return nullptr;
      }));
  return first_failure;
}

base::Result<pluginv2::AdmissionRequest> AdmissionRequest(const HostOptions& o) {
  json::Reader check(o.object);
  if (!check.Skip() || !check.ReadEnd()) return base::Wrap(check.error(), "--object is not a JSON document");
  pluginv2::AdmissionRequest req;
  FillPluginContext(*req.mutable_plugincontext(), o.query.plugin_id, o.query.settings.get());
  req.set_operation(pluginv2::AdmissionRequest::CREATE);
  // The host always names the object's kind; plugin-host's objects are of one made-up kind.
  req.mutable_kind()->set_group("plugin-host.orvane.io");
  req.mutable_kind()->set_version("v1");
  req.mutable_kind()->set_kind("Object");
  req.set_object_bytes(o.object);
  return req;
}

base::Error CommandAdmission(Session& s, const HostOptions& o) {
  ORVANE_ASSIGN_OR_RETURN(pluginv2::AdmissionRequest req, AdmissionRequest(o));
  if (o.command == "validate") {
    ORVANE_ASSIGN_OR_RETURN(pluginv2::ValidationResponse resp, s.client().ValidateAdmission(req));
    Print(FormatValidation(resp));
  } else {
    ORVANE_ASSIGN_OR_RETURN(pluginv2::MutationResponse resp, s.client().MutateAdmission(req));
    Print(FormatMutation(resp));
  }
  return nullptr;
}

base::Error CommandConvert(Session& s, const HostOptions& o) {
  pluginv2::ConversionRequest req;
  FillPluginContext(*req.mutable_plugincontext(), o.query.plugin_id, o.query.settings.get());
  req.set_uid("plugin-host");
  req.mutable_target_version()->set_group("plugin-host.orvane.io");
  req.mutable_target_version()->set_version("v1");
  pluginv2::RawObject& obj = *req.add_objects();
  obj.set_raw(o.object);
  obj.set_content_type(o.content_type);
  ORVANE_ASSIGN_OR_RETURN(pluginv2::ConversionResponse resp, s.client().ConvertObjects(req));
  Print(FormatConversion(resp));
  return nullptr;
}

// The bare server beside our own executable.
std::string DefaultBarePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "bare_grpc_server";
  std::string self(buf, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/bare_grpc_server";
}

// --compare-bare: the plugin (already started) and the bare server, both kept running, benched in
// turns (the order swaps every round, so that neither always runs first), then the raw floor.
base::Error CompareWithBare(Session& s, const HostOptions& o) {
  HostOptions bare_options = o;
  bare_options.multiplex = false;  // the bare server is the plain gRPC reference
  bare_options.plugin = o.bare.empty() ? DefaultBarePath() : o.bare;
  Session bare(bare_options);
  base::Error err = [&]() -> base::Error {
    ORVANE_RETURN_IF_ERROR(bare.Start());
    std::vector<BenchResult> plugin_runs, bare_runs;
    for (int round = 0; round < o.rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool plugin_turn = (turn == 0) == (round % 2 == 0);
        ORVANE_ASSIGN_OR_RETURN(BenchResult r, RunOneBench(plugin_turn ? s : bare, o));
        Print(std::string(plugin_turn ? "plugin " : "bare   ") + FormatBench(r));
        ORVANE_RETURN_IF_ERROR(CheckBench(r));
        (plugin_turn ? plugin_runs : bare_runs).push_back(std::move(r));
      }
    }
    ORVANE_ASSIGN_OR_RETURN(BenchResult floor, RunUnixRoundTrips(std::max<int64_t>(o.calls, 1000)));
    Print(FormatComparison(plugin_runs, bare_runs, &floor));
    return nullptr;
  }();
  bare.StopPlugin();
  return err;
}

// --stream, --chunked, --big-frame (bench_paths.h); the bare server, when asked for, lives as
// long as the bench.
base::Error BulkBench(Session& s, const HostOptions& o) {
  HostOptions bare_options = o;
  bare_options.plugin = o.bare.empty() ? DefaultBarePath() : o.bare;
  std::unique_ptr<Session> bare;
  auto start_bare = [&](const std::vector<std::pair<std::string, std::string>>& env) -> base::Result<BenchTarget> {
    bare_options.env.insert(bare_options.env.end(), env.begin(), env.end());
    bare = std::make_unique<Session>(bare_options);
    ORVANE_RETURN_IF_ERROR(bare->Start());
    return BenchTarget{&bare->client(), bare->pid()};
  };
  base::Error err =
      RunBulkBench(o, BenchTarget{&s.client(), s.pid()}, start_bare, [](const std::string& text) { Print(text); });
  if (bare) bare->StopPlugin();
  return err;
}

base::Error CommandBench(Session& s, const HostOptions& o) {
  if (IsBulkBench(o)) return BulkBench(s, o);
  if (o.compare_bare) return CompareWithBare(s, o);
  ORVANE_ASSIGN_OR_RETURN(BenchResult r, RunOneBench(s, o));
  Print(FormatBench(r));
  return CheckBench(r);
}

base::Error RunCommand(Session& s, const HostOptions& o);

// The commands of a session run one after the other on the one started plugin.
base::Error CommandSession(Session& s, const HostOptions& o) {
  std::ifstream file;
  if (!o.script.empty()) {
    file.open(o.script, std::ios::binary);
    if (!file) return base::Errorf("cannot read the script %s", o.script.c_str());
  }
  std::istream& in = o.script.empty() ? std::cin : file;
  return RunSession(
      o, in,
      [&](const HostOptions& line) {
        base::Error err = RunCommand(s, line);
        std::fflush(stdout);
        return err;
      },
      [](const base::Error& err) { ReportError(err, nullptr); });
}

base::Error CommandUi(Session& s, const HostOptions& o) {
  // Shared with the plugin's stderr reader, which may outlive this call.
  auto log = std::make_shared<UiLog>();
  s.on_stderr = [log](std::string_view chunk) { log->Append(chunk); };
  ORVANE_RETURN_IF_ERROR(s.Start());
  return ServeUi(s.client(), o, log);
}

base::Error RunCommand(Session& s, const HostOptions& o) {
  if (o.command == "ui") return CommandUi(s, o);
  ORVANE_RETURN_IF_ERROR(s.Start());
  if (o.command == "session") return CommandSession(s, o);
  if (o.command == "health") return CommandHealth(s, o);
  if (o.command == "query") return RunQuery(s, o.query);
  if (o.command == "metrics") return CommandMetrics(s, o);
  if (o.command == "demo") return CommandDemo(s, o);
  if (o.command == "resource") return CommandResource(s, o);
  if (o.command == "subscribe") return CommandSubscribe(s, o);
  if (o.command == "publish") return CommandPublish(s, o);
  if (o.command == "stream") return CommandStream(s, o);
  if (o.command == "chunked") return CommandChunked(s, o);
  if (o.command == "validate" || o.command == "mutate") return CommandAdmission(s, o);
  if (o.command == "convert") return CommandConvert(s, o);
  return CommandBench(s, o);
}

// The signal task and the main task agree through these: whichever ends the process first holds
// g_exit_mu, so the session is never torn down under the other's feet.
runtime::Mutex g_exit_mu;
bool g_done ORVANE_GUARDED_BY(g_exit_mu) = false;

void SignalLoop(sigset_t set, Session* session) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  runtime::UniqueLock lock(g_exit_mu);
  if (g_done) return;
  const std::optional<ExitStatus> st = session->StopPlugin();
  session->RemoveSocketDir();
  std::fflush(stdout);
  std::string msg = base::StrFormat("plugin-host: interrupted by signal %d (%s)", sig, ::strsignal(sig));
  if (st) msg += "; plugin ended: " + st->String();
  msg += "\n";
  [[maybe_unused]] ssize_t n = ::write(2, msg.data(), msg.size());
  // The main task may be inside a call; ending here avoids destroying what it still uses.
  ::_exit(1);
}

}  // namespace
}  // namespace orvane::tools

int main(int argc, char** argv) {
  using namespace orvane::tools;
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread exists, so that every thread inherits the mask and only the signal
  // task receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // `new` starts a project and runs no plugin.
  if (argc >= 2 && std::string_view(argv[1]) == "new") {
    orvane::base::Result<NewProjectOptions> np = ParseNewProjectArgs(std::vector<std::string>(argv + 2, argv + argc));
    orvane::base::Error err = np.ok() ? WriteNewProject(*np) : np.error();
    if (err) {
      std::fprintf(stderr, "plugin-host: %s\n", err.Message().c_str());
      return 1;
    }
    Print("wrote project " + np->name + " in " + (np->dir.empty() ? np->name : np->dir) + "\n");
    return 0;
  }
  orvane::base::Result<HostOptions> options = ParseHostArgs(argc, argv);
  if (!options.ok()) {
    std::fprintf(stderr, "plugin-host: %s (see plugin-host --help)\n", options.error().Message().c_str());
    return 1;
  }
  if (options->help) {
    Print(Usage());
    return 0;
  }
  if (orvane::base::Result<std::shared_ptr<const CallSettings>> settings = LoadCallSettings(options->settings);
      settings.ok()) {
    options->query.settings = *settings;
  } else {
    std::fprintf(stderr, "plugin-host: %s\n", settings.error().Message().c_str());
    return 1;
  }
  Session session(*options);
  std::thread(SignalLoop, set, &session).detach();

  orvane::base::Error err = RunCommand(session, *options);
  session.StopPlugin();
  if (err) ReportError(err, &session);
  std::fflush(stdout);
  orvane::runtime::MutexLock lock(g_exit_mu);
  g_done = true;
  return err ? 1 : 0;
}
