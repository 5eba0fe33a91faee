#include "backend/profiling/setup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"
#include "base/unique_fd.h"
#include "metrics/registry.h"
#include "deltaprof/profile_reader_test_util.h"
#include "runtime/trace.h"

namespace orvane::backend {
namespace {

// ---- environment rules ------------------------------------------------------------------------

TEST(ParseInt64, Table) {
  const struct {
    const char* text;
    int64_t value;
    const char* error;  // "" for none
  } cases[] = {
      {"0", 0, ""},
      {"100", 100, ""},
      {"+7", 7, ""},
      {"-5", -5, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", INT64_MAX, "parsing \"9223372036854775808\": value out of range"},
      {"-99999999999999999999", INT64_MIN, "parsing \"-99999999999999999999\": value out of range"},
      {"abc", 0, "parsing \"abc\": invalid syntax"},
      {"12x", 0, "parsing \"12x\": invalid syntax"},
      {" 1", 0, "parsing \" 1\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
      {"1\xff\n", 0, "parsing \"1\\xff\\n\": invalid syntax"},  // the message stays valid UTF-8
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseInt64(c.text);
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.text;
  }
}

const std::string kLegacySwitchWarning =
    "{\"@level\":\"warn\",\"@message\":\"Use of OV_PLUGINS_PROFILER environment variable is "
    "deprecated and won't be "
    "supported in the future. Please use OV_PLUGIN_PROFILING_ENABLED instead.\"}";
const std::string kLegacyPortWarning =
    "{\"@level\":\"warn\",\"@message\":\"Use of OV_PLUGINS_PROFILER_PORT environment variable is "
    "deprecated and won't "
    "be supported in the future. Please use OV_PLUGIN_PROFILING_PORT instead.\"}";

std::string Enabled(const char* port, int64_t block, int64_t mutex) {
  return "{\"@level\":\"info\",\"@message\":\"Profiling enabled\",\"blockProfileRate\":" + std::to_string(block) +
         ",\"mutexProfileRate\":" + std::to_string(mutex) + ",\"port\":\"" + port + "\"}";
}
std::string ParseError(const char* var, const char* text, const char* what) {
  return std::string(
             "{\"@level\":\"error\",\"@message\":\"Failed to parse environment variable as "
             "integer\","
             "\"envVar\":\"") +
         var + "\",\"error\":\"parsing \\\"" + text + "\\\": " + what + "\"}";
}

TEST(ReadProfilerSettings, EnvironmentRules) {
  const std::string id = "orvane-quillet-datasource";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool enabled;
    std::string port;
    int64_t block, mutex;
    std::vector<std::string> lines;  // without timestamps
  } cases[] = {
      {"nothing set", {}, false, "", 0, 0, {}},
      {"switch on", {{"OV_PLUGIN_PROFILING_ENABLED", "true"}}, true, "6060", 0, 0, {Enabled("6060", 0, 0)}},
      {"TRUE is not true", {{"OV_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, "", 0, 0, {}},
      {"1 is not true", {{"OV_PLUGIN_PROFILING_ENABLED", "1"}}, false, "", 0, 0, {}},
      {"older switch names another plugin",
       {{"OV_PLUGINS_PROFILER", "other-plugin"}, {"OV_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       "",
       0,
       0,
       {}},
      {"older switch set empty wins too",
       {{"OV_PLUGINS_PROFILER", ""}, {"OV_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       "",
       0,
       0,
       {}},
      {"older switch names this plugin",
       {{"OV_PLUGINS_PROFILER", id}},
       true,
       "6060",
       0,
       0,
       {kLegacySwitchWarning, Enabled("6060", 0, 0)}},
      {"port",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"}, {"OV_PLUGIN_PROFILING_PORT", "7070"}},
       true,
       "7070",
       0,
       0,
       {Enabled("7070", 0, 0)}},
      {"both ports: the older wins",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"},
        {"OV_PLUGIN_PROFILING_PORT", "7070"},
        {"OV_PLUGINS_PROFILER_PORT", "8080"}},
       true,
       "8080",
       0,
       0,
       {kLegacyPortWarning, Enabled("8080", 0, 0)}},
      {"empty port is used as it is",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"}, {"OV_PLUGIN_PROFILING_PORT", ""}},
       true,
       "",
       0,
       0,
       {Enabled("", 0, 0)}},
      {"rates",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"},
        {"OV_PLUGIN_PROFILING_BLOCK_RATE", "1000"},
        {"OV_PLUGIN_PROFILING_MUTEX_RATE", "-1"}},
       true,
       "6060",
       1000,
       -1,
       {Enabled("6060", 1000, -1)}},
      {"empty rates are 0",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"},
        {"OV_PLUGIN_PROFILING_BLOCK_RATE", ""},
        {"OV_PLUGIN_PROFILING_MUTEX_RATE", ""}},
       true,
       "6060",
       0,
       0,
       {Enabled("6060", 0, 0)}},
      {"malformed block rate",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"}, {"OV_PLUGIN_PROFILING_BLOCK_RATE", "abc"}},
       true,
       "6060",
       0,
       0,
       {ParseError("OV_PLUGIN_PROFILING_BLOCK_RATE", "abc", "invalid syntax"), Enabled("6060", 0, 0)}},
      {"mutex rate out of range",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"}, {"OV_PLUGIN_PROFILING_MUTEX_RATE", "99999999999999999999"}},
       true,
       "6060",
       0,
       INT64_MAX,
       {ParseError("OV_PLUGIN_PROFILING_MUTEX_RATE", "99999999999999999999", "value out of range"),
        Enabled("6060", 0, INT64_MAX)}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<log::MemorySink>();
    auto logger = log::NewJSONLogger(sink);
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const ProfilerSettings s = ReadProfilerSettings("orvane-quillet-datasource", env, *logger);
    EXPECT_EQ(s.enabled, c.enabled) << c.name;
    EXPECT_EQ(s.port, c.port) << c.name;
    EXPECT_EQ(s.block_rate, c.block) << c.name;
    EXPECT_EQ(s.mutex_rate, c.mutex) << c.name;
    std::vector<std::string> lines = sink->Lines();
    for (std::string& line : lines) {  // drop the timestamp member
      const size_t at = line.find(",\"@timestamp\":\"");
      if (at != std::string::npos) line.erase(at, line.find('"', at + 15) + 1 - at);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// ---- the server -------------------------------------------------------------------------------

struct reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

std::string Header(const reply& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

reply Fetch(int port, const std::string& method, const std::string& target, const std::string& body = {}) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  reply r;
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::string_view head(raw.data(), head_end);
  head.remove_prefix(head.find("\r\n") + 2);
  while (!head.empty()) {
    const size_t e = head.find("\r\n");
    std::string_view line = head.substr(0, e);
    head = e == std::string_view::npos ? std::string_view() : head.substr(e + 2);
    const size_t colon = line.find(':');
    r.headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

// A profiling server on a free loopback port, with fake records that show in every profile.
class ProfilingServerTest : public ::testing::Test {
 protected:
  static deltaprof::RecordSource FakeSource() {
    deltaprof::RecordSource s = deltaprof::RecordSource::Runtime();
    s.MemProfile = [] { return std::vector<runtime::MemProfileRecord>{{64, 3, 1, {0x1001, 0x1002}}}; };
    s.MemProfileRate = [] { return int64_t{1}; };
    s.MutexProfile = [] { return std::vector<runtime::BlockProfileRecord>{{2, 5000, {0x1001}}}; };
    s.BlockProfile = [] { return std::vector<runtime::BlockProfileRecord>{{1, 700, {0x1002}}}; };
    s.CyclesPerSecond = [] { return int64_t{1000000000}; };
    s.Symbolize = [](uintptr_t a) {
      return runtime::Symbolized{a - 1, {{a == 0x1001 ? "orvane::leaf()" : "orvane::caller()", "x.cc", 3, 1, a}}, true};
    };
    return s;
  }

  void SetUp() override {
    config_.source = source_;
    config_.heap = &heap_;
    config_.block = &block_;
    config_.mutex = &mutex_;
    config_.max_seconds = 2;
    AddProfilingRoutes(server_, config_);
    ASSERT_FALSE(server_.Listen("127.0.0.1:0"));
    serving_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  void TearDown() override {
    server_.Shutdown();
    if (serving_.valid()) {
      EXPECT_FALSE(serving_.get());
    }
  }
  reply Get(const std::string& target) { return Fetch(server_.Port(), "GET", target); }

  const deltaprof::RecordSource source_ = FakeSource();
  ProfilingRoutesConfig config_;
  deltaprof::HeapProfiler heap_{source_};
  deltaprof::BlockProfiler block_{deltaprof::ContentionSet::Blocking, source_};
  deltaprof::BlockProfiler mutex_{deltaprof::ContentionSet::Mutex, source_};
  HttpServer server_;
  std::future<base::Error> serving_;
};

TEST_F(ProfilingServerTest, EveryRouteAnswers) {
  const reply index = Get("/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  for (const char* name : {"heap", "allocs", "tasks", "threads", "block", "mutex", "profile", "symbol", "trace",
                           "cmdline", "delta_heap", "delta_block", "delta_mutex"}) {
    EXPECT_NE(index.body.find(std::string("href=\"") + name), std::string::npos) << name;
  }
  EXPECT_EQ(Get("/debug/pprof/nonesuch").status, 404);
  EXPECT_EQ(Get("/elsewhere").status, 404);

  const reply cmdline = Get("/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find("backend_profiling_test"), std::string::npos);
  EXPECT_NE(cmdline.body.back(), '\0');

  const reply symbols = Fetch(server_.Port(), "POST", "/debug/pprof/symbol", "0x1000+0x1001+bogus");
  EXPECT_EQ(symbols.body, "num_symbols: 1\n0x1000 orvane::leaf()\n0x1001 orvane::caller()\n");
  EXPECT_EQ(Get("/debug/pprof/symbol").body, "num_symbols: 1\n");

  // Named profiles: pprof files with the three headers.
  const struct {
    const char* path;
    const char* file;
    const char* first_type;
    size_t samples;
  } profiles[] = {
      {"/debug/pprof/heap", "heap", "alloc_objects", 1},
      {"/debug/pprof/allocs", "allocs", "alloc_objects", 1},
      {"/debug/pprof/block", "block", "contentions", 1},
      {"/debug/pprof/mutex", "mutex", "contentions", 1},
      {"/debug/pprof/delta_heap?gc=1", "heap", "alloc_objects", 1},
      {"/debug/pprof/delta_block", "block", "contentions", 1},
      {"/debug/pprof/delta_mutex", "mutex", "contentions", 1},
      {"/debug/pprof/delta_mutex", "mutex", "contentions", 0},  // nothing new since the last request
  };
  for (const auto& p : profiles) {
    const reply r = Get(p.path);
    ASSERT_EQ(r.status, 200) << p.path;
    EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff") << p.path;
    EXPECT_EQ(Header(r, "Content-Type"), "application/octet-stream") << p.path;
    EXPECT_EQ(Header(r, "Content-Disposition"), std::string("attachment; filename=\"") + p.file + ".pprof.gz\"");
    const auto prof = deltaprof::testing::ReadProfile(r.body);
    ASSERT_FALSE(prof.sample_types.empty()) << p.path;
    EXPECT_EQ(prof.sample_types[0].type, p.first_type) << p.path;
    EXPECT_EQ(prof.samples.size(), p.samples) << p.path;
  }
  for (const char* path : {"/debug/pprof/tasks", "/debug/pprof/threads"}) {
    const reply r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NO_THROW(deltaprof::testing::ReadProfile(r.body)) << path;
  }
}

TEST_F(ProfilingServerTest, OneCpuProfileAtATimeAndTracesRecordTheProfilesTaken) {
  auto first = std::async(std::launch::async, [this] { return Get("/debug/pprof/profile?seconds=1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const reply second = Get("/debug/pprof/profile?seconds=1");
  EXPECT_EQ(second.status, 409);
  EXPECT_NE(second.body.find("cpu profiling already in use"), std::string::npos) << second.body;
  const reply cpu = first.get();
  ASSERT_EQ(cpu.status, 200);
  const auto prof = deltaprof::testing::ReadProfile(cpu.body);
  ASSERT_EQ(prof.sample_types.size(), 2u);
  EXPECT_EQ(prof.sample_types[0], (deltaprof::testing::PValueType{"samples", "count"}));
  EXPECT_EQ(prof.sample_types[1], (deltaprof::testing::PValueType{"cpu", "nanoseconds"}));
  EXPECT_EQ(prof.period_type, (deltaprof::testing::PValueType{"cpu", "nanoseconds"}));
  EXPECT_GT(prof.period, 0);

  auto trace = std::async(std::launch::async, [this] { return Get("/debug/pprof/trace?seconds=1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Get("/debug/pprof/trace?seconds=1").status, 409);
  EXPECT_EQ(Get("/debug/pprof/delta_heap").status, 200);
  const reply t = trace.get();
  ASSERT_EQ(t.status, 200);
  EXPECT_EQ(Header(t, "Content-Type"), "application/json");
  EXPECT_TRUE(t.body.starts_with("{\"traceEvents\":[")) << t.body;
  EXPECT_NE(t.body.find("\"cat\":\"pprof\",\"name\":\"/debug/pprof/delta_heap\""), std::string::npos) << t.body;
  EXPECT_NE(t.body.find("\"name\":\"thread_name\""), std::string::npos);
}

// Requests that symbolize take turns: with one at a time and one waiting, a third one that
// arrives while the first symbolizes is told to come back, and the waiting one is served after.
TEST_F(ProfilingServerTest, SymbolizingRequestsQueueBehindALimit) {
  std::atomic<int> inside{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  deltaprof::RecordSource slow = FakeSource();
  slow.Symbolize = [&, fast = slow.Symbolize](uintptr_t a) {
    if (inside.fetch_add(1) == 0) released.wait();  // the first lookup holds its turn
    return fast(a);
  };
  ProfilingRoutesConfig config;
  config.source = slow;
  config.heap = &heap_;
  config.block = &block_;
  config.mutex = &mutex_;
  config.max_profiles_at_once = 1;
  config.profile_backlog = 1;
  HttpServer server;
  AddProfilingRoutes(server, config);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });

  auto first =
      std::async(std::launch::async, [&] { return Fetch(server.Port(), "POST", "/debug/pprof/symbol", "0x1000"); });
  while (inside.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::future<reply>> later;
  for (const char* path : {"/debug/pprof/heap", "/debug/pprof/mutex"}) {
    later.push_back(std::async(std::launch::async, [&, path] { return Fetch(server.Port(), "GET", path); }));
  }
  // One of the two waits; the other is answered at once.
  auto ready = [&](std::future<reply>& f) {
    return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready(later[0]) && !ready(later[1]) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const size_t turned_away = ready(later[0]) ? 0 : 1;
  const reply busy = later[turned_away].get();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "too many profile requests at once; try again later\n");
  EXPECT_EQ(Header(busy, "Retry-After"), "1");
  release.set_value();
  EXPECT_EQ(first.get().body, "num_symbols: 1\n0x1000 orvane::leaf()\n");
  EXPECT_EQ(later[1 - turned_away].get().status, 200);
  server.Shutdown();
  EXPECT_FALSE(serving.get());
}

// What the profiles lose is told once per kind of loss, when it is first seen; the process's
// drops are a counter of the default registry.
TEST(ProfilingLosses, EachLossIsToldOnce) {
  class Warnings final : public log::Logger {
   public:
    std::shared_ptr<log::Logger> FromContext(const base::Context&) const override { return nullptr; }
    log::Level Level() const override { return log::Level::Debug; }
    std::shared_ptr<log::Logger> With(std::span<const base::Any>) const override { return nullptr; }
    mutable std::vector<std::string> messages;

   protected:
    void Write(log::Level level, std::string_view msg, std::span<const log::PairArg>) const override {
      if (level == log::Level::Warn) messages.emplace_back(msg);
    }
  } logger;
  int refused = 0;
  int64_t dropped = 0;
  ProfilingLosses losses([&] { return refused; }, [&] { return dropped; });
  losses.Report(logger);
  EXPECT_TRUE(logger.messages.empty());
  refused = EPERM;
  losses.Report(logger);
  losses.Report(logger);
  dropped = 3;
  losses.Report(logger);
  dropped = 7;
  losses.Report(logger);
  EXPECT_EQ(logger.messages,
            (std::vector<std::string>{"Stack walks probe memory one page at a time: process_vm_readv is refused",
                                      "Profile samples dropped: the sample store is full"}));
  EXPECT_EQ(losses.Dropped(), 7);

  std::string text;
  ASSERT_FALSE(metrics::DefaultRegistry().GatherText(text));
  EXPECT_NE(text.find("# TYPE plugins_profiling_dropped_samples_total counter\n"
                      "plugins_profiling_dropped_samples_total " +
                      std::to_string(runtime::DroppedAllocationSamples()) + "\n"),
            std::string::npos)
      << text;
}

TEST(HttpServer, ListenFailuresAreErrors) {
  HttpServer first;
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  HttpServer second;
  const base::Error taken = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_TRUE(taken);
  EXPECT_NE(taken.Message().find("address already in use"), std::string::npos) << taken.Message();
  for (const char* bad : {":abc", ":70000", ":", "6060"}) {
    HttpServer s;
    EXPECT_TRUE(s.Listen(bad)) << bad;
  }
  HttpServer never;
  EXPECT_TRUE(never.Serve());  // not listening
}

// The raw answer's status code to `raw` sent as it is.
int RawStatus(int port, const std::string& raw) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  ::send(fd.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
  ::shutdown(fd.get(), SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out.size() >= 12 && out.starts_with("HTTP/1.1 ") ? std::stoi(out.substr(9, 3)) : 0;
}

TEST(HttpServer, MalformedRequestsGetClearAnswers) {
  HttpServer server;
  std::string seen;
  server.Handle("/echo", [&](const HttpRequest& req, HttpResponse& res) {
    seen = req.method + " " + req.path + " [" + req.FormValue("a") + "] [" + req.FormValue("b") + "]";
    res.Set(200, "text/plain", "ok");
  });
  server.Handle("/throws", [](const HttpRequest&, HttpResponse&) { throw std::runtime_error("boom"); });
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  const struct {
    std::string raw;
    int status;
  } cases[] = {
      {"GET /echo?a=1%202&b=x+y HTTP/1.1\r\n\r\n", 200},
      {"POST /echo HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
       "7\r\n\r\nb=%41%zz",
       200},
      {"GET /echo\r\n\r\n", 400},
      {"GARBAGE\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
      {"GET /echo HTTP/1.1\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", 431},
      {"GET /nowhere HTTP/1.1\r\n\r\n", 404},
      {"GET /throws HTTP/1.1\r\n\r\n", 500},
  };
  for (const auto& c : cases) EXPECT_EQ(RawStatus(server.Port(), c.raw), c.status) << c.raw.substr(0, 60);
  // The last good one was the POST: its body gave the form value, undecodable escapes kept.
  EXPECT_EQ(seen, "POST /echo [] [A%z]");
  EXPECT_EQ(RawStatus(server.Port(), "GET /echo?a=1%202&b=x+y HTTP/1.1\r\n\r\n"), 200);
  EXPECT_EQ(seen, "GET /echo [1 2] [x y]");
  // A client that goes away before its request is complete costs nothing but its thread.
  EXPECT_EQ(RawStatus(server.Port(), "GET /echo HTTP/1.1\r\n"), 0);
  server.Shutdown();
  EXPECT_FALSE(serving.get());
}

TEST(Trace, RecordsOnlyWhileRunningAndWritesTraceEvents) {
  runtime::trace::RecordInstant("instance", "before");  // no trace: dropped
  ASSERT_FALSE(runtime::trace::Start());
  EXPECT_TRUE(runtime::trace::Enabled());
  EXPECT_EQ(runtime::trace::Start().Message(), "trace already in progress");
  const auto start = runtime::trace::Clock::now();
  runtime::trace::RecordComplete("grpc", "/pluginv2.Data/QueryData", start, std::chrono::microseconds(1500));
  std::thread([] { runtime::trace::RecordInstant("instance", "say \"hi\"\n", "{\"k\":1}"); }).join();
  const std::string json = runtime::trace::Stop();
  EXPECT_FALSE(runtime::trace::Enabled());
  runtime::trace::RecordInstant("instance", "after");  // stopped: dropped
  EXPECT_TRUE(json.starts_with("{\"traceEvents\":[{\"ph\":\"M\",\"name\":\"process_name\"")) << json;
  EXPECT_NE(json.find("\"ph\":\"X\",\"cat\":\"grpc\",\"name\":\"/pluginv2.Data/QueryData\""), std::string::npos);
  EXPECT_NE(json.find(",\"dur\":1500.000"), std::string::npos) << json;
  EXPECT_NE(json.find("\"name\":\"say \\\"hi\\\"\\n\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"s\":\"t\",\"args\":{\"k\":1}}"), std::string::npos) << json;
  EXPECT_EQ(json.find("before"), std::string::npos);
  EXPECT_EQ(json.find("after"), std::string::npos);
  EXPECT_TRUE(json.ends_with("\"otherData\":{\"droppedEvents\":0}}")) << json;
}

TEST(SetupProfiler, NothingSetOpensNothing) {
  for (const char* v : {"OV_PLUGINS_PROFILER", "OV_PLUGIN_PROFILING_ENABLED"}) ::unsetenv(v);
  auto sink = std::make_shared<log::MemorySink>();
  log::SetBackendLogger(log::NewJSONLogger(sink));
  setupProfiler("orvane-quillet-datasource");
  EXPECT_EQ(sink->Contents(), "");
}

// Writes every profile of a server on the process's own records into ORVANE_PPROF_CHECK_DIR, for
// the pprof tool and the npm reader (tests/pprof/run-pprof-check.sh).
TEST(PprofPeerCheck, WriteProfiles) {
  const char* dir = std::getenv("ORVANE_PPROF_CHECK_DIR");
  if (dir == nullptr) GTEST_SKIP() << "ORVANE_PPROF_CHECK_DIR not set";
  static ProfilingRoutesConfig config;  // the process's own records and profilers
  config.max_seconds = 1;
  HttpServer server;
  AddProfilingRoutes(server, config);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  // Some work for the CPU profile to see.
  std::atomic<bool> stop{false};
  std::thread spin([&] {
    volatile uint64_t x = 0;
    while (!stop.load()) x = x + 1;
  });
  for (const char* name : {"heap", "allocs", "tasks", "threads", "block", "mutex", "delta_heap", "delta_block",
                           "delta_mutex", "profile?seconds=1"}) {
    const reply r = Fetch(server.Port(), "GET", std::string("/debug/pprof/") + name);
    ASSERT_EQ(r.status, 200) << name;
    std::string file(name);
    file = file.substr(0, file.find('?'));
    std::ofstream(std::filesystem::path(dir) / (file + ".pb.gz"), std::ios::binary) << r.body;
  }
  stop = true;
  spin.join();
  server.Shutdown();
  EXPECT_FALSE(serving.get());

  // Made-up records with a mapping that has a build ID and symbols with files and lines.
  deltaprof::RecordSource fake = deltaprof::RecordSource::Runtime();
  fake.ReadMappings = [] {
    return std::vector<runtime::Mapping>{{0x1000, 0x9000, 0, "/opt/plugin/quillet", "0123456789abcdef", false}};
  };
  fake.Symbolize = [](uintptr_t a) {
    return runtime::Symbolized{a - 1, {{"orvane::fake::Leaf" + std::to_string(a % 7), "fake.cc", 40, 1, a}}, true};
  };
  fake.MemProfile = [] {
    return std::vector<runtime::MemProfileRecord>{{1024, 4, 1, {0x1001, 0x2002}}, {64, 9, 9, {0x1003, 0x2002}}};
  };
  fake.MutexProfile = [] { return std::vector<runtime::BlockProfileRecord>{{3, 90000, {0x1004, 0x2002}}}; };
  deltaprof::HeapProfiler heap(fake);
  deltaprof::BlockProfiler mutex(deltaprof::ContentionSet::Mutex, fake);
  auto write = [&](const char* file, const std::function<void(const deltaprof::Writer&)>& fn) {
    std::ofstream out(std::filesystem::path(dir) / file, std::ios::binary);
    const deltaprof::Writer w = [&out](std::string_view b) {
      out.write(b.data(), static_cast<std::streamsize>(b.size()));
    };
    fn(w);
  };
  write("fake_delta_heap.pb.gz", [&](const deltaprof::Writer& w) { (void)heap.Profile(w); });
  write("fake_delta_mutex.pb.gz", [&](const deltaprof::Writer& w) { (void)mutex.Profile(w); });
}

}  // namespace
}  // namespace orvane::backend
