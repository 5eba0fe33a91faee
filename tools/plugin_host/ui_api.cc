#include "tools/plugin_host/ui_api.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "data/arrow_reader.h"
#include "data/frame_json.h"
#include "json/reader.h"
#include "json/writer.h"
#include "runtime/threads.h"
#include "tools/plugin_host/flame.h"
#include "tools/plugin_host/report.h"
#include "tools/plugin_host/ui_assets.h"

namespace orvane::tools {
namespace {

using Clock = std::chrono::steady_clock;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One member of a request body: a text (unescaped) or the raw JSON of any other value.
struct BodyValue {
  bool is_text = false;
  std::string text;  // the text, or the raw JSON
};

base::Result<std::map<std::string, BodyValue>> ReadBody(std::string_view body) {
  std::map<std::string, BodyValue> out;
  if (body.empty()) return out;
  json::Reader r(body);
  if (r.Peek() != json::Kind::kObject) return base::New("the request body is not a JSON object");
  const bool ok = r.ReadObject([&](std::string_view key) {
    BodyValue& v = out[std::string(key)];
    if (r.Peek() == json::Kind::kString) {
      v.is_text = true;
      return r.ReadString(v.text);
    }
    std::string_view raw;
    if (!r.Capture(raw)) return false;
    v.text.assign(raw);
    return true;
  });
  if (!ok || !r.ReadEnd()) return base::Wrap(r.error(), "the request body is not a JSON object");
  return out;
}

std::string TextOr(const std::map<std::string, BodyValue>& m, const std::string& key, std::string fallback) {
  auto it = m.find(key);
  return it == m.end() ? fallback : it->second.text;
}

base::Result<int64_t> IntOr(const std::map<std::string, BodyValue>& m, const std::string& key, int64_t fallback,
                            int64_t lo, int64_t hi) {
  auto it = m.find(key);
  if (it == m.end() || it->second.text.empty() || it->second.text == "null") return fallback;
  const base::Result<int64_t> v = base::ParseInt<int64_t>(it->second.text, {.plus_sign = true});
  if (!v.ok() || *v < lo || *v > hi) {
    return base::Errorf("\"%s\" must be a whole number from %lld to %lld", key.c_str(), static_cast<long long>(lo),
                        static_cast<long long>(hi));
  }
  return *v;
}

base::Result<std::shared_ptr<data::Frame>> DecodeFrame(std::string_view bytes, bool arrow) {
  if (arrow) return data::UnmarshalArrowFrame(bytes);
  auto frame = std::make_shared<data::Frame>();
  ORVANE_RETURN_IF_ERROR(data::UnmarshalJSON(*frame, bytes));
  return frame;
}

bool IsJSON(std::string_view bytes) {
  json::Reader r(bytes);
  return r.Skip() && r.ReadEnd();
}

// The profiling server's port when the plugin was started with profiling on, else nullopt. The
// plugin reads the same variables: ours, with --env on top.
std::optional<int> ProfilingPort(const HostOptions& o) {
  auto var = [&](const char* name) -> std::optional<std::string> {
    std::optional<std::string> v;
    if (const char* e = std::getenv(name)) v = e;
    for (const auto& [k, val] : o.env) {
      if (k == name) v = val;
    }
    return v;
  };
  bool on = false;
  if (auto old = var("OV_PLUGINS_PROFILER")) {
    on = *old == o.query.plugin_id;
  } else {
    on = var("OV_PLUGIN_PROFILING_ENABLED").value_or("") == "true";
  }
  if (!on) return std::nullopt;
  std::string port = var("OV_PLUGIN_PROFILING_PORT").value_or(var("OV_PLUGINS_PROFILER_PORT").value_or("6060"));
  if (port.empty()) port = "6060";
  const int p = base::ParseInt<int>(port, {.plus_sign = true}).value_or(0);
  if (p < 1 || p > 65535) return std::nullopt;
  return p;
}

// One RunStream call of the page, on a task of its own.
struct UiStream {
  int64_t id = 0;
  StreamCanceler canceler;
  runtime::Mutex mu;
  std::deque<std::pair<int64_t, std::string>> packets ORVANE_GUARDED_BY(mu);  // (seq, JSON of the packet)
  int64_t next_seq ORVANE_GUARDED_BY(mu) = 1;
  int64_t dropped ORVANE_GUARDED_BY(mu) = 0;
  bool done ORVANE_GUARDED_BY(mu) = false;
  std::string error ORVANE_GUARDED_BY(mu);
  Clock::time_point last_poll ORVANE_GUARDED_BY(mu) = Clock::now();
  std::jthread task;
};

}  // namespace

void UiLog::Append(std::string_view chunk) {
  runtime::MutexLock lock(mu_);
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (partial_.size() < kUiLogLineBytes) partial_.append(piece.substr(0, kUiLogLineBytes - partial_.size()));
    if (nl == std::string_view::npos) break;
    chunk.remove_prefix(nl + 1);
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    lines_.push_back(std::move(partial_));
    partial_.clear();
    ++last_seq_;
    if (lines_.size() > kUiLogLines) lines_.pop_front();
  }
}

