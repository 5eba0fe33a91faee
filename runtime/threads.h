#pragma once
// Threads of the kit: StartThread names a thread and records where it was made, so that the
// thread listing (AllThreadStacks in runtime/profiling.h) shows its creation stack.
//
// AllThreadStacks asks every thread of the process for its stack with the real-time signal
// kThreadStackSignal; each thread answers from its signal handler into a slot prepared before
// the signal went out, with the walk of runtime/stack.h (no allocation, no lock), so a thread
// that is stopped inside the allocator or a lock still answers. A thread that blocks the signal
// or doesn't run within the timeout is listed with an empty current stack. The handler stays
// installed once the first listing has run; the signal is delivered with SA_RESTART, so
// interrupted system calls resume (those that never restart, such as epoll_wait and nanosleep,
// give EINTR as for any signal).

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/profiling.h"

namespace orvane::runtime {

// SIGRTMIN + 6: the C library keeps the first real-time signals for itself.
int ThreadStackSignal();

// The thread ids of this process (/proc/self/task).
std::vector<pid_t> ListThreadIds();

// How long AllThreadStacks waits for the threads' answers.
inline constexpr std::chrono::milliseconds kThreadStackTimeout{500};

// Keeps the calling thread's name and creation stack in the listing for its lifetime.
class ThreadRegistration {
 public:
  ThreadRegistration(const std::string& name, CallStack creation);
  ~ThreadRegistration();
  ThreadRegistration(const ThreadRegistration&) = delete;
  ThreadRegistration& operator=(const ThreadRegistration&) = delete;

 private:
  pid_t tid_;
};

// Starts `fn` on a new thread named `name` (the kernel keeps its first 15 bytes) and records the
// caller's stack as the thread's creation stack. `fn` may take a std::stop_token, which the
// returned jthread's stop request sets; the jthread joins when destroyed.
template <typename Fn>
std::jthread StartThread(std::string name, Fn&& fn) {
  CallStack creation = CaptureStack(0);
  return std::jthread([name = std::move(name), creation = std::move(creation),
                       fn = std::forward<Fn>(fn)](std::stop_token stop) mutable {
    ThreadRegistration registration(name, std::move(creation));
    if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
      fn(std::move(stop));
    } else {
      fn();
    }
  });
}

}  // namespace orvane::runtime
