/*
 * Table-driven checks of the three steps from a raw code to the status sent to the host: validity
 * and reason phrase, derivation from an error, and the choice between an answer's own status and
 * the derived one. The error rows are built with wrappers, joined lists and errno values, so they
 * pin how far the search goes into a chain as well as the result.
 */
#include "backend/status.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvane::backend {
namespace {

// A kind with a timeout query, as a plugin's own network error might be.
class TimeoutKind final : public base::ErrorImpl {
 public:
  std::string Message() const override { return "slow"; }
  // Answering this query is all that marks the kind as a timeout: its message says nothing of one,
  // and it is not one of the library's own timeout errors.
  std::optional<bool> Timeout() const override { return true; }
};

TEST(Status, ValidityAndReasonPhrase) {
  struct Case {
    int code;
    bool valid;
    const char* phrase;
  };
  // 99/100 and 599/600 sit on either side of the range limits. 299 and 599 are valid yet have no
  // phrase of their own, so validity and phrase are checked separately.
  for (const Case& c :
       {Case{0, false, "Internal Server Error"}, Case{-1, false, "Internal Server Error"},
        Case{99, false, "Internal Server Error"}, Case{100, true, "Continue"}, Case{200, true, "OK"},
        Case{299, true, "Internal Server Error"}, Case{401, true, "Unauthorized"}, Case{404, true, "Not Found"},
        Case{418, true, "I'm a teapot"}, Case{501, true, "Not Implemented"}, Case{502, true, "Bad Gateway"},
        Case{504, true, "Gateway Timeout"}, Case{511, true, "Network Authentication Required"},
        Case{599, true, "Internal Server Error"}, Case{600, false, "Internal Server Error"}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Status(c.code).IsValid(), c.valid);
    EXPECT_EQ(Status(c.code).String(), c.phrase);
  }
}

TEST(StatusFromError, Rules) {
  struct Case {
    const char* name;
    base::Error err;
    int status;
  };
  // Cancellation stays at 500; only a deadline or timeout gives 504. In the EACCES row the
  // wrappers "query" and "load" each give 500, so the walk goes on to the operating-system error,
  // which gives 401.
  const Case cases[] = {
      {"plain", base::New("boom"), 500},
      {"cancel", base::Canceled(), 500},
      {"deadline", base::DeadlineExceeded(), 504},
      {"i/o timeout wrapped", base::Wrap(base::ErrIOTimeout(), "read"), 504},
      {"own timeout kind deep", base::Wrap(base::Wrap(base::MakeError<TimeoutKind>(), "a"), "b"), 504},
      {"os wrapper of timeout", base::OsErrorFromErrno("read", "/tmp/x", ETIMEDOUT), 504},
      {"permission sentinel", base::ErrPermission(), 401},
      {"EACCES through single wrappers",
       base::Wrap(base::Wrap(base::OsErrorFromErrno("open", "/etc/secret", EACCES), "load"), "query"), 401},
      {"EPERM", base::FromErrno(EPERM), 401},
      {"refused", base::OsErrorFromErrno("dial", "", ECONNREFUSED), 502},
      {"refused wrapped", base::Wrap(base::FromErrno(ECONNREFUSED), "connect"), 502},
      // Lists are not descended for the timeout and permission tests...
      {"list with timeout", base::Join({base::New("a"), base::DeadlineExceeded()}), 500},
      {"list with permission", base::Join({base::New("a"), base::ErrPermission()}), 500},
      // ...but the refused-connection test searches the whole chain.
      {"list with refused", base::Join({base::New("a"), base::FromErrno(ECONNREFUSED)}), 502},
      {"other errno", base::FromErrno(ENOENT), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusFromError(c.err).code(), c.status);
  }
}

TEST(EffectiveStatus, Rules) {
  base::Error timeout = base::Wrap(base::DeadlineExceeded(), "query");
  struct Case {
    int status;
    base::Error err;
    std::optional<int> effective;
  };
  // A valid status wins over the error: 404 with a timeout stays 404. An invalid one gives way to
  // it: 42 with the same timeout becomes 504, and without an error becomes no status at all.
  const Case cases[] = {
      {0, nullptr, 200},
      {200, nullptr, 200},
      {404, nullptr, 404},
      {42, nullptr, std::nullopt},
      {600, nullptr, std::nullopt},
      {0, timeout, 504},
      {404, timeout, 404},
      {42, timeout, 504},
      {0, base::New("x"), 500},
      {-5, base::ErrPermission(), 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " / " << c.err.Message());
    std::optional<Status> got = EffectiveStatus(c.status, c.err);
    // Stops on a mismatch, so the dereference of the expected value below is reached only when
    // both sides hold one.
    ASSERT_EQ(got.has_value(), c.effective.has_value());
    if (got) {
      EXPECT_EQ(got->code(), *c.effective);
    }
  }
}

}  // namespace
}  // namespace orvane::backend
