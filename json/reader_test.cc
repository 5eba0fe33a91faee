#include "json/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/usage_fault.h"
#include "json/writer.h"

namespace orvane::json {
namespace {

// The operation and message of the reader's error, "op: message", or "ok".
std::string Brief(const Reader& r) {
  if (r.ok()) return "ok";
  // An error of another type comes back as text that matches no expected string, so the test fails
  // with a readable message instead of dereferencing null.
  const auto* e = base::As<ReaderError>(r.error());
  if (e == nullptr) return "not a ReaderError: " + r.ErrorText();
  return e->operation() + ": " + e->message();
}

// The document is read back with the pull calls in exactly the order it was written, so a value
// that consumes too much or too little breaks the reads after it.
TEST(Reader, RoundTripsWhatTheWriterWrites) {
  // The fixed seed makes the same doubles come up on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<double> doubles;
  for (int i = 0; i < 200; ++i) {
    // Random bit patterns, unlike random values from a range, also reach very large and very small
    // exponents. Infinities and NaNs are dropped because the writer turns them into null, which
    // cannot give the same bits back.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) doubles.push_back(v);
  }
  // The NUL is added as a one-character string because a literal converted to std::string would
  // end at it. U+2028 at the end is escaped by the writer and must return as its three raw bytes.
  const std::string text =
      std::string("tab\t nl\n q\" bs\\ <&> \x01 \xc3\xa9 \xf0\x9f\x98\x80 ") + "\xe2\x80\xa8" + std::string(1, '\0');
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("text");
  w.String(text);
  w.Key("key \"with\" escapes\n");
  w.BeginArray();
  w.Int(std::numeric_limits<int64_t>::min());
  w.Int(std::numeric_limits<int64_t>::max());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Bool(true);
  w.Null();
  w.EndArray();
  w.Key("doubles");
  w.BeginArray();
  for (double d : doubles) w.Double(d);
  w.EndArray();
  w.Key("floats");
  w.BeginArray();
  w.Float(0.1f);
  // The lowest finite float: any rounding away from zero on the way out or back would overflow.
  w.Float(-3.4028235e38f);
  w.EndArray();
  w.EndObject();

  Reader r(out);
  // Peek does not consume the brace, so ReadObjectStart still finds it.
  ASSERT_EQ(r.Peek(), Kind::kObject);
  ASSERT_TRUE(r.ReadObjectStart());
  std::string_view key;
  ASSERT_TRUE(r.NextMember(key));
  EXPECT_EQ(key, "text");
  std::string s;
  ASSERT_TRUE(r.ReadString(s));
  EXPECT_EQ(s, text);
  ASSERT_TRUE(r.NextMember(key));
  EXPECT_EQ(key, "key \"with\" escapes\n");
  ASSERT_TRUE(r.ReadArrayStart());
  int64_t i64;
  uint64_t u64;
  bool b = false;
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadInt64(i64));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadInt64(i64));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadUint64(u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadBool(b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(r.NextElement());
  EXPECT_EQ(r.Peek(), Kind::kNull);
  ASSERT_TRUE(r.ReadNull());
  // This false return also consumes the closing bracket. Without this call the array would still
  // be open and the NextMember below would be a call for the wrong container.
  EXPECT_FALSE(r.NextElement());
  ASSERT_TRUE(r.NextMember(key));
  EXPECT_EQ(key, "doubles");
  size_t n = 0;
  // The callback runs once per element with the reader placed at the value, and must consume it.
  // Returning false ends the iteration and makes ReadArray return false.
  ASSERT_TRUE(r.ReadArray([&] {
    double d;
    if (!r.ReadDouble(d)) return false;
    // Comparing bits demands an exact round trip and, unlike ==, tells -0.0 from 0.0.
    EXPECT_EQ(std::memcmp(&d, &doubles[n], sizeof d), 0) << n;
    ++n;
    return true;
  }));
  // Without the count, an array that ended early would pass, since the callback checks just the
  // elements it is given.
  EXPECT_EQ(n, doubles.size());
  ASSERT_TRUE(r.NextMember(key));
  EXPECT_EQ(key, "floats");
  float f;
  ASSERT_TRUE(r.ReadArrayStart());
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadFloat(f));
  EXPECT_EQ(f, 0.1f);
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadFloat(f));
  EXPECT_EQ(f, -3.4028235e38f);
  EXPECT_FALSE(r.NextElement());
  EXPECT_FALSE(r.NextMember(key));
  EXPECT_TRUE(r.ok()) << r.ErrorText();
  EXPECT_TRUE(r.ReadEnd());
  EXPECT_EQ(r.Peek(), Kind::kEnd);
}

