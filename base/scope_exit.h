// ScopeExit: runs a function when the scope ends, unless dismissed. For undoing half-done set-up
// (removing a socket file, closing a C handle).
#pragma once

#include <utility>

namespace orvane::base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace orvane::base
