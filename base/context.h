// Context: the call context that every handler operation takes first.
//
// A context carries cancellation, an optional deadline and values stored under typed keys. Keys are
// objects whose address identifies them, so a key defined in a .cc file is private to its unit.
// Contexts are immutable, cheap to copy (one shared pointer) and safe to share between threads;
// each derived context layers over its parent:
//
//   auto [ctx, cancel] = base::WithCancel(parent);
//   ctx = ctx.WithValue(kUserKey, user);
//   if (base::Error err = ctx.Err()) return err;   // Canceled() or DeadlineExceeded()
//   cancel.Cancel();
//
// Cancelling a context cancels every context derived from it. Deadlines are checked when asked
// (Err, Done, Wait), so they cost no timer. A context can also follow an outside source of
// cancellation through a probe, which is how the context of a gRPC server call notices that the
// host cancelled the call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace orvane::base {

// A key for values of type T. Define keys as namespace-scope constants; never copy them.
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace internal {
struct ContextNode;
struct CancelState;
}  // namespace internal

class Canceler;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline, no values. Default-made contexts are the root too.
  Context();
  static Context Background() { return Context(); }

  // Null while the context is live; Canceled() once cancelled; DeadlineExceeded() once its
  // deadline has passed.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `timeout` has passed; gives true when done.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // The value stored under `key` in this context or the nearest ancestor, or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }
  // A child context holding `value` under `key`.
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithValueImpl(&key, std::make_shared<const T>(std::move(value)));
  }

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  friend std::pair<Context, Canceler> WithDeadline(const Context&, Clock::time_point);
  friend Context WithCancelProbe(const Context&, std::function<bool()>);
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;
  Context WithValueImpl(const void* key, std::shared_ptr<const void> value) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

// Cancels the context it came with (and everything derived from it). Copyable; cancelling twice
// does nothing the second time.
class Canceler {
 public:
  Canceler() = default;
  void Cancel() const;
  void operator()() const { Cancel(); }

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  friend std::pair<Context, Canceler> WithDeadline(const Context&, Context::Clock::time_point);
  explicit Canceler(std::shared_ptr<internal::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::CancelState> state_;
};

std::pair<Context, Canceler> WithCancel(const Context& parent);
// The deadline is the earlier of `deadline` and the parent's.
std::pair<Context, Canceler> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, Canceler> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// A child that also counts as cancelled once `probe` gives true (for example when the host
// cancelled the gRPC call being served). The probe must be cheap and thread-safe.
Context WithCancelProbe(const Context& parent, std::function<bool()> probe);

}  // namespace orvane::base
