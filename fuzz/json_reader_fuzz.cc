// Fuzzes the JSON reader (and the writer through round trips) with arbitrary bytes.
//
// Checks, beyond "no crash, no sanitizer report": Skip and Capture agree on what is one valid
// value; a value the generic decoding accepts is written back as JSON that reads again to the same
// text; strings made of the input bytes survive writing and reading; 8-byte inputs taken as a
// double read back exactly in every notation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "json/any.h"
#include "base/strings.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

using orvane::json::Escape;
using orvane::json::FloatFormat;
using orvane::json::Kind;
using orvane::json::Reader;
using orvane::json::Writer;

using orvane::fuzz::Check;

// Walks one value with the pull calls only, iteratively.
bool Walk(Reader& r) {
  std::string open;  // '{' or '['
  for (;;) {
    bool complete = true;
    switch (r.Peek()) {
      case Kind::kObject:
        if (!r.ReadObjectStart()) return false;
        open.push_back('{');
        complete = false;
        break;
      case Kind::kArray:
        if (!r.ReadArrayStart()) return false;
        open.push_back('[');
        complete = false;
        break;
      case Kind::kString: {
        std::string_view s;
        if (!r.ReadStringView(s)) return false;
        break;
      }
      case Kind::kNumber: {
        std::string_view text;
        if (!r.ReadNumber(text)) return false;
        Reader n(text);
        int64_t i;
        double d;
        float f;
        (void)n.ReadInt64(i);
        Reader n2(text);
        (void)n2.ReadDouble(d);
        Reader n3(text);
        (void)n3.ReadFloat(f);
        break;
      }
      case Kind::kBool: {
        bool b;
        if (!r.ReadBool(b)) return false;
        break;
      }
      case Kind::kNull:
        if (!r.ReadNull()) return false;
        break;
      case Kind::kEnd:
      case Kind::kInvalid:
        return r.Skip();  // reports the error
    }
    (void)complete;
    // Move to the next value to read, closing finished containers.
    for (;;) {
      if (open.empty()) return r.ok();
      if (open.back() == '{') {
        std::string_view key;
        if (r.NextMember(key)) break;
      } else {
        if (r.NextElement()) break;
      }
      if (!r.ok()) return false;
      open.pop_back();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Skip and Capture agree; Capture's bytes are one whole value.
  Reader skip(in);
  const bool skip_ok = skip.Skip() && skip.ReadEnd();
  Check(skip_ok == skip.ok(), "Skip result matches ok()");
  if (!skip_ok) Check(skip.ErrorText().find(", error found in #") != std::string::npos, "error form");
  Reader capture(in);
  std::string_view raw;
  if (capture.Capture(raw) && capture.ReadEnd()) {
    Check(skip_ok, "Capture accepts only what Skip accepts");
    Reader again(raw);
    Check(again.Skip() && again.ReadEnd(), "captured bytes are one value");
  } else {
    Check(!skip_ok, "Skip accepts only what Capture accepts");
  }

  // The pull calls accept only what Skip accepts.
  Reader walk(in);
  if (Walk(walk) && walk.ReadEnd()) Check(skip_ok, "Walk accepts only valid JSON");

  // Generic decoding, then writing: the output reads back to the same output.
  Reader any_reader(in);
  orvane::base::Any value;
  if (orvane::json::ReadAny(any_reader, value) && any_reader.ReadEnd()) {
    Check(skip_ok, "ReadAny accepts only valid JSON");
    std::string out;
    Writer w(out);
    if (orvane::json::WriteAny(w, value)) {
      Reader back(out);
      orvane::base::Any value2;
      Check(orvane::json::ReadAny(back, value2) && back.ReadEnd(), "written JSON reads back");
      std::string out2;
      Writer w2(out2);
      Check(orvane::json::WriteAny(w2, value2), "read-back value writes");
      Check(out == out2, "write/read/write is stable");
    }
  }

  // Any bytes as a string, in both escapings.
  for (Escape e : {Escape::kHTML, Escape::kNone}) {
    std::string out;
    orvane::json::AppendString(out, in, e);
    Reader r(out);
    std::string back;
    Check(r.ReadString(back) && r.ReadEnd(), "written string reads back");
    std::string out2;
    orvane::json::AppendString(out2, back, e);
    if (orvane::base::IsValidUtf8(in)) {
      Check(back == in, "valid UTF-8 survives");
      Check(out == out2, "string escaping is stable");
    }
    Reader r2(out2);
    std::string back2;
    Check(r2.ReadString(back2) && back2 == back, "replaced bytes stay replaced");
  }

  // Eight bytes as a double and four as a float: exact round trips.
  if (size == 8 || size == 4) {
    for (FloatFormat f : {FloatFormat::kJSON, FloatFormat::kJSONExp1, FloatFormat::kGeneral}) {
      std::string out;
      if (size == 8) {
        double v;
        std::memcpy(&v, data, 8);
        orvane::json::AppendDouble(out, v, f);
        Reader r(out);
        if (__builtin_isfinite(v)) {
          double back;
          Check(r.ReadDouble(back) && std::memcmp(&back, &v, 8) == 0, "double round trip");
        } else {
          Check(out == "null", "non-finite double is null");
        }
      } else {
        float v;
        std::memcpy(&v, data, 4);
        orvane::json::AppendFloat(out, v, f);
        Reader r(out);
        if (__builtin_isfinite(v)) {
          float back;
          Check(r.ReadFloat(back) && std::memcmp(&back, &v, 4) == 0, "float round trip");
        } else {
          Check(out == "null", "non-finite float is null");
        }
      }
    }
  }
  return 0;
}
