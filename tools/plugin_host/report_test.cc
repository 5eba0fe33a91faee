/*
 * Checks the text and data helpers of the plugin host without starting a plugin or opening a
 * connection. Each test builds its input in memory, calls one helper directly and compares the
 * result with literal text or field values. The failure cases reuse one input object and change it
 * step by step, so the order of statements inside a test matters. Messages that end in a decoder's
 * or parser's own wording are matched only by their prefix.
 */
#include "tools/plugin_host/report.h"

#include <gtest/gtest.h>

#include "data/arrow_frame.h"
#include "data/frame.h"
#include "data/frame_json.h"
#include "data/string_table.h"
#include "tools/plugin_host/bench.h"
#include "tools/plugin_host/plugin_client.h"
#include "tools/plugin_host/plugin_process.h"

namespace orvane::tools {
namespace {

std::shared_ptr<data::Frame> SampleFrame() {
  auto frame =
      data::NewFrame("sample", data::NewField("response", std::nullopt, std::vector<std::string>{"quillet response"}));
  // The frame keeps RefID A even when it is stored under answer B, which is why the expected text
  // for B has "refId: B" followed by "RefID: A".
  frame->RefID = "A";
  return frame;
}

TEST(FormatQueryResponse, DecodesArrowAndJsonFramesInRefIdOrder) {
  pluginv2::QueryDataResponse resp;
  // B is inserted before A, and a protobuf map promises no iteration order, so the A, B, E order
  // checked below has to come from the formatter.
  pluginv2::DataResponse& b = (*resp.mutable_responses())["B"];
  b.set_format(pluginv2::JSON);
  b.set_status(200);
  b.add_frames(*data::MarshalJSON(*SampleFrame()));
  // The format is left unset here and on E; the expected text shows that the default is reported
  // as arrow.
  pluginv2::DataResponse& a = (*resp.mutable_responses())["A"];
  a.set_status(200);
  a.add_frames(*data::MarshalArrow(*SampleFrame()));
  pluginv2::DataResponse& e = (*resp.mutable_responses())["E"];
  e.set_status(502);
  e.set_error("back end down");
  e.set_errorsource("downstream");

  base::Result<std::string> text = FormatQueryResponse(resp);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // Both decoders must give back the frame that was encoded.
  const std::string table = *data::StringTable(*SampleFrame(), -1, -1);
  // Guards the searches below: if the table lacked the cell value, matching on it would prove
  // little about the decoded data.
  ASSERT_NE(table.find("| quillet response |"), std::string::npos) << table;
  const size_t pa = text->find("refId: A\nstatus: 200\nframes: 1 (arrow)\nRefID: A\n" + table);
  const size_t pb = text->find("refId: B\nstatus: 200\nframes: 1 (json)\nRefID: A\n" + table);
  const size_t pe = text->find(
      "refId: E\nstatus: 502\nerror: back end down\nerrorSource: downstream\n"
      "frames: 0 (arrow)\n");
  ASSERT_NE(pa, std::string::npos) << *text;
  ASSERT_NE(pb, std::string::npos) << *text;
  ASSERT_NE(pe, std::string::npos) << *text;
  EXPECT_LT(pa, pb);
  EXPECT_LT(pb, pe);
}

TEST(FormatQueryResponse, FailsOnFramesThatDoNotDecode) {
  pluginv2::QueryDataResponse resp;
  pluginv2::DataResponse& a = (*resp.mutable_responses())["A"];
  a.add_frames("not an arrow file");
  base::Result<std::string> text = FormatQueryResponse(resp);
  ASSERT_FALSE(text.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.error().Message().rfind("answer \"A\": frame 0: arrow: ", 0), 0u) << text.error().Message();

  a.set_format(pluginv2::JSON);
  // Overwrites frame 0 instead of adding one, so the error still names index 0.
  a.set_frames(0, "{\"schema\":");
  text = FormatQueryResponse(resp);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message().rfind("answer \"A\": frame 0: ", 0), 0u);

  // The truncated JSON frame is still in place, yet the exact message names no frame: the format
  // is rejected before a frame is decoded.
  a.set_format(static_cast<pluginv2::DataFrameFormat>(7));
  text = FormatQueryResponse(resp);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "answer \"A\": unsupported frame format 7");
}

