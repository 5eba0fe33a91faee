#include "backend/request_json.h"

#include <gtest/gtest.h>

#include "backend/admission.h"
#include "backend/conversion.h"
#include "config/orvane_cfg.h"
#include "json/writer.h"

namespace orvane::backend {
namespace {

// The document deliberately mixes letter cases, an unknown member and nulls: none of them may fail
// the read or keep the members after them from being read.
TEST(QueryDataRequestJSON, ReadsTheStandardForm) {
  QueryDataRequest req;
  ASSERT_EQ(UnmarshalJSON(req, R"({
      "pluginContext": {"OrgID": 4, "User": {"Login": "x"}},
      "headers": {"http_A": "1", "http_B": null},
      "FORMAT": 1,
      "Unknown": [1, {"x": null}],
      "Queries": [
        {"refId": "A", "QUERYTYPE": "range", "maxdatapoints": 9, "Interval": 1500000000,
         "TimeRange": {"from": "2024-05-06T07:08:09.123456789Z", "TO": "2024-05-06T09:08:09+02:00"},
         "Json": {"expr" : "up", "n": [1, 2.5]}},
        {"RefID": "B", "JSON": null, "TimeRange": null},
        null
      ]})"),
            nullptr);
  EXPECT_EQ(req.PluginContext.OrgID, 0);  // passed over: the call's own context is put in
  // A null header value still creates its key, with an empty string as the value.
  EXPECT_EQ(req.Headers, (FlatHeaders{{"http_A", "1"}, {"http_B", ""}}));
  EXPECT_EQ(req.Format, DataFrameFormat::kJSON);
  ASSERT_EQ(req.Queries.size(), 3u);
  const DataQuery& a = req.Queries[0];
  EXPECT_EQ(a.RefID, "A");
  EXPECT_EQ(a.QueryType, "range");
  EXPECT_EQ(a.MaxDataPoints, 9);
  EXPECT_EQ(a.Interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(a.TimeRange.From.FormatRFC3339Nano(), "2024-05-06T07:08:09.123456789Z");
  // To is 09:08:09 at +02:00, which is 07:08:09 UTC, and From lies 123456789 ns after that same
  // instant, so the difference is negative. The reader applies the offset and does not demand that
  // From comes before To.
  EXPECT_EQ(a.TimeRange.Duration(), std::chrono::hours(0) + std::chrono::nanoseconds(-123456789));
  EXPECT_EQ(a.JSON.view(), R"({"expr" : "up", "n": [1, 2.5]})");  // kept as sent
  EXPECT_EQ(req.Queries[1].JSON.view(), "null");
  // A null element is not dropped: it takes its place in the array as a default query, hence the
  // size of 3 above.
  EXPECT_EQ(req.Queries[2], DataQuery{});

  // Both documents succeed on the same object, and neither adds a query to it.
  QueryDataRequest empty;
  EXPECT_EQ(UnmarshalJSON(empty, "null"), nullptr);
  EXPECT_EQ(UnmarshalJSON(empty, "{}"), nullptr);
  EXPECT_TRUE(empty.Queries.empty());
}

TEST(QueryDataRequestJSON, RefusesWhatDoesNotDecode) {
  struct Case {
    const char* json;
    const char* error_prefix;
  };
  // Each prefix names the reader step that fails, so the rows also pin the JSON type a member
  // expects. The unclosed plugin context fails in Skip: a member that is passed over must still be
  // well formed.
  const std::vector<Case> cases = {
      {R"([1])", "ReadObject: expect { or n, but found ["},
      {R"({"Queries":[{"Interval":1.5}]})", "ReadInt64: expect integer, but found 1.5"},
      {R"({"Queries":[{"TimeRange":{"From":"yesterday"}}]})", "ReadTime: parsing time \"yesterday\": "},
      {R"({"Queries":[{"TimeRange":{"From":0}}]})", "ReadString: expect \", but found 0"},
      {R"({"Queries":{}})", "ReadArray: expect [ or n, but found {"},
      {R"({"Headers":{"a":1}})", "ReadString: expect \", but found 1"},
      {R"({"Format":"JSON"})", "ReadInt32: "},
      {R"({"PluginContext":{)", "Skip: "},
      {R"({} {})", "ReadEnd: expect end of input, but found {"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A new request for each row, so whatever a failed read left behind cannot affect the next
    // one.
    QueryDataRequest req;
    base::Error err = UnmarshalJSON(req, c.json);
    ASSERT_TRUE(err);
    // With a start position of 0, rfind can match only at index 0, which makes this a starts-with
    // test; the rest of the message stays open.
    EXPECT_EQ(err.Message().rfind(c.error_prefix, 0), 0u) << err.Message();
  }
}

TEST(QueryDataRequestJSON, WritesWhatItReads) {
  QueryDataRequest req;
  req.Headers = {{"http_A", "<1>"}};
  req.Queries.resize(2);
  // Points into the vector, so it is taken after the resize; a later resize could leave it
  // dangling.
  DataQuery& q = req.Queries[0];
  q.RefID = "A";
  q.Interval = std::chrono::seconds(2);
  // The 500 ns in From show that the fraction of a second survives the round trip.
  q.TimeRange = {base::Time::Unix(1, 500), base::Time::Unix(61, 0)};
  q.JSON = json::RawMessage{R"({"a":1})"};
  req.Queries[1].RefID = "B";  // no model: null
  req.Format = DataFrameFormat::kJSON;
  base::Result<std::string> doc = MarshalJSON(req);
  ASSERT_TRUE(doc.ok());
  // The expected text stops at the opening quote of From, so the written instant is not pinned
  // here but compared after reading back. It does pin the escaping of angle brackets and the 2 s
  // interval as 2000000000.
  EXPECT_NE(doc->find(R"("Headers":{"http_A":"\u003c1\u003e"},"Queries":[{"RefID":"A","QueryType":"",)"
                      R"("MaxDataPoints":0,"Interval":2000000000,"TimeRange":{"From":")"),
            std::string::npos)
      << *doc;
  EXPECT_NE(doc->find(R"("JSON":{"a":1}},{"RefID":"B")"), std::string::npos) << *doc;
  EXPECT_NE(doc->find(R"("JSON":null}],"Format":1})"), std::string::npos) << *doc;

  QueryDataRequest back;
  ASSERT_EQ(UnmarshalJSON(back, *doc), nullptr);
  EXPECT_EQ(back.Headers, req.Headers);
  EXPECT_EQ(back.Format, req.Format);
  ASSERT_EQ(back.Queries.size(), 2u);
  EXPECT_EQ(back.Queries[0].Interval, q.Interval);
  EXPECT_TRUE(back.Queries[0].TimeRange.From.Equal(q.TimeRange.From));
  EXPECT_EQ(back.Queries[0].JSON, q.JSON);

  // A model that is not JSON would corrupt the document: refused.
  q.JSON = json::RawMessage{"{"};
  // Since q refers to the first query of req, the broken model set through it is what this call
  // meets.
  EXPECT_EQ(MarshalJSON(req).error().Message(), "invalid JSON in query model");
}

// The model goes into the standard form compact and escaped as the writer escapes, not as its bytes
// came (the host compares converted queries by their bytes).
TEST(DataQueryJSON, ModelIsWrittenInTheStandardForm) {
  struct Case {
    std::string model, want;
  };
  const Case cases[] = {
      {"{ \"a\" : [ 1 , 2.50e1 ] ,\n \"b\" : true }", R"({"a":[1,2.50e1],"b":true})"},
      {R"("x<y & \u00e9\/\u0041")", R"("x\u003cy \u0026 é/A")"},
      {" null ", "null"},
      {R"({"a":{"b":{}}, "c":[[],[null]]})", R"({"a":{"b":{}},"c":[[],[null]]})"},
  };
  for (const Case& c : cases) {
    DataQuery q;
    q.JSON = json::RawMessage{c.model};
    base::Result<std::string> doc = MarshalJSON(q);
    ASSERT_TRUE(doc.ok()) << c.model;
    EXPECT_TRUE(doc->ends_with(R"("JSON":)" + c.want + "}")) << *doc;
  }
}

TEST(PluginContextJSON, SecretsAreNeverWritten) {
  PluginContext p;
  p.OrgID = 3;
  p.DataSourceInstanceSettings.emplace();
  p.DataSourceInstanceSettings->DecryptedSecureJSONData = {{"password", "hunter2"}};
  p.DataSourceInstanceSettings->JSONData = json::RawMessage{R"({"url":"x"})"};
  p.OrvaneConfig = config::NewOrvaneCfg({{"k", "secret-key"}});
  std::string out;
  json::Writer w(out);
  ASSERT_EQ(WriteJSON(w, p), nullptr);
  // The search is for the secret values rather than for member names, so it would catch a leak
  // under any member.
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret-key"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("OrgID":3,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("JSONData":{"url":"x"})"), std::string::npos) << out;
  EXPECT_FALSE(IsEmpty(p));
  EXPECT_TRUE(IsEmpty(PluginContext{}));
}

// The admission and conversion records: their member names, empty members left out, bytes in
// base64, and reading back.
TEST(AdmissionAndConversionJSON, StandardForms) {
  struct Case {
    const char* name;
    base::Result<std::string> got;
    const char* want;
  };
  AdmissionRequest adm;
  adm.Operation = AdmissionRequestOperation::kDelete;
  adm.Kind = {"g", "", "K"};
  adm.ObjectBytes = "{}";
  ConversionRequest conv;
  conv.UID = "u";
  conv.TargetVersion = {"", "v2"};
  conv.Objects = {{"x", "text/plain"}, {"y", ""}};
  const std::vector<Case> cases = {
      {"empty admission", MarshalJSON(AdmissionRequest{}), "{}"},
      {"admission", MarshalJSON(adm), R"({"operation":2,"kind":{"group":"g","kind":"K"},"object_bytes":"e30="})"},
      {"status", MarshalJSON(StatusResult{"Failure", "", "Invalid", 400}),
       R"({"status":"Failure","reason":"Invalid","code":400})"},
      {"refused", MarshalJSON(ValidationResponse{false, StatusResult{}, {"w"}}), R"({"result":{},"warnings":["w"]})"},
      {"allowed", MarshalJSON(ValidationResponse{true, std::nullopt, {}}), R"({"allowed":true})"},
      {"mutation", MarshalJSON(MutationResponse{true, std::nullopt, {}, "\xff"}),
       R"({"allowed":true,"object_bytes":"/w=="})"},
      {"conversion request", MarshalJSON(conv), R"({"uid":"u","target_version":{"version":"v2"},"objects":[{},{}]})"},
      {"conversion response", MarshalJSON(ConversionResponse{}), "{}"},
      {"version", MarshalJSON(GroupVersion{"g", "v"}), R"({"group":"g","version":"v"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.ok()) << c.got.error().Message();
    EXPECT_EQ(*c.got, c.want);
  }

  AdmissionRequest adm_back;
  ASSERT_EQ(UnmarshalJSON(adm_back, *MarshalJSON(adm)), nullptr);
  EXPECT_EQ(adm_back.Operation, adm.Operation);
  EXPECT_EQ(adm_back.Kind, adm.Kind);
  EXPECT_EQ(adm_back.ObjectBytes, adm.ObjectBytes);
  MutationResponse mut;
  ASSERT_EQ(UnmarshalJSON(mut, R"({"ALLOWED":true,"result":{"code":409},"warnings":["a","b"],"object_bytes":"/w=="})"),
            nullptr);
  EXPECT_TRUE(mut.Allowed);
  ASSERT_TRUE(mut.Result);
  EXPECT_EQ(mut.Result->Code, 409);
  EXPECT_EQ(mut.Warnings, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(mut.ObjectBytes, "\xff");
  EXPECT_EQ(UnmarshalJSON(mut, R"({"object_bytes":"%%%"})").Message().rfind("ReadBytes: illegal base64 data", 0), 0u);
  ConversionResponse resp;
  ASSERT_EQ(UnmarshalJSON(resp, R"({"uid":"u","result":{"status":"Success"},"objects":[{},{}]})"), nullptr);
  EXPECT_EQ(resp.UID, "u");
  EXPECT_EQ(resp.Result->Status, "Success");
  EXPECT_EQ(resp.Objects.size(), 2u);
}

}  // namespace
}  // namespace orvane::backend
