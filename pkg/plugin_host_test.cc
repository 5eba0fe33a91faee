/*
 * Calls the handlers directly, without a server, and checks the full content of their answers.
 * Query builds the inputs and ExpectAnswerFrame holds what the answers have in common, so the
 * query tests differ only in RefIDs, query types and the number of queries. The edge cases are
 * empty names, duplicate RefIDs, no queries and a cancelled context.
 */
#include "pkg/plugin_host.h"

#include <gtest/gtest.h>

#include "data/field.h"
#include "data/frame.h"

namespace orvane::pkg {
namespace {

// MaxDataPoints and JSON are filled in to show that they leave no trace in the answer.
backend::DataQuery Query(std::string ref_id, std::string query_type) {
  backend::DataQuery q;
  q.RefID = std::move(ref_id);
  q.QueryType = std::move(query_type);
  q.MaxDataPoints = 100;
  q.JSON = json::RawMessage{R"({"ignored":true})"};
  return q;
}

// Every answer frame is the same but for its name.
void ExpectAnswerFrame(const backend::DataResponse& r, const std::string& name) {
  EXPECT_TRUE(r.Error.ok());
  EXPECT_EQ(r.Status, backend::Status(200));
  EXPECT_TRUE(r.ErrorSource.empty());
  // A failed ASSERT leaves only this helper, before the index below is used; the calling test
  // still goes on to its next check.
  ASSERT_EQ(r.Frames.size(), 1u);
  const data::Frame& f = *r.Frames[0];
  EXPECT_EQ(f.Name, name);
  // The RefID serves only as the key in Responses; the frame's own stays empty.
  EXPECT_EQ(f.RefID, "");
  ASSERT_EQ(f.Fields.size(), 1u);
  const data::Field& field = *f.Fields[0];
  // The texts are written out here instead of using the header's constants, so a changed constant
  // fails the test.
  EXPECT_EQ(field.Name, "response");
  EXPECT_FALSE(field.Labels.has_value());
  EXPECT_EQ(field.Type(), data::FieldTypeString);
  ASSERT_EQ(field.Len(), 1);
  EXPECT_EQ(field.At(0).As<std::string>(), "quillet response");
  ASSERT_NE(f.Meta, nullptr);
  ASSERT_EQ(f.Meta->Notices.size(), 1u);
  EXPECT_EQ(f.Meta->Notices[0],
            (data::Notice{data::NoticeSeverityInfo, "quillet query works. but not fully implemented", "", {}}));
  // Nothing else is set in the metadata.
  base::Result<std::string> meta_json = f.Meta->MarshalJSON();
  ASSERT_TRUE(meta_json.ok()) << meta_json.error().Message();
  EXPECT_EQ(
      *meta_json,
      R"({"typeVersion":[0,0],"notices":[{"severity":"info","text":"quillet query works. but not fully implemented"}]})");
}

TEST(PluginHost, CheckHealthAlwaysOK) {
  PluginHost host;
  backend::CheckHealthRequest full;
  full.PluginContext.OrgID = 7;
  full.PluginContext.User = backend::User{"admin", "Admin", "a@example.com", "Admin"};
  full.SetHTTPHeader("Authorization", "Bearer x");
  // Cancelled before either call, so both the empty and the full request must get OK under a dead
  // context.
  auto [cancelled, cancel] = base::WithCancel(base::Context());
  cancel.Cancel();
  // Whatever the request and the context hold.
  for (const backend::CheckHealthRequest& req : {backend::CheckHealthRequest{}, full}) {
    base::Result<backend::CheckHealthResult> res = host.CheckHealth(cancelled, req);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->Status, backend::HealthStatus::kOk);
    EXPECT_EQ(res->Message, "quillet datasource just works but does nothing");
    EXPECT_TRUE(res->JSONDetails.empty());
  }
}

TEST(PluginHost, QueryDataAnswersEveryQueryUnderItsRefID) {
  PluginHost host;
  backend::QueryDataRequest req;
  req.Format = backend::DataFrameFormat::kJSON;  // not read
  // "B" has an empty QueryType and so an unnamed frame; the last query has an empty RefID, which
  // is a key like the others.
  req.Queries = {Query("A", "timeSeries"), Query("B", ""), Query("", "logs")};
  base::Result<backend::QueryDataResponse> res = host.QueryData(base::Context(), req);
  ASSERT_TRUE(res.ok());
  // QueryData leaves Format at its default, although the request asked for JSON.
  EXPECT_EQ(res->Format, backend::DataFrameFormat::kArrow);
  ASSERT_EQ(res->Responses.size(), 3u);
  ExpectAnswerFrame(res->Responses.at("A"), "timeSeries");
  ExpectAnswerFrame(res->Responses.at("B"), "");
  ExpectAnswerFrame(res->Responses.at(""), "logs");
}

TEST(PluginHost, QueryDataEdgeCases) {
  PluginHost host;
  backend::QueryDataRequest none;
  // No queries means success with an empty map, not an error.
  base::Result<backend::QueryDataResponse> empty = host.QueryData(base::Context(), none);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Responses.empty());

  // The later of two queries with one RefID wins.
  backend::QueryDataRequest dup;
  dup.Queries = {Query("A", "first"), Query("A", "second")};
  base::Result<backend::QueryDataResponse> res = host.QueryData(base::Context(), dup);
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(res->Responses.size(), 1u);
  ExpectAnswerFrame(res->Responses.at("A"), "second");
}

}  // namespace
}  // namespace orvane::pkg
