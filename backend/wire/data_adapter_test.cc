// The data adapter in process: wire requests through the middleware handler to the sample
// handlers and back, handler errors, and the chunked query with its writer.
#include "backend/wire/data_adapter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backend/handler_middleware.h"
#include "backend/testing/recording_stream.h"
#include "config/orvane_cfg.h"
#include "data/arrow_frame.h"
#include "data/arrow_reader.h"
#include "data/field.h"
#include "data/frame_json.h"
#include "genproto/google/rpc/error_details.pb.h"
#include "genproto/google/rpc/status.pb.h"
#include "backend/testing/sample_handlers.h"

namespace orvane::backend {
namespace {

constexpr const char* kSampleMeta =
    R"({"typeVersion":[0,0],"notices":[{"severity":"info","text":"quillet query works. but not fully implemented"}]})";

pluginv2::QueryDataRequest SampleRequest(std::vector<std::pair<std::string, std::string>> queries) {
  pluginv2::QueryDataRequest req;
  pluginv2::PluginContext* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("orvane-quillet-datasource");
  pc->mutable_datasourceinstancesettings()->set_uid("ds-1");
  for (auto& [ref_id, query_type] : queries) {
    pluginv2::DataQuery* q = req.add_queries();
    q->set_refid(ref_id);
    q->set_querytype(query_type);
    q->mutable_timerange()->set_fromepochms(1'700'000'000'000);
    q->mutable_timerange()->set_toepochms(1'700'000'360'000);
    q->set_json(R"({"refId":")" + ref_id + R"("})");
  }
  return req;
}

// The assembly the serving frame makes for the sample: the sample's handlers in a Handlers record
// behind the middleware handler.
std::shared_ptr<MiddlewareHandler> SampleChain() {
  auto host = std::make_shared<backend::testing::SampleHandlers>();
  auto handlers = std::make_shared<Handlers>();
  handlers->QueryDataHandler = host;
  handlers->CheckHealthHandler = host;
  auto h = HandlerFromMiddlewares(handlers, {});
  return *h;
}

// The description that tests/node/check-arrow.mjs compares with what apache-arrow reads.
std::string NodeDescription(const std::string& name, const std::string& ref_id) {
  std::string meta_json;
  for (char c : std::string(kSampleMeta)) {
    if (c == '"') meta_json += '\\';
    meta_json += c;
  }
  return R"({"rows":1,"batches":1,"metadata":[["meta",")" + meta_json + R"("],["name",")" + name + R"("],["refId",")" +
         ref_id +
         R"("]],"fields":[{"name":"response","type":"utf8","nullable":false,"metadata":[["tstype","string"]],)"
         R"("nullCount":0,"values":["quillet response"]}]})";
}

TEST(DataAdapter, QueryDataThroughTheMiddlewareToTheSampleHandlers) {
  dataSDKAdapter adapter(SampleChain(), nullptr);
  base::Result<pluginv2::QueryDataResponse> resp =
      adapter.QueryData(base::Context(), SampleRequest({{"A", "range"}, {"B", "instant"}}));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ(resp->responses_size(), 2);
  for (const auto& [ref_id, query_type] :
       std::vector<std::pair<std::string, std::string>>{{"A", "range"}, {"B", "instant"}}) {
    const pluginv2::DataResponse& d = resp->responses().at(ref_id);
    EXPECT_EQ(d.status(), 200);
    EXPECT_EQ(d.format(), pluginv2::ARROW);
    EXPECT_TRUE(d.error().empty());
    ASSERT_EQ(d.frames_size(), 1);
    base::Result<std::shared_ptr<data::Frame>> frame = data::UnmarshalArrowFrame(d.frames(0));
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    EXPECT_EQ((*frame)->Name, query_type);
    EXPECT_EQ((*frame)->RefID, ref_id);  // filled in by the conversion
    ASSERT_EQ((*frame)->Fields.size(), 1u);
    EXPECT_EQ((*frame)->Fields[0]->Name, "response");
    EXPECT_EQ((*frame)->Fields[0]->Values<std::string>()[0], "quillet response");
    ASSERT_NE((*frame)->Meta, nullptr);
    EXPECT_EQ(*(*frame)->Meta->MarshalJSON(), kSampleMeta);
  }

  // Asked for JSON, the same answer comes as frame documents.
  pluginv2::QueryDataRequest json_req = SampleRequest({{"A", "range"}});
  json_req.set_format(pluginv2::JSON);
  base::Result<pluginv2::QueryDataResponse> json_resp = adapter.QueryData(base::Context(), std::move(json_req));
  ASSERT_TRUE(json_resp.ok());
  const pluginv2::DataResponse& d = json_resp->responses().at("A");
  EXPECT_EQ(d.format(), pluginv2::JSON);
  data::Frame back;
  ASSERT_TRUE(data::UnmarshalJSON(back, d.frames(0)).ok());
  EXPECT_EQ(back.RefID, "A");
  EXPECT_EQ(back.Fields[0]->Values<std::string>()[0], "quillet response");
}

