#include "runtime/threads.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>

#include "base/no_destructor.h"
#include "base/strings.h"
#include "runtime/mutex.h"
#include "runtime/plain_mutex.h"
#include "runtime/stack.h"

namespace orvane::runtime {
namespace {

pid_t Gettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

struct Known {
  std::string name;
  CallStack creation;
};
struct Registry {
  PlainMutex mu;
  std::map<pid_t, Known> threads ORVANE_GUARDED_BY(mu);
};
Registry& Threads() {
  static base::NoDestructor<Registry> registry;
  return *registry;
}

// One answer slot per thread of a listing.
struct Slot {
  pid_t tid = 0;
  std::atomic<int> state{0};  // 0 waiting, 1 being written, 2 written, 3 thread gone
  // Together with pcs, holds an answer only once state is 2.
  int n = 0;
  uintptr_t pcs[kMaxStackDepth];
};
// Lives on the stack of AllThreadStacks, so a handler may reach it only through g_request.
struct Request {
  Slot* slots;
  size_t count;
};
std::atomic<Request*> g_request{nullptr};
std::atomic<int> g_in_handler{0};

void OnStackSignal(int, siginfo_t*, void* uc) {
  const int saved_errno = errno;
  // The entry count and the request form one handshake with the lister, which clears the request
  // and then waits for the count to drop: both sides use sequentially consistent operations, so a
  // handler that still sees the request is one the lister waits for (release/acquire on two
  // atomics would let each side miss the other's store).
  g_in_handler.fetch_add(1, std::memory_order_seq_cst);
  if (Request* req = g_request.load(std::memory_order_seq_cst)) {
    const pid_t self = Gettid();
    for (size_t i = 0; i < req->count; ++i) {
      Slot& s = req->slots[i];
      int waiting = 0;
      if (s.tid == self && s.state.compare_exchange_strong(waiting, 1, std::memory_order_acq_rel)) {
        s.n = UnwindFromSignalContext(static_cast<ucontext_t*>(uc), s.pcs, kMaxStackDepth);
        s.state.store(2, std::memory_order_release);
        break;
      }
    }
  }
  g_in_handler.fetch_sub(1, std::memory_order_seq_cst);
  errno = saved_errno;
}

void InstallHandlerOnce() {
  // The initializer of a local static runs once, even when several threads get here together.
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(ThreadStackSignal(), &sa, nullptr) == 0;
  }();
  (void)installed;
}

std::string ReadComm(pid_t tid) {
  // A thread that has ended has no such file; the read then fails and the name stays empty.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::vector<pid_t> ListThreadIds() {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (dirent* e = ::readdir(dir)) {
    // The entries are the threads' ids, besides "." and "..".
    if (const pid_t tid = base::ParseInt<pid_t>(e->d_name).value_or(0); tid > 0) tids.push_back(tid);
  }
  ::closedir(dir);
  return tids;
}

// A function rather than a constant, because glibc determines SIGRTMIN at run time.
int ThreadStackSignal() { return SIGRTMIN + 6; }

ThreadRegistration::ThreadRegistration(const std::string& name, CallStack creation) : tid_(Gettid()) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  MutexLock lock(Threads().mu);
  Threads().threads[tid_] = Known{name, std::move(creation)};
}

ThreadRegistration::~ThreadRegistration() {
  MutexLock lock(Threads().mu);
  Threads().threads.erase(tid_);
}

std::vector<ThreadStack> AllThreadStacks() {
  static base::NoDestructor<PlainMutex> one_listing_at_a_time;
  MutexLock listing(*one_listing_at_a_time);
  InstallHandlerOnce();
  RefreshUnwindTables();

  const pid_t self = Gettid();
  std::vector<pid_t> tids = ListThreadIds();
  auto slots = std::make_unique<Slot[]>(tids.size());
  for (size_t i = 0; i < tids.size(); ++i) slots[i].tid = tids[i];
  Request req{slots.get(), tids.size()};
  g_request.store(&req, std::memory_order_seq_cst);

  const pid_t pid = ::getpid();
  for (size_t i = 0; i < tids.size(); ++i) {
    if (tids[i] == self) {
      slots[i].n = UnwindHere(slots[i].pcs, kMaxStackDepth, 1);
      slots[i].state.store(2, std::memory_order_release);
    } else if (::syscall(SYS_tgkill, pid, tids[i], ThreadStackSignal()) != 0) {
      int waiting = 0;  // the thread has ended
      slots[i].state.compare_exchange_strong(waiting, 3);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kThreadStackTimeout;
  for (size_t i = 0; i < tids.size(); ++i) {
    while (slots[i].state.load(std::memory_order_acquire) < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Late answers find no request; handlers already inside finish before the slots go away.
  g_request.store(nullptr, std::memory_order_seq_cst);
  while (g_in_handler.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();

  std::vector<ThreadStack> out;
  out.reserve(tids.size());
  MutexLock lock(Threads().mu);
  for (size_t i = 0; i < tids.size(); ++i) {
    if (slots[i].state.load(std::memory_order_acquire) == 3) continue;
    ThreadStack t;
    t.Tid = tids[i];
    t.Name = ReadComm(tids[i]);
    if (slots[i].state.load(std::memory_order_acquire) == 2) t.Current.assign(slots[i].pcs, slots[i].pcs + slots[i].n);
    auto known = Threads().threads.find(tids[i]);
    if (known != Threads().threads.end()) t.Creation = known->second.creation;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace orvane::runtime
