// Helpers of the JSON forms of labels, field configuration and value mappings: the decoding state
// that tells the decoders' own errors from the reader's, any-value writing, and the
// decoders of records that others embed. Private to data/.
//
// Decoders take a RecordDecoder and give false on failure: either the reader failed (its error is
// kept there) or the decoder met an error of its own (kept in `own`). Err() gives the one to
// return. Not thread-safe, like the reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "json/any.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::data {
class ConfFloat64;
struct ThresholdsConfig;
class ValueMappings;
}  // namespace orvane::data

namespace orvane::data::internal {

// Any values nest at most this deep when written, as when read (json::ReadAny).
inline constexpr int kMaxAnyValueDepth = json::kMaxAnyDepth;

struct RecordDecoder {
  json::Reader& r;
  base::Error own;

  bool Fail(base::Error e) {
    if (!own) own = std::move(e);
    return false;
  }
  base::Error Err() const { return own ? own : r.error(); }
};

// Runs `decode` over the whole of `data` (nothing but whitespace may follow the value) and gives
// the first error, the decoders' own ones as they are.
template <class F>
base::Error DecodeAll(std::string_view data, F&& decode) {
  json::Reader r(data);
  RecordDecoder d{r, nullptr};
  if (!decode(d) || !r.ReadEnd()) return d.Err();
  return nullptr;
}

// For ReadJSON(json::Reader&) entry points: gives true on success; a decoder's own error is
// recorded in the reader under the operation "unmarshalerDecoder" (at the current position).
template <class F>
bool DecodeIn(json::Reader& r, F&& decode) {
  RecordDecoder d{r, nullptr};
  if (decode(d)) return true;
  if (d.own && r.ok()) r.ReportError("unmarshalerDecoder", d.own.Message());
  return false;
}

// Writes an any value; doubles and floats in `floats` notation. Fails with
// UnsupportedValueError for a non-finite number and with "unsupported type: %s" for a value
// without a JSON form. On failure the writer may hold a partial value (callers restore it).
base::Error WriteAnyValue(json::Writer& w, const base::Any& v, json::FloatFormat floats, int depth = 0);

// Strings: null leaves the value as it is.
bool ReadStringMember(RecordDecoder& d, std::string& out);
// A list of strings: null gives an empty list; null elements give "".
bool ReadStringList(RecordDecoder& d, std::vector<std::string>& out);

bool DecodeConfFloat64(RecordDecoder& d, ConfFloat64& out);
bool DecodeThresholdsConfig(RecordDecoder& d, ThresholdsConfig& out);
bool DecodeValueMappings(RecordDecoder& d, ValueMappings& out);

}  // namespace orvane::data::internal
