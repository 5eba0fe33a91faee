// Typed JSON: plain structs decoded from and encoded to JSON text through a description of their
// members written once.
//
//   struct Legend { std::string format; };
//   struct QueryModel {
//     std::string metric;
//     std::optional<int64_t> limit;
//     std::vector<std::string> tags;
//     Legend legend;
//     base::Duration step{std::chrono::minutes(1)};
//   };
//   ORVANE_JSON_MEMBERS(Legend, format)
//   ORVANE_JSON_MEMBERS(QueryModel, metric, limit, tags, legend, step)
//
//   base::Result<QueryModel> m = json::Decode<QueryModel>(text);
//   std::string text = json::Encode(*m);
//
// The macros go at namespace scope, in the namespace of the struct (they define a function found
// by argument-dependent lookup). ORVANE_JSON_MEMBERS names every member as it is called in C++;
// ORVANE_JSON_NAMED_MEMBERS takes pairs (member, "json name") for members whose JSON name differs:
//   ORVANE_JSON_NAMED_MEMBERS(Settings, (url, "url"), (max_rows, "maxRows"))
//
// Member forms and their JSON: every integer type (a JSON integer within the type's range; a
// fraction or exponent is an error), double and float (any number; beyond float's range is an
// error), bool, std::string, std::optional<X> (null leaves it empty), std::vector<X> (an array),
// std::map<std::string, X> (an object), described structs (an object), base::Duration (a number of
// milliseconds, or a text of numbers with units "ns", "us", "µs", "ms", "s", "m", "h" such as
// "5m", "1h30m", "250ms", "-1.5s"; encoded as such a text), base::Time (an RFC 3339 text or a
// number of milliseconds since the Unix epoch; encoded as RFC 3339 with nanoseconds, or as epoch
// milliseconds for years outside 0000..9999, which RFC 3339 cannot write) and
// json::RawMessage (any value, kept byte for byte).
//
// Decoding: members not described are skipped; members missing from the text keep the values the
// struct had (its defaults for Decode); a null keeps the member as it was, except that it empties
// an optional. A vector or map is replaced by the one in the text. The top level must be the one
// value of the text (only whitespace after it). Errors name the type, the path of the member and
// what was expected and found, and never quote the text (models and settings may hold secrets):
//   decode QueryModel: member "legend.format": expected a string, found a number
//   decode QueryModel: member "tags[2]": expected a string, found an object
//   decode Settings: member "port": expected an integer from 0 to 65535, found one out of range
//   decode Settings: invalid JSON at byte 14: expect , or }, but found ]
// Containers nest at most kMaxDecodeDepth levels inside the text (a bound on the decoder's own
// recursion for self-referring types); input size is the caller's bound.
//
// Encoding writes every described member in the order of the description, compact, with the
// writer's HTML escaping. Pure functions: thread-safe for distinct values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "json/raw_message.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::json {

inline constexpr int kMaxDecodeDepth = 512;

// A duration text such as "1h30m", "250ms", "-1.5s" or "0" (the rule of the member form above).
base::Result<base::Duration> ParseDuration(std::string_view text);
// The shortest such text: "1h30m0s", "250ms", "1.5µs", "0s".
std::string FormatDuration(base::Duration d);

