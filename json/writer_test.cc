/*
 * Tests the JSON encoder from single values up to whole documents. The wrappers D, F and S turn
 * one value into text through the free Append functions, and tables pin that text exactly at the
 * edges of the notation and escape rules. Random inputs from fixed seeds then cover what tables
 * cannot: numbers must read back bit for bit, and strings must match a second escaper written
 * here. The last tests drive a Writer through separators, escape modes, deep nesting, Save and
 * Restore, and calls that must throw base::UsageFault.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/usage_fault.h"

namespace orvane::json {
namespace {

// Starts from an empty buffer, so a comparison covers the whole output and a stray byte before or
// after the number would show.
std::string D(double v, FloatFormat f) {
  std::string out;
  AppendDouble(out, v, f);
  return out;
}

// Keeps the value a float up to AppendFloat. Widened to double, 0.1f would need the digits
// 0.10000000149011612 to read back.
std::string F(float v, FloatFormat f) {
  std::string out;
  AppendFloat(out, v, f);
  return out;
}

std::string S(std::string_view s, Escape e) {
  std::string out;
  AppendString(out, s, e);
  return out;
}

TEST(WriterFloat, DoubleFormatsPerNotation) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* json;
    const char* exp1;
    const char* general;
  };
  // The rows sit on both sides of each change of notation. In JSON 1e-6 is still plain while
  // 9.99e-7 takes an exponent, and 9.999999999999999e20 is plain, its 16 digits padded with five
  // zeros, while 1e21 is not. In the general form 123456 has decimal exponent 5 and stays plain;
  // 1234567 has 6 and becomes 1.234567e+06.
  const Case cases[] = {
      {0.0, "0", "0", "0"},
      {-0.0, "-0", "-0", "-0"},
      {1e-7, "1e-07", "1e-7", "1e-07"},
      {1e21, "1e+21", "1e+21", "1e+21"},
      {1e20, "100000000000000000000", "100000000000000000000", "1e+20"},
      {9.999999999999999e20, "999999999999999900000", "999999999999999900000", "9.999999999999999e+20"},
      {1e6, "1000000", "1000000", "1e+06"},
      {1234567, "1234567", "1234567", "1.234567e+06"},
      {100000, "100000", "100000", "100000"},
      {123456, "123456", "123456", "123456"},
      {123456789, "123456789", "123456789", "1.23456789e+08"},
      {0.5, "0.5", "0.5", "0.5"},
      {3, "3", "3", "3"},
      {0.1, "0.1", "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {123.456, "123.456", "123.456", "123.456"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "0.00001", "0.00001", "1e-05"},
      {1e-6, "0.000001", "0.000001", "1e-06"},
      {9.99e-7, "9.99e-07", "9.99e-7", "9.99e-07"},
      {1.5e-10, "1.5e-10", "1.5e-10", "1.5e-10"},
      {1e100, "1e+100", "1e+100", "1e+100"},
      {-1.5e300, "-1.5e+300", "-1.5e+300", "-1.5e+300"},
      {5e-324, "5e-324", "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {-1.2345678901234568e-5, "-0.000012345678901234568", "-0.000012345678901234568", "-1.2345678901234568e-05"},
      {kInf, "null", "null", "null"},
      {-kInf, "null", "null", "null"},
      {std::nan(""), "null", "null", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D(c.v, FloatFormat::kJSON), c.json) << c.v;
    EXPECT_EQ(D(c.v, FloatFormat::kJSONExp1), c.exp1) << c.v;
    EXPECT_EQ(D(c.v, FloatFormat::kGeneral), c.general) << c.v;
  }
}

TEST(WriterFloat, FloatUsesSinglePrecisionDigits) {
  struct Case {
    float v;
    const char* json;
    const char* general;
  };
  // The bounds between notations must hold at single precision: 1e-6f widened to double is
  // slightly below 1e-6, yet the plain form is expected. 1e-45f is the smallest subnormal float,
  // where one digit is enough to read back.
  const Case cases[] = {
      {0.1f, "0.1", "0.1"},         {0.3f, "0.3", "0.3"},
      {-0.0f, "-0", "-0"},          {1e-7f, "1e-07", "1e-07"},
      {1e-6f, "0.000001", "1e-06"}, {16777216.0f, "16777216", "1.6777216e+07"},
      {1e21f, "1e+21", "1e+21"},    {3.4028235e38f, "3.4028235e+38", "3.4028235e+38"},
      {1e-45f, "1e-45", "1e-45"},   {std::numeric_limits<float>::infinity(), "null", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(F(c.v, FloatFormat::kJSON), c.json) << c.v;
    EXPECT_EQ(F(c.v, FloatFormat::kGeneral), c.general) << c.v;
  }
  EXPECT_EQ(F(1e-7f, FloatFormat::kJSONExp1), "1e-7");
}

// Every notation must read back to the very same bits, over the whole range of finite values.
TEST(WriterFloat, RandomValuesReadBackExactly) {
  std::mt19937_64 rng(42);
  const FloatFormat formats[] = {FloatFormat::kJSON, FloatFormat::kJSONExp1, FloatFormat::kGeneral};
  for (int i = 0; i < 20000; ++i) {
    // Random bits taken as a double spread over all exponents, subnormals included, which a
    // uniform distribution over a range would hardly reach.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and the infinities are written as null, so there is no number to read back.
    if (!std::isfinite(v)) continue;
    float fv = static_cast<float>(v);
    if (i % 2) {  // also values of everyday magnitude
      // The top 53 bits divided by 2^53 give an exact fraction in [0, 1), which is then scaled by
      // a power of two from 2^-40 to 2^39.
      v = std::ldexp(static_cast<double>(bits >> 11) / 9007199254740992.0, static_cast<int>(bits % 80) - 40);
      fv = static_cast<float>(v);
    }
    for (FloatFormat f : formats) {
      const std::string s = D(v, f);
      double back = 0;
      const auto res = std::from_chars(s.data(), s.data() + s.size(), back);
      ASSERT_EQ(res.ec, std::errc()) << s;
      // The parser must also consume the whole text; otherwise a correct number followed by extra
      // characters would pass.
      ASSERT_EQ(res.ptr, s.data() + s.size()) << s;
      // Compares bytes because == treats 0 and -0 as equal and would miss a lost sign.
      ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
      // A finite double can be too large for a float, and the resulting infinity would be written
      // as null.
      if (std::isfinite(fv)) {
        const std::string fs = F(fv, f);
        float fback = 0;
        std::from_chars(fs.data(), fs.data() + fs.size(), fback);
        ASSERT_EQ(std::memcmp(&fback, &fv, sizeof fv), 0) << fs;
      }
    }
  }
}

TEST(WriterInt, FullSixtyFourBitRange) {
  std::string out;
  // The minimum has no positive counterpart in int64_t, so code that simply negates before
  // printing digits would overflow here.
  AppendInt(out, std::numeric_limits<int64_t>::min());
  out += ' ';
  AppendInt(out, std::numeric_limits<int64_t>::max());
  out += ' ';
  AppendInt(out, 0);
  out += ' ';
  AppendUint(out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 9223372036854775807 0 18446744073709551615");
}

TEST(WriterString, Escapes) {
  struct Case {
    // A std::string rather than a char pointer, because one input holds a zero byte and needs its
    // explicit length.
    std::string in;
    const char* html;
    const char* none;
  };
  // Some literals are split so that a hex escape ends where it should: written together, \xa8
  // would take the following b as another hex digit. 0x7f lies outside the raw strings because it
  // is expected as the byte itself, not as an escape.
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"", R"("")", R"("")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")", R"("\n\r\t\u0008\u000c")"},
      {std::string("a\0b\x01\x1f\x7f", 6),
       R"("a\u0000b\u0001\u001f)"
       "\x7f\"",
       R"("a\u0000b\u0001\u001f)"
       "\x7f\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      // Valid multi-byte characters stay as they are, U+FFFD itself included.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xe2\x80\xaa",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xe2\x80\xaa\"",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xe2\x80\xaa\""},
      // Each byte outside valid UTF-8 becomes one U+FFFD escape.
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")", R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80<", R"("\ufffd\u003c")", R"("\ufffd<")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S(c.in, Escape::kHTML), c.html) << c.in;
    EXPECT_EQ(S(c.in, Escape::kNone), c.none) << c.in;
  }
}

// A plain per-byte escaper to compare with, over random strings long enough to cross the
// writer's internal chunks.
std::string ReferenceEscape(std::string_view s, Escape e) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char hex[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (e == Escape::kHTML && (c == '<' || c == '>' || c == '&'))) {
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Decode by the UTF-8 rules, one code point or one bad byte.
      int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      // Keeps the payload bits of the lead byte. A stray continuation byte has len 0 and is
      // refused on the next line, whatever cp holds.
      uint32_t cp = len == 4 ? c & 7 : len == 3 ? c & 15 : c & 31;
      bool ok = len > 0 && i + len <= s.size();
      for (int k = 1; ok && k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        ok = (b & 0xC0) == 0x80;
        cp = cp << 6 | (b & 0x3F);
      }
      // Indexed by len: the smallest code point that needs that many bytes. C0 AF decodes to 0x2F,
      // below 0x80, so it is overlong. ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives
      // 0x110000, just past the last code point.
      const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = ok && cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
      if (!ok) {
        out += "\\ufffd";
        // Steps over one byte only, so the rest is judged afresh: in E2 82 z the E2 fails, then 82
        // fails as a stray continuation, and z is kept.
        ++i;
        continue;
      }
      if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    ++i;
  }
  out += '"';
  return out;
}

TEST(WriterString, MatchesReferenceOnRandomText) {
  std::mt19937_64 rng(11);
  // The zero byte is built by count, since a "\0" literal would convert to an empty string. The
  // cut-off E2 82 is never completed by the next piece, as no piece starts with a continuation
  // byte.
  const std::string pieces[] = {"a",
                                "<",
                                "\"",
                                "\\",
                                "\n",
                                std::string(1, '\0'),
                                "\x1f",
                                "\xc3\xa9",
                                "\xe2\x80\xa8",
                                "\xf0\x9f\x98\x80",
                                "\xff",
                                "\xe2\x82",
                                "plain text "};
  for (int round = 0; round < 300; ++round) {
    std::string s;
    const size_t len = rng() % 4000;
    while (s.size() < len) s += pieces[rng() % std::size(pieces)];
    for (Escape e : {Escape::kHTML, Escape::kNone}) {
      std::string out = "x";  // appends after what is there
      AppendString(out, s, e);
      std::string want = "x";
      want += ReferenceEscape(s, e);
      ASSERT_EQ(out, want) << round;
    }
  }
}

TEST(Writer, PlacesSeparatorsAndAppends) {
  std::string out = "prefix ";
  Writer w(out);
  w.BeginObject();
  w.Key("a<");
  w.Int(-1);
  w.Key("list");
  w.BeginArray();
  w.Uint(2);
  w.Double(0.5);
  w.Float(0.1f);
  w.String("x");
  w.Bool(true);
  w.Bool(false);
  w.Null();
  // Closing an empty container must return to an outer array that already has elements, or the
  // next value would lose its comma.
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.Raw(R"({"r":1})");
  w.EndArray();
  // Follows a closed array inside the object, so the comma before it depends on the outer state
  // having been put back.
  w.RawKey("raw");
  w.Double(1e21, FloatFormat::kJSONExp1);
  w.Key("e");
  w.BeginObject();
  w.Key("k");
  w.String("<");
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(out, R"(prefix {"a\u003c":-1,"list":[2,0.5,0.1,"x",true,false,null,[],{},{"r":1}],)"
                 R"("raw":1e+21,"e":{"k":"\u003c"}})");
  EXPECT_EQ(w.depth(), 0u);
}

TEST(Writer, EscapeModeAppliesToKeysAndCanSwitch) {
  std::string out;
  Writer w(out, Escape::kNone);
  w.BeginObject();
  w.Key("<k>");
  w.String("a&b");
  w.set_escape(Escape::kHTML);
  w.Key("&");
  w.String(">");
  w.EndObject();
  EXPECT_EQ(out, R"({"<k>":"a&b","\u0026":"\u003e"})");
}

TEST(Writer, DeepNestingNeedsNoLimit) {
  std::string out;
  Writer w(out);
  // Far more levels than a std::string holds inline, so the nesting stack has to grow and still
  // unwind in the right order.
  for (int i = 0; i < 1000; ++i) w.BeginArray();
  for (int i = 0; i < 1000; ++i) w.EndArray();
  EXPECT_EQ(out, std::string(1000, '[') + std::string(1000, ']'));
}

TEST(Writer, SaveRestoreUndoesPartialValues) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Int(1);
  // Taken after "[1", so the saved size is 2 and the saved state expects a comma before the next
  // element.
  const Writer::State s = w.Save();
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(2);
  // Drops the object and the inner array while both are still open. Output and nesting go back
  // together, so 3 lands in the outer array.
  w.Restore(s);
  w.Int(3);
  w.EndArray();
  EXPECT_EQ(out, "[1,3]");

  // Restoring before the first element keeps the comma logic right.
  out.clear();
  Writer w2(out);
  w2.BeginArray();
  // Saved while the array still awaits its first element. If only the text were cut back, the next
  // value would give "[,7]".
  const Writer::State first = w2.Save();
  w2.String("gone");
  w2.Restore(first);
  w2.Int(7);
  w2.EndArray();
  EXPECT_EQ(out, "[7]");
}

TEST(Writer, MisuseIsAUsageFault) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*run)(Writer&);
    const char* message;
  };
  const Case cases[] = {
      {"value without key",
       [](Writer& w) {
         w.BeginObject();
         w.Int(1);
       },
       "json writer: a value inside an object needs a key first"},
      {"key without value",
       [](Writer& w) {
         w.BeginObject();
         w.Key("a");
         w.Key("b");
       },
       "json writer: a key needs a value before the next key"},
      {"key in array",
       [](Writer& w) {
         w.BeginArray();
         w.Key("a");
       },
       "json writer: a key outside an object"},
      {"end object without value",
       [](Writer& w) {
         w.BeginObject();
         w.Key("a");
         w.EndObject();
       },
       "json writer: EndObject does not match an open container"},
      {"end array in object",
       [](Writer& w) {
         w.BeginObject();
         w.EndArray();
       },
       "json writer: EndArray does not match an open container"},
      {"end at top", [](Writer& w) { w.EndObject(); }, "json writer: EndObject does not match an open container"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh buffer and Writer, so nesting left half-built by one fault cannot
    // affect the next.
    std::string out;
    Writer w(out);
    try {
      c.run(w);
      // Reached only when the calls returned without throwing. The failure is not fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << c.name << ": no fault";
    } catch (const base::UsageFault& f) {
      EXPECT_STREQ(f.what(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane::json
