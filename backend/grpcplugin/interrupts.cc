#include "backend/grpcplugin/interrupts.h"
#include "runtime/mutex.h"
#include "runtime/threads.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace orvane::backend::grpcplugin {

namespace {

// Process-wide, as signal dispositions are. The handler reads only lock-free atomics.
std::atomic<uint64_t> g_count{0};
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void OnInterrupt(int) {
  const int saved_errno = errno;
  g_count.fetch_add(1, std::memory_order_relaxed);
  const int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char byte = 0;
    // A full pipe already holds a wake-up; the count itself is never lost.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void CountLoop(int wake_fd, std::shared_ptr<log::Logger> logger) {
  uint64_t logged = 0;
  char buf[64];
  while (true) {
    ssize_t n = ::read(wake_fd, buf, sizeof buf);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    const uint64_t now = g_count.load(std::memory_order_relaxed);
    while (logged < now) {
      ++logged;
      log::Trace(*logger, "plugin received interrupt signal, ignoring", "count", logged);
    }
  }
}

}  // namespace

base::Error StartInterruptCounter(std::shared_ptr<log::Logger> logger) {
  static runtime::Mutex mu;
  static bool started ORVANE_GUARDED_BY(mu) = false;
  runtime::MutexLock lock(mu);
  if (started) return nullptr;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::OsErrorFromErrno("pipe", "", errno);
  // The handler must never block; the task blocks on its end.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_wake_fd.store(fds[1], std::memory_order_relaxed);

  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    const int err = errno;
    g_wake_fd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    return base::OsErrorFromErrno("sigaction", "", err);
  }
  // The task lives as long as the process; it only touches the pipe, the counter and the
  // logger, which are never destroyed.
  runtime::StartThread("interrupts", [fd = fds[0], logger = std::move(logger)]() mutable {
    CountLoop(fd, std::move(logger));
  }).detach();
  started = true;
  return nullptr;
}

uint64_t InterruptCount() { return g_count.load(std::memory_order_relaxed); }

}  // namespace orvane::backend::grpcplugin
