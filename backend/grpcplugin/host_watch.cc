#include "backend/grpcplugin/host_watch.h"
#include "runtime/mutex.h"
#include "runtime/threads.h"

#include <unistd.h>

#include <utility>

namespace orvane::backend::grpcplugin {

HostWatch::HostWatch(std::function<void()> on_gone, std::chrono::milliseconds interval, std::function<pid_t()> parent)
    : on_gone_(std::move(on_gone)), parent_(parent ? std::move(parent) : [] { return ::getppid(); }) {
  // Read before the task starts, so a change ahead of the first sample still counts.
  const pid_t host = parent_();
  task_ = runtime::StartThread("host-watch", [this, host, interval] { Run(host, interval); });
}

HostWatch::~HostWatch() {
  {
    runtime::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  task_.join();
}

void HostWatch::Run(pid_t host, std::chrono::milliseconds interval) {
  if (host == 1) return;  // started by init: there is no host to lose
  runtime::UniqueLock lock(mu_);
  while (!cv_.IdleWaitFor(lock, interval, [this]() ORVANE_REQUIRES(mu_) { return stop_; })) {
    if (parent_() != host) {
      lock.unlock();
      on_gone_();
      return;
    }
  }
}

}  // namespace orvane::backend::grpcplugin
