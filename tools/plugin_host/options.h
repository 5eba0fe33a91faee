// The command line of plugin-host:
//
//   plugin-host COMMAND PLUGIN [ARG] [options]
//   plugin-host new NAME [--dir D]     (see new_project.h)
//
// COMMAND is health, query, metrics, demo, bench, resource, subscribe, publish, stream, chunked,
// validate, mutate, convert, session (see session.h) or ui (see ui_api.h); PLUGIN the plugin executable; ARG the path
// of resource, subscribe, publish and stream (required there, refused elsewhere). Options (any order, after the
// command):
//   --verbose              forward the plugin's standard error (its JSON log) to ours
//   --mtls                 connect with mutual TLS through a fresh client certificate
//   --multiplex            ask for the multiplexed mode (PLUGIN_MULTIPLEX_GRPC=true) and speak its
//                          session: every gRPC connection is one stream of the one connection
//   --env K=V              an extra variable for the plugin (repeatable; overrides the host's)
//   --start-timeout S      seconds to wait for the handshake line (default 15)
//   --call-timeout S       deadline of each call in seconds (default 30)
//   --stop-timeout S       seconds to wait for the plugin's exit after Shutdown (default 3)
//   --plugin-id ID         plugin id in the plugin context (default orvane-quillet-datasource)
//   --settings FILE        the data source's instance settings, a JSON file (see settings.h)
//   --app-settings FILE    an app plugin's settings, a JSON file
//   --user LOGIN[:ROLE]    the user on whose behalf the calls are made
//   --org N                the organisation (default 1)
//   --host-config K=V      an entry of the host configuration map (repeatable)
//   --time-range FROM,TO   the time range of queries (RFC 3339 or now-1h; default now-1h,now)
// session: --script FILE (the commands, one a line; default standard input)
// ui:      --port P (default 0: a free port), served on 127.0.0.1 only
// query, bench and chunked:
//   --ref A                reference id of a query (repeatable: one query each; default A)
//   --type T               query type
//   --format arrow|json    frame encoding asked for (default arrow)
//   --json '{...}'         the query model (default {}); for query and bench the model of every
//                          query, for chunked the model of the query of the --ref before it
// resource: --method M (default GET), --body TEXT
// publish:  --data JSON (required)
// stream:   --max N (stop after N packets), --seconds S (stop after S seconds)
// validate, mutate, convert: --object JSON (required); convert: --content-type T
//                            (default application/json)
// bench:
//   --concurrency N        threads (default 1)
//   --calls M              calls in total (default 1000)
//   --mix                  a mix of calls instead of QueryData alone: QueryData with Arrow frames,
//                          QueryData with JSON frames, CheckHealth and CollectMetrics
//   --weights W            the mix as arrow=A,json=J,health=H,metrics=M (default 6,2,1,1)
//   --compare-bare         also runs the bare gRPC server (bench/bare_grpc_server) on the same
//                          calls, alternating runs, and prints both figures, their ratios and a
//                          raw Unix-socket round trip between two processes
//   --bare PATH            the bare server (default: bare_grpc_server beside plugin-host)
//   --rounds N             alternating runs of each with --compare-bare (default 3)
//   --stream PATH          RunStream of PATH instead of QueryData (see bench_paths.h)
//   --chunked              QueryChunkedData of the query instead of QueryData
//   --big-frame ROWS       QueryData of one frame of ROWS rows, to the decoded answer
//
// Pure parsing; no state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "tools/plugin_host/plugin_client.h"

namespace orvane::tools {

// The share of each kind of call in a --mix bench.
struct MixWeights {
  int arrow = 6, json = 2, health = 1, metrics = 1;
};

struct HostOptions {
  std::string command;
  std::string plugin;
  bool verbose = false;
  bool mtls = false;
  bool multiplex = false;
  bool help = false;  // --help or -h: print Usage() and nothing else
  std::vector<std::pair<std::string, std::string>> env;
  base::Duration start_timeout = std::chrono::seconds(15);
  base::Duration call_timeout = std::chrono::seconds(30);
  base::Duration stop_timeout = std::chrono::seconds(3);
  QueryOptions query;
  // chunked: each query's reference id and model, in order.
  std::vector<std::pair<std::string, std::string>> chunked_queries = {{"A", "{}"}};
  std::string path;  // ARG
  std::string method = "GET";
  std::string body;
  std::string data;
  int64_t max_packets = 0;        // 0: no limit
  base::Duration stream_time{0};  // 0: until the stream ends (or --call-timeout)
  std::string object;
  std::string content_type = "application/json";
  int concurrency = 1;
  int64_t calls = 1000;
  bool mix = false;
  MixWeights weights;
  bool compare_bare = false;
  std::string bare;  // empty: beside plugin-host
  int rounds = 3;
  SettingsSources settings;    // loaded once by LoadCallSettings into query.settings
  std::string script;          // session: empty reads standard input
  int port = 0;                // ui
  std::string bench_stream;    // --stream PATH; empty: not a stream bench
  bool bench_chunked = false;  // --chunked
  int64_t big_frame_rows = 0;  // --big-frame ROWS; 0: not a big-frame bench
};

// Parses argv[1..]. Errors are one line each, such as "unknown command \"x\"", "unknown option
// --x", "--calls needs a value", "--calls: \"x\" is not a whole number",
// "--format: want arrow or json, got \"x\"", "--env: want K=V, got \"x\"",
// "--concurrency is an option of bench only", "missing PLUGIN", "stream needs a PATH",
// "publish needs --data", "validate needs --object",
// "--weights: want arrow=A,json=J,health=H,metrics=M, got \"x\"", "--rounds must be between 1 and 100",
// "--big-frame must be between 1 and 10000000", "--stream, --chunked, --big-frame and --mix exclude one another".
base::Result<HostOptions> ParseHostArgs(int argc, const char* const* argv);

// The usage text (the comment above, for people).
std::string Usage();

}  // namespace orvane::tools
