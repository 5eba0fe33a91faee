#include "tools/plugin_host/options.h"

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <set>
#include <vector>

#include "base/strings.h"

namespace orvane::tools {
namespace {

bool IsQueryOption(std::string_view o) { return o == "--ref" || o == "--type" || o == "--format" || o == "--json"; }
bool IsBenchOption(std::string_view o) {
  return o == "--concurrency" || o == "--calls" || o == "--mix" || o == "--weights" || o == "--compare-bare" ||
         o == "--bare" || o == "--rounds" || o == "--stream" || o == "--chunked" || o == "--big-frame";
}

// Options that belong to some commands only, with the commands that read them.
struct CommandOption {
  std::string_view option;
  std::vector<std::string_view> commands;
  // How the error message names the commands, placed between "is an option of" and "only".
  std::string_view wording;
};
const std::vector<CommandOption>& CommandOptions() {
  static const std::vector<CommandOption> kOptions = {
      {"--method", {"resource"}, "resource"},
      {"--body", {"resource"}, "resource"},
      {"--data", {"publish"}, "publish"},
      {"--max", {"stream"}, "stream"},
      {"--seconds", {"stream"}, "stream"},
      {"--object", {"validate", "mutate", "convert"}, "validate, mutate and convert"},
      {"--content-type", {"convert"}, "convert"},
      {"--script", {"session"}, "session"},
      {"--port", {"ui"}, "ui"},
  };
  return kOptions;
}

// Decides whether a third positional argument is required or refused.
bool TakesPath(std::string_view command) {
  return command == "resource" || command == "subscribe" || command == "publish" || command == "stream";
}

base::Result<int64_t> WholeNumber(std::string_view option, std::string_view value) {
  base::Result<int64_t> v = base::ParseInt<int64_t>(value);
  if (!v.ok()) {
    return base::Errorf("%.*s: \"%.*s\" is not a whole number", static_cast<int>(option.size()), option.data(),
                        static_cast<int>(value.size()), value.data());
  }
  return v;
}

base::Result<base::Duration> Seconds(std::string_view option, const std::string& value) {
  char* end = nullptr;
  const double s = std::strtod(value.c_str(), &end);
  // The end pointer must reach the last character, so "5s" fails. isfinite is needed for "nan",
  // for which both range comparisons are false. Zero is refused, 86400 is still accepted, and
  // fractions such as 0.5 are fine.
  if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(s) || s <= 0 || s > 86400) {
    return base::Errorf("%.*s: \"%s\" is not a number of seconds between 0 and 86400", static_cast<int>(option.size()),
                        option.data(), value.c_str());
  }
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s));
}

// "arrow=6,json=2,health=1,metrics=1": every name at most once, weights 0..1000, not all 0; names
// left out weigh 0.
base::Result<MixWeights> ParseWeights(const std::string& v) {
  auto bad = [&v] { return base::Errorf("--weights: want arrow=A,json=J,health=H,metrics=M, got \"%s\"", v.c_str()); };
  MixWeights w{0, 0, 0, 0};
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    const std::string item = v.substr(start, comma - start);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return bad();
    const std::string name = item.substr(0, eq);
    const std::string_view num = std::string_view(item).substr(eq + 1);
    const int n = base::ParseInt<int>(num).value_or(-1);
    if (n < 0 || n > 1000) return bad();
    if (!seen.insert(name).second) return bad();
    if (name == "arrow") {
      w.arrow = n;
    } else if (name == "json") {
      w.json = n;
    } else if (name == "health") {
      w.health = n;
    } else if (name == "metrics") {
      w.metrics = n;
    } else {
      return bad();
    }
    start = comma + 1;
  }
  if (w.arrow + w.json + w.health + w.metrics == 0) return bad();
  return w;
}

}  // namespace

