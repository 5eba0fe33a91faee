/*
 * Checks conversions of Time against literal expected values: Unix counts, RFC 3339 text in both
 * directions, printed forms, calendar dates and the local zone. Times made by Time::Unix print in
 * the local zone, so tests whose result could depend on it hold a ScopedTZ for a scope. TZ belongs
 * to the whole process, so the guard must end before code that expects the previous zone runs.
 */
#include "base/time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

// Runs a test body with TZ set to `tz`, restoring the previous zone afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library caches the zone, so a changed TZ may go unnoticed until tzset reads it again.
    tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(Time, ZeroInstant) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // 719162 days before 1970, times 86400 seconds.
  EXPECT_EQ(zero.Unix(), -62135596800);
  Civil c = zero.ToCivil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

// Counts round towards minus infinity: -500000 ns is -1 ms, where plain integer division would
// give 0.
TEST(Time, UnixConversionsFloor) {
  struct Case {
    int64_t ns;
    int64_t sec, ms, us;
  } cases[] = {
      {0, 0, 0, 0},
      {1500000, 0, 1, 1500},
      {-1, -1, -1, -1},         // 1969-12-31T23:59:59.999999999
      {-500000, -1, -1, -500},  // 1969-12-31T23:59:59.9995
      {-1000000000, -1, -1000, -1000000},
      {-1500000001, -2, -1501, -1500001},
  };
  for (const Case& c : cases) {
    Time t = Time::UnixNano(c.ns);
    EXPECT_EQ(t.Unix(), c.sec) << c.ns;
    EXPECT_EQ(t.UnixMilli(), c.ms) << c.ns;
    EXPECT_EQ(t.UnixMicro(), c.us) << c.ns;
    EXPECT_EQ(t.UnixNano(), c.ns) << c.ns;
  }
  EXPECT_EQ(Time::UnixMilli(-1).UnixNano(), -1000000);
  // The ends of the int64 ranges convert without overflow.
  EXPECT_EQ(Time::UnixNano(INT64_MIN).UnixNano(), INT64_MIN);
  EXPECT_EQ(Time::UnixNano(INT64_MAX).UnixNano(), INT64_MAX);
  // This many milliseconds lies far outside the int64 nanosecond range, so it is read back only in
  // its own unit.
  EXPECT_EQ(Time::UnixMilli(INT64_MIN).UnixMilli(), INT64_MIN);
  EXPECT_EQ(Time::UnixMicro(INT64_MIN).UnixMicro(), INT64_MIN);
  EXPECT_EQ(Time::UnixMicro(-3).UnixNano(), -3000);
}

TEST(Time, RFC3339RoundTrips) {
  ScopedTZ tz("UTC");
  const char* texts[] = {
      "2025-03-04T05:06:07.123456789Z", "2025-03-04T05:06:07Z",           "1969-12-31T23:59:59.9995Z",
      "2025-03-04T05:06:07.1+01:00",    "0001-01-01T00:00:00Z",           "9999-12-31T23:59:59.999999999-11:30",
      "2262-04-11T23:47:16.854775807Z", "1677-09-21T00:12:43.145224192Z",
  };
  for (const char* text : texts) {
    Result<Time> t = Time::ParseRFC3339(text);
    // Must be an ASSERT, as the next line dereferences the result.
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().Message();
    EXPECT_EQ(t->FormatRFC3339Nano(), text);
  }
  EXPECT_EQ(Time::ParseRFC3339("2262-04-11T23:47:16.854775807Z")->UnixNano(), INT64_MAX);
  // The fraction counts forward from the floored second: -9223372037 s + 0.145224192 s is
  // INT64_MIN ns.
  EXPECT_EQ(Time::ParseRFC3339("1677-09-21T00:12:43.145224192Z")->UnixNano(), INT64_MIN);
}

