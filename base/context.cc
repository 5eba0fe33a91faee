#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/no_destructor.h"
#include "runtime/mutex.h"

namespace orvane::base {

namespace internal {

struct CancelState {
  std::atomic<bool> done{false};
  runtime::Mutex mu;
  runtime::CondVar cv;
  std::vector<std::weak_ptr<CancelState>> children ORVANE_GUARDED_BY(mu);

  void Cancel() {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      runtime::MutexLock lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      done.store(true, std::memory_order_release);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel();
    }
  }
};

// A derived context puts its own probe in front and shares the parent's list as the tail, so the
// parent's probes stay unchanged.
struct ProbeList {
  std::function<bool()> probe;
  std::shared_ptr<const ProbeList> next;
};

}  // namespace internal

namespace {

const std::shared_ptr<const internal::ContextNode>& RootNode() {
  static const NoDestructor<std::shared_ptr<const internal::ContextNode>> root(
      std::make_shared<const internal::ContextNode>());
  return *root;
}

// Leaves key null, which no key's address equals, so value lookups pass through this node to its
// parent.
std::shared_ptr<internal::ContextNode> ChildOf(const std::shared_ptr<const internal::ContextNode>& parent) {
  auto node = std::make_shared<internal::ContextNode>();
  node->parent = parent;
  node->cancel = parent->cancel;
  node->deadline = parent->deadline;
  node->probes = parent->probes;
  return node;
}

}  // namespace

Context::Context() : node_(RootNode()) {}

// Cancellation is asked before the deadline, so a context that is both cancelled and expired
// reports Canceled. Probes run last, newest first.
Error Context::Err() const {
  const internal::ContextNode& n = *node_;
  if (n.cancel && n.cancel->done.load(std::memory_order_acquire)) return Canceled();
  if (n.deadline && Clock::now() >= *n.deadline) return DeadlineExceeded();
  for (const internal::ProbeList* p = n.probes.get(); p; p = p->next.get()) {
    if (p->probe()) return Canceled();
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  auto until = Clock::now() + timeout;
  if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
  // Probes cannot wake us, so with probes the wait wakes up now and then to ask them.
  constexpr auto kProbeInterval = std::chrono::milliseconds(10);
  while (true) {
    if (Err()) return true;
    auto now = Clock::now();
    if (now >= until) return static_cast<bool>(Err());
    auto step = until;
    if (node_->probes && now + kProbeInterval < step) step = now + kProbeInterval;
    if (node_->cancel) {
      runtime::UniqueLock lock(node_->cancel->mu);
      node_->cancel->cv.wait_until(lock, step, [&] { return node_->cancel->done.load(); });
    } else {
      std::this_thread::sleep_until(step);
    }
  }
}

const void* Context::FindValue(const void* key) const {
  for (const internal::ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

// Leaves node.value alone: ValueNode has already pointed it at the value stored beside the node.
void Context::InitChild(internal::ContextNode& node, const void* key) const {
  node.parent = node_;
  node.key = key;
  node.cancel = node_->cancel;
  node.deadline = node_->deadline;
  node.probes = node_->probes;
}

void Canceler::Cancel() const {
  if (state_) state_->Cancel();
}

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto node = ChildOf(parent.node_);
  auto state = std::make_shared<internal::CancelState>();
  if (const auto& up = parent.node_->cancel) {
    runtime::MutexLock lock(up->mu);
    if (up->done.load()) {
      state->done.store(true);
    } else {
      // Drop links to children that are gone, so a long-lived parent does not grow without bound.
      std::erase_if(up->children, [](const std::weak_ptr<internal::CancelState>& w) { return w.expired(); });
      up->children.push_back(state);
    }
  }
  node->cancel = state;
  return {Context(std::move(node)), Canceler(std::move(state))};
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // ChildOf created the node as a non-const object, so writing through the cast is well defined.
  auto node = std::const_pointer_cast<internal::ContextNode>(ctx.node_);  // still private to us
  if (!node->deadline || deadline < *node->deadline) node->deadline = deadline;
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithCancelProbe(const Context& parent, std::function<bool()> probe) {
  auto node = ChildOf(parent.node_);
  auto list = std::make_shared<internal::ProbeList>();
  list->probe = std::move(probe);
  list->next = node->probes;
  node->probes = std::move(list);
  return Context(std::move(node));
}

}  // namespace orvane::base
