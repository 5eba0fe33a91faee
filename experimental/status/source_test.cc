#include "experimental/status/source.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvane::experimental::status {
namespace {

// A network error that never reports a timeout: it must hide later timeouts in the chain.
class NetError final : public base::ErrorImpl {
 public:
  explicit NetError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return "net"; }
  base::Error Unwrap() const override { return cause_; }
  std::optional<bool> Timeout() const override { return false; }
  std::optional<bool> Temporary() const override { return true; }

 private:
  base::Error cause_;
};

// A plugin's own kind that declares itself downstream through its Is test.
class SaysDownstream final : public base::ErrorImpl {
 public:
  std::string Message() const override { return "mine"; }
  bool Is(const base::Error& target) const override {
    const auto* s = dynamic_cast<const ErrorWithSource*>(target.get());
    return s && s->source() == Source(kSourceDownstream);
  }
};

TEST(Source, ValidityAndText) {
  struct Case {
    const char* text;
    bool valid;
    const char* string;
  };
  for (const Case& c :
       {Case{"plugin", true, "plugin"}, Case{"downstream", true, "downstream"}, Case{"", false, "plugin"},
        Case{"Plugin", false, "plugin"}, Case{"DOWNSTREAM", false, "plugin"}, Case{"other", false, "plugin"}}) {
    SCOPED_TRACE(c.text);
    Source s(c.text);
    EXPECT_EQ(s.IsValid(), c.valid);
    EXPECT_EQ(s.String(), c.string);
    EXPECT_EQ(s.text(), c.text);
  }
}

TEST(ErrorWithSource, MessageUnwrapAndIs) {
  base::Error inner = base::New("backend down");
  base::Error e = DownstreamError(inner);
  const auto* ws = base::As<ErrorWithSource>(e);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(e.Message(), "backend down");
  EXPECT_EQ(ws->Unwrap(), inner);
  EXPECT_EQ(ws->source(), Source("downstream"));
  EXPECT_EQ(ws->ErrorSource(), Source("downstream"));
  EXPECT_TRUE(base::Is(e, inner));
  // Same source, different wrapped error: the same error for chain tests.
  EXPECT_TRUE(base::Is(base::Wrap(e, "query"), DownstreamError(base::New("other"))));
  EXPECT_FALSE(base::Is(e, PluginError(inner)));
  // A null error stays success.
  EXPECT_FALSE(NewErrorWithSource(nullptr, kSourceDownstream));
}

TEST(IsDownstreamError, ChainRules) {
  base::Error plain = base::New("plain");
  struct Case {
    const char* name;
    base::Error err;
    bool downstream;
    bool cancelled;
  };
  const Case cases[] = {
      {"null", nullptr, false, false},
      {"plain", plain, false, false},
      {"plugin source", PluginError(plain), false, false},
      {"cancel", base::Canceled(), true, true},
      {"wrapped cancel", base::Wrap(base::Wrap(base::Canceled(), "a"), "b"), true, true},
      {"deadline", base::DeadlineExceeded(), true, false},
      {"i/o timeout", base::Wrap(base::ErrIOTimeout(), "read"), true, false},
      {"errno timeout", base::OsErrorFromErrno("read", "", ETIMEDOUT), true, false},
      {"refused", base::FromErrno(ECONNREFUSED), false, false},
      {"deep source", base::Wrap(base::Wrap(DownstreamError(plain), "a"), "b"), true, false},
      {"source in list", base::Join({plain, base::Wrap(DownstreamError(plain), "x")}), true, false},
      {"own Is", base::MakeError<SaysDownstream>(), true, false},
      {"grpc cancelled", base::Wrap(base::FromGrpcStatus({1, "gone", ""}), "call"), true, true},
      {"grpc unknown", base::FromGrpcStatus({2, "x", ""}), false, false},
      // Only the first network error is asked: it reports no timeout, hiding the deadline.
      {"first net error decides", base::MakeError<NetError>(base::DeadlineExceeded()), false, false},
      // ...but the i/o timeout sentinel anywhere in the chain still counts.
      {"net error over i/o timeout", base::MakeError<NetError>(base::ErrIOTimeout()), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDownstreamError(c.err), c.downstream);
    EXPECT_EQ(IsCancelledError(c.err), c.cancelled);
  }
}

}  // namespace
}  // namespace orvane::experimental::status