// Each text is read by two fresh readers, since reading consumes the string: once into a
// std::string and once as a view. Both must give the same unescaped bytes.
TEST(Reader, UnescapesStrings) {
  struct Case {
    const char* json;
    // A std::string rather than a pointer because one expected value ends in a NUL. Its explicit
    // length of 7 is 1 byte for A, 2 for U+00E9, 3 for U+20AC and 1 for U+0000.
    std::string want;
  };
  // A surrogate pair joins into one code point: for D83D DE00, 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600, which is F0 9F 98 80 in UTF-8. In D800 D800 DC00 the first half stands alone and
  // becomes U+FFFD, while the second pairs with DC00 to give U+10000, F0 90 80 80.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("q\"b\\s\/")", "q\"b\\s/"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\u0000")", std::string("A\xc3\xa9\xe2\x82\xac\0", 7)},
      {R"("\u003c\u003e\u0026")", "<>&"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00x")", "\xf0\x9f\x98\x80x"},
      // Lone surrogates read as U+FFFD; what follows a lone high half is read on its own.
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\"a\\n\xc3\xa9z\"", "a\n\xc3\xa9z"},
  };
  for (const Case& c : cases) {
    Reader r(c.json);
    std::string got;
    EXPECT_TRUE(r.ReadString(got)) << c.json << ": " << r.ErrorText();
    EXPECT_EQ(got, c.want) << c.json;
    Reader rv(c.json);
    std::string_view view;
    EXPECT_TRUE(rv.ReadStringView(view)) << c.json;
    EXPECT_EQ(view, c.want) << c.json;
  }
}

