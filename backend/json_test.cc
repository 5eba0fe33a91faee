// The JSON form of query answers: what is written, what is read back, the reading errors and the
// deep copies.
#include "backend/json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/frame_json.h"
#include "json/any.h"
#include "json/writer.h"

namespace orvane::backend {
namespace {

// Makes a new frame on each call, so tests can compare pointers. The value 1.5 is exact in binary
// and survives the trip through text.
std::shared_ptr<data::Frame> SampleFrame() {
  return data::NewFrame("x", data::NewField("v", std::nullopt, std::vector<double>{1.5}));
}

// The frame's own document, spliced into expected texts so that these tests do not depend on its
// layout. The frame must be writable, as the result is not checked.
std::string FrameDoc(const data::Frame& f) { return *data::MarshalJSON(f); }

std::string Marshal(const DataResponse& d) {
  auto r = MarshalJSON(d);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

std::string Marshal(const QueryDataResponse& q) {
  auto r = MarshalJSON(q);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

TEST(DataResponseJSON, Members) {
  auto frame = SampleFrame();
  DataResponse ok;
  ok.Status = 200;
  ok.Frames.push_back(frame);
  EXPECT_EQ(Marshal(ok), R"({"status":200,"frames":[)" + FrameDoc(*frame) + "]}");

  DataResponse timeout;
  // No status is set, so the 504 in the expected text is derived from the deadline error, which is
  // found through the wrapping. The message also carries all three characters that must be
  // escaped.
  timeout.Error = base::Wrap(base::DeadlineExceeded(), "query <a> & <b>");
  timeout.ErrorSource = kSourceDownstream;
  EXPECT_EQ(Marshal(timeout), R"({"error":"query \u003ca\u003e \u0026 \u003cb\u003e: context deadline exceeded",)"
                              R"("errorSource":"downstream","status":504})");

  EXPECT_EQ(Marshal(DataResponse{}), R"({"status":200})");
  DataResponse odd;
  // 42 is not accepted as a status. Without an error the member is left out, giving {}; once an
  // error is set below, 500 takes its place.
  odd.Status = 42;
  EXPECT_EQ(Marshal(odd), "{}");
  odd.Error = base::New("boom");
  EXPECT_EQ(Marshal(odd), R"({"error":"boom","errorSource":"","status":500})");
  odd.ErrorSource = "elsewhere";  // written as stored
  // A usable stored status wins over the 500 that the error alone would give.
  odd.Status = 404;
  EXPECT_EQ(Marshal(odd), R"({"error":"boom","errorSource":"elsewhere","status":404})");

  DataResponse with_null;
  with_null.Frames = {frame, nullptr};
  EXPECT_EQ(Marshal(with_null), R"({"status":200,"frames":[)" + FrameDoc(*frame) + ",null]}");
}

TEST(QueryDataResponseJSON, ResultsInKeyOrder) {
  QueryDataResponse q;
  EXPECT_EQ(Marshal(q), R"({"results":{}})");
  q.Format = DataFrameFormat::kJSON;  // never written
  q.Responses["B"].Status = 201;
  q.Responses["A"].Error = base::New("x");
  // The order follows the raw keys: "<" is 0x3C and "A" is 0x41. Sorted by the escaped form, which
  // starts with a backslash (0x5C), this key would come last.
  q.Responses["<&>"];  // "<" sorts before "A"
  EXPECT_EQ(Marshal(q),
            R"({"results":{"\u003c\u0026\u003e":{"status":200},"A":{"error":"x","errorSource":"","status":500},)"
            R"("B":{"status":201}}})");
}

TEST(QueryDataResponseJSON, WriterHooks) {
  QueryDataResponse q;
  q.Responses["<"].Status = 200;
  std::string out;
  json::Writer w(out, json::Escape::kNone);
  w.BeginArray();
  ASSERT_FALSE(WriteJSON(w, q));
  EXPECT_EQ(w.escape(), json::Escape::kNone);
  w.String("<");
  ASSERT_TRUE(json::WriteAny(w, base::Any(DataResponseJSON{std::make_shared<DataResponse>()})));
  ASSERT_TRUE(json::WriteAny(w, base::Any(QueryDataResponseJSON{nullptr})));
  w.EndArray();
  EXPECT_EQ(out, R"([{"results":{"\u003c":{"status":200}}},"<",{"status":200},null])");

  // A frame that cannot be written: the error, and the bytes before it.
  DataResponse bad;
  bad.Frames.push_back(data::NewFrame("", data::NewField("", std::nullopt, std::vector<double>{1, 2}),
                                      data::NewField("", std::nullopt, std::vector<double>{1})));
  const char* kRagged = "frame has different field lengths, field 0 is len 2 but field 1 is len 1";
  EXPECT_EQ(MarshalJSON(bad).error().Message(), kRagged);
  EXPECT_EQ(*MarshalJSON(bad), R"({"status":200,"frames":[)");
  EXPECT_EQ(*bad.MarshalJSON(), R"({"status":200,"frames":[)");
  std::string partial;
  EXPECT_EQ(AppendJSON(partial, bad).Message(), kRagged);
  EXPECT_EQ(partial, R"({"status":200,"frames":[)");
  QueryDataResponse qbad;
  qbad.Responses["A"] = bad;
  EXPECT_EQ(MarshalJSON(qbad).error().Message(), kRagged);
  EXPECT_EQ(*qbad.MarshalJSON(), R"({"results":{"A":{"status":200,"frames":[)");
  std::string any_out;
  json::Writer aw(any_out);
  EXPECT_FALSE(json::WriteAny(aw, base::Any(DataResponseJSON{std::make_shared<DataResponse>(bad)})));
  EXPECT_FALSE(json::WriteAny(aw, base::Any(std::vector<base::Any>{1, bad})));
  EXPECT_EQ(any_out, "");
}

// Responses held by value in an Any, alone or inside other values, are written in their own form.
TEST(QueryDataResponseJSON, AnyHoldingAResponse) {
  QueryDataResponse q;
  q.Responses["<"].Status = 404;
  DataResponse d;
  d.Frames.push_back(SampleFrame());
  const std::string d_doc = R"({"status":200,"frames":[)" + FrameDoc(*d.Frames[0]) + "]}";
  struct Case {
    const char* name;
    base::Any value;
    std::string want;
  };
  const Case cases[] = {
      {"data response", d, d_doc},
      {"empty data response", DataResponse{}, R"({"status":200})"},
      {"query response", q, R"({"results":{"\u003c":{"status":404}}})"},
      {"in a list", std::vector<base::Any>{q, d}, R"([{"results":{"\u003c":{"status":404}}},)" + d_doc + "]"},
      {"in an object", std::map<std::string, base::Any>{{"r", QueryDataResponse{}}}, R"({"r":{"results":{}}})"},
  };
  for (const Case& c : cases) {
    std::string out;
    json::Writer w(out);
    EXPECT_TRUE(json::WriteAny(w, c.value)) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// A response is empty only when its map of answers is absent: a present empty one ("results":{}
// read, or set by hand) survives copies, as a present empty frames list does.
TEST(QueryDataResponseJSON, PresentEmptyResultsMap) {
  QueryDataResponse absent;
  EXPECT_TRUE(IsEmpty(absent));
  for (const char* doc : {R"({"results":{}})", R"({"results":null})"}) {
    QueryDataResponse q;
    ASSERT_FALSE(UnmarshalJSON(q, doc));
    EXPECT_TRUE(q.ResponsesPresent) << doc;
    EXPECT_FALSE(IsEmpty(q)) << doc;
    EXPECT_FALSE(IsEmpty(DeepCopy(q))) << doc;
    EXPECT_EQ(Marshal(q), R"({"results":{}})");
  }
  QueryDataResponse unread;
  ASSERT_FALSE(UnmarshalJSON(unread, "null"));
  EXPECT_TRUE(IsEmpty(unread));

  QueryDataResponse present;
  present.ResponsesPresent = true;
  QueryDataResponse out;
  out.Responses["old"];
  DeepCopyInto(present, out);
  EXPECT_TRUE(out.Responses.empty());
  EXPECT_FALSE(IsEmpty(out));
  DeepCopyInto(absent, out);  // absent in, absent out
  EXPECT_TRUE(IsEmpty(out));
}

TEST(QueryDataResponseJSON, Reading) {
  QueryDataResponse q;
  ASSERT_FALSE(UnmarshalJSON(q, R"({"results":{"A":{"status":404}}})"));
  ASSERT_EQ(q.Responses.size(), 1u);
  const DataResponse& a = q.Responses.at("A");
  EXPECT_EQ(a.Status, Status(404));
  EXPECT_FALSE(a.Error);
  EXPECT_TRUE(a.Frames.empty());

  // An empty refId is an ordinary key. The read goes into the same `q`, and the size of 1 shows
  // that "A" was replaced, not joined.
  ASSERT_FALSE(UnmarshalJSON(q, R"({"results":{"":{}}})"));
  ASSERT_EQ(q.Responses.size(), 1u);
  EXPECT_EQ(q.Responses.count(""), 1u);

  ASSERT_FALSE(UnmarshalJSON(q, "null"));  // unchanged
  EXPECT_EQ(q.Responses.count(""), 1u);
  // Here the member is present, so the map is cleared although its value is null.
  ASSERT_FALSE(UnmarshalJSON(q, R"({"results":null})"));
  EXPECT_TRUE(q.Responses.empty());

  auto frame = SampleFrame();
  // Combines an escaped character in the error, a null frame and a refId that appears twice with
  // different members.
  const std::string doc = R"({"results":{"B":{"error":"bad \u003c","errorSource":"plugin","status":500,)"
                          R"("frames":[)" +
                          FrameDoc(*frame) + R"(,null]},"A":{"status":1},"A":{"error":"x"}}})";
  ASSERT_FALSE(UnmarshalJSON(q, doc));
  ASSERT_EQ(q.Responses.size(), 2u);
  const DataResponse& b = q.Responses.at("B");
  EXPECT_EQ(b.Error.Message(), "bad <");
  EXPECT_EQ(b.ErrorSource, Source("plugin"));
  EXPECT_EQ(b.Status, Status(500));
  ASSERT_EQ(b.Frames.size(), 2u);
  EXPECT_EQ(FrameDoc(*b.Frames[0]), FrameDoc(*frame));
  EXPECT_EQ(b.Frames[1], nullptr);
  // A repeated key replaces the earlier answer whole.
  EXPECT_EQ(q.Responses.at("A").Status, Status(0));
  EXPECT_EQ(q.Responses.at("A").Error.Message(), "x");
}

TEST(QueryDataResponseJSON, ReadingErrors) {
  struct Case {
    const char* doc;
    const char* error;  // the start of the text
  };
  // Each expected text stops at "#", before the byte position. 2147483648 is 2^31, one more than a
  // 32-bit integer holds, and "Results" fails because names are matched with their case. The "bind
  // l1" error for "x" comes from the frame reader, not from the outer object.
  const Case cases[] = {
      {R"({"results":{},"results":{}})", "read results: already found results, error found in #"},
      {R"({"data":{}})", "bind l1: unexpected field: data, error found in #"},
      {R"({"Results":{}})", "bind l1: unexpected field: Results, error found in #"},
      {R"({"results":{"A":{"meta":1}}})", "bind l2: unexpected field: meta, error found in #"},
      {R"({"results":{"A":{"status":"200"}}})", "ReadInt32: expect number, but found \", error found in #"},
      {R"({"results":{"A":{"status":2147483648}}})", "ReadInt32: number out of range: 2147483648, error found in #"},
      {R"({"results":{"A":{"frames":[{"data":{"values":[[1]]}}]}}})",
       "unmarshalerDecoder: fields is nil, malformed key order or frame without schema, error found in #"},
      {R"({"results":{"A":{"frames":[{"x":1}]}}})", "bind l1: unexpected field: x, error found in #"},
      {R"({"results":[]})", "ReadObject: expect { or n, but found [, error found in #"},
      {R"({"results":{}} x)", "ReadEnd: expect end of input, but found x, error found in #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // A new target for each case, so nothing read before an earlier failure carries over.
    QueryDataResponse q;
    const std::string got = UnmarshalJSON(q, c.doc).Message();
    EXPECT_TRUE(got.starts_with(c.error)) << got;
  }
  // The whole text is checked once. The position is 8 because the opening brace, the quoted name
  // (6 bytes) and the colon have been read when the member is rejected.
  EXPECT_EQ(UnmarshalJSON(*std::make_unique<QueryDataResponse>(), R"({"data":{}})").Message(),
            R"(bind l1: unexpected field: data, error found in #8 byte of ...|{"data":{}}|..., )"
            R"(bigger context ...|{"data":{}}|...)");

  // What was read before the stop stays; the failing frame is not appended.
  QueryDataResponse q;
  auto frame = SampleFrame();
  // Answer "A" and the first frame of "B" are complete when the second frame, which has data but
  // no schema, stops the reading.
  base::Error err = UnmarshalJSON(
      q, R"({"results":{"A":{"status":1},"B":{"frames":[)" + FrameDoc(*frame) + R"(,{"data":{"values":[[1]]}}]}}})");
  ASSERT_TRUE(err);
  EXPECT_EQ(q.Responses.at("A").Status, Status(1));
  EXPECT_EQ(q.Responses.at("B").Frames.size(), 1u);
}

TEST(DataResponseJSON, DeepCopy) {
  DataResponse d;
  // Wrapped so that the original still matches Canceled through its chain, while the copy has only
  // the text.
  d.Error = base::Wrap(base::Canceled(), "stopped");
  d.ErrorSource = kSourceDownstream;
  d.Frames.push_back(SampleFrame());
  DataResponse c = DeepCopy(d);
  EXPECT_EQ(c.Error.Message(), "stopped: context canceled");
  EXPECT_TRUE(base::Is(d.Error, base::Canceled()));
  EXPECT_FALSE(base::Is(c.Error, base::Canceled()));  // a plain error: the chain is gone
  EXPECT_EQ(c.ErrorSource, Source(kSourceDownstream));
  // The original has no status set; the 500 was derived while writing and then read back as a
  // stored status.
  EXPECT_EQ(c.Status, Status(500));  // the effective status
  ASSERT_EQ(c.Frames.size(), 1u);
  // Different objects with the same document: the frame was rebuilt, not shared.
  EXPECT_NE(c.Frames[0], d.Frames[0]);
  EXPECT_EQ(FrameDoc(*c.Frames[0]), FrameDoc(*d.Frames[0]));

  DataResponse plain;
  plain.ErrorSource = kSourcePlugin;  // dropped without an error
  DataResponse pc = DeepCopy(plain);
  EXPECT_EQ(pc.Status, Status(200));
  EXPECT_TRUE(pc.ErrorSource.empty());

  DataResponse unwritable;
  unwritable.Error = base::New("kept?");
  // Lengths 1 and 0 make the frame unwritable. The error alone could have been written, yet the
  // copy must lack it too, because nothing is read back after a failed write.
  unwritable.Frames.push_back(data::NewFrame("", data::NewField("", std::nullopt, std::vector<double>{1}),
                                             data::NewField("", std::nullopt, std::vector<double>{})));
  DataResponse uc = DeepCopy(unwritable);
  EXPECT_FALSE(uc.Error);
  EXPECT_TRUE(IsEmpty(uc));
}

// An empty frames list that is present stays present through reading, writing and copying, and
// keeps the answer from counting as empty; an absent one (or "frames":null) stays absent.
TEST(DataResponseJSON, PresentEmptyFramesList) {
  // The documents use the writer's member order, key order and effective statuses, so reading and
  // writing must give back the same bytes.
  for (const char* doc :
       {R"({"results":{"B":{"status":500,"frames":[]}}})",
        R"({"results":{"A":{"status":200},"B":{"error":"x","errorSource":"","status":500,"frames":[]}}})",
        R"({"results":{"A":{"status":200}}})"}) {
    SCOPED_TRACE(doc);
    QueryDataResponse q;
    ASSERT_FALSE(UnmarshalJSON(q, doc));
    EXPECT_EQ(Marshal(q), doc);
    EXPECT_EQ(Marshal(DeepCopy(q)), doc);
  }

  QueryDataResponse q;
  // The three answers differ only in how the list is given: empty, null and not mentioned. Only
  // the first counts as present.
  ASSERT_FALSE(UnmarshalJSON(q, R"({"results":{"A":{"frames":[]},"N":{"frames":null},"S":{"status":404}}})"));
  EXPECT_TRUE(q.Responses.at("A").FramesPresent);
  EXPECT_FALSE(IsEmpty(q.Responses.at("A")));
  // The copy passes through "frames":[], so the mark survives although there is no frame to carry.
  EXPECT_FALSE(IsEmpty(DeepCopy(q.Responses.at("A"))));
  EXPECT_FALSE(q.Responses.at("N").HasFramesList());
  EXPECT_TRUE(IsEmpty(q.Responses.at("N")));
  EXPECT_TRUE(IsEmpty(q.Responses.at("S")));

  DataResponse d;  // set by hand: an answer that deliberately has no frames
  d.FramesPresent = true;
  EXPECT_EQ(Marshal(d), R"({"status":200,"frames":[]})");
  // With the flag off, only the appended frame can make the list present.
  d.FramesPresent = false;
  d.Frames.push_back(SampleFrame());  // appending is enough to make the list present
  EXPECT_TRUE(d.HasFramesList());
  EXPECT_FALSE(IsEmpty(d));
}

TEST(QueryDataResponseJSON, DeepCopyAndEmptiness) {
  QueryDataResponse q;
  // A format other than the default, so that kArrow in the copy proves the format is not carried
  // over.
  q.Format = DataFrameFormat::kJSON;
  q.Responses["A"].Status = 404;
  q.Responses["B"].Frames.push_back(SampleFrame());
  QueryDataResponse c = DeepCopy(q);
  EXPECT_EQ(c.Format, DataFrameFormat::kArrow);
  // Comparing the JSON texts covers statuses and frames at once, since the frames themselves are
  // different objects.
  EXPECT_EQ(Marshal(c), Marshal(q));

  QueryDataResponse out;
  out.Format = DataFrameFormat::kJSON;
  // Makes a default answer under a key that `q` lacks, to show that old answers are removed rather
  // than merged.
  out.Responses["old"];
  DeepCopyInto(q, out);
  EXPECT_EQ(out.Format, DataFrameFormat::kJSON);
  EXPECT_EQ(out.Responses.count("old"), 0u);
  EXPECT_EQ(out.Responses.size(), 2u);
  // An empty source still clears the target.
  DeepCopyInto(QueryDataResponse{}, out);
  EXPECT_TRUE(out.Responses.empty());

  EXPECT_TRUE(IsEmpty(QueryDataResponse{}));
  EXPECT_FALSE(IsEmpty(q));
  DataResponse d;
  EXPECT_TRUE(IsEmpty(d));
  // Even a failing status leaves the answer empty; only an error or a frames list changes that.
  d.Status = 500;
  EXPECT_TRUE(IsEmpty(d));
  d.Error = base::New("x");
  EXPECT_FALSE(IsEmpty(d));
}

}  // namespace
}  // namespace orvane::backend
