#include "runtime/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/symbolizer.h"
#include "runtime/testing/stacks.h"

namespace test_threads {

// Holds a thread until Open is called. It must outlive the threads that wait on it, so the tests
// declare it before them.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> waiting{false};
  void Wait() {
    std::unique_lock lock(mu);
    // Set before the wait begins, so the flag says only that the thread is about to block.
    // WaitUntil adds 20 ms for that reason.
    waiting = true;
    // The predicate covers spurious wakeups and an Open that came before the wait.
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      // Changed under the mutex, so it can't slip in between a waiter's check of the predicate and
      // its going to sleep, which would lose the notification.
      open = true;
    }
    cv.notify_all();
  }
};

// Parks in the C library (a futex wait inside pthread_cond_wait), where no frame pointer leads
// back here.
[[gnu::noinline]] void BlockedInTheGate(Gate& gate) {
  gate.Wait();
  // Keeps the call above from becoming a tail call, which would take this function's name off the
  // stack the test searches.
  asm volatile("" ::: "memory");
}

// Kept out of line so that its name appears in the creation stack that StartThread captures.
[[gnu::noinline]] std::jthread MakeBlockedWorker(Gate& gate) {
  auto t = orvane::runtime::StartThread("blocked-worker", [&gate] { BlockedInTheGate(gate); });
  asm volatile("" ::: "memory");
  return t;
}

}  // namespace test_threads

namespace orvane::runtime {
namespace {

using testing::StackNames;

const ThreadStack* Find(const std::vector<ThreadStack>& all, pid_t tid) {
  for (const ThreadStack& t : all) {
    // The pointer leads into the caller's vector and is valid only while that vector is alive and
    // unchanged.
    if (t.Tid == tid) return &t;
  }
  return nullptr;
}

void WaitUntil(const std::atomic<bool>& flag) {
  while (!flag) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the wait itself
}

TEST(AllThreadStacks, NamesABlockedThreadsFunctionAndWhereItWasMade) {
  test_threads::Gate gate;
  std::jthread worker = test_threads::MakeBlockedWorker(gate);
  WaitUntil(gate.waiting);

  // A thread made without the kit: listed, with no creation stack.
  test_threads::Gate other_gate;
  std::atomic<pid_t> other_tid{0};
  std::thread other([&] {
    other_tid = gettid();
    test_threads::BlockedInTheGate(other_gate);
  });
  WaitUntil(other_gate.waiting);

  std::vector<ThreadStack> all = AllThreadStacks();
  const ThreadStack* blocked = nullptr;
  for (const ThreadStack& t : all) {
    if (t.Name == "blocked-worker") blocked = &t;
  }
  ASSERT_NE(blocked, nullptr);
  EXPECT_TRUE(StackNames(blocked->Current, "test_threads::BlockedInTheGate")) << FormatStack(blocked->Current);
  EXPECT_TRUE(StackNames(blocked->Creation, "test_threads::MakeBlockedWorker")) << FormatStack(blocked->Creation);
  EXPECT_TRUE(StackNames(blocked->Creation, "NamesABlockedThreadsFunctionAndWhereItWasMade"));

  // The walk reaches the frame that starts the thread (where the C library is symbolized at all:
  // the static C library always is, a shared one only with its debug symbols).
  bool all_named = true, task_exit = false;
  for (uintptr_t a : blocked->Current) {
    Symbolized s = Symbolize(a);
    all_named = all_named && s.Ok;
    task_exit = task_exit || (s.Ok && IsTaskExitFunction(s.Frames.back().Function));
  }
  if (all_named) {
    EXPECT_TRUE(task_exit) << FormatStack(blocked->Current);
  }

  const ThreadStack* unmanaged = Find(all, other_tid);
  ASSERT_NE(unmanaged, nullptr);
  EXPECT_TRUE(StackNames(unmanaged->Current, "test_threads::BlockedInTheGate")) << FormatStack(unmanaged->Current);
  EXPECT_TRUE(unmanaged->Creation.empty());

  const ThreadStack* self = Find(all, gettid());
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(StackNames(self->Current, "NamesABlockedThreadsFunctionAndWhereItWasMade")) << FormatStack(self->Current);

  gate.Open();
  other_gate.Open();
  worker.join();
  other.join();
  // Ended threads leave the listing and the registry.
  for (const ThreadStack& t : AllThreadStacks()) EXPECT_NE(t.Name, "blocked-worker");
}

TEST(AllThreadStacks, AThreadThatBlocksTheSignalIsListedWithoutAStack) {
  std::atomic<bool> ready{false}, done{false};
  std::atomic<pid_t> tid{0};
  std::thread deaf([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, ThreadStackSignal());
    // Blocked before ready is set, so the listing can't catch the thread while it would still
    // answer.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    tid = gettid();
    ready = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!ready) std::this_thread::yield();
  // Takes the full timeout, because this thread's slot never gets an answer.
  std::vector<ThreadStack> all = AllThreadStacks();
  done = true;
  deaf.join();  // the pending signal is discarded with the thread
  const ThreadStack* t = Find(all, tid);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->Current.empty());
  // One silent thread doesn't cost the others their stacks.
  EXPECT_FALSE(Find(all, gettid())->Current.empty());
}

// Listings back to back while threads run, come and go: each listing's slots are freed when it
// returns, so a handler still writing into them would be a use after free (the sanitizer presets
// and TSan see it); every running thread answers.
TEST(AllThreadStacks, ListingsBackToBackWhileThreadsComeAndGo) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sink{0};
  std::vector<std::jthread> spinners;
  for (int t = 0; t < 6; ++t) {
    spinners.push_back(StartThread("spin", [&] {
      while (!stop.load(std::memory_order_relaxed)) sink.fetch_add(1, std::memory_order_relaxed);
    }));
  }
  std::jthread churn = StartThread("churn", [&] {
    while (!stop.load(std::memory_order_relaxed)) std::thread([&] { sink.fetch_add(1); }).join();
  });
  for (int round = 0; round < 10; ++round) {
    const std::vector<ThreadStack> all = AllThreadStacks();
    int answered = 0;
    for (const ThreadStack& t : all) answered += t.Name == "spin" && !t.Current.empty();
    EXPECT_EQ(answered, 6);
  }
  stop = true;
}

TEST(StartThread, NamesTheThreadAndPassesTheStopToken) {
  std::atomic<bool> stopped{false};
  std::string name;
  {
    std::jthread t = StartThread("a-rather-long-thread-name", [&](std::stop_token stop) {
      char buf[32];
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      // A plain string is enough: it is read only after the join, which orders this write before
      // the read.
      name = buf;
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stopped = true;
    });
  }  // stop requested and joined
  EXPECT_TRUE(stopped);
  // The first 15 bytes of the name: "a-rather-long-" is 14 and "t" the fifteenth.
  EXPECT_EQ(name, "a-rather-long-t");
}

}  // namespace
}  // namespace orvane::runtime
