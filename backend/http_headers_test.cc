#include "backend/http_headers.h"

#include <gtest/gtest.h>

namespace orvane::backend {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c :
       {Case{"content-type", "Content-Type"}, Case{"CONTENT-TYPE", "Content-Type"}, Case{"x-id-token", "X-Id-Token"},
        Case{"authorization", "Authorization"}, Case{"x_forwarded-for", "X_forwarded-For"},
        Case{"http_cookie", "Http_cookie"}, Case{"a--b", "A--B"}, Case{"-foo", "-Foo"}, Case{"1abc-2def", "1abc-2def"},
        Case{"x.y~z", "X.y~z"}, Case{"", ""},
        // Bytes that may not appear in a header name leave the name unchanged.
        Case{"foo bar", "foo bar"}, Case{"x:y", "x:y"}, Case{"h\xc3\xa9llo", "h\xc3\xa9llo"},
        Case{"content-type\n", "content-type\n"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.out);
  }
}

TEST(FlatHeaders, GetHTTPHeadersRules) {
  EXPECT_TRUE(GetFlatHTTPHeaders({}).empty());
  EXPECT_EQ(GetFlatHTTPHeader({}, "Authorization"), "");

  FlatHeaders h = {
      {"authorization", "Bearer a"},   // special name without the prefix
      {"x-id-token", "tok"},           // special name without the prefix
      {"http_Cookie", "c=1"},          // prefixed special name
      {"http_x-custom", "custom"},     // prefixed ordinary name
      {"Content-Type", "text/plain"},  // ordinary name without the prefix: not visible
      {"HTTP_X-Upper", "upper"},       // the prefix test is case-sensitive: not visible
  };
  HTTPHeader want = {
      {"Authorization", {"Bearer a"}}, {"X-Id-Token", {"tok"}}, {"Cookie", {"c=1"}}, {"X-Custom", {"custom"}}};
  EXPECT_EQ(GetFlatHTTPHeaders(h), want);
  EXPECT_EQ(GetFlatHTTPHeader(h, "AUTHORIZATION"), "Bearer a");
  EXPECT_EQ(GetFlatHTTPHeader(h, "content-type"), "");
  EXPECT_EQ(GetFlatHTTPHeader(h, "x-upper"), "");

  // Two entries landing on one name: the later in iteration order wins ("A..." sorts before "h...").
  FlatHeaders both = {{"Authorization", "first"}, {"http_authorization", "second"}};
  EXPECT_EQ(GetFlatHTTPHeaders(both), (HTTPHeader{{"Authorization", {"second"}}}));
}

TEST(FlatHeaders, SetAndDelete) {
  FlatHeaders h;
  SetFlatHTTPHeader(h, "X-MiXed-Case", "v1");
  EXPECT_EQ(h, (FlatHeaders{{"http_X-MiXed-Case", "v1"}}));
  SetFlatHTTPHeader(h, "X-MiXed-Case", "v2");  // replaces the exact key
  SetFlatHTTPHeader(h, "x-mixed-case", "v3");  // another key
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.at("http_X-MiXed-Case"), "v2");

  // Deleting in any letter case removes one matching entry, the first in iteration order.
  DeleteFlatHTTPHeader(h, "X-MIXED-CASE");
  EXPECT_EQ(h, (FlatHeaders{{"http_x-mixed-case", "v3"}}));
  DeleteFlatHTTPHeader(h, "nothing");
  EXPECT_EQ(h.size(), 1u);
  DeleteFlatHTTPHeader(h, "X-Mixed-Case");
  EXPECT_TRUE(h.empty());
  DeleteFlatHTTPHeader(h, "X-Mixed-Case");  // empty map: nothing happens

  // A special name stored without the prefix is deleted through its own name too.
  FlatHeaders special = {{"authorization", "a"}, {"http_Authorization", "b"}};
  DeleteFlatHTTPHeader(special, "Authorization");
  EXPECT_EQ(special, (FlatHeaders{{"http_Authorization", "b"}}));
  EXPECT_EQ(GetFlatHTTPHeader(special, "authorization"), "b");
}

TEST(MultiHeaders, MergeSetAndDelete) {
  MultiHeaders h = {{"X-Foo", {"a"}}, {"x-foo", {"b", "c"}}, {"Empty", {}}};
  EXPECT_EQ(GetMultiHTTPHeaders(h), (HTTPHeader{{"X-Foo", {"a", "b", "c"}}}));
  EXPECT_EQ(GetMultiHTTPHeader(h, "X-FOO"), "a");
  EXPECT_EQ(GetMultiHTTPHeader(h, "Empty"), "");

  SetMultiHTTPHeader(h, "x-foo", "d");  // replaces only the exact key, name unchanged
  EXPECT_EQ(h.at("x-foo"), std::vector<std::string>{"d"});
  EXPECT_EQ(h.at("X-Foo"), std::vector<std::string>{"a"});

  DeleteMultiHTTPHeader(h, "X-FOO");  // removes one of the two entries
  EXPECT_EQ(h.count("X-Foo"), 0u);
  EXPECT_EQ(GetMultiHTTPHeader(h, "x-foo"), "d");

  MultiHeaders none;
  SetMultiHTTPHeader(none, "Accept", "*/*");
  EXPECT_EQ(none, (MultiHeaders{{"Accept", {"*/*"}}}));
}

}  // namespace
}  // namespace orvane::backend
