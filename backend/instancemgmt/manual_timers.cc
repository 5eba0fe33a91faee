#include "backend/instancemgmt/manual_timers.h"

#include <algorithm>

namespace orvane::backend::instancemgmt {

class ManualTimers::Handle final : public Timer {
 public:
  Handle(std::weak_ptr<State> state, std::pair<TimePoint, uint64_t> key) : state_(std::move(state)), key_(key) {}

  bool Stop() override {
    std::shared_ptr<State> st = state_.lock();
    if (!st) return false;
    std::function<void()> dropped;
    runtime::MutexLock lock(st->mu);
    auto it = st->tasks.find(key_);
    if (it == st->tasks.end()) return false;
    dropped = std::move(it->second);
    st->tasks.erase(it);
    return true;
  }

 private:
  std::weak_ptr<State> state_;
  std::pair<TimePoint, uint64_t> key_;
};

// An arbitrary start far from the steady clock's zero, so that "now minus a while" stays valid.
ManualTimers::ManualTimers() : state_(std::make_shared<State>()) {
  state_->now = TimePoint() + std::chrono::hours(24 * 365);
}

ManualTimers::~ManualTimers() {
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> left;
  {
    runtime::MutexLock lock(state_->mu);
    left.swap(state_->tasks);
  }
}

Clock::TimePoint ManualTimers::Now() const {
  runtime::MutexLock lock(state_->mu);
  return state_->now;
}

std::shared_ptr<Timer> ManualTimers::AfterFunc(base::Duration delay, std::function<void()> fn) {
  runtime::MutexLock lock(state_->mu);
  std::pair<TimePoint, uint64_t> key(state_->now + std::max(delay, base::Duration::zero()), state_->next_id++);
  state_->tasks.emplace(key, std::move(fn));
  return std::make_shared<Handle>(state_, key);
}

void ManualTimers::Advance(base::Duration d) {
  runtime::UniqueLock lock(state_->mu);
  const TimePoint end = state_->now + d;
  while (!state_->tasks.empty() && state_->tasks.begin()->first.first <= end) {
    auto first = state_->tasks.begin();
    state_->now = std::max(state_->now, first->first.first);
    std::function<void()> fn = std::move(first->second);
    state_->tasks.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  state_->now = std::max(state_->now, end);
}

size_t ManualTimers::Pending() const {
  runtime::MutexLock lock(state_->mu);
  return state_->tasks.size();
}

}  // namespace orvane::backend::instancemgmt