TEST(SummarizeMetrics, CountsFamiliesAndSamplesAndPicksPrefixedLines) {
  const char* text =
      "# HELP grpc_server_handled_total Total.\n# TYPE grpc_server_handled_total counter\n"
      "grpc_server_handled_total{code=\"OK\"} 3\ngrpc_server_handled_total{code=\"Unknown\"} 1\n"
      "# TYPE process_open_fds gauge\nprocess_open_fds 9\n\n"
      "# TYPE grpc_server_started_total counter\ngrpc_server_started_total 4";
  // Three TYPE lines give 3 families, and the values 3, 1, 9 and 4 give 4 samples, the last
  // without a trailing newline. Three samples carry the prefix, but the limit of 2 drops
  // grpc_server_started_total.
  MetricsSummary s = SummarizeMetrics(text, "grpc_server_", 2);
  EXPECT_EQ(s.families, 3);
  EXPECT_EQ(s.samples, 4);
  EXPECT_EQ(s.sample_lines,
            "grpc_server_handled_total{code=\"OK\"} 3\ngrpc_server_handled_total{code=\"Unknown\"} 1\n");
}

TEST(Bench, NearestRankPercentiles) {
  std::vector<double> v;
  for (int i = 1; i <= 100; ++i) v.push_back(i);
  EXPECT_EQ(Percentile(v, 50), 50);
  EXPECT_EQ(Percentile(v, 90), 90);
  EXPECT_EQ(Percentile(v, 99), 99);
  EXPECT_EQ(Percentile(v, 100), 100);
  // With one value, rank ceil(0.99 * 1) = 1 picks it; an empty list gives 0 instead of indexing.
  EXPECT_EQ(Percentile({7}, 99), 7);
  EXPECT_EQ(Percentile({}, 50), 0);
  BenchResult r;
  r.concurrency = 2;
  r.calls = 100;
  // 100 calls in 0.5 seconds must print as 200.0 calls per second.
  r.seconds = 0.5;
  r.latencies_us = v;
  const std::string out = FormatBench(r);
  EXPECT_NE(out.find("BENCH calls=100 errors=0 concurrency=2 seconds=0.500000 calls_per_second=200.0 "
                     "p50_us=50.0 p90_us=90.0 p99_us=99.0\n"),
            std::string::npos)
      << out;
}

TEST(PluginEnvironment, HostVariablesReplaceInheritedOnesAndExtrasComeLast) {
  // Laid out like environ, with a closing nullptr. The entries are string literals, so
  // PluginEnvironment must not write through the pointers.
  const char* parent[] = {
      "PATH=/bin", "orvane_plugin_type=app", "PLUGIN_CLIENT_CERT=stale", "PLUGIN_MULTIPLEX_GRPC=1", "HOME=/root",
      nullptr};
  PluginStartOptions o;
  o.env = {{"HOME", "/tmp"}, {"EXTRA", "1"}};
  std::vector<std::string> env = PluginEnvironment(const_cast<char**>(parent), o, "/tmp/d");
  // HOME appears once with the new value, and the stale certificate and PLUGIN_MULTIPLEX_GRPC are
  // gone even though nothing replaces them.
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "HOME=/tmp", "orvane_plugin_type=datasource",
                                           "PLUGIN_PROTOCOL_VERSIONS=2", "PLUGIN_UNIX_SOCKET_DIR=/tmp/d", "EXTRA=1"}));
  // Without this, EXTRA=1 would be the last entry and the back() check would fail.
  o.env.clear();
  o.client_cert_pem = "PEM";
  env = PluginEnvironment(const_cast<char**>(parent), o, "/d");
  EXPECT_EQ(env.back(), "PLUGIN_CLIENT_CERT=PEM");
}

TEST(BuildQueryDataRequest, OneQueryPerRefIdInsideAPluginContext) {
  QueryOptions q;
  q.ref_ids = {"A", "B"};
  q.query_type = "t";
  // The outer spaces are deliberate: the JSON is validated but must reach the query unchanged.
  q.json = " {\"x\": [1]} ";
  q.format = 1;
  base::Result<pluginv2::QueryDataRequest> req = BuildQueryDataRequest(q);
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ(req->plugincontext().pluginid(), "orvane-quillet-datasource");
  EXPECT_TRUE(req->plugincontext().has_datasourceinstancesettings());
  EXPECT_EQ(req->format(), pluginv2::JSON);
  // Must stop the test on a mismatch, because queries(1) below needs a second element.
  ASSERT_EQ(req->queries_size(), 2);
  EXPECT_EQ(req->queries(1).refid(), "B");
  EXPECT_EQ(req->queries(1).querytype(), "t");
  EXPECT_EQ(req->queries(1).json(), q.json);
  EXPECT_TRUE(req->queries(0).has_timerange());

  q.json = "{\"x\":";
  req = BuildQueryDataRequest(q);
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().Message().rfind("query JSON is not a JSON document: ", 0), 0u);
}

}  // namespace
}  // namespace orvane::tools
