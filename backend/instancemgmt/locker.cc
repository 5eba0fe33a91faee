#include "backend/instancemgmt/locker.h"

#include <mutex>

#include "base/strings.h"
#include "base/usage_fault.h"

namespace orvane::backend::instancemgmt {

locker::locker() = default;
locker::~locker() = default;

KeyLock& locker::For(const HashedKey& key) {
  {
    runtime::SharedLock read(mu_);
    auto it = locks_.find(key);
    if (it != locks_.end()) return *it->second;
  }
  // Load-or-store: whoever stores first wins, the others find its lock.
  runtime::MutexLock write(mu_);
  auto [it, inserted] = locks_.try_emplace(std::string(key.key));
  if (inserted) it->second = std::make_unique<KeyLock>();
  return *it->second;
}

KeyLock& locker::Existing(std::string_view key) {
  runtime::SharedLock read(mu_);
  auto it = locks_.find(HashedKey(key));
  if (it == locks_.end()) {
    base::ThrowUsageFault(
        base::StrFormat("lock for key '%.*s' not initialized", static_cast<int>(key.size()), key.data()));
  }
  return *it->second;
}

void locker::Unlock(std::string_view key) ORVANE_NO_THREAD_SAFETY_ANALYSIS { Existing(key).unlock(); }
void locker::RUnlock(std::string_view key) ORVANE_NO_THREAD_SAFETY_ANALYSIS { Existing(key).unlock_shared(); }

}  // namespace orvane::backend::instancemgmt
