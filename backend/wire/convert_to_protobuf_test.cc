// The response conversion of data answers: reference ids, statuses, formats and frame encoding.
#include "backend/wire/convert_to_protobuf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/arrow_reader.h"
#include "data/field.h"
#include "data/frame.h"
#include "data/frame_json.h"

namespace orvane::backend {
namespace {

std::shared_ptr<data::Frame> ValueFrame(std::string name, std::vector<double> values) {
  return data::NewFrame(std::move(name), data::NewField("value", std::nullopt, std::move(values)));
}

TEST(ConvertQueryDataResponse, FramesWithoutRefIDGetTheKeyAndAreEncodedAsArrow) {
  QueryDataResponse resp;
  DataResponse& a = resp.Responses["A"];
  a.Frames.push_back(ValueFrame("first", {1, 2}));
  a.Frames.push_back(ValueFrame("second", {3}));
  a.Frames[1]->RefID = "own";  // a frame that has a RefID keeps it

  base::Result<pluginv2::QueryDataResponse> wire = ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kArrow, resp);
  ASSERT_TRUE(wire.ok()) << wire.error().Message();
  ASSERT_EQ(wire->responses_size(), 1);
  const pluginv2::DataResponse& got = wire->responses().at("A");
  EXPECT_EQ(got.format(), pluginv2::ARROW);
  EXPECT_EQ(got.status(), 200);
  EXPECT_TRUE(got.error().empty());
  EXPECT_TRUE(got.errorsource().empty());
  EXPECT_TRUE(got.jsonmeta().empty());
  ASSERT_EQ(got.frames_size(), 2);  // one Arrow IPC file per frame, in order

  // The caller's frames were changed too.
  EXPECT_EQ(a.Frames[0]->RefID, "A");
  EXPECT_EQ(a.Frames[1]->RefID, "own");

  base::Result<std::shared_ptr<data::Frame>> first = data::UnmarshalArrowFrame(got.frames(0));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ((*first)->Name, "first");
  EXPECT_EQ((*first)->RefID, "A");
  EXPECT_EQ((*first)->Fields[0]->Values<double>()[1], 2.0);
  base::Result<std::shared_ptr<data::Frame>> second = data::UnmarshalArrowFrame(got.frames(1));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->Name, "second");
  EXPECT_EQ((*second)->RefID, "own");
}

TEST(ConvertQueryDataResponse, JSONFormatWritesOneDocumentPerFrame) {
  QueryDataResponse resp;
  resp.Responses["B"].Frames.push_back(ValueFrame("f", {0.5}));
  base::Result<pluginv2::QueryDataResponse> wire = ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kJSON, resp);
  ASSERT_TRUE(wire.ok()) << wire.error().Message();
  const pluginv2::DataResponse& got = wire->responses().at("B");
  EXPECT_EQ(got.format(), pluginv2::JSON);
  ASSERT_EQ(got.frames_size(), 1);
  EXPECT_EQ(got.frames(0), *data::FrameToJSON(*resp.Responses["B"].Frames[0], data::IncludeAll));
  data::Frame back;
  ASSERT_TRUE(data::UnmarshalJSON(back, got.frames(0)).ok());
  EXPECT_EQ(back.Name, "f");
  EXPECT_EQ(back.RefID, "B");
  EXPECT_EQ(back.Fields[0]->Values<double>()[0], 0.5);
}

