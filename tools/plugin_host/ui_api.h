// `plugin-host ui PLUGIN [--port P] [--settings FILE]`: a web page on 127.0.0.1 that calls the
// started plugin and draws its answers, and the small JSON API behind it (UiServer serves both;
// see ui_server.h for its bounds). The page and its script and style are plugin-host's own,
// compiled in from tools/plugin_host/ui; nothing is loaded from the network.
//
// The API (every answer is JSON; a failure is {"error": text} with a 4xx or 5xx status):
//   GET  /api/info             {"plugin","pluginId","profiling":bool,"timeRange":{"from","to"}
//                              (Unix ms),"timeRangeText":{"from","to"} (as --time-range gave them),
//                              "datasource":{"uid","name","url"}}
//   GET  /api/health           {"process","status","message","details"} (details: JSON or null)
//   POST /api/query            {"refId","queryType","json","from","to","format","intervalMs",
//                               "maxDataPoints"} (all optional; json a text or an object, from and
//                               to as --time-range, format "arrow" or "json")
//                              -> {"responses":[{"refId","status","error","errorSource",
//                                  "frames":[<frame JSON with schema and data>...]}]}
//   POST /api/resource         {"method","path","body"} -> {"parts":[{"status","headers","body"}]}
//   POST /api/streams          {"path","data","max","seconds"} -> {"id"}; at most kUiMaxStreams run
//                              at once (429 beyond); a stream ends after "seconds" (default 600),
//                              after "max" packets, and once nobody has asked for its packets for
//                              kUiStreamIdle (seen as packets arrive and at every stream request)
//   GET  /api/streams/ID?after=N  {"packets":[{"seq","at","frame"|"json"|"text"}],"next","done",
//                              "error","dropped"}: packets after sequence N (the last
//                              kUiStreamPackets are kept; "dropped" counts those lost before)
//   POST /api/streams/ID/stop  {"stopped":true}
//   GET  /api/logs?after=N     {"lines":[{"seq","level","message","pairs",...}],"next"}: the
//                              plugin's log lines (the last kUiLogLines are kept)
//   GET  /api/metrics          {"text": the Prometheus text}
//   GET  /api/profile?kind=cpu&seconds=S | kind=heap | kind=threads   the flame graph (see
//                              flame.h) of the plugin's profile (threads: every thread's stack);
//                              409 when profiling is off or another profile is being taken
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/mutex.h"
#include "tools/plugin_host/options.h"
#include "tools/plugin_host/plugin_client.h"
#include "tools/plugin_host/ui_server.h"

namespace orvane::tools {

inline constexpr size_t kUiLogLines = 2000;
inline constexpr size_t kUiLogLineBytes = 16 * 1024;
inline constexpr int kUiMaxStreams = 4;
inline constexpr size_t kUiStreamPackets = 2000;
inline constexpr std::chrono::seconds kUiStreamIdle{30};

// The plugin's standard error as lines, numbered from 1; the last kUiLogLines kept, each cut at
// kUiLogLineBytes. Thread-safe.
class UiLog {
 public:
  void Append(std::string_view chunk);
  // {"lines":[...],"next":N} for the lines after `after` (at most 500).
  std::string LinesJSON(int64_t after);

 private:
  runtime::Mutex mu_;
  std::deque<std::string> lines_ ORVANE_GUARDED_BY(mu_);
  int64_t last_seq_ ORVANE_GUARDED_BY(mu_) = 0;  // the number of the last line in lines_
  std::string partial_ ORVANE_GUARDED_BY(mu_);   // the unfinished last line
};

class UiApi {
 public:
  UiApi(PluginClient& client, const HostOptions& options, std::shared_ptr<UiLog> log);
  ~UiApi();  // stops every stream and waits for their tasks
  UiApi(const UiApi&) = delete;
  UiApi& operator=(const UiApi&) = delete;

  // The page, its assets and the API above.
  void Handle(const UiRequest& req, UiResponse& res);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts the server on 127.0.0.1:options.port, prints "plugin-host: ui at http://127.0.0.1:PORT/"
// and serves until the process is ended.
base::Error ServeUi(PluginClient& client, const HostOptions& options, std::shared_ptr<UiLog> log);

}  // namespace orvane::tools