TEST(Reader, NumbersAndTheirLimits) {
  struct Case {
    const char* json;
    // Reads and compares in one step, so false means a failed read or a wrong value. Brief
    // separates the two. In the failing cases the wanted value is never compared, because the read
    // returns false first.
    std::function<bool(Reader&)> read;
    const char* want;  // "ok" or "op: message"
  };
  auto i64 = [](int64_t want) {
    return [want](Reader& r) {
      int64_t v = 0;
      return r.ReadInt64(v) && v == want;
    };
  };
  auto i32 = [](int32_t want) {
    return [want](Reader& r) {
      int32_t v = 0;
      return r.ReadInt32(v) && v == want;
    };
  };
  auto u64 = [](uint64_t want) {
    return [want](Reader& r) {
      uint64_t v = 0;
      return r.ReadUint64(v) && v == want;
    };
  };
  auto f64 = [](double want) {
    return [want](Reader& r) {
      // Starting from 1 keeps a read that reports success without storing anything from passing
      // the cases that want zero.
      double v = 1;
      // The bits are compared because -0.0 == 0.0 holds, and the -1e-400 case must keep its sign.
      return r.ReadDouble(v) && std::memcmp(&v, &want, sizeof v) == 0;
    };
  };
  auto f32 = [](float want) {
    return [want](Reader& r) {
      float v = 1;
      return r.ReadFloat(v) && v == want;
    };
  };
  // Overflow is an error, but underflow gives a zero with the sign of the text. The digits and
  // exponent count together: a long integer with e300 overflows although 1e300 alone would fit.
  // The 55-decimal text is the exact value of the double nearest 0.1. As a float, 16777217 is 2^24
  // + 1, halfway between two neighbours, and goes to the even one, 16777216. The bytes : and / sit
  // directly after 9 and before 0 in ASCII, so they catch a digit test that is off by one.
  const Case cases[] = {
      {"0", i64(0), "ok"},
      {" -0 ", i64(0), "ok"},
      {"9223372036854775807", i64(std::numeric_limits<int64_t>::max()), "ok"},
      {"-9223372036854775808", i64(std::numeric_limits<int64_t>::min()), "ok"},
      {"9223372036854775808", i64(0), "ReadInt64: number out of range: 9223372036854775808"},
      {"-9223372036854775809", i64(0), "ReadInt64: number out of range: -9223372036854775809"},
      {"123456789012345678901234567890", i64(0), "ReadInt64: number out of range: 123456789012345678901234567890"},
      {"1.5", i64(0), "ReadInt64: expect integer, but found 1.5"},
      {"1e3", i64(0), "ReadInt64: expect integer, but found 1e3"},
      {"01", i64(0), "ReadInt64: invalid number: 01"},
      {"-", i64(0), "ReadInt64: invalid number: -"},
      {"-x", i64(0), "ReadInt64: invalid number: -"},
      {"x", i64(0), "ReadInt64: expect number, but found x"},
      {"", i64(0), "ReadInt64: expect number, but found end of input"},
      {"\"1\"", i64(0), "ReadInt64: expect number, but found \""},
      {"2147483647", i32(2147483647), "ok"},
      {"-2147483648", i32(-2147483647 - 1), "ok"},
      {"2147483648", i32(0), "ReadInt32: number out of range: 2147483648"},
      {"18446744073709551615", u64(std::numeric_limits<uint64_t>::max()), "ok"},
      {"18446744073709551616", u64(0), "ReadUint64: number out of range: 18446744073709551616"},
      {"-1", u64(0), "ReadUint64: expect non-negative integer, but found -1"},
      {"0.1", f64(0.1), "ok"},
      {"-2.5E+2", f64(-250), "ok"},
      {"1e-7", f64(1e-7), "ok"},
      {"5e-324", f64(5e-324), "ok"},
      {"1.7976931348623157e308", f64(1.7976931348623157e308), "ok"},
      {"0.1000000000000000055511151231257827021181583404541015625", f64(0.1), "ok"},
      {"1e400", f64(0), "ReadFloat64: number out of range: 1e400"},
      {"-1e400", f64(0), "ReadFloat64: number out of range: -1e400"},
      {"1e-400", f64(0.0), "ok"},
      {"-1e-400", f64(-0.0), "ok"},
      {"0.0000000000000000000000000000001e-300", f64(0.0), "ok"},
      {"100000000000000000000000000000000e300", f64(0),
       "ReadFloat64: number out of range: 100000000000000000000000000000000e300"},
      {"1.", f64(0), "ReadFloat64: invalid number: 1."},
      {".5", f64(0), "ReadFloat64: expect number, but found ."},
      {"1e", f64(0), "ReadFloat64: invalid number: 1e"},
      {"1e+", f64(0), "ReadFloat64: invalid number: 1e+"},
      {"+1", f64(0), "ReadFloat64: expect number, but found +"},
      {"NaN", f64(0), "ReadFloat64: expect number, but found N"},
      // Numbers end at the first byte that is not a digit, wherever it falls in an 8-byte block.
      {"1234567890123456789:", f64(1234567890123456789.0), "ok"},
      {"0.12345678/", f64(0.12345678), "ok"},
      {"0.1234567\xfa", f64(0.1234567), "ok"},
      {"12345678901234567e-3;", f64(12345678901234.567), "ok"},
      {"0.1", f32(0.1f), "ok"},
      {"16777217", f32(16777216.0f), "ok"},
      {"1e39", f32(0), "ReadFloat32: number out of range: 1e39"},
  };
  for (const Case& c : cases) {
    Reader r(c.json);
    // The read has to run before Brief, which looks at the state the read leaves behind.
    const bool read = c.read(r);
    EXPECT_EQ(Brief(r), c.want) << c.json;
    if (std::string(c.want) == "ok") {
      EXPECT_TRUE(read) << c.json << " gave a different value";
    }
  }
  // The text of a very long number is cut in the message.
  const std::string nines(100, '9');
  Reader r(nines);
  int64_t v;
  EXPECT_FALSE(r.ReadInt64(v));
  EXPECT_EQ(Brief(r), "ReadInt64: number out of range: " + std::string(40, '9') + "...");
  std::string_view text;
  // ReadNumber gives the number's own text, without the leading space and up to but not including
  // the comma, and does not convert it.
  Reader rn(" -12.5e3,");
  EXPECT_TRUE(rn.ReadNumber(text));
  EXPECT_EQ(text, "-12.5e3");
}

