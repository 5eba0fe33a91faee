// UserAgent: the calling host's version, operating system and architecture.
//
// The host sends a text of the form "Orvane/VERSION (OS; ARCH)" with every call; the protocol
// conversion parses it with `Parse` (an unparseable text leaves the plugin context without a user
// agent) and the middleware handler stores it in the call context. Immutable values; `Parse` and
// `ParseShared` are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvane::backend::useragent {

class UserAgent {
 public:
  UserAgent(std::string orvane_version, std::string os, std::string arch)
      : orvane_version_(std::move(orvane_version)), arch_(std::move(arch)), os_(std::move(os)) {}

  const std::string& OrvaneVersion() const { return orvane_version_; }
  const std::string& OS() const { return os_; }
  const std::string& Arch() const { return arch_; }

  // "Orvane/VERSION (OS; ARCH)"; the text form of a parsed user agent is the parsed text.
  std::string String() const;

  friend bool operator==(const UserAgent&, const UserAgent&) = default;

 private:
  std::string orvane_version_;
  std::string arch_;
  std::string os_;
};

// Parses "Orvane/X.Y.Z[suffix] (OS; ARCH)": three dot-separated decimal numbers optionally
// followed by any non-white-space run, then OS and ARCH of ASCII letters and digits. The whole text
// must match; otherwise the error "invalid user agent format".
base::Result<UserAgent> Parse(std::string_view text);

}  // namespace orvane::backend::useragent

namespace orvane::backend::useragent {

// Parse for the host's calls: the same text comes with nearly every call, so the results of the
// last few distinct texts (kParseCacheSize) are kept and shared. Null for a text that does not
// parse (or is empty).
inline constexpr size_t kParseCacheSize = 8;
std::shared_ptr<const UserAgent> ParseShared(std::string_view text);

}  // namespace orvane::backend::useragent
