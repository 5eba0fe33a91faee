/*
 * Pins the forms of a label map that others may store or compare: fingerprint digits, printed text
 * and JSON. Fixed hash values catch changes to the algorithm, while pairs of maps check that order
 * does not matter and that boundaries between entries do. The reading tests cover replacement of
 * old entries on success and their survival on failure.
 */
#include "data/labels.h"

#include <gtest/gtest.h>

#include "json/any.h"
#include "json/reader.h"

namespace orvane::data {
namespace {

TEST(Labels, FingerprintFollowsFnv1OverSortedEntries) {
  // An empty map feeds no bytes, so the starting value comes out as it is.
  EXPECT_EQ(Labels{}.Fingerprint().String(), "cbf29ce484222325");
  // Four bytes are hashed here: "a", 0xff, "b", 0xff. Swapping the multiply and the exclusive-or,
  // or dropping a separator, would change the digits.
  EXPECT_EQ((Labels{{"a", "b"}}).Fingerprint().String(), "2ce55b7ef9db6ad8");

  // The two maps are filled in opposite orders and must still hash alike.
  Labels x;
  x["b"] = "1";
  x["a"] = "2";
  Labels y;
  y["a"] = "2";
  y["b"] = "1";
  EXPECT_EQ(x.Fingerprint(), y.Fingerprint());
  // The 255 separators keep key/value boundaries apart.
  EXPECT_NE((Labels{{"a", "bc"}}).Fingerprint(), (Labels{{"ab", "c"}}).Fingerprint());
  // An entry with an empty value still adds its key and two separators, so it changes the hash.
  EXPECT_NE((Labels{{"a", "b"}}).Fingerprint(), (Labels{{"a", "b"}, {"c", ""}}).Fingerprint());
}

TEST(Labels, FingerprintTextIsSixteenZeroPaddedHexDigits) {
  EXPECT_EQ(Fingerprint(0).String(), "0000000000000000");
  EXPECT_EQ(Fingerprint(0xabc).String(), "0000000000000abc");
  EXPECT_EQ(Fingerprint(UINT64_MAX).String(), "ffffffffffffffff");
}

TEST(Labels, StringSortsKeysWithoutQuoting) {
  EXPECT_EQ((Labels{{"b", "1"}, {"a", "2"}}).String(), "a=2, b=1");
  EXPECT_EQ((Labels{{"job", "api"}, {"env", "prod"}}).String(), "env=prod, job=api");
  // The value holds the same quote, comma and equals characters that shape the text, so the result
  // cannot be split back into entries reliably.
  EXPECT_EQ((Labels{{"k", "a \"q\", x=y"}}).String(), "k=a \"q\", x=y");
  EXPECT_EQ(Labels{}.String(), "");
}

TEST(Labels, EqualsAndContains) {
  const Labels small{{"a", "1"}};
  const Labels big{{"a", "1"}, {"b", "2"}};
  EXPECT_TRUE(big.Contains(small));
  EXPECT_FALSE(small.Contains(big));
  // Checked in both directions, because searching only the entries of `small` in `big` would
  // succeed; the size test makes it fail.
  EXPECT_FALSE(small.Equals(big));
  EXPECT_FALSE(big.Equals(small));
  EXPECT_TRUE(big.Contains(Labels{}));
  EXPECT_TRUE(Labels{}.Contains(Labels{}));
  EXPECT_FALSE(big.Contains(Labels{{"a", "2"}}));
  EXPECT_FALSE(big.Contains(Labels{{"c", "1"}}));

  EXPECT_TRUE(big.Equals(Labels{{"b", "2"}, {"a", "1"}}));
  EXPECT_FALSE(big.Equals(Labels{{"a", "1"}, {"b", "3"}}));
  // Same size but another key, which takes the branch where the lookup finds nothing.
  EXPECT_FALSE(big.Equals(Labels{{"a", "1"}, {"c", "2"}}));
  EXPECT_TRUE(Labels{}.Equals(Labels{}));

  Labels copy = big.Copy();
  // Changing the copy must not reach the map it was made from.
  copy["a"] = "9";
  EXPECT_EQ(big.at("a"), "1");
}

TEST(Labels, JsonFormSortsKeysAndEscapesOnlyWhenAsked) {
  const Labels l{{"b", "<x&y>"}, {"a", "q\"\\\n"}};
  EXPECT_EQ(l.ToJSON(), R"({"a":"q\"\\\n","b":"<x&y>"})");
  EXPECT_EQ(l.ToJSON(json::Escape::kHTML), R"({"a":"q\"\\\n","b":"\u003cx\u0026y\u003e"})");
  EXPECT_EQ(Labels{}.ToJSON(), "{}");

  // Met by the generic encoding (here through an any value), Labels keep their plain form
  // even inside a writer that escapes, and the writer's mode is left as it was.
  std::string out;
  json::Writer w(out, json::Escape::kHTML);
  w.BeginArray();
  ASSERT_TRUE(json::WriteAny(w, base::Any(l)));
  w.String("<");
  w.EndArray();
  EXPECT_EQ(out, R"([{"a":"q\"\\\n","b":"<x&y>"},"\u003c"])");
}

TEST(Labels, ReadsObjectsOfStrings) {
  Labels l{{"old", "x"}};
  // A false result means no error. The input combines outer whitespace, an escaped letter, a
  // repeated key and a null value, and "old" must be gone afterwards.
  ASSERT_FALSE(l.UnmarshalJSON(R"( {"b":"1","a":"<\u0041>","b":"2","n":null} )"));
  EXPECT_EQ(l, (Labels{{"a", "<A>"}, {"b", "2"}, {"n", ""}}));

  // At the top level null empties the map; it does not keep the previous entries.
  ASSERT_FALSE(l.UnmarshalJSON("null"));
  EXPECT_TRUE(l.empty());

  // The control byte has to be escaped on writing and restored on reading for the maps to match.
  const Labels round{{"k", "v\x01<&>"}};
  Labels back;
  ASSERT_FALSE(back.UnmarshalJSON(round.ToJSON()));
  EXPECT_EQ(back, round);
}

TEST(Labels, ReadingBadInputFailsAndKeepsTheMap) {
  Labels l{{"keep", "1"}};
  struct Case {
    const char* input;
    const char* error_start;
  };
  // The cases fail at different stages: inside a value, at the opening, before the closing brace,
  // and after a complete object. The last shows that a fully read object is still discarded when
  // text follows it.
  for (const Case& c : {Case{R"({"a":1})", "ReadString: expect \", but found 1"},
                        Case{R"(["a"])", "ReadObject: expect { or n, but found ["},
                        Case{R"({"a":"b")", "ReadObject: expect , or }, but found end of input"},
                        Case{R"({"a":"b"} x)", "ReadEnd: expect end of input, but found x"}}) {
    base::Error err = l.UnmarshalJSON(c.input);
    ASSERT_TRUE(err) << c.input;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.Message().rfind(c.error_start, 0), 0u) << err.Message();
    EXPECT_EQ(l, (Labels{{"keep", "1"}}));
  }
}

}  // namespace
}  // namespace orvane::data