// Writes the sample's wire answers for tests/node/run-arrow-check.sh, which reads them back with
// the npm package apache-arrow (ctest entry backend_wire_arrow_node_check).
TEST(ArrowNodeCheck, SampleAnswersOnTheWire) {
  dataSDKAdapter adapter(SampleChain(), nullptr);
  base::Result<pluginv2::QueryDataResponse> resp =
      adapter.QueryData(base::Context(), SampleRequest({{"A", "range"}, {"Q-2", "the query type"}}));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  const char* dir = std::getenv("ORVANE_ARROW_CHECK_DIR");
  for (const auto& [ref_id, query_type] :
       std::vector<std::pair<std::string, std::string>>{{"A", "range"}, {"Q-2", "the query type"}}) {
    const std::string& file = resp->responses().at(ref_id).frames(0);
    ASSERT_TRUE(data::UnmarshalArrowFrame(file).ok());
    if (!dir) continue;
    const std::string name = std::string(dir) + "/wire_answer_" + ref_id;
    std::ofstream(name + ".arrow", std::ios::binary) << file;
    std::ofstream(name + ".json", std::ios::binary) << NodeDescription(query_type, ref_id);
  }
}

class ErrorHandler final : public QueryDataHandler {
 public:
  explicit ErrorHandler(base::Error err) : err_(std::move(err)) {}
  base::Result<QueryDataResponse> QueryData(const base::Context&, const QueryDataRequest&) override { return err_; }

 private:
  base::Error err_;
};

// The source carried in the ErrorInfo detail of an enriched error; empty when there is none.
std::string ErrorSourceDetail(const base::Error& err) {
  const base::GrpcStatus* s = base::FindGrpcStatus(err);
  if (!s) return "";
  google::rpc::Status wire;
  if (!wire.ParseFromString(s->details) || wire.details_size() != 1) return "?";
  google::rpc::ErrorInfo info;
  if (!wire.details(0).UnpackTo(&info)) return "?";
  return info.metadata().at("errorSource");
}

TEST(DataAdapter, HandlerErrorsGoBackWithTheirSource) {
  base::Error plain = base::New("no such table");
  base::Result<pluginv2::QueryDataResponse> r =
      dataSDKAdapter(std::make_shared<ErrorHandler>(plain), nullptr).QueryData(base::Context(), SampleRequest({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), plain);  // no source: unchanged

  base::Error down = DownstreamError(base::New("backend unreachable"));
  r = dataSDKAdapter(std::make_shared<ErrorHandler>(down), nullptr).QueryData(base::Context(), SampleRequest({}));
  ASSERT_FALSE(r.ok());
  const base::GrpcStatus* s = base::FindGrpcStatus(r.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 2);
  EXPECT_EQ(s->message, "backend unreachable");
  EXPECT_EQ(ErrorSourceDetail(r.error()), "downstream");

  r = dataSDKAdapter(std::make_shared<ErrorHandler>(base::Canceled()), nullptr)
          .QueryData(base::Context(), SampleRequest({}));
  EXPECT_EQ(ErrorSourceDetail(r.error()), "downstream");
}

// Keeps the context of its call, to read after the call has ended.
class KeepContextHandler final : public QueryDataHandler {
 public:
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx, const QueryDataRequest&) override {
    kept = ctx;
    return QueryDataResponse{};
  }
  base::Context kept;
};

