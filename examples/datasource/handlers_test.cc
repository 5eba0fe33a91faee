#include "handlers.h"
#include "health_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/usage_fault.h"
#include "data/frame.h"
#include "data/frame_json.h"
#include "json/reader.h"

namespace orvane::examples::datasource {
namespace {

TEST(ParseNumberArray, TakesOnlyAnArrayOfNumbers) {
  EXPECT_EQ(*ParseNumberArray(" [1, 2.5, -3e2] "), (std::vector<double>{1, 2.5, -300}));
  EXPECT_TRUE(ParseNumberArray("[]")->empty());
  // Covers empty input, a wrong outer type, a wrong element type, trailing text, an unclosed array
  // and nesting.
  for (const char* bad : {"", "{}", "[1,\"2\"]", "[1] x", "[1,", "null", "[[1]]"}) {
    EXPECT_FALSE(ParseNumberArray(bad).ok()) << bad;
  }
}

TEST(WithMember, AddsTheMemberAndSortsKeepingValuesByteForByte) {
  struct Case {
    std::string in, key, value, want;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":{"z":[1, 2]}})", "mutated", "true", R"({"a":{"z":[1, 2]},"b":1,"mutated":true})"},
      {"", "converted", "true", R"({"converted":true})"},
      {" {} ", "converted", "true", R"({"converted":true})"},
      // Large integers and exact number texts survive (no trip through double).
      {R"({"n":12345678901234567890,"f":1.10})", "x", "1", R"({"f":1.10,"n":12345678901234567890,"x":1})"},
      // The added member replaces one of the same name; a repeated name keeps its last value.
      {R"({"mutated":false,"a":1,"a":2})", "mutated", "true", R"({"a":2,"mutated":true})"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = WithMember(c.in, c.key, c.value);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Three are valid JSON but not objects; the rest are an unclosed object, text after the end and
  // a member without a value.
  for (const char* bad : {"[1]", "null", "\"x\"", "{", R"({"a":1} x)", R"({"a":})"}) {
    EXPECT_FALSE(WithMember(bad, "k", "true").ok()) << bad;
  }
}

TEST(ParseCount, AcceptsOnlyWholeNumbersInRange) {
  // -1 can never be a valid count, so a failed parse shows up as a mismatch.
  EXPECT_EQ(ParseCount("count/0").value_or(-1), 0);
  EXPECT_EQ(ParseCount("count/100000").value_or(-1), 100000);
  // 100001 is one past the limit; the others have no digits, a sign, a trailing letter or a
  // leading space.
  for (const char* bad : {"count/", "count/100001", "count/-1", "count/1x", "count/ 1", "count/+1"}) {
    EXPECT_FALSE(ParseCount(bad).ok()) << bad;
  }
}

// Records the packets of a stream; cancels `cancel` once `cancel_after` packets were sent.
class Packets final : public backend::StreamPacketSender {
 public:
  base::Error Send(const backend::StreamPacket& p) override {
    data.push_back(p.Data.bytes);
    // Cancelling from inside the send makes the number of packets exact: the handler meets the
    // cancelled context at its next wait, before it can send again. The default -1 equals no size,
    // so such a recorder never cancels.
    if (static_cast<int>(data.size()) == cancel_after) cancel.Cancel();
    return nullptr;
  }
  std::vector<std::string> data;
  int cancel_after = -1;
  base::Canceler cancel;
};

TEST(RunStream, CountSendsSchemaOnceThenDataOnly) {
  ExampleHandlers h;
  Packets packets;
  backend::StreamSender sender(packets);
  backend::RunStreamRequest req;
  req.Path = "count/3";
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the stream ended well.
  ASSERT_FALSE(h.RunStream(base::Context(), req, sender));
  ASSERT_EQ(packets.data.size(), 3u);
  // Only this packet has the schema; the two after it carry just the changed value.
  EXPECT_EQ(packets.data[0],
            R"({"schema":{"name":"count","fields":[{"name":"n","type":"number","typeInfo":{"frame":"int64"}}]},)"
            R"("data":{"values":[[0]]}})");
  EXPECT_EQ(packets.data[1], R"({"data":{"values":[[1]]}})");
  EXPECT_EQ(packets.data[2], R"({"data":{"values":[[2]]}})");

  req.Path = "count/x";
  EXPECT_TRUE(h.RunStream(base::Context(), req, sender));
}

TEST(RunStream, TickerEndsWhenCancelledFailAndThrowFail) {
  ExampleHandlers h;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  Packets packets;
  // The recorder gets the canceler of the very context passed to the ticker below; without that
  // link the ticker would never return.
  packets.cancel = cancel;
  packets.cancel_after = 3;
  backend::StreamSender sender(packets);
  backend::RunStreamRequest req;
  req.Path = "ticker";
  EXPECT_FALSE(h.RunStream(ctx, req, sender));
  // The third packet triggers the cancel, so ticks 0, 1 and 2 are recorded and the stream ends
  // without an error.
  EXPECT_EQ(packets.data, (std::vector<std::string>{R"({"tick":0})", R"({"tick":1})", R"({"tick":2})"}));

  req.Path = "fail";
  base::Error err = h.RunStream(base::Context(), req, sender);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stream failed");
  req.Path = "throw";
  // The fault passes through RunStream as an exception and is not turned into a returned error.
  EXPECT_THROW(h.RunStream(base::Context(), req, sender).IgnoreError(), base::UsageFault);
  req.Path = "elsewhere";
  EXPECT_EQ(h.RunStream(base::Context(), req, sender).Message(), "stream not found: elsewhere");
}

class Chunks final : public backend::ChunkedDataWriter {
 public:
  base::Error WriteError(const base::Context&, std::string_view ref, backend::Status status,
                         const base::Error& err) override {
    out.push_back(std::string(ref) + " error " + std::to_string(status.code()) + " " + err.Message());
    return nullptr;
  }
  base::Error WriteFrame(const base::Context&, std::string_view ref, std::string_view id, data::Frame& frame) override {
    // The frame is turned into text during the call, so the record does not depend on the frame
    // afterwards. A failed conversion gives "?", which matches no expected line.
    out.push_back(std::string(ref) + " " + std::string(id) + " " +
                  data::FrameToJSON(frame, data::IncludeDataOnly).value_or("?"));
    return nullptr;
  }
  std::vector<std::string> out;
};

TEST(QueryChunkedData, FramesPerModelAndErrorsInQueryOrder) {
  ExampleHandlers h;
  backend::QueryChunkedDataRequest req;
  auto add = [&](std::string ref, std::string model) {
    backend::DataQuery q;
    q.RefID = std::move(ref);
    q.JSON.bytes = std::move(model);
    req.Queries.push_back(std::move(q));
  };
  add("A", "{}");
  add("B", R"({"frames":1,"rows":2})");
  add("C", R"({"fail":true})");
  add("D", R"({"frames":-1})");
  add("E", R"({"frames":0})");
  add("F", R"({"frames":10000,"rows":1001})");
  add("G", R"({"rows":"3"})");
  Chunks w;
  ASSERT_FALSE(h.QueryChunkedData(base::Context(), req, w));
  // A model member of the wrong type is answered with the decoder's error.
  ASSERT_EQ(w.out.size(), 7u);
  EXPECT_EQ(w.out.back(), R"(G error 400 decode ChunkModel: member "rows": expected an integer, found a string)");
  w.out.pop_back();
  EXPECT_EQ(w.out, (std::vector<std::string>{
                       R"(A f0 {"data":{"values":[[0,1,2]]}})",
                       R"(A f1 {"data":{"values":[[0,1,2]]}})",
                       R"(B f0 {"data":{"values":[[0,1]]}})",
                       "C error 400 bad query",
                       "D error 400 frames must be from 0 to 10000",
                       "F error 400 frames times rows must be at most 10000000",
                   }));
}

TEST(MutateAdmission, SaysWhyAnObjectIsRefused) {
  ExampleHandlers h;
  const size_t deep = json::Reader::kMaxDepth + 1;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1,"a":2})", ""},
      {"", "object must be a JSON object"},
      {"[1]", "object must be a JSON object"},
      {R"({"a":)", "object must be a JSON object"},
      {R"({"a":)" + std::string(deep, '[') + std::string(deep, ']') + "}", "object is nested deeper than 10000 levels"},
  };
  for (const auto& [object, refusal] : cases) {
    backend::AdmissionRequest req;
    req.ObjectBytes = object;
    base::Result<backend::MutationResponse> resp = h.MutateAdmission(base::Context(), req);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->Allowed, refusal.empty()) << object.substr(0, 20);
    if (!refusal.empty()) {
      ASSERT_TRUE(resp->Result.has_value());
      EXPECT_EQ(resp->Result->Message, refusal);
    }
  }
}

