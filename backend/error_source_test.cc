#include "backend/error_source.h"

#include <gtest/gtest.h>

#include "genproto/google/rpc/error_details.pb.h"
#include "genproto/google/rpc/status.pb.h"

namespace orvane::backend {
namespace {

// Decodes the error-source metadata that the host would read from the status details.
std::map<std::string, std::string> DecodeSource(const base::GrpcStatus& st) {
  google::rpc::Status wire;
  EXPECT_TRUE(wire.ParseFromString(st.details));
  EXPECT_EQ(wire.code(), st.code);
  EXPECT_EQ(wire.message(), st.message);
  EXPECT_EQ(wire.details_size(), 1);
  if (wire.details_size() != 1) return {};
  EXPECT_EQ(wire.details(0).type_url(), "type.googleapis.com/google.rpc.ErrorInfo");
  google::rpc::ErrorInfo info;
  EXPECT_TRUE(wire.details(0).UnpackTo(&info));
  EXPECT_EQ(info.reason(), "");
  EXPECT_EQ(info.domain(), "");
  return {info.metadata().begin(), info.metadata().end()};
}

TEST(EnrichWithErrorSourceInfo, ErrorWithoutSourceIsUnchanged) {
  for (base::Error e :
       {base::New("plain"), base::Wrap(base::ErrPermission(), "open"), NewErrorWithSource(base::New("x"), "")}) {
    SCOPED_TRACE(e.Message());
    EXPECT_EQ(enrichWithErrorSourceInfo(e), e);
  }
}

TEST(EnrichWithErrorSourceInfo, AttachesSourceAsErrorInfo) {
  struct Case {
    const char* name;
    base::Error err;
    const char* message;
    const char* source;
  };
  const Case cases[] = {
      {"cancelled call", base::Canceled(), "context canceled", "downstream"},
      {"deadline", base::Wrap(base::DeadlineExceeded(), "query"), "query: context deadline exceeded", "downstream"},
      {"wrapped downstream", base::Wrap(DownstreamError(base::New("db down")), "query A"), "query A: db down",
       "downstream"},
      {"plugin", PluginError(base::New("bad config")), "bad config", "plugin"},
      // Downstream wins over a plugin source elsewhere in the chain.
      {"both", base::Join({PluginError(base::New("p")), DownstreamError(base::New("d"))}), "p\nd", "downstream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error out = enrichWithErrorSourceInfo(c.err);
    ASSERT_TRUE(out);
    const base::GrpcStatus* st = base::FindGrpcStatus(out);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code, 2);
    EXPECT_EQ(st->message, c.message);
    EXPECT_EQ(DecodeSource(*st), (std::map<std::string, std::string>{{"errorSource", c.source}}));
  }
}

}  // namespace
}  // namespace orvane::backend