// The call's context holds the converted plugin context (shared with the request, not copied)
// for as long as the context lives, also past the call and the adapter's request.
TEST(DataAdapter, CallContextKeepsThePluginContextBeyondTheCall) {
  auto keep = std::make_shared<KeepContextHandler>();
  auto handlers = std::make_shared<Handlers>();
  handlers->QueryDataHandler = keep;
  dataSDKAdapter adapter(*HandlerFromMiddlewares(handlers, {}), nullptr);
  pluginv2::QueryDataRequest req = SampleRequest({{"A", "range"}});
  req.mutable_plugincontext()->mutable_user()->set_login("a-login-too-long-for-a-short-string");
  (*req.mutable_plugincontext()->mutable_orvaneconfig())["OV_APP_URL"] = "http://localhost:3000/";
  ASSERT_TRUE(adapter.QueryData(base::Context(), std::move(req)).ok());

  const PluginContext* pc = PluginContextFromContext(keep->kept);
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->PluginID, "orvane-quillet-datasource");
  ASSERT_TRUE(pc->DataSourceInstanceSettings.has_value());
  EXPECT_EQ(pc->DataSourceInstanceSettings->UID, "ds-1");
  EXPECT_EQ(pc->DataSourceInstanceSettings->Type, "orvane-quillet-datasource");
  ASSERT_NE(UserFromContext(keep->kept), nullptr);
  EXPECT_EQ(UserFromContext(keep->kept)->Login, "a-login-too-long-for-a-short-string");
  EXPECT_EQ(EndpointFromContext(keep->kept).String(), kEndpointQueryData);
  ASSERT_NE(config::OrvaneConfigFromContext(keep->kept), nullptr);
  EXPECT_EQ(config::OrvaneConfigFromContext(keep->kept), pc->OrvaneConfig);
  EXPECT_EQ(ErrorSourceFromContext(keep->kept), Source(kSourcePlugin));
}

TEST(DataAdapter, ConversionFailuresAndMissingHandler) {
  dataSDKAdapter adapter(SampleChain(), nullptr);
  pluginv2::QueryDataRequest no_context = SampleRequest({{"A", "x"}});
  no_context.clear_plugincontext();
  EXPECT_EQ(adapter.QueryData(base::Context(), std::move(no_context)).error().Message(),
            "missing pluginContext in request");

  pluginv2::QueryDataRequest bad_format = SampleRequest({{"A", "x"}});
  bad_format.set_format(static_cast<pluginv2::DataFrameFormat>(2));
  EXPECT_EQ(adapter.QueryData(base::Context(), std::move(bad_format)).error().Message(),
            "unsupported data frame format");

  base::Error err = dataSDKAdapter(nullptr, nullptr).QueryData(base::Context(), SampleRequest({})).error();
  ASSERT_NE(base::FindGrpcStatus(err), nullptr);
  EXPECT_EQ(base::FindGrpcStatus(err)->code, 12);
}

using RecordingStream = testing::RecordingStream<pluginv2::QueryChunkedDataResponse>;

pluginv2::QueryChunkedDataRequest ChunkedRequest(pluginv2::DataFrameFormat format) {
  pluginv2::QueryChunkedDataRequest req;
  req.mutable_plugincontext()->set_pluginid("p");
  pluginv2::DataQuery* q = req.add_queries();
  q->set_refid("A");
  q->mutable_timerange();
  req.set_format(format);
  return req;
}

TEST(DataAdapter, ChunkedQueryWithoutHandlerAnswers501) {
  dataSDKAdapter adapter(SampleChain(), nullptr);
  RecordingStream stream;
  EXPECT_FALSE(adapter.QueryChunkedData(ChunkedRequest(pluginv2::ARROW), stream));
  ASSERT_EQ(stream.sent.size(), 1u);
  pluginv2::QueryChunkedDataResponse only_status;
  only_status.set_status(501);
  EXPECT_EQ(stream.sent[0].SerializeAsString(), only_status.SerializeAsString());

  base::Error broken = base::New("stream broken");
  RecordingStream failing(broken);
  EXPECT_EQ(adapter.QueryChunkedData(ChunkedRequest(pluginv2::ARROW), failing), broken);
}

