#include "backend/useragent/user_agent.h"

#include <re2/re2.h>

#include "base/error.h"
#include "base/no_destructor.h"

namespace orvane::backend::useragent {
namespace {

const RE2& Pattern() {
  // Latin-1 makes the version suffix a run of non-white-space bytes, so a suffix that is not
  // valid UTF-8 is matched rather than rejected by the engine.
  static const base::NoDestructor<RE2> pattern(
      R"(^Orvane/([0-9]+\.[0-9]+\.[0-9]+(?:[^\s]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$)",
      RE2::Latin1);
  return *pattern;
}

}  // namespace

std::string UserAgent::String() const {
  std::string out;
  out.reserve(7 + orvane_version_.size() + 2 + os_.size() + 2 + arch_.size() + 1);
  out.append("Orvane/").append(orvane_version_).append(" (").append(os_).append("; ").append(arch_).append(")");
  return out;
}

base::Result<UserAgent> Parse(std::string_view text) {
  std::string version, os, arch;
  if (!RE2::FullMatch(text, Pattern(), &version, &os, &arch)) {
    return base::New("invalid user agent format");
  }
  return UserAgent(std::move(version), std::move(os), std::move(arch));
}

}  // namespace orvane::backend::useragent