TEST(Time, RFC3339RejectsMalformedText) {
  // Parsing rejects out-of-range fields such as month 13, which Time::Date carries over instead.
  const char* bad[] = {"",
                       "2025-03-04",
                       "2025-03-04T05:06:07",
                       "2025-13-04T05:06:07Z",
                       "2025-02-30T05:06:07Z",
                       "2025-03-04T25:06:07Z",
                       "2025-03-04T05:06:07.Z",
                       "2025-03-04T05:06:07.1234567890Z",
                       "2025-03-04T05:06:07+0100",
                       "2025-03-04T05:06:07Zjunk"};
  for (const char* text : bad) {
    Result<Time> t = Time::ParseRFC3339(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().Message(), std::string("parsing time \"") + text + "\" as RFC 3339: invalid format");
  }
}

TEST(Time, MicroFormIsCutNotRounded) {
  std::string out;
  Time::ParseRFC3339("2025-03-04T05:06:07.1234569Z")->AppendRFC3339Micro(out);
  EXPECT_EQ(out, "2025-03-04T05:06:07.123456Z");
  // The formatter appends, so the earlier text has to go first.
  out.clear();
  Time::ParseRFC3339("2025-03-04T05:06:07Z")->AppendRFC3339Micro(out);
  EXPECT_EQ(out, "2025-03-04T05:06:07.000000Z");
}

TEST(Time, LocalZoneFollowsTZ) {
  {
    // POSIX signs are reversed: CET-1 is one hour east of UTC, hence offset 3600, and 7200 in
    // summer.
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    Time winter = Time::Unix(1736000000);  // January 2025
    Time summer = Time::Unix(1751000000);  // June 2025
    EXPECT_EQ(winter.Zone().offset, 3600);
    EXPECT_EQ(winter.Zone().name, "CET");
    EXPECT_EQ(summer.Zone().offset, 7200);
    EXPECT_EQ(summer.FormatRFC3339Nano(), "2025-06-27T06:53:20+02:00");
    EXPECT_EQ(winter.String(), "2025-01-04 15:13:20 +0100 CET");
    // An offset equal to the local one reads back into the local zone.
    EXPECT_TRUE(Time::ParseRFC3339("2025-06-27T06:53:20+02:00")->location().IsLocal());
    EXPECT_FALSE(Time::ParseRFC3339("2025-06-27T06:53:20+03:00")->location().IsLocal());
  }
  // The inner guard has already restored TZ here; a second zone in one process shows that the
  // first is not kept.
  ScopedTZ tz("UTC");
  EXPECT_EQ(Time::Unix(0).FormatRFC3339Nano(), "1970-01-01T00:00:00Z");
}

TEST(Time, StringForm) {
  Time t = Time::Date(2024, 3, 5, 7, 8, 9, 500000000, Location::UTC());
  EXPECT_EQ(t.String(), "2024-03-05 07:08:09.5 +0000 UTC");
  // -5400 s is -01:30, so 07:08 becomes 05:38; a fixed zone has no name and prints its offset
  // twice.
  EXPECT_EQ(t.In(Location::Fixed(-5400)).String(), "2024-03-05 05:38:09.5 -0130 -0130");
}

TEST(Time, DateNormalisesAndCompares) {
  Time a = Time::Date(2024, 13, 1, 0, 0, 0, 0, Location::UTC());
  EXPECT_EQ(a.FormatRFC3339Nano(), "2025-01-01T00:00:00Z");
  Time b = a.In(Location::Fixed(3600));
  EXPECT_TRUE(a.Equal(b));
  // Equal compares instants only, while == also tells the locations apart.
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.Add(Duration(-1)).Sub(a), Duration(-1));
  EXPECT_TRUE(a.Add(Duration(-1)).Before(a));
  // The gap of 9998 years exceeds int64 nanoseconds, so Sub clamps to the minimum instead of
  // wrapping.
  EXPECT_EQ(Time().Sub(Time::Date(9999, 1, 1, 0, 0, 0, 0, Location::UTC())).count(), INT64_MIN);
}

}  // namespace
}  // namespace orvane::base
