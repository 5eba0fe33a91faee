#include "backend/useragent/user_agent.h"

#include <re2/re2.h>

#include <array>
#include <mutex>

#include "base/error.h"
#include "base/no_destructor.h"
#include "runtime/mutex.h"

namespace orvane::backend::useragent {
namespace {

const RE2& Pattern() {
  // Latin-1 makes the version suffix a run of non-white-space bytes, so a suffix that is not
  // valid UTF-8 is matched rather than rejected by the engine.
  static const base::NoDestructor<RE2> pattern(
      R"(^Orvane/([0-9]+\.[0-9]+\.[0-9]+(?:[^\s]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$)", RE2::Latin1);
  return *pattern;
}

// The last few distinct texts and their results (null for a text that does not parse), replaced
// oldest first.
class ParseCache {
 public:
  std::shared_ptr<const UserAgent> Get(std::string_view text) {
    {
      runtime::MutexLock lock(mu_);
      for (const Entry& e : entries_) {
        if (e.filled && e.text == text) return e.result;
      }
    }
    std::shared_ptr<const UserAgent> result;
    if (base::Result<UserAgent> ua = Parse(text); ua.ok()) {
      result = std::make_shared<const UserAgent>(std::move(*ua));
    }
    runtime::MutexLock lock(mu_);
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.filled = true;
    e.text.assign(text);
    e.result = result;
    return result;
  }

 private:
  struct Entry {
    bool filled = false;
    std::string text;
    std::shared_ptr<const UserAgent> result;
  };
  runtime::Mutex mu_;
  std::array<Entry, kParseCacheSize> entries_ ORVANE_GUARDED_BY(mu_);
  size_t next_ ORVANE_GUARDED_BY(mu_) = 0;
};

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

std::shared_ptr<const UserAgent> ParseShared(std::string_view text) {
  if (text.empty()) return nullptr;
  static base::NoDestructor<ParseCache> cache;
  return cache->Get(text);
}

}  // namespace orvane::backend::useragent