TEST(ReaderError, FullTextGivesPositionAndBothExcerpts) {
  {
    Reader r(R"({"a":1,"b":x})");
    std::string_view key;
    int64_t v;
    ASSERT_TRUE(r.ReadObjectStart());
    ASSERT_TRUE(r.NextMember(key));
    ASSERT_TRUE(r.ReadInt64(v));
    ASSERT_TRUE(r.NextMember(key));
    EXPECT_FALSE(r.ReadInt64(v));
    // The x is at offset 11 and the error position is just past it, at 12. The short excerpt
    // starts 10 bytes before that, at offset 2, so the position is 10 within the excerpt. The
    // bigger one would start 50 bytes before and is clamped to the whole text.
    EXPECT_EQ(r.ErrorText(),
              R"(ReadInt64: expect number, but found x, error found in #10 byte of ...|a":1,"b":x}|..., )"
              R"(bigger context ...|{"a":1,"b":x}|...)");
    EXPECT_EQ(base::As<ReaderError>(r.error())->offset(), 12u);
  }
  {
    // 60 digits of context on either side: the excerpts are cut at 10 and 50 bytes.
    std::string before;
    for (int i = 0; i < 60; ++i) before += static_cast<char>('0' + i % 10);
    // The bracket and quote put the first run of digits at offsets 2 to 61, the closing quote at
    // 62 and the x at 64. Both excerpts then fit inside the text without clamping.
    const std::string in = "[\"" + before + "\" x " + before + "]";
    Reader r(in);
    std::string s;
    ASSERT_TRUE(r.ReadArrayStart());
    ASSERT_TRUE(r.NextElement());
    ASSERT_TRUE(r.ReadString(s));
    EXPECT_FALSE(r.NextElement());
    // The error position is just past the "x" (offset 65).
    EXPECT_EQ(r.ErrorText(), "ReadArray: expect , or ], but found x, error found in #10 byte of ...|" +
                                 in.substr(55, 20) + "|..., bigger context ...|" + in.substr(15, 100) + "|...");
    // Offset 55 is index 53 of the first run, a 3. Seven digits, the quote, a space, the x and a
    // space make 11 bytes, and nine digits of the second run fill up the 20.
    EXPECT_EQ(in.substr(55, 20), "3456789\" x 012345678");
  }
  {
    // Callers' own errors take the current position; only the first error stays.
    Reader r(R"({"level":1})");
    std::string_view key;
    ASSERT_TRUE(r.ReadObjectStart());
    ASSERT_TRUE(r.NextMember(key));
    // NextMember has consumed the key and its colon, so the current position is 9, at the value.
    // That is less than 10, so the excerpt starts at the beginning and the message says #9.
    r.ReportError("bind l1", "unexpected field: " + std::string(key));
    r.ReportError("later", "ignored");
    int64_t v;
    EXPECT_FALSE(r.ReadInt64(v));
    EXPECT_FALSE(r.Skip());
    // The next byte is a valid 1, but after an error Peek answers kInvalid, so a caller that
    // switches on the kind does not go on reading.
    EXPECT_EQ(r.Peek(), Kind::kInvalid);
    EXPECT_EQ(r.ErrorText(), R"(bind l1: unexpected field: level, error found in #9 byte of ...|{"level":1}|..., )"
                             R"(bigger context ...|{"level":1}|...)");
  }
}