// A chunked handler that writes two parts of one frame, one of another, and an error.
class ChunkedHandler final : public QueryChunkedDataHandler {
 public:
  base::Error result;
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& w) override {
    auto frame = data::NewFrame("f", data::NewField("v", std::nullopt, std::vector<double>{1, 2}));
    const std::string& ref_id = req.Queries.at(0).RefID;
    ORVANE_RETURN_IF_ERROR(w.WriteFrame(ctx, ref_id, "f1", *frame));
    ORVANE_RETURN_IF_ERROR(w.WriteFrame(ctx, ref_id, "f1", *frame));
    ORVANE_RETURN_IF_ERROR(w.WriteFrame(ctx, ref_id, "f2", *frame));
    ORVANE_RETURN_IF_ERROR(w.WriteError(ctx, ref_id, 502, base::New("partly failed")));
    return result;
  }
};

TEST(DataAdapter, ChunkedQueryStreamsFramesThroughTheWriter) {
  auto handler = std::make_shared<ChunkedHandler>();
  auto handlers = std::make_shared<Handlers>();
  handlers->QueryChunkedDataHandler = handler;
  dataSDKAdapter adapter(nullptr, std::make_shared<MiddlewareHandler>(handlers));

  RecordingStream json_stream;
  ASSERT_FALSE(adapter.QueryChunkedData(ChunkedRequest(pluginv2::JSON), json_stream));
  ASSERT_EQ(json_stream.sent.size(), 4u);
  const auto& s = json_stream.sent;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s[i].refid(), "A");
    EXPECT_EQ(s[i].status(), 200);
    EXPECT_EQ(s[i].format(), pluginv2::JSON);
  }
  EXPECT_EQ(s[0].frameid(), "f1");
  EXPECT_EQ(s[2].frameid(), "f2");
  // The schema goes out with the first part of each frame key only.
  EXPECT_NE(s[0].frame().find("\"schema\""), std::string::npos);
  EXPECT_EQ(s[1].frame().find("\"schema\""), std::string::npos);
  EXPECT_NE(s[1].frame().find("\"data\""), std::string::npos);
  EXPECT_NE(s[2].frame().find("\"schema\""), std::string::npos);
  EXPECT_EQ(s[3].status(), 502);
  EXPECT_EQ(s[3].error(), "partly failed");
  EXPECT_TRUE(s[3].frame().empty());

  RecordingStream arrow_stream;
  ASSERT_FALSE(adapter.QueryChunkedData(ChunkedRequest(pluginv2::ARROW), arrow_stream));
  ASSERT_EQ(arrow_stream.sent.size(), 4u);
  for (int i = 0; i < 3; ++i) {  // every part carries its whole file
    base::Result<std::shared_ptr<data::Frame>> f = data::UnmarshalArrowFrame(arrow_stream.sent[i].frame());
    ASSERT_TRUE(f.ok()) << i;
    EXPECT_EQ((*f)->RefID, "A");
  }

  // A handler error goes back enriched.
  handler->result = DownstreamError(base::New("gone"));
  RecordingStream again;
  base::Error err = adapter.QueryChunkedData(ChunkedRequest(pluginv2::ARROW), again);
  EXPECT_EQ(ErrorSourceDetail(err), "downstream");
}

TEST(ChunkedDataWriter, RefusesMissingIdentifiersAndSendsNothing) {
  std::vector<pluginv2::QueryChunkedDataResponse> sent;
  chunkedDataWriter w(DataFrameFormat::kArrow, [&](const pluginv2::QueryChunkedDataResponse& m) {
    sent.push_back(m);
    return base::Error();
  });
  auto frame = data::NewFrame("f", data::NewField("v", std::nullopt, std::vector<double>{1}));
  EXPECT_EQ(w.WriteFrame(base::Context(), "", "", *frame).Message(), "missing refID identifier");
  EXPECT_EQ(w.WriteFrame(base::Context(), "A", "", *frame).Message(), "missing frame identifier");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(frame->RefID.empty());

  // An error may have no refID and no error value.
  EXPECT_FALSE(w.WriteError(base::Context(), "", 500, nullptr));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status(), 500);
  EXPECT_TRUE(sent[0].error().empty());

  // A frame that cannot be encoded: its error, nothing sent.
  auto bad = data::NewFrame("bad", data::NewField("a", std::nullopt, std::vector<double>{1, 2}),
                            data::NewField("b", std::nullopt, std::vector<double>{1}));
  EXPECT_EQ(w.WriteFrame(base::Context(), "A", "x", *bad).Message(),
            "frame has different field lengths, field 0 is len 2 but field 1 is len 1");
  EXPECT_EQ(sent.size(), 1u);

  // Another format: the message goes without frame bytes.
  chunkedDataWriter other(static_cast<DataFrameFormat>(5), [&](const pluginv2::QueryChunkedDataResponse& m) {
    sent.push_back(m);
    return base::Error();
  });
  EXPECT_FALSE(other.WriteFrame(base::Context(), "A", "x", *frame));
  EXPECT_TRUE(sent.back().frame().empty());
  EXPECT_EQ(sent.back().status(), 200);
}

