// WriteAny: the JSON form of a dynamically typed value (log pair values, custom frame metadata,
// JSON-able configuration members).
//
// Known forms:
//   - the untyped null (an empty Any) and base::Null: null;
//   - bool; every signed and unsigned integer width: decimal integers;
//   - float and double: the shortest form (FloatFormat::kJSON, single precision for float);
//     NaN and infinities have no JSON form;
//   - std::string: a string in the writer's escaping;
//   - base::Time: a string in RFC 3339 with nanoseconds, trailing zeros dropped; years outside
//     0..9999 have no form, since RFC 3339 cannot hold them;
//   - base::Duration: its integer count of nanoseconds;
//   - base::Error: its message as a string, null for success;
//   - json::RawMessage: its bytes when they are exactly one well-formed JSON value (surrounding
//     whitespace allowed), null when empty; other bytes have no form;
//   - std::optional<T> of the scalars above: null when empty;
//   - std::vector<T> of the scalars above and std::vector<base::Any>: arrays;
//   - std::map<std::string, T> of the scalars above and std::map<std::string, base::Any>: objects
//     with the keys in ascending byte order;
//   - any type deriving from base::JsonMarshaler: its own MarshalJSON.
// Values nested more than kMaxAnyDepth levels deep (containers of Any holding containers...)
// have no form either. Thread-safe for distinct writers; the type table is built once.
//
// ReadAny is the generic decoding back: null gives the untyped null, booleans bool, numbers
// double, strings std::string, arrays std::vector<base::Any> and objects
// std::map<std::string, base::Any> (a repeated name keeps its last value).
#pragma once

#include "base/any.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::json {

inline constexpr int kMaxAnyDepth = 1000;

// Writes the JSON form of `v` as the next value of `w`. Gives false when `v` (or anything inside
// it) has no JSON form; the writer is then left exactly as it was.
bool WriteAny(Writer& w, const base::Any& v);

}  // namespace orvane::json

namespace orvane::json {

// Writes `raw`, which must be exactly one JSON value (surrounding whitespace allowed), as the next
// value of `w` in the writer's own form: compact, strings re-escaped as the writer escapes, numbers
// and literals as they are. Gives false with the reader's error in `error` when `raw` is not one
// well-formed JSON value (nested at most Reader::kMaxDepth deep); the writer is then left exactly
// as it was. No recursion: hostile nesting costs heap, not stack.
bool WriteCompact(Writer& w, std::string_view raw, base::Error* error = nullptr);

// Reads the next value of `r` generically into `out`. Gives false with the reader's error on
// malformed input, on numbers out of the double range, and on containers nested deeper than
// kMaxAnyDepth ("ReadAny: exceeded max depth of 1000, ...").
bool ReadAny(Reader& r, base::Any& out);

}  // namespace orvane::json