TEST(ValidateAdmission, NeedsANonEmptyStringName) {
  ExampleHandlers h;
  struct Case {
    const char* object;
    bool allowed;
  };
  // The refused objects include a repeated name whose last value is a number, an unclosed object
  // with a good name, and empty input.
  for (const Case& c : std::vector<Case>{{R"({"name":"x"})", true},
                                         {R"({"a":1,"name":"x","b":[2]})", true},
                                         {R"({"name":""})", false},
                                         {R"({"name":1})", false},
                                         {R"({"name":"x","name":2})", false},
                                         {R"({})", false},
                                         {R"(["name"])", false},
                                         {R"({"name":"x")", false},
                                         {"", false}}) {
    backend::AdmissionRequest req;
    req.ObjectBytes = c.object;
    base::Result<backend::ValidationResponse> resp = h.ValidateAdmission(base::Context(), req);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->Allowed, c.allowed) << c.object;
    EXPECT_TRUE(resp->Warnings.empty());
    if (c.allowed) {
      EXPECT_FALSE(resp->Result.has_value()) << c.object;
    } else {
      // Asserted before the fields are read, because reading them through an empty Result would be
      // undefined.
      ASSERT_TRUE(resp->Result.has_value()) << c.object;
      EXPECT_EQ(resp->Result->Status, "Failure");
      EXPECT_EQ(resp->Result->Message, "name is required");
      EXPECT_EQ(resp->Result->Reason, "Invalid");
      EXPECT_EQ(resp->Result->Code, 400);
    }
  }
}

TEST(ValidateAdmission, SaysWhenAnObjectIsNestedTooDeeply) {
  ExampleHandlers h;
  const size_t deep = json::Reader::kMaxDepth + 1;
  backend::AdmissionRequest req;
  req.ObjectBytes = R"({"name":"x","a":)" + std::string(deep, '[') + std::string(deep, ']') + "}";
  base::Result<backend::ValidationResponse> resp = h.ValidateAdmission(base::Context(), req);
  ASSERT_TRUE(resp.ok());
  EXPECT_FALSE(resp->Allowed);
  ASSERT_TRUE(resp->Result.has_value());
  EXPECT_EQ(resp->Result->Message, "object is nested deeper than 10000 levels");
}

}  // namespace
}  // namespace orvane::examples::datasource