TEST(ReaderError, SyntaxErrorsNameOperationAndMessage) {
  // The callback forms accept null as well as a container, hence "expect { or n". Values are
  // consumed by Skip, so an error inside a value carries Skip's name and an error between members
  // carries ReadObject's.
  auto read_object = [](Reader& r) { return r.ReadObject([&](std::string_view) { return r.Skip(); }); };
  auto read_array = [](Reader& r) { return r.ReadArray([&] { return r.Skip(); }); };
  auto skip = [](Reader& r) { return r.Skip(); };
  auto read_string = [](Reader& r) {
    std::string s;
    return r.ReadString(s);
  };
  auto read_bool = [](Reader& r) {
    bool b;
    return r.ReadBool(b);
  };
  // The pull form of the same loop. ReadObjectStart does not take null, so its message asks for a
  // brace alone.
  auto strict_object = [](Reader& r) {
    std::string_view key;
    if (!r.ReadObjectStart()) return false;
    while (r.NextMember(key)) {
      if (!r.Skip()) return false;
    }
    // NextMember returns false at the closing brace and on an error alike, so the loop's end by
    // itself does not mean success.
    return r.ok();
  };
  struct Case {
    std::string json;
    std::function<bool(Reader&)> read;
    const char* want;
  };
  const Case cases[] = {
      {"[1]", strict_object, "ReadObject: expect {, but found ["},
      {"null", strict_object, "ReadObject: expect {, but found n"},
      {"[1]", read_object, "ReadObject: expect { or n, but found ["},
      {"{1:2}", read_object, "ReadObject: expect \" or }, but found 1"},
      {"{\"a\" 2}", read_object, "ReadObject: expect :, but found 2"},
      {"{\"a\":1 \"b\":2}", read_object, "ReadObject: expect , or }, but found \""},
      {"{\"a\":1,}", read_object, "ReadObject: expect \", but found }"},
      {"{\"a\":1", read_object, "ReadObject: expect , or }, but found end of input"},
      {"{", read_object, "ReadObject: expect \" or }, but found end of input"},
      {"{\"a\":1}", read_array, "ReadArray: expect [ or n, but found {"},
      {"[1 2]", read_array, "ReadArray: expect , or ], but found 2"},
      {"[1,]", read_array, "Skip: expect value, but found ]"},
      {"[", read_array, "ReadArray: expect , or ], but found end of input"},
      {"nul", read_array, "ReadArray: invalid literal"},
      {"1", read_string, "ReadString: expect \", but found 1"},
      {"\"abc", read_string, "ReadString: unterminated string"},
      {"\"abc\\", read_string, "ReadString: unterminated string"},
      {"\"a\\q\"", read_string, "ReadString: invalid escape \\q"},
      {"\"a\\x41\"", read_string, "ReadString: invalid escape \\x"},
      {"\"\\u12g4\"", read_string, "ReadString: invalid escape \\u12g"},
      {"\"\\u12", read_string, "ReadString: unterminated string"},
      {"\"a\nb\"", read_string, "ReadString: unescaped control character in string"},
      {"\"a\\n\tb\"", read_string, "ReadString: unescaped control character in string"},
      {"\"a\xff\"", read_string, "ReadString: invalid UTF-8 in string"},
      {"\"\\n\xc3\"", read_string, "ReadString: invalid UTF-8 in string"},
      {"\"\xed\xa0\x80\"", read_string, "ReadString: invalid UTF-8 in string"},
      {"\"\xc0\xaf\"", read_string, "ReadString: invalid UTF-8 in string"},
      {"tru", read_bool, "ReadBool: invalid literal"},
      {"trux", read_bool, "ReadBool: invalid literal"},
      {"1", read_bool, "ReadBool: expect true or false, but found 1"},
      {"\x01", read_bool, "ReadBool: expect true or false, but found \\x01"},
      {"", skip, "Skip: expect value, but found end of input"},
      {"  ", skip, "Skip: expect value, but found end of input"},
      {"}", skip, "Skip: expect value, but found }"},
      {"{\"a\":[1,{\"b\":}]}", skip, "Skip: expect value, but found }"},
      {"{\"a\":[1 {}]}", skip, "Skip: expect , or ], but found {"},
      {"{\"a\" 1}", skip, "Skip: expect :, but found 1"},
      {"{\"a\":1,2}", skip, "Skip: expect \", but found 2"},
      {"{2}", skip, "Skip: expect \" or }, but found 2"},
      {"[\"a\\u00\"]", skip, "Skip: invalid escape \\u00\""},
      {"[01]", skip, "Skip: invalid number: 01"},
      {"[-]", skip, "Skip: invalid number: -"},
      {"[fals]", skip, "Skip: invalid literal"},
      {"[\"\xf5\"]", skip, "Skip: invalid UTF-8 in string"},
  };
  for (const Case& c : cases) {
    Reader r(c.json);
    EXPECT_FALSE(c.read(r)) << c.json;
    EXPECT_EQ(Brief(r), c.want) << c.json;
  }
  {
    Reader r("[1] x");
    // Skip takes one value and leaves what follows it, so trailing text goes unnoticed until
    // ReadEnd is called.
    EXPECT_TRUE(r.Skip());
    // AtEnd answers without recording an error. If it did record one, that error would stay and
    // Brief would not show ReadEnd's.
    EXPECT_FALSE(r.AtEnd());
    EXPECT_FALSE(r.ReadEnd());
    EXPECT_EQ(Brief(r), "ReadEnd: expect end of input, but found x");
  }
  {
    Reader r("\"x\"");
    EXPECT_FALSE(r.ReadNull());
    EXPECT_EQ(Brief(r), "ReadNull: expect null, but found \"");
  }
}