namespace internal {

// One described member: its JSON name and its place in the struct.
template <class T, class V>
struct Member {
  std::string_view name;
  V T::*ptr;
};

template <class T, class... Ms>
struct Description {
  std::string_view type_name;
  std::tuple<Ms...> members;
};

template <class T, class... Ms>
constexpr Description<T, Ms...> Describe(std::string_view type_name, Ms... members) {
  return Description<T, Ms...>{type_name, std::tuple<Ms...>(members...)};
}

template <class T, class V>
constexpr Member<T, V> MakeMember(std::string_view name, V T::*ptr) {
  return Member<T, V>{name, ptr};
}

template <class T>
concept Described = requires {
  OrvaneJsonDescription(static_cast<const T*>(nullptr));
};

template <class T>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class X, class C, class A>
struct IsStringMap<std::map<std::string, X, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

// The decoder's state. The path of a failed member is collected while the calls unwind, so a
// successful decode spends nothing on it.
struct Decoder {
  explicit Decoder(std::string_view text) : r(text) {}
  Reader r;
  int depth = 0;
  std::string problem;  // what was expected and found; empty for a reader error
  // Path parts, innermost first: a member name, a map key, or an index (name empty, index set).
  struct Part {
    std::string name;
    size_t index = 0;
    bool is_index = false;
  };
  std::vector<Part> path;
};

// "a string", "a number", ... for the kind of the next value.
std::string_view FoundText(Kind kind);
bool Mismatch(Decoder& d, std::string_view expected);
bool TooDeep(Decoder& d);
// The integer member forms read through one 64-bit path.
bool DecodeSigned(Decoder& d, int64_t lo, int64_t hi, int64_t& v);
bool DecodeUnsigned(Decoder& d, uint64_t hi, uint64_t& v);
bool DecodeDouble(Decoder& d, double& v);
bool DecodeFloat(Decoder& d, float& v);
bool DecodeString(Decoder& d, std::string& v);
bool DecodeBool(Decoder& d, bool& v);
bool DecodeDuration(Decoder& d, base::Duration& v);
bool DecodeTime(Decoder& d, base::Time& v);
bool DecodeRaw(Decoder& d, RawMessage& v);
// The final error of a failed decode of a `type_name`.
base::Error DecodeFailure(const Decoder& d, std::string_view type_name);
// Requires the end of the input after the top value.
bool DecodeEnd(Decoder& d);
void EncodeDuration(Writer& w, base::Duration d);
void EncodeTime(Writer& w, const base::Time& t);

template <class T>
bool DecodeValue(Decoder& d, T& v);

template <class T, class... Ms>
bool DecodeObject(Decoder& d, T& obj, const std::tuple<Ms...>& members) {
  Reader& r = d.r;
  if (r.TryReadNull()) return true;
  if (r.Peek() != Kind::kObject) return Mismatch(d, "an object");
  if (++d.depth > kMaxDecodeDepth) return TooDeep(d);
  r.ReadObjectStart();
  std::string_view key;
  while (r.NextMember(key)) {
    bool matched = false;
    bool ok = true;
    auto try_member = [&](const auto& m) {
      if (matched || key != m.name) return;
      matched = true;
      if (!DecodeValue(d, obj.*(m.ptr))) {
        ok = false;
        d.path.push_back(Decoder::Part{std::string(m.name)});
      }
    };
    std::apply([&](const auto&... m) { (try_member(m), ...); }, members);
    if (!matched && !r.Skip()) return false;
    if (!ok) return false;
  }
  --d.depth;
  return r.ok();
}

template <class T>
bool DecodeValue(Decoder& d, T& v) {
  Reader& r = d.r;
  if constexpr (IsOptional<T>::value) {
    if (r.TryReadNull()) {
      v.reset();
      return true;
    }
    if (!v.has_value()) v.emplace();
    return DecodeValue(d, *v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return DecodeRaw(d, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(d, v);
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x = v;
      if (!DecodeSigned(d, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x)) return false;
      v = static_cast<T>(x);
    } else {
      uint64_t x = v;
      if (!DecodeUnsigned(d, std::numeric_limits<T>::max(), x)) return false;
      v = static_cast<T>(x);
    }
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    return DecodeDouble(d, v);
  } else if constexpr (std::is_same_v<T, float>) {
    return DecodeFloat(d, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(d, v);
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    return DecodeDuration(d, v);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return DecodeTime(d, v);
  } else if constexpr (IsVector<T>::value) {
    if (r.TryReadNull()) return true;
    if (r.Peek() != Kind::kArray) return Mismatch(d, "an array");
    if (++d.depth > kMaxDecodeDepth) return TooDeep(d);
    r.ReadArrayStart();
    v.clear();
    while (r.NextElement()) {
      if (!DecodeValue(d, v.emplace_back())) {
        Decoder::Part part;
        part.index = v.size() - 1;
        part.is_index = true;
        d.path.push_back(std::move(part));
        return false;
      }
    }
    --d.depth;
    return r.ok();
  } else if constexpr (IsStringMap<T>::value) {
    if (r.TryReadNull()) return true;
    if (r.Peek() != Kind::kObject) return Mismatch(d, "an object");
    if (++d.depth > kMaxDecodeDepth) return TooDeep(d);
    r.ReadObjectStart();
    v.clear();
    std::string_view key;
    while (r.NextMember(key)) {
      std::string name(key);  // the key view lasts only until the next string is read
      auto& slot = v[name];
      slot = typename T::mapped_type{};  // a repeated key keeps its last value alone
      if (!DecodeValue(d, slot)) {
        d.path.push_back(Decoder::Part{std::move(name)});
        return false;
      }
    }
    --d.depth;
    return r.ok();
  } else if constexpr (Described<T>) {
    static constexpr auto kDescription = OrvaneJsonDescription(static_cast<const T*>(nullptr));
    return DecodeObject(d, v, kDescription.members);
  } else {
    static_assert(sizeof(T) == 0, "json: this member type has no JSON form; describe it with ORVANE_JSON_MEMBERS");
    return false;
  }
}

template <class T>
void EncodeValue(Writer& w, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      EncodeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v.view());
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    EncodeDuration(w, v);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    EncodeTime(w, v);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      EncodeValue(w, e);
    }
    w.EndObject();
  } else if constexpr (Described<T>) {
    static constexpr auto kDescription = OrvaneJsonDescription(static_cast<const T*>(nullptr));
    w.BeginObject();
    std::apply([&](const auto&... m) { ((w.Key(m.name), EncodeValue(w, v.*(m.ptr))), ...); }, kDescription.members);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "json: this member type has no JSON form; describe it with ORVANE_JSON_MEMBERS");
  }
}

std::string TypeName(const std::type_info& type);