TEST(ConvertQueryDataResponse, EffectiveStatusErrorAndSource) {
  struct Case {
    const char* name;
    int status;
    base::Error error;
    int want_status;  // 0: the field is not written
  };
  const std::vector<Case> cases = {
      {"unset, no error", 0, nullptr, 200},
      {"404 kept", 404, nullptr, 404},
      {"invalid, no error: none", 42, nullptr, 0},
      {"invalid with a timeout error: derived", 42, base::Wrap(base::DeadlineExceeded(), "query"), 504},
      {"unset with a plain error: 500", 0, base::New("boom"), 500},
      {"valid status kept beside an error", 404, base::Wrap(base::DeadlineExceeded(), "query"), 404},
      {"permission error: 401", 0, base::Wrap(base::ErrPermission(), "read"), 401},
  };
  for (const Case& c : cases) {
    QueryDataResponse resp;
    DataResponse& d = resp.Responses["A"];
    d.Status = c.status;
    d.Error = c.error;
    d.ErrorSource = c.error ? "downstream" : "";
    base::Result<pluginv2::QueryDataResponse> wire =
        ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kArrow, resp);
    ASSERT_TRUE(wire.ok()) << c.name;
    const pluginv2::DataResponse& got = wire->responses().at("A");
    EXPECT_EQ(got.status(), c.want_status) << c.name;
    EXPECT_EQ(got.error(), c.error ? c.error.Message() : "") << c.name;
    EXPECT_EQ(got.errorsource(), c.error ? "downstream" : "") << c.name;
  }
}

TEST(ConvertQueryDataResponse, EmptyFrameListsAndAnswersInEitherFormat) {
  for (DataFrameFormat format : {DataFrameFormat::kArrow, DataFrameFormat::kJSON}) {
    QueryDataResponse resp;
    resp.Responses["A"];
    resp.Responses["B"].FramesPresent = true;  // a present empty list: the wire has no such thing
    base::Result<pluginv2::QueryDataResponse> wire = ConvertToProtobuf::QueryDataResponse(format, resp);
    ASSERT_TRUE(wire.ok());
    ASSERT_EQ(wire->responses_size(), 2);
    EXPECT_EQ(wire->responses().at("A").frames_size(), 0);
    EXPECT_EQ(wire->responses().at("B").frames_size(), 0);
    EXPECT_EQ(wire->responses().at("B").status(), 200);
    EXPECT_EQ(wire->responses().at("B").format(), static_cast<pluginv2::DataFrameFormat>(format));
  }
  QueryDataResponse none;
  base::Result<pluginv2::QueryDataResponse> wire = ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kArrow, none);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(wire->responses_size(), 0);
}

TEST(ConvertQueryDataResponse, FailuresLeaveNoPartialAnswer) {
  const auto format2 = static_cast<DataFrameFormat>(2);
  {
    QueryDataResponse resp;
    resp.Responses["A"].Frames.push_back(ValueFrame("f", {1}));
    EXPECT_EQ(ConvertToProtobuf::QueryDataResponse(format2, resp).error().Message(), "unsupported data frame format");
    resp.Responses["A"].Frames.clear();
    // Even without frames an answer cannot be written in an unknown format.
    EXPECT_EQ(ConvertToProtobuf::QueryDataResponse(format2, resp).error().Message(), "unsupported data frame format");
  }
  {
    QueryDataResponse empty;  // nothing to encode: no error
    base::Result<pluginv2::QueryDataResponse> wire = ConvertToProtobuf::QueryDataResponse(format2, empty);
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(wire->responses_size(), 0);
  }
  {
    QueryDataResponse resp;
    resp.Responses["A"].Frames.push_back(ValueFrame("f", {1}));
    resp.Responses["A"].Frames.push_back(nullptr);
    EXPECT_EQ(ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kArrow, resp).error().Message(),
              "frame can not be nil");
    EXPECT_EQ(ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kJSON, resp).error().Message(),
              "frame can not be nil");
  }
  {
    // A frame whose fields differ in length cannot be encoded; its error fails the conversion.
    QueryDataResponse resp;
    auto bad = data::NewFrame("bad", data::NewField("a", std::nullopt, std::vector<double>{1, 2}),
                              data::NewField("b", std::nullopt, std::vector<double>{1}));
    resp.Responses["A"].Frames.push_back(bad);
    for (DataFrameFormat format : {DataFrameFormat::kArrow, DataFrameFormat::kJSON}) {
      base::Result<pluginv2::QueryDataResponse> wire = ConvertToProtobuf::QueryDataResponse(format, resp);
      ASSERT_FALSE(wire.ok());
      EXPECT_EQ(wire.error().Message(), "frame has different field lengths, field 0 is len 2 but field 1 is len 1");
    }
  }
}

}  // namespace
}  // namespace orvane::backend