TEST(Reader, PeekTellsTheNextKind) {
  // Peek skips whitespace and judges by one byte, so a lone f counts as a bool and a lone quote as
  // a string. Whether the value is well formed shows when it is read.
  const std::pair<const char*, Kind> cases[] = {
      {" {", Kind::kObject}, {"[", Kind::kArray},   {"\"", Kind::kString}, {"-1", Kind::kNumber},
      {"7", Kind::kNumber},  {"true", Kind::kBool}, {"f", Kind::kBool},    {"null", Kind::kNull},
      {"  \n", Kind::kEnd},  {"", Kind::kEnd},      {"x", Kind::kInvalid}, {"]", Kind::kInvalid},
  };
  for (const auto& [json, kind] : cases) {
    Reader r(json);
    EXPECT_EQ(r.Peek(), kind) << json;
    // A kInvalid or kEnd answer is not an error in itself; the read that follows reports one.
    EXPECT_TRUE(r.ok());
  }
}

TEST(Reader, MatchKeyExactOrIgnoringAsciiCase) {
  EXPECT_TRUE(Reader::MatchKey("refId", "refId", false));
  EXPECT_FALSE(Reader::MatchKey("RefID", "refId", false));
  EXPECT_TRUE(Reader::MatchKey("RefID", "refId", true));
  EXPECT_TRUE(Reader::MatchKey("REFID", "refid", true));
  EXPECT_FALSE(Reader::MatchKey("refIdx", "refId", true));
  EXPECT_FALSE(Reader::MatchKey("ref_d", "refId", true));
  // The second bytes, 89 and A9, differ just in the bit 0x20 that separates upper from lower case
  // in ASCII. Folding by that bit without checking for a letter would match them.
  EXPECT_FALSE(Reader::MatchKey("\xc3\x89", "\xc3\xa9", true));  // only ASCII letters fold
  EXPECT_TRUE(Reader::MatchKey("", "", true));

  // As a caller uses it: keys in any case, unknown keys skipped.
  Reader r(R"({"NAME":"a","Other":[1,{"x":2}],"refid":"B"})");
  std::string name, ref_id;
  // The callback has to consume the value of each key, which is why unknown keys end in Skip;
  // otherwise the iteration would meet a value where it expects a comma or brace. Returning the
  // read's result lets a failure stop the loop.
  ASSERT_TRUE(r.ReadObject([&](std::string_view key) {
    if (Reader::MatchKey(key, "name", true)) return r.ReadString(name);
    if (Reader::MatchKey(key, "refId", true)) return r.ReadString(ref_id);
    return r.Skip();
  }));
  EXPECT_EQ(name, "a");
  EXPECT_EQ(ref_id, "B");
}

TEST(Reader, CaptureGivesExactBytesAndKeepsKeys) {
  const std::string in = R"({"a\u0062": [1, {"b\n":"c"} , "x\"y"] , "d": 2.50 ,"e":null})";
  Reader r(in);
  std::string_view key, raw;
  ASSERT_TRUE(r.ReadObjectStart());
  ASSERT_TRUE(r.NextMember(key));
  ASSERT_TRUE(r.Capture(raw));
  // The capture runs from the value's first byte to its last: spaces and escapes inside are kept
  // as written, spaces around it are left out.
  EXPECT_EQ(raw, R"([1, {"b\n":"c"} , "x\"y"])");
  // The decoded key ab appears nowhere in the input, so the view must refer to storage outside it.
  // The captured value holds escaped strings of its own, which would spoil the key if they were
  // decoded into that storage.
  EXPECT_EQ(key, "ab");  // an escaped key survives the capture of its value
  ASSERT_TRUE(r.NextMember(key));
  ASSERT_TRUE(r.Capture(raw));
  EXPECT_EQ(raw, "2.50");
  ASSERT_TRUE(r.NextMember(key));
  // A true result means the null was consumed, so the object can go straight on to its next
  // member.
  EXPECT_TRUE(r.TryReadNull());
  EXPECT_FALSE(r.NextMember(key));
  EXPECT_TRUE(r.ReadEnd());

  Reader bad(R"([1, {"a":}])");
  EXPECT_FALSE(bad.Capture(raw));
  // A malformed value fails the capture under Skip's name, not Capture's.
  EXPECT_EQ(Brief(bad), "Skip: expect value, but found }");
}