// The writer keeps one message for every frame: a small frame after a large one must carry its own
// bytes only, exactly as encoded alone.
TEST(ChunkedDataWriter, EachFrameGoesAsEncodedAloneAfterALargerOne) {
  std::vector<double> many(5000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i) / 7;
  auto large = data::NewFrame("large", data::NewField("v", std::nullopt, many));
  auto small = data::NewFrame("small", data::NewField("v", std::nullopt, std::vector<double>{1.5}));
  for (DataFrameFormat format : {DataFrameFormat::kArrow, DataFrameFormat::kJSON}) {
    std::vector<pluginv2::QueryChunkedDataResponse> sent;
    chunkedDataWriter w(format, [&](const pluginv2::QueryChunkedDataResponse& m) {
      sent.push_back(m);
      return base::Error();
    });
    ASSERT_FALSE(w.WriteFrame(base::Context(), "A", "big", *large));
    ASSERT_FALSE(w.WriteFrame(base::Context(), "A", "s", *small));
    ASSERT_FALSE(w.WriteFrame(base::Context(), "A", "s", *small));
    ASSERT_EQ(sent.size(), 3u);
    auto alone = [&](const data::Frame& f, data::FrameInclude include) {
      return format == DataFrameFormat::kArrow ? data::MarshalArrow(f).value() : data::FrameToJSON(f, include).value();
    };
    EXPECT_TRUE(sent[0].frame() == alone(*large, data::IncludeAll));
    EXPECT_TRUE(sent[1].frame() == alone(*small, data::IncludeAll));
    EXPECT_TRUE(sent[2].frame() == alone(*small, data::IncludeDataOnly));
    EXPECT_EQ(sent[2].frameid(), "s");
  }
}

// With format JSON, a key whose first frame could not be encoded has sent no schema yet, so its
// next frame must carry one: the host cannot read data-only chunks of a key it has no schema for.
TEST(ChunkedDataWriter, SchemaGoesWithTheFirstFrameThatIsSent) {
  std::vector<pluginv2::QueryChunkedDataResponse> sent;
  chunkedDataWriter w(DataFrameFormat::kJSON, [&](const pluginv2::QueryChunkedDataResponse& m) {
    sent.push_back(m);
    return base::Error();
  });
  auto bad = data::NewFrame("f", data::NewField("a", std::nullopt, std::vector<double>{1, 2}),
                            data::NewField("b", std::nullopt, std::vector<double>{1}));
  auto good = data::NewFrame("f", data::NewField("a", std::nullopt, std::vector<double>{1}),
                             data::NewField("b", std::nullopt, std::vector<double>{2}));
  EXPECT_TRUE(w.WriteFrame(base::Context(), "A", "x", *bad));
  ASSERT_FALSE(w.WriteFrame(base::Context(), "A", "x", *good));
  ASSERT_FALSE(w.WriteFrame(base::Context(), "A", "x", *good));
  // "A-x" and "A-y" are distinct keys; the same frame id under another refId is another key too.
  ASSERT_FALSE(w.WriteFrame(base::Context(), "A", "y", *good));
  ASSERT_FALSE(w.WriteFrame(base::Context(), "B", "x", *good));
  ASSERT_EQ(sent.size(), 4u);
  const std::vector<bool> has_schema = {true, false, true, true};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].frame().find("\"schema\"") != std::string::npos, has_schema[i]) << i;
    EXPECT_NE(sent[i].frame().find("\"data\""), std::string::npos) << i;
    EXPECT_EQ(sent[i].format(), pluginv2::JSON);
  }
  EXPECT_EQ(good->RefID, "B");  // the caller's frame carries the refId it was last written under
}

}  // namespace
}  // namespace orvane::backend
