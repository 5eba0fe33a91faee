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
#include <utility>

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
struct CancelState;
struct ProbeList;

// One layer of a context. Every layer copies its parent's effective cancellation state, deadline
// and probes, so Err() never walks the chain; only value lookups do.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;
  const void* value = nullptr;          // a value layer's own, in the same block as the node
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor's state, or own
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<const ProbeList> probes;
};

// A value layer: node and value in one allocation.
template <class T>
struct ValueNode {
  explicit ValueNode(T&& v) : value(std::move(v)) { node.value = &value; }
  ContextNode node;
  const T value;
};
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
    auto layer = std::make_shared<internal::ValueNode<T>>(std::move(value));
    const internal::ContextNode* node = &layer->node;
    InitChild(layer->node, &key);
    return Context(std::shared_ptr<const internal::ContextNode>(std::move(layer), node));
  }

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  friend std::pair<Context, Canceler> WithDeadline(const Context&, Clock::time_point);
  friend Context WithCancelProbe(const Context&, std::function<bool()>);
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;
  // Makes `node` a child of this context holding the value under `key`.
  void InitChild(internal::ContextNode& node, const void* key) const;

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