TEST(Reader, ObjectAndArrayIteration) {
  // ReadObjectEnd and ReadArrayEnd close a container at a known point; null counts as empty for
  // the callback forms; TryReadNull leaves other values alone.
  Reader r(R"([{"a":1}, null, [], {}, [true]])");
  std::string_view key;
  int64_t v;
  bool b;
  // Stays 0 to the end: the null, the empty array and the empty object below have nothing to call
  // back for.
  int calls = 0;
  ASSERT_TRUE(r.ReadArrayStart());
  ASSERT_TRUE(r.NextElement());
  // Returns false at the brace without consuming it or recording an error, so the object can still
  // be opened on the next line.
  EXPECT_FALSE(r.TryReadNull());
  ASSERT_TRUE(r.ReadObjectStart());
  ASSERT_TRUE(r.NextMember(key));
  ASSERT_TRUE(r.ReadInt64(v));
  ASSERT_TRUE(r.ReadObjectEnd());
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadObject([&](std::string_view) { return ++calls, true; }));
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadArray([&] { return ++calls, true; }));
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadObject([&](std::string_view) { return ++calls, true; }));
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadArrayStart());
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadBool(b));
  ASSERT_TRUE(r.ReadArrayEnd());
  EXPECT_FALSE(r.NextElement());
  EXPECT_TRUE(r.ok()) << r.ErrorText();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(r.ReadEnd());

  Reader early(R"({"a":1,"b":2})");
  ASSERT_TRUE(early.ReadObjectStart());
  ASSERT_TRUE(early.NextMember(key));
  ASSERT_TRUE(early.ReadInt64(v));
  // ReadObjectEnd does not skip remaining members: with "b" still to come it finds a comma and
  // fails, under the name ReadObject.
  EXPECT_FALSE(early.ReadObjectEnd());
  EXPECT_EQ(Brief(early), "ReadObject: expect }, but found ,");

  Reader stop("[1,2,3]");
  int seen = 0;
  // The first element makes seen 1 and goes on; the second makes it 2 and returns false, so 3 is
  // never read and ReadArray itself returns false.
  EXPECT_FALSE(stop.ReadArray([&] { return stop.ReadInt64(v) && ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

TEST(Reader, NestingIsCapped) {
  // For example, nested(3) is [[[]]], so the depth equals the number of opening brackets.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  {
    // Exactly the limit is still accepted; the next block shows that one level more is refused.
    const std::string in = nested(Reader::kMaxDepth);
    Reader r(in);
    EXPECT_TRUE(r.Skip()) << r.ErrorText();
    EXPECT_TRUE(r.ReadEnd());
  }
  {
    const std::string in = nested(Reader::kMaxDepth + 1);
    Reader r(in);
    EXPECT_FALSE(r.Skip());
    EXPECT_EQ(Brief(r), "Skip: exceeded max depth of 10000");
  }
  {
    // A million open brackets and braces: an error, not a stack overflow.
    std::string in;
    // Each round opens two levels, so the limit of 10000 is used up after 5000 rounds and the next
    // brace fails, long before the input ends.
    for (int i = 0; i < 500000; ++i) in += "{\"a\":[";
    Reader r(in);
    EXPECT_FALSE(r.Skip());
    EXPECT_EQ(Brief(r), "Skip: exceeded max depth of 10000");
  }
  {
    // The iteration calls count levels too, and Skip counts on top of them.
    const std::string in = nested(Reader::kMaxDepth + 1);
    Reader r(in);
    // Each round opens one array and finds another inside it. After kMaxDepth rounds one bracket
    // is left, and the ReadArrayStart that meets it fails, which ends the loop.
    size_t opened = 0;
    while (r.ReadArrayStart() && r.NextElement()) ++opened;
    EXPECT_EQ(opened, Reader::kMaxDepth);
    EXPECT_EQ(Brief(r), "ReadArray: exceeded max depth of 10000");
    const std::string in10 = nested(10);
    Reader r2(in10);
    ASSERT_TRUE(r2.ReadArrayStart());
    ASSERT_TRUE(r2.NextElement());
    // With one array open and the reader at its element, a single Skip consumes the nine levels
    // left.
    EXPECT_TRUE(r2.Skip());
  }
}

TEST(Reader, TruncatedInputAlwaysFails) {
  const std::string doc =
      R"({"schema":{"name":"a\u0041","fields":[{"type":"number","n":-1.5e-3}]},"data":[true,false,null,"\ud83d\ude00"]})";
  // The document is an object, so no shorter prefix of it is complete, the empty one included. A
  // bare number would not do here, since 12 is a valid prefix of 123.
  for (size_t len = 0; len < doc.size(); ++len) {
    // Cutting a view rather than the string keeps the bytes in doc, which outlives each reader.
    Reader r(std::string_view(doc).substr(0, len));
    EXPECT_FALSE(r.Skip() && r.ReadEnd()) << len;
    EXPECT_FALSE(r.ok()) << len;
    // The error text must also come out right at the edges, such as length 0, where there is
    // nothing to excerpt.
    EXPECT_NE(r.ErrorText().find("error found in #"), std::string::npos) << len;
  }
  // The uncut document has to pass, or the failures above could come from the text itself rather
  // than the cuts.
  Reader whole(doc);
  EXPECT_TRUE(whole.Skip() && whole.ReadEnd()) << whole.ErrorText();
  Reader cut(R"({"a":)");
  EXPECT_FALSE(cut.Skip());
  EXPECT_EQ(Brief(cut), "Skip: expect value, but found end of input");
}

TEST(Reader, MisuseOfIterationIsAUsageFault) {
  Reader r("[1]");
  std::string_view key;
  EXPECT_THROW(r.NextElement(), base::UsageFault);
  ASSERT_TRUE(r.ReadArrayStart());
  EXPECT_THROW(r.NextMember(key), base::UsageFault);
  EXPECT_THROW(r.ReadObjectEnd(), base::UsageFault);
  Reader outside("{\"a\":[1]}");
  ASSERT_TRUE(outside.ReadObjectStart());
  double d;
  EXPECT_THROW(outside.ReadDoubleElements(&d, 1), base::UsageFault);
}

// What one walk over an array read: each element as "n:<bits>" or "s" (skipped), then the end
// or the error.
std::string Walk(std::string_view input, size_t run) {
  Reader r(input);
  std::string seen;
  const auto number = [&](double v) { seen += "n:" + std::to_string(std::bit_cast<uint64_t>(v)) + " "; };
  if (!r.ReadArrayStart()) return Brief(r);
  std::vector<double> buf(run + 1);
  for (;;) {
    if (run > 0) {
      // The bulk read where the element loop would call NextElement, as often as it fills up.
      size_t got;
      do {
        got = r.ReadDoubleElements(buf.data(), run);
        for (size_t k = 0; k < got; ++k) number(buf[k]);
      } while (got == run && r.ok());
      if (!r.ok()) break;
    }
    if (!r.NextElement()) break;
    if (r.Peek() == Kind::kNumber) {
      double v;
      if (!r.ReadDouble(v)) break;
      number(v);
    } else {
      seen += "s ";
      if (!r.Skip()) break;
    }
  }
  if (r.ok()) r.ReadEnd();
  return seen + "| " + (r.ok() ? "end" : r.ErrorText());
}

// The bulk read of numbers gives what reading them one by one gives: the same values, the same
// stop before other elements, the same errors at the same place, whatever its batch size.
TEST(Reader, BulkNumberElementsReadAsOneByOne) {
  const std::string far(40, ' ');  // so that numbers are scanned in place, not near the end
  const std::string inputs[] = {
      "[]",
      "[1]",
      "[1,2,3]" + far,
      "[ 1 , -2.5e-3 ,\n\t0.1 ]" + far,
      "[1.5,null,2,\"x\",[3],4,true,5e400]" + far,
      "[0.30000000000000004,-0,1e-400,123456789012345678901234567890,9007199254740993]" + far,
      "[1,2,-]" + far,
      "[1,2,01]" + far,
      "[1,2,3.]" + far,
      "[1,2 3]" + far,
      "[1,,2]" + far,
      "[1,2," + far,
      "[1,2,1e",
      "[1,2,0.000000000000000000000000000000000001,3]",
      "[-0.0000001234,1e+7,1E-7,18446744073709551616,4.9e-324]" + far,
  };
  for (const std::string& input : inputs) {
    const std::string want = Walk(input, 0);
    for (size_t run : {1, 2, 3, 256}) {
      EXPECT_EQ(Walk(input, run), want) << input << " in runs of " << run;
    }
  }
  // Many numbers, so that batches end inside the array.
  std::string many = "[";
  std::mt19937_64 rng(99);
  for (int i = 0; i < 2000; ++i) {
    char buf[32];
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    many.append(buf, std::to_chars(buf, buf + sizeof buf, d).ptr).append(i % 7 == 0 ? " , " : ",");
  }
  many += "1]";
  const std::string want = Walk(many, 0);
  EXPECT_EQ(Walk(many, 3), want);
  EXPECT_EQ(Walk(many, 256), want);
}

}  // namespace
}  // namespace orvane::json
