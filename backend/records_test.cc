// The small operations on the call records and the wiring of their header operations.
#include <gtest/gtest.h>

#include "backend/admission.h"
#include "backend/chunked.h"
#include "backend/common.h"
#include "backend/conversion.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/resource.h"
#include "backend/stream.h"
#include "base/usage_fault.h"

namespace orvane::backend {
namespace {

using std::chrono::hours;

TEST(TimeRange, DurationIsToMinusFrom) {
  base::Time from = base::Time::UnixMilli(1'700'000'000'000);
  EXPECT_EQ((TimeRange{from, from.Add(hours(2))}.Duration()), hours(2));
  // A range whose end lies before its start gives a negative duration; it is not clamped to zero.
  EXPECT_EQ((TimeRange{from, from.Add(-hours(1))}.Duration()), -hours(1));
  EXPECT_EQ(TimeRange{}.Duration(), base::Duration(0));
}

TEST(EnumText, HealthStatusAndAdmissionOperation) {
  EXPECT_EQ(String(HealthStatus::kUnknown), "UNKNOWN");
  EXPECT_EQ(String(HealthStatus::kOk), "OK");
  EXPECT_EQ(String(HealthStatus::kError), "ERROR");
  // Values outside the named ones come out as their number, negative ones included, so an
  // unexpected value stays visible in text.
  EXPECT_EQ(String(HealthStatus{7}), "7");
  EXPECT_EQ(String(HealthStatus{-1}), "-1");
  EXPECT_EQ(String(AdmissionRequestOperation::kCreate), "CREATE");
  EXPECT_EQ(String(AdmissionRequestOperation::kUpdate), "UPDATE");
  EXPECT_EQ(String(AdmissionRequestOperation::kDelete), "DELETE");
  EXPECT_EQ(String(AdmissionRequestOperation{3}), "3");
}

TEST(InstanceSettings, GVK) {
  DataSourceInstanceSettings ds;
  // The version is taken from APIVersion and may be empty; the group is fixed and the kind names
  // the settings type.
  EXPECT_EQ(ds.GVK(), (GroupVersionKind{"orvane-plugin-kit", "", "DataSourceInstanceSettings"}));
  ds.APIVersion = "v2";
  EXPECT_EQ(ds.GVK(), (GroupVersionKind{"orvane-plugin-kit", "v2", "DataSourceInstanceSettings"}));
  AppInstanceSettings app;
  app.APIVersion = "v1";
  EXPECT_EQ(app.GVK(), (GroupVersionKind{"orvane-plugin-kit", "v1", "AppInstanceSettings"}));
}

TEST(DataResponse, EffectiveStatusMember) {
  DataResponse r;
  // Walks the order of precedence. With neither status nor error the result is 200; a deadline
  // error gives 504 even when wrapped; a status set explicitly wins over that error. A status of
  // 42 yields no value at all, rather than falling back to 200.
  EXPECT_EQ(r.EffectiveStatus(), Status(200));
  r.Error = base::Wrap(base::DeadlineExceeded(), "query");
  EXPECT_EQ(r.EffectiveStatus(), Status(504));
  r.Status = 404;
  EXPECT_EQ(r.EffectiveStatus(), Status(404));
  r.Error = nullptr;
  r.Status = 42;
  EXPECT_EQ(r.EffectiveStatus(), std::nullopt);
}

// Every record with flat headers offers the same four operations over its own map.
template <class R>
class FlatHeaderRecord : public testing::Test {};
using FlatRecords = testing::Types<QueryDataRequest, QueryChunkedDataRequest, CheckHealthRequest,
                                   SubscribeStreamRequest, PublishStreamRequest, RunStreamRequest>;
// Runs the test below once per type in FlatRecords, so a further record is covered by adding it to
// that list.
TYPED_TEST_SUITE(FlatHeaderRecord, FlatRecords);

TYPED_TEST(FlatHeaderRecord, SetGetDelete) {
  TypeParam req;
  EXPECT_TRUE(req.GetHTTPHeaders().empty());
  EXPECT_EQ(req.GetHTTPHeader("X-Test"), "");
  req.SetHTTPHeader("X-MiXed", "v");
  // The stored key gets the "http_" prefix but keeps the caller's spelling; the canonical form
  // "X-Mixed" appears on reading.
  EXPECT_EQ(req.Headers, (FlatHeaders{{"http_X-MiXed", "v"}}));
  // Written straight into the map without the prefix, to show that the cookie entry is read as a
  // header too.
  req.Headers["cookie"] = "c=1";
  EXPECT_EQ(req.GetHTTPHeaders(), (HTTPHeader{{"Cookie", {"c=1"}}, {"X-Mixed", {"v"}}}));
  EXPECT_EQ(req.GetHTTPHeader("x-mixed"), "v");
  // A third spelling still finds the entry, and the cookie stays.
  req.DeleteHTTPHeader("X-MIXED");
  EXPECT_EQ(req.Headers, (FlatHeaders{{"cookie", "c=1"}}));
}

TEST(CallResourceRequest, HeaderOperations) {
  CallResourceRequest req;
  // Two keys that differ in case alone: reading merges their values under "Accept", and a single
  // lookup gives the first of them.
  req.Headers = {{"Accept", {"a"}}, {"accept", {"b"}}};
  EXPECT_EQ(req.GetHTTPHeaders(), (HTTPHeader{{"Accept", {"a", "b"}}}));
  EXPECT_EQ(req.GetHTTPHeader("ACCEPT"), "a");
  req.DeleteHTTPHeader("accept");
  EXPECT_EQ(req.Headers.size(), 1u);
  req.SetHTTPHeader("x-new", "n");
  // Unlike the flat records, this one stores the name as given, with no prefix.
  EXPECT_EQ(req.Headers.at("x-new"), std::vector<std::string>{"n"});
}

// Keeps the bytes of each packet and reports success, so an error seen in the test below must come
// from StreamSender itself.
class RecordingPacketSender final : public StreamPacketSender {
 public:
  base::Error Send(const StreamPacket& packet) override {
    sent.push_back(packet.Data.bytes);
    return nullptr;
  }
  std::vector<std::string> sent;
};

TEST(StreamSender, SendJSONChecksBytesSendBytesDoesNot) {
  RecordingPacketSender packets;
  StreamSender sender(packets);
  EXPECT_TRUE(sender.SendJSON(R"( {"a":[1,2]} )").ok());
  // Covers empty input, a cut-off object, two values in a row, a bare word and a trailing comma.
  for (std::string_view bad : {"", "{", "{} {}", "nope", "[1,]"}) {
    SCOPED_TRACE(bad);
    base::Error err = sender.SendJSON(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "invalid JSON data");
  }
  EXPECT_TRUE(sender.SendBytes("{").ok());
  // Also proves that the refused texts did not reach the packet sender, and that the accepted one
  // was passed on with its outer spaces intact.
  EXPECT_EQ(packets.sent, (std::vector<std::string>{R"( {"a":[1,2]} )", "{"}));
}

TEST(CallResourceResponseSenderFunc, CallsTheFunction) {
  std::vector<int> statuses;
  CallResourceResponseSenderFunc sender([&](const CallResourceResponse& r) {
    statuses.push_back(r.Status);
    return r.Status >= 500 ? base::New("refused") : base::Error();
  });
  EXPECT_TRUE(sender.Send({200, {}, "ok"}).ok());
  EXPECT_EQ(sender.Send({503, {}, ""}).Message(), "refused");
  // The refused response is recorded as well: the function ran, and its error was handed back.
  EXPECT_EQ(statuses, (std::vector<int>{200, 503}));
  // An empty function is refused on construction, before any Send could call it.
  EXPECT_THROW(CallResourceResponseSenderFunc(nullptr), base::UsageFault);
}

}  // namespace
}  // namespace orvane::backend