std::string UiLog::LinesJSON(int64_t after) {
  runtime::MutexLock lock(mu_);
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("lines");
  w.BeginArray();
  const int64_t first = last_seq_ - static_cast<int64_t>(lines_.size()) + 1;
  int64_t seq = std::max(after + 1, first);
  int64_t written = 0;
  for (; seq <= last_seq_ && written < 500; ++seq, ++written) {
    const std::string& line = lines_[static_cast<size_t>(seq - first)];
    w.BeginObject();
    w.Key("seq");
    w.Int(seq);
    // The kit's log lines are JSON objects: "@level", "@message", "@timestamp" and the pairs.
    json::Reader r(line);
    std::string level, message, time;
    std::vector<std::pair<std::string, std::string>> pairs;
    const bool entry = r.Peek() == json::Kind::kObject && r.ReadObject([&](std::string_view key) {
      if (key == "@level" || key == "@message" || key == "@timestamp") {
        std::string& into = key == "@level" ? level : key == "@message" ? message : time;
        if (r.Peek() == json::Kind::kString) return r.ReadString(into);
      }
      const std::string k(key);
      std::string_view raw;
      if (!r.Capture(raw)) return false;
      pairs.emplace_back(k, std::string(raw));
      return true;
    }) && r.ReadEnd();
    if (entry) {
      w.Key("level");
      w.String(level);
      w.Key("message");
      w.String(message);
      w.Key("time");
      w.String(time);
      w.Key("pairs");
      w.BeginObject();
      for (const auto& [k, v] : pairs) {
        w.Key(k);
        w.Raw(v);
      }
      w.EndObject();
    } else {
      w.Key("level");
      w.String("");
      w.Key("message");
      w.String(line);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("next");
  w.Int(seq - 1 < after ? after : seq - 1);
  w.EndObject();
  return out;
}

struct UiApi::Impl {
  PluginClient& client;
  const HostOptions& options;
  std::shared_ptr<UiLog> log;
  std::optional<int> profiling_port;

  runtime::Mutex mu;
  std::map<int64_t, std::shared_ptr<UiStream>> streams ORVANE_GUARDED_BY(mu);
  int64_t last_stream_id ORVANE_GUARDED_BY(mu) = 0;
  bool profiling ORVANE_GUARDED_BY(mu) = false;  // a profile is being taken

  Impl(PluginClient& c, const HostOptions& o, std::shared_ptr<UiLog> l)
      : client(c), options(o), log(std::move(l)), profiling_port(ProfilingPort(o)) {}

  ~Impl() {
    std::map<int64_t, std::shared_ptr<UiStream>> all;
    {
      runtime::MutexLock lock(mu);
      all.swap(streams);
    }
    for (auto& [id, s] : all) s->canceler.Cancel();
    for (auto& [id, s] : all) {
      if (s->task.joinable()) s->task.join();
    }
  }

  static void Json(UiResponse& res, std::string body) {
    res.status = 200;
    res.content_type = "application/json";
    res.body = std::move(body);
  }

  void Info(UiResponse& res) {
    const CallSettings& s = options.query.settings ? *options.query.settings : *DefaultCallSettings();
    const int64_t now = NowMillis();
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("plugin");
    w.String(options.plugin);
    w.Key("pluginId");
    w.String(options.query.plugin_id);
    w.Key("profiling");
    w.Bool(profiling_port.has_value());
    w.Key("timeRange");
    w.BeginObject();
    w.Key("from");
    w.Int(s.from.Resolve(now));
    w.Key("to");
    w.Int(s.to.Resolve(now));
    w.EndObject();
    // As given on the command line, for the page's query form.
    const std::string& range = options.settings.time_range;
    const size_t comma = range.find(',');
    w.Key("timeRangeText");
    w.BeginObject();
    w.Key("from");
    w.String(comma == std::string::npos ? "now-1h" : range.substr(0, comma));
    w.Key("to");
    w.String(comma == std::string::npos ? "now" : range.substr(comma + 1));
    w.EndObject();
    if (s.datasource) {
      w.Key("datasource");
      w.BeginObject();
      w.Key("uid");
      w.String(s.datasource->uid());
      w.Key("name");
      w.String(s.datasource->name());
      w.Key("url");
      w.String(s.datasource->url());
      w.EndObject();
    }
    w.EndObject();
    Json(res, std::move(out));
  }

  void Health(UiResponse& res) {
    base::Result<std::string> process = client.ProcessHealth();
    if (!process.ok()) return res.Fail(502, process.error().Message());
    base::Result<pluginv2::CheckHealthResponse> h =
        client.CheckHealth(options.query.plugin_id, options.query.settings.get());
    if (!h.ok()) return res.Fail(502, h.error().Message());
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("process");
    w.String(*process);
    w.Key("status");
    std::string status = pluginv2::CheckHealthResponse::HealthStatus_Name(h->status());
    w.String(status.empty() ? std::to_string(static_cast<int>(h->status())) : status);
    w.Key("message");
    w.String(h->message());
    w.Key("details");
    if (!h->jsondetails().empty() && IsJSON(h->jsondetails())) {
      w.Raw(h->jsondetails());
    } else {
      w.Null();
    }
    w.EndObject();
    Json(res, std::move(out));
  }

  void Query(const UiRequest& req, UiResponse& res) {
    base::Result<std::map<std::string, BodyValue>> body = ReadBody(req.body);
    if (!body.ok()) return res.Fail(400, body.error().Message());
    QueryOptions q = options.query;
    q.ref_ids = {TextOr(*body, "refId", "A")};
    q.query_type = TextOr(*body, "queryType", "");
    q.json = TextOr(*body, "json", "{}");
    if (q.json.empty()) q.json = "{}";
    const std::string format = TextOr(*body, "format", "arrow");
    if (format != "arrow" && format != "json") return res.Fail(400, "\"format\" must be arrow or json");
    q.format = format == "json" ? 1 : 0;
    base::Result<int64_t> interval = IntOr(*body, "intervalMs", 1000, 1, 86400000);
    base::Result<int64_t> points = IntOr(*body, "maxDataPoints", 1000, 1, 1000000);
    if (!interval.ok()) return res.Fail(400, interval.error().Message());
    if (!points.ok()) return res.Fail(400, points.error().Message());
    base::Result<pluginv2::QueryDataRequest> request = BuildQueryDataRequest(q);
    if (!request.ok()) return res.Fail(400, request.error().Message());
    const std::string from = TextOr(*body, "from", ""), to = TextOr(*body, "to", "");
    if (!from.empty() || !to.empty()) {
      base::Result<std::pair<TimePoint, TimePoint>> range =
          ParseTimeRange((from.empty() ? "now-1h" : from) + "," + (to.empty() ? "now" : to));
      if (!range.ok()) return res.Fail(400, range.error().Message());
      const int64_t now = NowMillis();
      request->mutable_queries(0)->mutable_timerange()->set_fromepochms(range->first.Resolve(now));
      request->mutable_queries(0)->mutable_timerange()->set_toepochms(range->second.Resolve(now));
    }
    request->mutable_queries(0)->set_intervalms(*interval);
    request->mutable_queries(0)->set_maxdatapoints(*points);

    base::Result<pluginv2::QueryDataResponse> answer = client.QueryData(*request);
    if (!answer.ok()) return res.Fail(502, answer.error().Message());
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("responses");
    w.BeginArray();
    std::vector<const std::string*> keys;
    for (const auto& entry : answer->responses()) keys.push_back(&entry.first);
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* key : keys) {
      const pluginv2::DataResponse& r = answer->responses().at(*key);
      w.BeginObject();
      w.Key("refId");
      w.String(*key);
      w.Key("status");
      w.Int(r.status());
      w.Key("error");
      w.String(r.error());
      w.Key("errorSource");
      w.String(r.errorsource());
      w.Key("frames");
      w.BeginArray();
      for (const std::string& bytes : r.frames()) {
        base::Result<std::shared_ptr<data::Frame>> frame = DecodeFrame(bytes, q.format == 0);
        base::Result<std::string> doc =
            frame.ok() ? data::MarshalJSON(**frame) : base::Result<std::string>(frame.error());
        if (!doc.ok()) return res.Fail(502, "answer \"" + *key + "\": frame: " + doc.error().Message());
        w.Raw(*doc);
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    Json(res, std::move(out));
  }

  void Resource(const UiRequest& req, UiResponse& res) {
    base::Result<std::map<std::string, BodyValue>> body = ReadBody(req.body);
    if (!body.ok()) return res.Fail(400, body.error().Message());
    pluginv2::CallResourceRequest call;
    FillPluginContext(*call.mutable_plugincontext(), options.query.plugin_id, options.query.settings.get());
    const std::string path = TextOr(*body, "path", "");
    call.set_path(path);
    call.set_url(path);
    call.set_method(TextOr(*body, "method", "GET"));
    call.set_body(TextOr(*body, "body", ""));
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("parts");
    w.BeginArray();
    base::Error err = client.CallResource(call, [&](const pluginv2::CallResourceResponse& part) -> base::Error {
      w.BeginObject();
      w.Key("status");
      w.Int(part.code());
      w.Key("headers");
      w.BeginObject();
      std::map<std::string, const pluginv2::StringList*> sorted;
      for (const auto& [k, v] : part.headers()) sorted[k] = &v;
      for (const auto& [k, v] : sorted) {
        w.Key(k);
        w.BeginArray();
        for (const std::string& one : v->values()) w.String(one);
        w.EndArray();
      }
      w.EndObject();
      w.Key("body");
      w.String(part.body());
      w.EndObject();
      if (out.size() > kUiMaxBody * 16) return base::New("the answer is too large for the page");
      return nullptr;
    });
    if (err) return res.Fail(502, err.Message());
    w.EndArray();
    w.EndObject();
    Json(res, std::move(out));
  }

  // Stops streams that nobody has polled for kUiStreamIdle and forgets finished ones beyond 16.
  void SweepStreams() {
    std::vector<std::shared_ptr<UiStream>> idle;
    runtime::MutexLock lock(mu);
    int finished = 0;
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      runtime::MutexLock slock(it->second->mu);
      if (it->second->done) {
        ++finished;
      } else if (Clock::now() - it->second->last_poll > kUiStreamIdle) {
        it->second->canceler.Cancel();
      }
    }
    for (auto it = streams.begin(); it != streams.end() && finished > 16;) {
      bool done = false;
      {
        runtime::MutexLock slock(it->second->mu);
        done = it->second->done;
      }
      if (done) {
        if (it->second->task.joinable()) it->second->task.join();
        it = streams.erase(it);
        --finished;
      } else {
        ++it;
      }
    }
  }

  void StartStream(const UiRequest& req, UiResponse& res) {
    base::Result<std::map<std::string, BodyValue>> body = ReadBody(req.body);
    if (!body.ok()) return res.Fail(400, body.error().Message());
    base::Result<int64_t> max = IntOr(*body, "max", 0, 0, 10000000);
    base::Result<int64_t> seconds = IntOr(*body, "seconds", 600, 1, 86400);
    if (!max.ok()) return res.Fail(400, max.error().Message());
    if (!seconds.ok()) return res.Fail(400, seconds.error().Message());
    SweepStreams();
    auto stream = std::make_shared<UiStream>();
    {
      runtime::MutexLock lock(mu);
      int running = 0;
      for (auto& [id, s] : streams) {
        runtime::MutexLock slock(s->mu);
        if (!s->done) ++running;
      }
      if (running >= kUiMaxStreams) {
        return res.Fail(429, base::StrFormat("at most %d streams run at once; stop one first", kUiMaxStreams));
      }
      stream->id = ++last_stream_id;
      streams[stream->id] = stream;
    }
    pluginv2::RunStreamRequest call;
    FillPluginContext(*call.mutable_plugincontext(), options.query.plugin_id, options.query.settings.get());
    call.set_path(TextOr(*body, "path", ""));
    call.set_data(TextOr(*body, "data", ""));
    const StreamLimits limits{*max, std::chrono::seconds(*seconds)};
    UiStream* s = stream.get();
    stream->task = runtime::StartThread("ui-stream", [this, s, call = std::move(call), limits] {
      FrameDocuments docs;
      base::Error err = client.RunStream(
          call, limits,
          [&](const pluginv2::StreamPacket& packet) -> base::Error {
            std::string out;
            json::Writer w(out);
            w.BeginObject();
            w.Key("at");
            w.Int(NowMillis());
            const std::string& bytes = packet.data();
            if (IsFrameDocument(bytes)) {
              ORVANE_ASSIGN_OR_RETURN(std::shared_ptr<data::Frame> frame, docs.Read("stream", bytes));
              ORVANE_ASSIGN_OR_RETURN(std::string doc, data::MarshalJSON(*frame));
              w.Key("frame");
              w.Raw(doc);
            } else if (IsJSON(bytes)) {
              w.Key("json");
              w.Raw(bytes);
            } else {
              w.Key("text");
              w.String(bytes);
            }
            w.EndObject();
            runtime::MutexLock lock(s->mu);
            // A page that went away stops polling: its stream ends rather than run on unread.
            if (Clock::now() - s->last_poll > kUiStreamIdle) s->canceler.Cancel();
            s->packets.emplace_back(s->next_seq++, std::move(out));
            if (s->packets.size() > kUiStreamPackets) {
              s->packets.pop_front();
              ++s->dropped;
            }
            return nullptr;
          },
          &s->canceler);
      runtime::MutexLock lock(s->mu);
      s->done = true;
      if (err) s->error = err.Message();
    });
    Json(res, base::StrFormat("{\"id\":%lld}", static_cast<long long>(stream->id)));
  }

  std::shared_ptr<UiStream> FindStream(std::string_view id_text) {
    const base::Result<int64_t> id = base::ParseInt<int64_t>(id_text, {.plus_sign = true});
    if (!id.ok()) return nullptr;
    runtime::MutexLock lock(mu);
    auto it = streams.find(*id);
    return it == streams.end() ? nullptr : it->second;
  }

  void StreamPackets(const std::shared_ptr<UiStream>& s, int64_t after, UiResponse& res) {
    std::string out;
    json::Writer w(out);
    runtime::MutexLock lock(s->mu);
    s->last_poll = Clock::now();
    w.BeginObject();
    w.Key("packets");
    w.BeginArray();
    int64_t next = after;
    for (const auto& [seq, doc] : s->packets) {
      if (seq <= after) continue;
      if (out.size() > kUiMaxBody * 8) break;  // the rest comes with the next poll
      // {"seq":N, + the packet's members
      w.Raw("{\"seq\":" + std::to_string(seq) + "," + doc.substr(1));
      next = seq;
    }
    w.EndArray();
    w.Key("next");
    w.Int(next);
    w.Key("done");
    w.Bool(s->done && next + 1 >= s->next_seq);
    w.Key("error");
    w.String(s->error);
    w.Key("dropped");
    w.Int(s->dropped);
    w.EndObject();
    Json(res, std::move(out));
  }

  void Profile(const UiRequest& req, UiResponse& res) {
    const std::string kind = req.Param("kind");
    std::string target;
    base::Duration timeout = std::chrono::seconds(30);
    if (kind == "cpu") {
      const std::string sec = req.Param("seconds").empty() ? "2" : req.Param("seconds");
      const int64_t n = base::ParseInt<int64_t>(sec, {.plus_sign = true}).value_or(0);
      if (n < 1 || n > 60) return res.Fail(400, "seconds must be from 1 to 60");
      target = "/debug/pprof/profile?seconds=" + std::to_string(n);
      timeout = std::chrono::seconds(n + 30);
    } else if (kind == "heap" || kind == "threads") {
      target = "/debug/pprof/" + kind;
    } else {
      return res.Fail(400, "kind must be cpu, heap or threads");
    }
    if (!profiling_port) {
      return res.Fail(409,
                      "profiling is off: start plugin-host with --env OV_PLUGIN_PROFILING_ENABLED=true "
                      "(and --env OV_PLUGIN_PROFILING_PORT=P)");
    }
    {
      runtime::MutexLock lock(mu);
      if (profiling) return res.Fail(409, "another profile is being taken");
      profiling = true;
    }
    base::Result<std::string> body = FetchProfile(*profiling_port, target, timeout);
    {
      runtime::MutexLock lock(mu);
      profiling = false;
    }
    if (!body.ok()) return res.Fail(502, body.error().Message());
    base::Result<std::string> raw = Gunzip(*body);
    if (!raw.ok()) return res.Fail(502, raw.error().Message());
    base::Result<FlameGraph> graph = BuildFlameGraph(*raw, kind == "heap" ? "inuse_space" : "");
    if (!graph.ok()) graph = BuildFlameGraph(*raw, "");
    if (!graph.ok()) return res.Fail(502, graph.error().Message());
    Json(res, FlameGraphJSON(*graph));
  }

  void Handle(const UiRequest& req, UiResponse& res) {
    const std::string& p = req.path;
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";
    auto asset = [&](std::string_view type, std::string_view text) {
      res.status = 200;
      res.content_type = std::string(type);
      res.body = std::string(text);
    };
    if (get && (p == "/" || p == "/index.html")) return asset("text/html; charset=utf-8", kUiIndexHtml);
    if (get && p == "/app.js") return asset("text/javascript; charset=utf-8", kUiAppJs);
    if (get && p == "/app.css") return asset("text/css; charset=utf-8", kUiAppCss);
    if (get && p == "/api/info") return Info(res);
    if (get && p == "/api/health") return Health(res);
    if (post && p == "/api/query") return Query(req, res);
    if (post && p == "/api/resource") return Resource(req, res);
    if (post && p == "/api/streams") return StartStream(req, res);
    if (get && p == "/api/logs") {
      char* end = nullptr;
      const std::string after = req.Param("after");
      const long long n = after.empty() ? 0 : std::strtoll(after.c_str(), &end, 10);
      return Json(res, log->LinesJSON(n));
    }
    if (get && p == "/api/metrics") {
      base::Result<std::string> text = client.CollectMetrics(options.query.plugin_id, options.query.settings.get());
      if (!text.ok()) return res.Fail(502, text.error().Message());
      std::string out;
      json::Writer w(out);
      w.BeginObject();
      w.Key("text");
      w.String(*text);
      w.EndObject();
      return Json(res, std::move(out));
    }
    if (get && p == "/api/profile") return Profile(req, res);
    constexpr std::string_view kStreams = "/api/streams/";
    if (p.rfind(kStreams, 0) == 0) {
      std::string_view rest = std::string_view(p).substr(kStreams.size());
      const bool stop = rest.size() > 5 && rest.substr(rest.size() - 5) == "/stop";
      if (stop) rest.remove_suffix(5);
      std::shared_ptr<UiStream> s = FindStream(rest);
      if (!s) return res.Fail(404, "no such stream");
      if (stop && post) {
        s->canceler.Cancel();
        return Json(res, "{\"stopped\":true}");
      }
      if (!stop && get) {
        SweepStreams();
        const std::string after = req.Param("after");
        return StreamPackets(s, after.empty() ? 0 : std::strtoll(after.c_str(), nullptr, 10), res);
      }
      return res.Fail(405, "method not allowed");
    }
    if (p.rfind("/api/", 0) == 0 || p == "/" || p == "/app.js" || p == "/app.css") {
      return res.Fail(get || post ? 404 : 405, get || post ? "not found" : "method not allowed");
    }
    res.Fail(404, "not found");
  }
};

UiApi::UiApi(PluginClient& client, const HostOptions& options, std::shared_ptr<UiLog> log)
    : impl_(std::make_unique<Impl>(client, options, std::move(log))) {}

UiApi::~UiApi() = default;

void UiApi::Handle(const UiRequest& req, UiResponse& res) { impl_->Handle(req, res); }

base::Error ServeUi(PluginClient& client, const HostOptions& options, std::shared_ptr<UiLog> log) {
  UiApi api(client, options, std::move(log));
  UiServer server([&api](const UiRequest& req, UiResponse& res) { api.Handle(req, res); });
  ORVANE_RETURN_IF_ERROR(server.Listen(options.port));
  const std::string line = base::StrFormat("plugin-host: ui at http://127.0.0.1:%d/\n", server.port());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return server.Serve();
}

}  // namespace orvane::tools
