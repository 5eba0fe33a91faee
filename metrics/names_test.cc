/*
 * Pins the name rules with tables of accepted and refused strings, each printed on failure to show
 * the offending entry, and checks name joining by exact results.
 */
#include "metrics/names.h"

#include <gtest/gtest.h>

namespace orvane::metrics {
namespace {

TEST(Names, MetricAndLabelNames) {
  for (const char* ok : {"a", "_x", "process_cpu_seconds_total", "job:rate5m", "A9"}) {
    EXPECT_TRUE(IsValidMetricName(ok)) << ok;
  }
  for (const char* bad : {"", "9a", "a-b", "a b", "a.b", "é"}) EXPECT_FALSE(IsValidMetricName(bad)) << bad;
  for (const char* ok : {"a", "_x", "grpc_code", "A9", "_"}) EXPECT_TRUE(IsValidLabelName(ok)) << ok;
  // "a:b" is refused here though a colon is fine in a metric name, and "__x" fails on its prefix
  // while the lone "_" above passes.
  for (const char* bad : {"", "9a", "a:b", "__name__", "__x", "a-b"}) EXPECT_FALSE(IsValidLabelName(bad)) << bad;
}

TEST(Names, Utf8) {
  // The last entry, f4 8f bf bf, is U+10FFFF, the highest code point, one below the f4 90 80 80
  // refused further down.
  for (const char* ok : {"", "plain", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x99\x82", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(IsValidUtf8(ok)) << ok;
  }
  const char* bad[] = {
      "\xff",              // never in UTF-8
      "\x80",              // continuation without a start
      "\xc3",              // cut short
      "\xe2\x82",          // cut short
      "\xc0\xaf",          // overlong "/"
      "\xe0\x80\xaf",      // overlong "/"
      "\xed\xa0\x80",      // UTF-16 surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "ok\xc3(",           // bad continuation
  };
  for (const char* b : bad) EXPECT_FALSE(IsValidUtf8(b)) << b;
}

TEST(Names, BuildFQName) {
  EXPECT_EQ(BuildFQName("plugins", "", "active_instances"), "plugins_active_instances");
  EXPECT_EQ(BuildFQName("a", "b", "c"), "a_b_c");
  EXPECT_EQ(BuildFQName("", "", "c"), "c");
  EXPECT_EQ(BuildFQName("", "b", "c"), "b_c");
  EXPECT_EQ(BuildFQName("a", "b", ""), "");
}

}  // namespace
}  // namespace orvane::metrics