std::string Usage() {
  return "usage: plugin-host COMMAND PLUGIN [ARG] [options]\n"
         "       plugin-host new NAME [--dir D]   writes a new plugin project into D (default ./NAME)\n"
         "\n"
         "Starts PLUGIN as the host does, talks to it over its handshake socket and ends it.\n"
         "\n"
         "commands:\n"
         "  health   the plugin-process health and /pluginv2.Diagnostics/CheckHealth\n"
         "  query    /pluginv2.Data/QueryData; prints each answer and its frames as tables\n"
         "  metrics  /pluginv2.Diagnostics/CollectMetrics; prints the Prometheus text\n"
         "  demo     health, two queries (Arrow and JSON frames), a metrics summary, Shutdown\n"
         "  bench    QueryData round trips: calls per second and latency percentiles\n"
         "  resource PATH   /pluginv2.Resource/CallResource; prints each answer part\n"
         "  subscribe PATH  /pluginv2.Stream/SubscribeStream\n"
         "  publish PATH    /pluginv2.Stream/PublishStream with --data\n"
         "  stream PATH     /pluginv2.Stream/RunStream; prints each packet, frames as tables\n"
         "  chunked  /pluginv2.Data/QueryChunkedData; prints each message, frames as tables\n"
         "  validate /pluginv2.AdmissionControl/ValidateAdmission of --object\n"
         "  mutate   /pluginv2.AdmissionControl/MutateAdmission of --object\n"
         "  convert  /pluginv2.ResourceConversion/ConvertObjects of --object\n"
         "  session  starts the plugin once and runs the commands of --script (default standard\n"
         "           input), one a line in the words above: query --ref A, stream ticker --max 3\n"
         "  ui       serves a web page on 127.0.0.1 (--port P) that calls the plugin and draws\n"
         "           its frames; prints the page's address\n"
         "\n"
         "options:\n"
         "  --verbose              forward the plugin's standard error (its JSON log) to ours\n"
         "  --mtls                 connect with mutual TLS through a fresh client certificate\n"
         "  --multiplex            ask for the multiplexed mode and speak its session (every gRPC\n"
         "                         connection is one stream of the one connection)\n"
         "  --env K=V              an extra variable for the plugin (repeatable)\n"
         "  --start-timeout S      seconds to wait for the handshake line (default 15)\n"
         "  --call-timeout S       deadline of each call in seconds (default 30)\n"
         "  --stop-timeout S       seconds to wait for the plugin's exit after Shutdown (default 3)\n"
         "  --plugin-id ID         plugin id sent in the plugin context\n"
         "  --settings FILE        the data source's settings: JSON with uid, name, url, user,\n"
         "                         database, basicAuthEnabled, basicAuthUser, jsonData,\n"
         "                         secureJsonData, apiVersion, updated\n"
         "  --app-settings FILE    an app plugin's settings: jsonData, secureJsonData, apiVersion\n"
         "  --user LOGIN[:ROLE]    the user of the calls\n"
         "  --org N                the organisation of the calls (default 1)\n"
         "  --host-config K=V      an entry of the host configuration (repeatable)\n"
         "  --time-range FROM,TO   of queries: RFC 3339 or relative (default now-1h,now)\n"
         "query, bench and chunked:\n"
         "  --ref A                reference id of a query (repeatable; default A)\n"
         "  --type T               query type\n"
         "  --format arrow|json    frame encoding to ask for (default arrow)\n"
         "  --json '{...}'         the query model (default {}); chunked: of the --ref before it\n"
         "resource:   --method M (default GET), --body TEXT\n"
         "publish:    --data JSON\n"
         "stream:     --max N (stop after N packets), --seconds S (stop after S seconds)\n"
         "validate, mutate, convert: --object JSON; convert: --content-type T\n"
         "bench:\n"
         "  --concurrency N        threads sharing the one channel (default 1)\n"
         "  --calls M              calls in total (default 1000)\n"
         "  --mix                  a mix of QueryData (Arrow and JSON frames), CheckHealth and\n"
         "                         CollectMetrics instead of QueryData alone\n"
         "  --weights W            the mix: arrow=A,json=J,health=H,metrics=M (default 6,2,1,1)\n"
         "  --compare-bare         also bench the bare gRPC server on the same calls, alternating\n"
         "                         runs; prints both, the ratios and a raw Unix-socket round trip\n"
         "  --bare PATH            the bare server (default: bare_grpc_server beside plugin-host)\n"
         "  --rounds N             alternating runs of each with --compare-bare (default 3)\n"
         "  --stream PATH          bench RunStream of PATH (packets/s) instead of QueryData\n"
         "  --chunked              bench QueryChunkedData of the query (frame bytes/s)\n"
         "  --big-frame ROWS       bench QueryData of one frame of ROWS rows (time and 3 float64),\n"
         "                         to the decoded answer; against Arrow encoding plus raw transfer\n"
         "                         (the model {\"frames\":1,\"rows\":ROWS,\"float64\":3}, which\n"
         "                         bench/chunked_bench_plugin answers)\n"
         "                         (these three: each run repeats its call for up to --calls calls\n"
         "                         or 1 s; --compare-bare replays the plugin's own answer)\n"
         "\n"
         "Exit status 0 on success, 1 on any failure (with a one-line error on standard error).\n";
}

