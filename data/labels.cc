/*
 * Compares, prints, hashes and converts label maps. The printed, hashed and JSON forms walk the
 * ordered map directly, so equal maps give equal results whatever the order of insertion. Reading
 * collects entries in a separate map and replaces the old ones only on success; UnmarshalJSON adds
 * a second such step so that trailing text also counts as failure.
 */
#include "data/labels.h"

#include "base/strings.h"
#include "json/reader.h"

namespace orvane::data {
namespace {

constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// FNV-1: multiply, then exclusive-or each byte.
uint64_t Feed(uint64_t h, std::string_view bytes) {
  // The byte must be unsigned: a signed 0xff would widen to all ones and flip the upper 56 bits as
  // well.
  for (unsigned char b : bytes) {
    // The product wraps modulo 2^64, which is defined for unsigned integers and part of the hash.
    h *= kFnvPrime;
    h ^= b;
  }
  return h;
}

}  // namespace

std::string Fingerprint::String() const { return base::StrFormat("%016llx", static_cast<unsigned long long>(value_)); }

bool Labels::Equals(const Labels& other) const {
  // Keys are unique, so with equal sizes a one-way search is enough: no key can be left over in
  // `other`.
  if (size() != other.size()) return false;
  for (const auto& [k, v] : *this) {
    auto it = other.find(k);
    if (it == other.end() || it->second != v) return false;
  }
  return true;
}

bool Labels::Contains(const Labels& sub) const {
  if (sub.size() > size()) return false;
  for (const auto& [k, v] : sub) {
    auto it = find(k);
    if (it == end() || it->second != v) return false;
  }
  return true;
}

std::string Labels::String() const {
  std::string out;
  for (const auto& [k, v] : *this) {
    // Testing the text works as a first-entry check because an entry, even one with empty key and
    // value, adds at least "=".
    if (!out.empty()) out += ", ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

::orvane::data::Fingerprint Labels::Fingerprint() const {
  // Without a separator {"a":"bc"} and {"ab":"c"} would both feed "abc". The byte 0xff does not
  // occur in valid UTF-8.
  static constexpr char kSep = static_cast<char>(0xff);
  uint64_t h = kFnvOffsetBasis;
  for (const auto& [k, v] : *this) {  // the map keeps its keys in ascending byte order
    h = Feed(h, k);
    h = Feed(h, std::string_view(&kSep, 1));
    h = Feed(h, v);
    h = Feed(h, std::string_view(&kSep, 1));
  }
  return ::orvane::data::Fingerprint(h);
}

void Labels::AppendJSON(std::string& out, json::Escape escape) const {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : *this) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, k, escape);
    out.push_back(':');
    json::AppendString(out, v, escape);
  }
  out.push_back('}');
}

std::string Labels::ToJSON(json::Escape escape) const {
  std::string out;
  AppendJSON(out, escape);
  return out;
}

void Labels::WriteJSON(json::Writer& w) const {
  // The mode belongs to the caller's writer, so it is put back after the object for whatever is
  // written next.
  const json::Escape saved = w.escape();
  w.set_escape(json::Escape::kNone);
  w.BeginObject();
  for (const auto& [k, v] : *this) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  w.set_escape(saved);
}

bool Labels::MarshalJSON(json::Writer& w) const {
  WriteJSON(w);
  return true;
}

bool Labels::ReadJSON(json::Reader& r) {
  Map entries;
  if (!r.ReadObject([&](std::string_view key) {
        // A repeated key finds its earlier text here, so {"a":"1","a":null} ends with "a" empty.
        std::string& value = entries[std::string(key)];
        value.clear();  // a null value gives the empty text; a repeated key keeps its last value
        return r.TryReadNull() || r.ReadString(value);
      })) {
    return false;
  }
  static_cast<Map&>(*this) = std::move(entries);
  return true;
}

base::Error Labels::UnmarshalJSON(std::string_view data) {
  json::Reader r(data);
  Labels read;
  // ReadEnd runs before the assignment, so {"a":"b"} followed by more text leaves this map
  // unchanged.
  if (!read.ReadJSON(r) || !r.ReadEnd()) return r.error();
  *this = std::move(read);
  return nullptr;
}

}  // namespace orvane::data
