#include "json/any.h"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/no_destructor.h"
#include "base/time.h"
#include "json/raw_message.h"

namespace orvane::json {
namespace {

// --- Scalars --------------------------------------------------------------------------------

bool Scalar(Writer& w, bool v) {
  w.Bool(v);
  return true;
}

template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
bool Scalar(Writer& w, T v) {
  // Signed and unsigned take separate 64-bit paths, so 18446744073709551615 does not turn into -1.
  if constexpr (std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else {
    w.Uint(static_cast<uint64_t>(v));
  }
  return true;
}

bool Scalar(Writer& w, float v) {
  if (!std::isfinite(v)) return false;
  // Not widened to double, where 0.1f would print as 0.10000000149011612 rather than 0.1.
  w.Float(v);
  return true;
}

bool Scalar(Writer& w, double v) {
  if (!std::isfinite(v)) return false;
  w.Double(v);
  return true;
}

bool Scalar(Writer& w, const std::string& v) {
  w.String(v);
  return true;
}

bool Scalar(Writer& w, const base::Time& t) {
  // RFC 3339 has four-digit years only.
  const int64_t year = t.ToCivil().year;
  if (year < 0 || year > 9999) return false;
  std::string& out = w.ValueBuffer();
  out.push_back('"');
  t.AppendRFC3339Nano(out);  // digits, signs, 'T', ':', '.', 'Z': nothing to escape
  out.push_back('"');
  return true;
}

bool Scalar(Writer& w, const base::Duration& d) {
  w.Int(d.count());
  return true;
}

bool Scalar(Writer& w, const base::Error& e) {
  if (!e) {
    w.Null();
  } else {
    w.String(e.Message());
  }
  return true;
}

bool Scalar(Writer& w, const RawMessage& m) {
  if (m.empty()) {
    w.Null();
    return true;
  }
  // Bytes that are not exactly one JSON value would corrupt the whole output.
  Reader r(m.view());
  std::string_view value;
  // AtEnd refuses a second value, as in "1 2"; text of spaces alone is not empty, but Capture
  // finds no value in it. Writing the captured part instead of m drops the outer whitespace and
  // keeps the inner.
  if (!r.Capture(value) || !r.AtEnd()) return false;
  w.Raw(value);
  return true;
}

bool Scalar(Writer& w, base::Null) {
  w.Null();
  return true;
}

// --- Containers -----------------------------------------------------------------------------

using WriteFn = bool (*)(Writer&, const base::Any&, int depth);
bool WriteAt(Writer& w, const base::Any& v, int depth);

// The result of Get is dereferenced unchecked because the table leads here only for exactly
// std::optional<T>. The depth is ignored because a scalar adds no nesting.
template <class T>
bool WriteOptional(Writer& w, const base::Any& v, int) {
  const auto& o = *v.Get<std::optional<T>>();
  if (!o.has_value()) {
    w.Null();
    return true;
  }
  return Scalar(w, *o);
}

template <class T>
bool WriteVector(Writer& w, const base::Any& v, int) {
  w.BeginArray();
  for (const auto& e : *v.Get<std::vector<T>>()) {
    if constexpr (std::is_same_v<T, bool>) {
      if (!Scalar(w, static_cast<bool>(e))) return false;
    } else {
      if (!Scalar(w, e)) return false;
    }
  }
  w.EndArray();
  return true;
}

template <class T>
bool WriteMap(Writer& w, const base::Any& v, int) {
  w.BeginObject();
  for (const auto& [key, e] : *v.Get<std::map<std::string, T>>()) {
    w.Key(key);
    if (!Scalar(w, e)) return false;
  }
  w.EndObject();
  return true;
}

bool WriteAnyVector(Writer& w, const base::Any& v, int depth) {
  w.BeginArray();
  for (const base::Any& e : v.As<std::vector<base::Any>>()) {
    if (!WriteAt(w, e, depth + 1)) return false;
  }
  w.EndArray();
  return true;
}

bool WriteAnyMap(Writer& w, const base::Any& v, int depth) {
  w.BeginObject();
  for (const auto& [key, e] : v.As<std::map<std::string, base::Any>>()) {
    w.Key(key);
    if (!WriteAt(w, e, depth + 1)) return false;
  }
  w.EndObject();
  return true;
}

using Table = std::unordered_map<std::type_index, WriteFn>;

// AddScalar<int> also covers std::optional<int>, std::vector<int> and std::map<std::string, int>.
// Deeper mixes such as std::vector<std::vector<int>> get no entry and are refused.
template <class T>
void AddScalar(Table& t) {
  t.emplace(typeid(T), [](Writer& w, const base::Any& v, int) { return Scalar(w, *v.Get<T>()); });
  t.emplace(typeid(std::optional<T>), &WriteOptional<T>);
  t.emplace(typeid(std::vector<T>), &WriteVector<T>);
  t.emplace(typeid(std::map<std::string, T>), &WriteMap<T>);
}

const Table& Writers() {
  static const base::NoDestructor<Table> table([] {
    Table t;
    AddScalar<bool>(t);
    // Integers are listed by built-in type, since long and long long are distinct keys even at
    // equal size. Plain char is distinct too and has no entry, so std::vector<char> is refused.
    AddScalar<signed char>(t);
    AddScalar<short>(t);
    AddScalar<int>(t);
    AddScalar<long>(t);
    AddScalar<long long>(t);
    AddScalar<unsigned char>(t);
    AddScalar<unsigned short>(t);
    AddScalar<unsigned int>(t);
    AddScalar<unsigned long>(t);
    AddScalar<unsigned long long>(t);
    AddScalar<float>(t);
    AddScalar<double>(t);
    AddScalar<std::string>(t);
    AddScalar<base::Time>(t);
    AddScalar<base::Duration>(t);
    AddScalar<base::Error>(t);
    AddScalar<RawMessage>(t);
    t.emplace(typeid(base::Null), [](Writer& w, const base::Any&, int) { return Scalar(w, base::Null{}); });
    t.emplace(typeid(std::vector<base::Any>), &WriteAnyVector);
    t.emplace(typeid(std::map<std::string, base::Any>), &WriteAnyMap);
    return t;
  }());
  return *table;
}

bool WriteAt(Writer& w, const base::Any& v, int depth) {
  if (depth > kMaxAnyDepth) return false;
  if (!v.has_value()) {
    w.Null();
    return true;
  }
  if (v.HasOwnJSON()) return v.WriteOwnJSON(w);
  const Table& table = Writers();
  const auto it = table.find(std::type_index(v.type()));
  if (it == table.end()) return false;
  return it->second(w, v, depth);
}

// --- Reading --------------------------------------------------------------------------------

bool ReadAt(Reader& r, base::Any& out, int depth) {
  switch (r.Peek()) {
    case Kind::kNull:
      if (!r.ReadNull()) return false;
      out = base::Any();
      return true;
    case Kind::kBool: {
      bool b;
      if (!r.ReadBool(b)) return false;
      out = b;
      return true;
    }
    case Kind::kNumber: {
      double d;
      if (!r.ReadDouble(d)) return false;
      out = d;
      return true;
    }
    case Kind::kString: {
      std::string s;
      if (!r.ReadString(s)) return false;
      out = std::move(s);
      return true;
    }
    case Kind::kArray: {
      // Tested before the bracket is consumed. The outermost array is at depth 0, so the 1000th is
      // at 999 and the 1001st is refused, while a scalar at depth 1000 still reads.
      if (depth >= kMaxAnyDepth) {
        r.ReportError("ReadAny", "exceeded max depth of " + std::to_string(kMaxAnyDepth));
        return false;
      }
      std::vector<base::Any> list;
      if (!r.ReadArrayStart()) return false;
      while (r.NextElement()) {
        list.emplace_back();
        if (!ReadAt(r, list.back(), depth + 1)) return false;
      }
      // NextElement gives false both at the closing bracket and on an error; ok() tells them
      // apart.
      if (!r.ok()) return false;
      // Assigned last, so a failure inside the array leaves out as the caller passed it.
      out = std::move(list);
      return true;
    }
    case Kind::kObject: {
      if (depth >= kMaxAnyDepth) {
        r.ReportError("ReadAny", "exceeded max depth of " + std::to_string(kMaxAnyDepth));
        return false;
      }
      std::map<std::string, base::Any> members;
      if (!r.ReadObjectStart()) return false;
      std::string_view key;
      while (r.NextMember(key)) {
        // A repeated name finds the earlier slot, and the new value replaces it whole:
        // {"a":{"x":1},"a":{"y":2}} keeps only y.
        base::Any& slot = members[std::string(key)];
        if (!ReadAt(r, slot, depth + 1)) return false;
      }
      if (!r.ok()) return false;
      out = std::move(members);
      return true;
    }
    case Kind::kEnd:
    case Kind::kInvalid:
      break;
  }
  return r.Skip();  // reports what is there instead of a value
}

}  // namespace

bool WriteAny(Writer& w, const base::Any& v) {
  // Saved before anything is written, so that Restore also brings back the separator state and the
  // next value gets the right comma.
  const Writer::State before = w.Save();
  if (WriteAt(w, v, 0)) return true;
  w.Restore(before);
  return false;
}

bool ReadAny(Reader& r, base::Any& out) { return ReadAt(r, out, 0); }

bool WriteCompact(Writer& w, std::string_view raw, base::Error* error) {
  Reader r(raw);
  const Writer::State start = w.Save();
  std::vector<bool> in_object;  // the open containers, innermost last
  auto fail = [&] {
    if (error != nullptr) *error = r.ok() ? base::New("invalid JSON value") : r.error();
    w.Restore(start);
    return false;
  };
  for (;;) {
    // One value.
    switch (r.Peek()) {
      case Kind::kObject:
        if (!r.ReadObjectStart()) return fail();
        w.BeginObject();
        in_object.push_back(true);
        break;
      case Kind::kArray:
        if (!r.ReadArrayStart()) return fail();
        w.BeginArray();
        in_object.push_back(false);
        break;
      case Kind::kString: {
        std::string_view s;
        if (!r.ReadStringView(s)) return fail();
        w.String(s);
        break;
      }
      case Kind::kNumber: {
        std::string_view number;
        if (!r.ReadNumber(number)) return fail();
        w.Raw(number);
        break;
      }
      case Kind::kBool: {
        bool b = false;
        if (!r.ReadBool(b)) return fail();
        w.Bool(b);
        break;
      }
      case Kind::kNull:
        if (!r.ReadNull()) return fail();
        w.Null();
        break;
      default:
        r.Skip();  // reports what is wrong
        return fail();
    }
    // Then the next member or element, closing the containers that end here.
    for (;;) {
      if (in_object.empty()) {
        if (!r.ReadEnd()) return fail();
        return true;
      }
      if (in_object.back()) {
        std::string_view key;
        if (r.NextMember(key)) {
          w.Key(key);
          break;
        }
        if (!r.ok()) return fail();
        w.EndObject();
      } else {
        if (r.NextElement()) break;
        if (!r.ok()) return fail();
        w.EndArray();
      }
      in_object.pop_back();
    }
  }
}

}  // namespace orvane::json