base::Result<HostOptions> ParseHostArgs(int argc, const char* const* argv) {
  static const std::set<std::string, std::less<>> kCommands = {"health",   "query",     "metrics", "demo",    "bench",
                                                               "resource", "subscribe", "publish", "stream",  "chunked",
                                                               "validate", "mutate",    "convert", "session", "ui"};
  HostOptions o;
  std::vector<std::string_view> positional;
  bool ref_given = false;
  std::set<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    }
    if (a.substr(0, 2) != "--") {
      positional.push_back(a);
      continue;
    }
    if (a == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (a == "--mtls") {
      o.mtls = true;
      continue;
    }
    if (a == "--multiplex") {
      o.multiplex = true;
      continue;
    }
    if (a == "--mix" || a == "--compare-bare" || a == "--chunked") {
      (a == "--mix" ? o.mix : a == "--chunked" ? o.bench_chunked : o.compare_bare) = true;
      given.insert(std::string(a));
      continue;
    }
    static const std::set<std::string, std::less<>> kValued = {
        "--env",      "--start-timeout", "--call-timeout", "--stop-timeout", "--plugin-id",    "--ref",
        "--type",     "--format",        "--json",         "--concurrency",  "--calls",        "--method",
        "--body",     "--data",          "--max",          "--seconds",      "--object",       "--content-type",
        "--weights",  "--bare",          "--rounds",       "--settings",     "--app-settings", "--user",
        "--org",      "--host-config",   "--time-range",   "--script",       "--port",         "--stream",
        "--big-frame"};
    if (kValued.count(a) == 0) return base::Errorf("unknown option %s", argv[i]);
    if (i + 1 >= argc) return base::Errorf("%s needs a value", argv[i]);
    const std::string v = argv[++i];
    if (a == "--env") {
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return base::Errorf("--env: want K=V, got \"%s\"", v.c_str());
      o.env.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--start-timeout") {
      ORVANE_ASSIGN_OR_RETURN(o.start_timeout, Seconds(a, v));
    } else if (a == "--call-timeout") {
      ORVANE_ASSIGN_OR_RETURN(o.call_timeout, Seconds(a, v));
    } else if (a == "--stop-timeout") {
      ORVANE_ASSIGN_OR_RETURN(o.stop_timeout, Seconds(a, v));
    } else if (a == "--plugin-id") {
      o.query.plugin_id = v;
    } else if (a == "--ref") {
      if (!ref_given) {
        o.query.ref_ids.clear();
        o.chunked_queries.clear();
      }
      ref_given = true;
      o.query.ref_ids.push_back(v);
      o.chunked_queries.emplace_back(v, "{}");
    } else if (a == "--type") {
      o.query.query_type = v;
    } else if (a == "--format") {
      if (v == "arrow") {
        o.query.format = 0;
      } else if (v == "json") {
        o.query.format = 1;
      } else {
        return base::Errorf("--format: want arrow or json, got \"%s\"", v.c_str());
      }
    } else if (a == "--json") {
      o.query.json = v;
      o.chunked_queries.back().second = v;
    } else if (a == "--method") {
      o.method = v;
    } else if (a == "--body") {
      o.body = v;
    } else if (a == "--data") {
      o.data = v;
    } else if (a == "--max") {
      ORVANE_ASSIGN_OR_RETURN(o.max_packets, WholeNumber(a, v));
      if (o.max_packets < 1) return base::New("--max must be at least 1");
    } else if (a == "--seconds") {
      ORVANE_ASSIGN_OR_RETURN(o.stream_time, Seconds(a, v));
    } else if (a == "--object") {
      o.object = v;
    } else if (a == "--content-type") {
      o.content_type = v;
    } else if (a == "--concurrency") {
      ORVANE_ASSIGN_OR_RETURN(int64_t n, WholeNumber(a, v));
      if (n < 1 || n > 1024) return base::New("--concurrency must be between 1 and 1024");
      o.concurrency = static_cast<int>(n);
    } else if (a == "--calls") {
      ORVANE_ASSIGN_OR_RETURN(o.calls, WholeNumber(a, v));
      if (o.calls < 1 || o.calls > 10'000'000) return base::New("--calls must be between 1 and 10000000");
    } else if (a == "--weights") {
      ORVANE_ASSIGN_OR_RETURN(o.weights, ParseWeights(v));
    } else if (a == "--settings") {
      o.settings.settings_file = v;
    } else if (a == "--app-settings") {
      o.settings.app_settings_file = v;
    } else if (a == "--user") {
      if (v.empty() || v[0] == ':') return base::Errorf("--user: want LOGIN[:ROLE], got \"%s\"", v.c_str());
      o.settings.user = v;
    } else if (a == "--org") {
      ORVANE_ASSIGN_OR_RETURN(int64_t n, WholeNumber(a, v));
      if (n < 1) return base::New("--org must be at least 1");
      o.settings.org = n;
    } else if (a == "--host-config") {
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0)
        return base::Errorf("--host-config: want KEY=VALUE, got \"%s\"", v.c_str());
      o.settings.host_config.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--time-range") {
      ORVANE_RETURN_IF_ERROR(ParseTimeRange(v).error());
      o.settings.time_range = v;
    } else if (a == "--script") {
      o.script = v;
    } else if (a == "--port") {
      ORVANE_ASSIGN_OR_RETURN(int64_t n, WholeNumber(a, v));
      if (n < 0 || n > 65535) return base::New("--port must be between 0 and 65535");
      o.port = static_cast<int>(n);
    } else if (a == "--bare") {
      o.bare = v;
    } else if (a == "--rounds") {
      ORVANE_ASSIGN_OR_RETURN(int64_t n, WholeNumber(a, v));
      if (n < 1 || n > 100) return base::New("--rounds must be between 1 and 100");
      o.rounds = static_cast<int>(n);
    } else if (a == "--stream") {
      o.bench_stream = v;
    } else if (a == "--big-frame") {
      ORVANE_ASSIGN_OR_RETURN(o.big_frame_rows, WholeNumber(a, v));
      if (o.big_frame_rows < 1 || o.big_frame_rows > 10'000'000) {
        return base::New("--big-frame must be between 1 and 10000000");
      }
    }
    given.insert(std::string(a));
  }
  if (positional.empty()) {
    return base::New(
        "missing COMMAND (health, query, metrics, demo, bench, resource, subscribe, publish, stream, chunked, "
        "validate, mutate, convert, session or ui)");
  }
  if (kCommands.count(positional[0]) == 0) {
    return base::Errorf("unknown command \"%.*s\"", static_cast<int>(positional[0].size()), positional[0].data());
  }
  o.command = std::string(positional[0]);
  // Options that only some commands read are refused elsewhere, so that a slip in the command
  // line does not go unnoticed.
  for (const std::string& g : given) {
    if (IsBenchOption(g) && o.command != "bench") {
      return base::Errorf("%s is an option of bench only", g.c_str());
    }
    if (IsQueryOption(g) && o.command != "query" && o.command != "bench" && o.command != "chunked") {
      return base::Errorf("%s is an option of query, bench and chunked only", g.c_str());
    }
    for (const CommandOption& c : CommandOptions()) {
      if (c.option != g) continue;
      if (std::find(c.commands.begin(), c.commands.end(), o.command) == c.commands.end()) {
        return base::Errorf("%s is an option of %.*s only", g.c_str(), static_cast<int>(c.wording.size()),
                            c.wording.data());
      }
    }
  }
  if (positional.size() < 2) return base::New("missing PLUGIN");
  const size_t want = TakesPath(o.command) ? 3 : 2;
  if (positional.size() < want) return base::Errorf("%s needs a PATH", o.command.c_str());
  if (positional.size() > want) {
    return base::Errorf("unexpected argument \"%.*s\"", static_cast<int>(positional[want].size()),
                        positional[want].data());
  }
  o.plugin = std::string(positional[1]);
  if (want == 3) o.path = std::string(positional[2]);
  if ((given.count("--stream") > 0) + (given.count("--chunked") > 0) + (given.count("--big-frame") > 0) +
          (given.count("--mix") > 0) >
      1) {
    return base::New("--stream, --chunked, --big-frame and --mix exclude one another");
  }
  if (o.command == "publish" && given.count("--data") == 0) return base::New("publish needs --data");
  if ((o.command == "validate" || o.command == "mutate" || o.command == "convert") && given.count("--object") == 0) {
    return base::Errorf("%s needs --object", o.command.c_str());
  }
  return o;
}

}  // namespace orvane::tools
