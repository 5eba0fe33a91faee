/*
 * Reads, sets and deletes headers in the flat and the list-valued maps, matching names by their
 * canonical form. Single lookups first build the whole canonical map and then pick one name, so
 * they follow the same merge rules as the full listing. Setters store the name as spelled, so
 * several spellings of one header can coexist; deletes compare canonical forms and remove at most
 * one entry.
 */
#include "backend/http_headers.h"

#include <array>

namespace orvane::backend {

namespace {

// Bytes allowed in a header name: the token characters of HTTP.
constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  // The cast keeps the index non-negative where char is signed; the lookup in CanonicalHeaderKey
  // needs it for bytes above 127.
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenByte = MakeTokenTable();

constexpr std::string_view kAuthorization = "Authorization";
constexpr std::string_view kXIdToken = "X-Id-Token";
constexpr std::string_view kCookie = "Cookie";

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!kTokenByte[static_cast<unsigned char>(c)]) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Any other byte clears the flag, even one without case: in "1abc-2def" the digits use it up,
    // so the letters stay lower case.
    upper = c == '-';
  }
  return out;
}

void SetFlatHTTPHeader(FlatHeaders& headers, std::string_view name, std::string_view value) {
  std::string key(kHTTPHeaderPrefix);
  key += name;
  headers.insert_or_assign(std::move(key), std::string(value));
}

HTTPHeader GetFlatHTTPHeaders(const FlatHeaders& headers) {
  HTTPHeader out;
  for (const auto& [key, value] : headers) {
    // The tests are independent: one entry may land under several names.
    std::string canonical = CanonicalHeaderKey(key);
    if (canonical == kAuthorization || canonical == kXIdToken || canonical == kCookie) {
      // Assigns instead of appending, so of two entries for one name the later in key order wins.
      out[canonical] = {value};
    }
    if (key.starts_with(kHTTPHeaderPrefix)) {
      out[CanonicalHeaderKey(std::string_view(key).substr(kHTTPHeaderPrefix.size()))] = {value};
    }
  }
  return out;
}

std::string GetFlatHTTPHeader(const FlatHeaders& headers, std::string_view name) {
  HTTPHeader all = GetFlatHTTPHeaders(headers);
  auto it = all.find(CanonicalHeaderKey(name));
  if (it == all.end() || it->second.empty()) return {};
  return it->second.front();
}

void DeleteFlatHTTPHeader(FlatHeaders& headers, std::string_view name) {
  std::string plain = CanonicalHeaderKey(name);
  std::string prefixed(kHTTPHeaderPrefix);
  prefixed += name;
  // Canonicalised as one word: "http_" and "x-foo" give "Http_x-Foo", the form a stored
  // "http_X-Foo" takes too.
  prefixed = CanonicalHeaderKey(prefixed);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    std::string canonical = CanonicalHeaderKey(it->first);
    if (canonical == plain || canonical == prefixed) {
      headers.erase(it);
      // Stops at once, since erase has invalidated the iterator; other spellings remain.
      return;
    }
  }
}

void SetMultiHTTPHeader(MultiHeaders& headers, std::string_view name, std::string_view value) {
  headers.insert_or_assign(std::string(name), std::vector<std::string>{std::string(value)});
}

HTTPHeader GetMultiHTTPHeaders(const MultiHeaders& headers) {
  HTTPHeader out;
  for (const auto& [key, values] : headers) {
    if (values.empty()) continue;  // a name without values is not a header
    // Spellings share one list, filled in key order: "X-Foo" {a} and "x-foo" {b, c} give {a, b,
    // c}.
    auto& list = out[CanonicalHeaderKey(key)];
    list.insert(list.end(), values.begin(), values.end());
  }
  return out;
}

std::string GetMultiHTTPHeader(const MultiHeaders& headers, std::string_view name) {
  HTTPHeader all = GetMultiHTTPHeaders(headers);
  auto it = all.find(CanonicalHeaderKey(name));
  if (it == all.end() || it->second.empty()) return {};
  return it->second.front();
}

void DeleteMultiHTTPHeader(MultiHeaders& headers, std::string_view name) {
  std::string wanted = CanonicalHeaderKey(name);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (CanonicalHeaderKey(it->first) == wanted) {
      headers.erase(it);
      return;
    }
  }
}

}  // namespace orvane::backend
