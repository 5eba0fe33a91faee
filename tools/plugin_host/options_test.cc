#include "tools/plugin_host/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::tools {
namespace {

// Takes the vector by value because it adds the program name, which the parser skips by starting
// at argv[1]. Unlike the argv of main, the array has no null pointer after its last element, so
// the parser must stop at argc.
base::Result<HostOptions> Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "plugin-host");
  return ParseHostArgs(static_cast<int>(args.size()), args.data());
}

TEST(HostArgs, ReadsCommandPluginAndOptionsInAnyOrder) {
  // Options stand before the command, between command and plugin, and after both, so the parser
  // has to tell positional arguments from option values wherever they come.
  base::Result<HostOptions> o =
      Parse({"--verbose", "query", "--ref", "X", "./p", "--ref", "Y", "--format", "json", "--json", "{\"a\":1}",
             "--env", "K=a=b", "--mtls", "--call-timeout", "0.5", "--type", "T"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->command, "query");
  EXPECT_EQ(o->plugin, "./p");
  EXPECT_TRUE(o->verbose);
  EXPECT_TRUE(o->mtls);
  EXPECT_EQ(o->query.ref_ids, (std::vector<std::string>{"X", "Y"}));  // replaces the default A
  // 1 is JSON in QueryOptions::format; the default 0 would mean that --format was ignored.
  EXPECT_EQ(o->query.format, 1);
  EXPECT_EQ(o->query.json, "{\"a\":1}");
  EXPECT_EQ(o->query.query_type, "T");
  ASSERT_EQ(o->env.size(), 1u);
  EXPECT_EQ(o->env[0].first, "K");
  // The split is at the first equals sign: "K=a=b" gives the name "K" and keeps the second sign in
  // the value.
  EXPECT_EQ(o->env[0].second, "a=b");
  // Seconds may have a fraction: 0.5 becomes 500 ms, not 0.
  EXPECT_EQ(o->call_timeout, std::chrono::milliseconds(500));

  o = Parse({"bench", "p", "--concurrency", "8", "--calls", "100"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->concurrency, 8);
  EXPECT_EQ(o->calls, 100);
  EXPECT_EQ(o->query.ref_ids, (std::vector<std::string>{"A"}));
}

TEST(HostArgs, RefusesBadCommandLinesWithOneLine) {
  const struct {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{},
       "missing COMMAND (health, query, metrics, demo, bench, resource, subscribe, publish, stream, chunked, "
       "validate, mutate, convert, session or ui)"},
      {{"run", "p"}, "unknown command \"run\""},
      {{"health"}, "missing PLUGIN"},
      {{"health", "p", "q"}, "unexpected argument \"q\""},
      {{"health", "p", "--colour"}, "unknown option --colour"},
      {{"query", "p", "--ref"}, "--ref needs a value"},
      {{"query", "p", "--format", "xml"}, "--format: want arrow or json, got \"xml\""},
      {{"health", "p", "--env", "=v"}, "--env: want K=V, got \"=v\""},
      {{"health", "p", "--env", "KV"}, "--env: want K=V, got \"KV\""},
      {{"bench", "p", "--calls", "10x"}, "--calls: \"10x\" is not a whole number"},
      {{"bench", "p", "--calls", "0"}, "--calls must be between 1 and 10000000"},
      {{"bench", "p", "--concurrency", "5000"}, "--concurrency must be between 1 and 1024"},
      {{"health", "p", "--start-timeout", "-1"},
       "--start-timeout: \"-1\" is not a number of seconds between 0 and 86400"},
      {{"health", "p", "--calls", "5"}, "--calls is an option of bench only"},
      {{"--ref", "B", "metrics", "p"}, "--ref is an option of query, bench and chunked only"},
      {{"stream", "p"}, "stream needs a PATH"},
      {{"resource", "p", "echo", "x"}, "unexpected argument \"x\""},
      {{"health", "p", "--body", "b"}, "--body is an option of resource only"},
      {{"subscribe", "p", "ok", "--object", "{}"}, "--object is an option of validate, mutate and convert only"},
      {{"publish", "p", "ok"}, "publish needs --data"},
      {{"convert", "p"}, "convert needs --object"},
      {{"stream", "p", "ticker", "--max", "0"}, "--max must be at least 1"},
      {{"health", "p", "--script", "s"}, "--script is an option of session only"},
      {{"session", "p", "--port", "1"}, "--port is an option of ui only"},
      {{"ui", "p", "--port", "70000"}, "--port must be between 0 and 65535"},
      {{"health", "p", "--host-config", "=v"}, "--host-config: want KEY=VALUE, got \"=v\""},
      {{"health", "p", "--org", "0"}, "--org must be at least 1"},
      {{"health", "p", "--user", ":Admin"}, "--user: want LOGIN[:ROLE], got \":Admin\""},
      {{"query", "p", "--time-range", "now-1h"},
       "--time-range: want FROM,TO (RFC 3339 or now-1h), no comma, got \"now-1h\""},
      {{"bench", "p", "--big-frame", "0"}, "--big-frame must be between 1 and 10000000"},
      {{"bench", "p", "--chunked", "--stream", "count/1"},
       "--stream, --chunked, --big-frame and --mix exclude one another"},
      {{"chunked", "p", "--chunked"}, "--chunked is an option of bench only"},
  };
  for (const auto& c : cases) {
    base::Result<HostOptions> o = Parse(c.args);
    ASSERT_FALSE(o.ok()) << c.error;
    EXPECT_EQ(o.error().Message(), c.error);
  }
}

TEST(HostArgs, SettingsOptionsApplyToEveryCommand) {
  base::Result<HostOptions> o =
      Parse({"session", "p", "--settings", "ds.json", "--user", "ann:Editor", "--org", "3", "--host-config", "K=a=b",
             "--host-config", "T=", "--time-range", "now-6h,now-1h", "--script", "s.txt"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->settings.settings_file, "ds.json");
  EXPECT_EQ(o->settings.user, "ann:Editor");
  EXPECT_EQ(o->settings.org, 3);
  EXPECT_EQ(o->settings.host_config, (std::vector<std::pair<std::string, std::string>>{{"K", "a=b"}, {"T", ""}}));
  EXPECT_EQ(o->settings.time_range, "now-6h,now-1h");
  EXPECT_EQ(o->script, "s.txt");
  o = Parse({"ui", "p", "--port", "8080", "--app-settings", "app.json"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->port, 8080);
  EXPECT_EQ(o->settings.app_settings_file, "app.json");
}

TEST(HostArgs, CallCommandsTakeTheirPathAndOptions) {
  base::Result<HostOptions> o = Parse({"stream", "p", "count/5", "--max", "3", "--seconds", "1.5"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->path, "count/5");
  EXPECT_EQ(o->max_packets, 3);
  EXPECT_EQ(o->stream_time, std::chrono::milliseconds(1500));

  // Each --json of chunked belongs to the --ref before it; a --ref without one asks for {}.
  o = Parse({"chunked", "p", "--ref", "A", "--json", "{\"frames\":1}", "--ref", "B", "--ref", "C", "--json", "{}"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->chunked_queries,
            (std::vector<std::pair<std::string, std::string>>{{"A", "{\"frames\":1}"}, {"B", "{}"}, {"C", "{}"}}));
  o = Parse({"chunked", "p", "--json", "{\"rows\":1}"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // Without a --ref the model goes to the default query A; no second query is added.
  EXPECT_EQ(o->chunked_queries, (std::vector<std::pair<std::string, std::string>>{{"A", "{\"rows\":1}"}}));

  // The object is not JSON, yet it is accepted: the parser hands the text on as given.
  o = Parse({"convert", "p", "--object", "x: 1", "--content-type", "application/yaml"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->object, "x: 1");
  EXPECT_EQ(o->content_type, "application/yaml");
}

TEST(HostArgs, BenchMixAndComparison) {
  base::Result<HostOptions> o = Parse({"bench", "p", "--mix", "--compare-bare", "--rounds", "5", "--bare", "/x/bare"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_TRUE(o->mix);
  EXPECT_TRUE(o->compare_bare);
  EXPECT_EQ(o->rounds, 5);
  EXPECT_EQ(o->bare, "/x/bare");
  // --mix without --weights keeps the defaults, 6 + 2 + 1 + 1 = 10.
  EXPECT_EQ(o->weights.arrow + o->weights.json + o->weights.health + o->weights.metrics, 10);

  o = Parse({"bench", "p", "--mix", "--weights", "metrics=3,arrow=1"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->weights.arrow, 1);
  // Naming some weights clears the others: json and health become 0 instead of keeping their
  // defaults 2 and 1, which leaves one part arrow to three parts metrics.
  EXPECT_EQ(o->weights.json, 0);
  EXPECT_EQ(o->weights.health, 0);
  EXPECT_EQ(o->weights.metrics, 3);

  // A total of zero, a repeated name, an unknown name, a negative number and a trailing comma all
  // give the same message, which quotes the whole value and not just the faulty piece.
  const struct {
    std::vector<const char*> args;
    const char* error;
  } bad[] = {
      {{"bench", "p", "--weights", "arrow=0,json=0"},
       "--weights: want arrow=A,json=J,health=H,metrics=M, got \"arrow=0,json=0\""},
      {{"bench", "p", "--weights", "arrow=1,arrow=2"},
       "--weights: want arrow=A,json=J,health=H,metrics=M, got \"arrow=1,arrow=2\""},
      {{"bench", "p", "--weights", "xml=1"}, "--weights: want arrow=A,json=J,health=H,metrics=M, got \"xml=1\""},
      {{"bench", "p", "--weights", "arrow=-1"}, "--weights: want arrow=A,json=J,health=H,metrics=M, got \"arrow=-1\""},
      {{"bench", "p", "--weights", "arrow=1,"}, "--weights: want arrow=A,json=J,health=H,metrics=M, got \"arrow=1,\""},
      {{"bench", "p", "--rounds", "0"}, "--rounds must be between 1 and 100"},
      {{"query", "p", "--compare-bare"}, "--compare-bare is an option of bench only"},
      {{"health", "p", "--mix"}, "--mix is an option of bench only"},
  };
  for (const auto& c : bad) {
    base::Result<HostOptions> r = Parse(c.args);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(HostArgs, HelpWins) {
  // This line lacks PLUGIN and has a bad --calls value, either of which is refused without --help.
  base::Result<HostOptions> o = Parse({"bench", "--help", "--calls", "x"});
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->help);
  EXPECT_NE(Usage().find("usage: plugin-host COMMAND PLUGIN [ARG] [options]"), std::string::npos);
}

}  // namespace
}  // namespace orvane::tools