template <class T>
std::string DecodedName() {
  if constexpr (Described<T>) {
    return std::string(OrvaneJsonDescription(static_cast<const T*>(nullptr)).type_name);
  } else {
    return TypeName(typeid(T));
  }
}

}  // namespace internal

// Decodes `text` into `out`: members in the text replace those of `out`, the others stay. On an
// error `out` may hold part of the text's values.
template <class T>
base::Error DecodeInto(std::string_view text, T& out) {
  internal::Decoder d(text);
  if (internal::DecodeValue(d, out) && internal::DecodeEnd(d)) return nullptr;
  return internal::DecodeFailure(d, internal::DecodedName<T>());
}

// A value-initialised T with the members of `text`.
template <class T>
base::Result<T> Decode(std::string_view text) {
  base::Result<T> out{T{}};  // decoded in place: no move of the value afterwards
  // A fresh Result for the error rather than assigning into `out`: GCC's -O2 flow analysis
  // reads the never-built value of the assigned-from temporary as uninitialised.
  if (base::Error err = DecodeInto(text, *out)) return err;
  return out;
}

// The compact JSON text of `value`.
template <class T>
std::string Encode(const T& value) {
  std::string out;
  Writer w(out);
  internal::EncodeValue(w, value);
  return out;
}

// Appends the JSON of `value` as the next value of `w`.
template <class T>
void EncodeTo(Writer& w, const T& value) {
  internal::EncodeValue(w, value);
}

}  // namespace orvane::json

// --- The describing macros. A loop over the arguments by rescanning (up to 256 members).
#define ORVANE_JSON_PARENS_ ()
#define ORVANE_JSON_EXPAND_(...) \
  ORVANE_JSON_EXPAND4_(ORVANE_JSON_EXPAND4_(ORVANE_JSON_EXPAND4_(ORVANE_JSON_EXPAND4_(__VA_ARGS__))))
#define ORVANE_JSON_EXPAND4_(...) \
  ORVANE_JSON_EXPAND3_(ORVANE_JSON_EXPAND3_(ORVANE_JSON_EXPAND3_(ORVANE_JSON_EXPAND3_(__VA_ARGS__))))
#define ORVANE_JSON_EXPAND3_(...) \
  ORVANE_JSON_EXPAND2_(ORVANE_JSON_EXPAND2_(ORVANE_JSON_EXPAND2_(ORVANE_JSON_EXPAND2_(__VA_ARGS__))))
#define ORVANE_JSON_EXPAND2_(...) \
  ORVANE_JSON_EXPAND1_(ORVANE_JSON_EXPAND1_(ORVANE_JSON_EXPAND1_(ORVANE_JSON_EXPAND1_(__VA_ARGS__))))
#define ORVANE_JSON_EXPAND1_(...) __VA_ARGS__
#define ORVANE_JSON_FOR_EACH_(macro, type, ...) \
  __VA_OPT__(ORVANE_JSON_EXPAND_(ORVANE_JSON_FOR_EACH_HELPER_(macro, type, __VA_ARGS__)))
#define ORVANE_JSON_FOR_EACH_HELPER_(macro, type, a, ...) \
  macro(type, a) __VA_OPT__(, ORVANE_JSON_FOR_EACH_AGAIN_ ORVANE_JSON_PARENS_(macro, type, __VA_ARGS__))
#define ORVANE_JSON_FOR_EACH_AGAIN_() ORVANE_JSON_FOR_EACH_HELPER_

#define ORVANE_JSON_MEMBER_(type, member) ::orvane::json::internal::MakeMember(#member, &type::member)
#define ORVANE_JSON_UNPAREN_(...) __VA_ARGS__
#define ORVANE_JSON_NAMED_MEMBER_(type, pair) ORVANE_JSON_NAMED_MEMBER2_(type, ORVANE_JSON_UNPAREN_ pair)
#define ORVANE_JSON_NAMED_MEMBER2_(type, ...) ORVANE_JSON_NAMED_MEMBER3_(type, __VA_ARGS__)
#define ORVANE_JSON_NAMED_MEMBER3_(type, member, name) ::orvane::json::internal::MakeMember(name, &type::member)

// Describes the members of `Type` under their C++ names.
#define ORVANE_JSON_MEMBERS(Type, ...)                                                      \
  [[maybe_unused]] constexpr auto OrvaneJsonDescription(const Type*) {                      \
    return ::orvane::json::internal::Describe<Type>(                                        \
        #Type __VA_OPT__(, ORVANE_JSON_FOR_EACH_(ORVANE_JSON_MEMBER_, Type, __VA_ARGS__))); \
  }

// Describes the members of `Type` from pairs (member, "json name").
#define ORVANE_JSON_NAMED_MEMBERS(Type, ...)                                                      \
  [[maybe_unused]] constexpr auto OrvaneJsonDescription(const Type*) {                            \
    return ::orvane::json::internal::Describe<Type>(                                              \
        #Type __VA_OPT__(, ORVANE_JSON_FOR_EACH_(ORVANE_JSON_NAMED_MEMBER_, Type, __VA_ARGS__))); \
  }
