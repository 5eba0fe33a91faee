#include "runtime/cpu_profiler.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/no_destructor.h"
#include "base/result.h"
#include "runtime/mutex.h"
#include "runtime/plain_mutex.h"
#include "runtime/stack.h"
#include "runtime/threads.h"

namespace orvane::runtime {
namespace {

// The state says who may touch the other fields: the handler that moved it from 0 to 1, then Drain
// once it is 2. Drain sets it back to 0.
struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being written, 2 holds a sample
  int n = 0;
  int64_t periods = 1;  // timer periods the sample stands for: 1 + the timer's overrun
  uintptr_t pcs[kCpuSampleDepth];
};
struct Ring {
  Slot slots[kCpuRingSlots];
  std::atomic<uint64_t> next{0};
  std::atomic<int64_t> signals{0};
  std::atomic<int64_t> lost{0};
};

std::atomic<Ring*> g_ring{nullptr};
std::atomic<int> g_generation{0};  // sent with every timer signal of the current profile
std::atomic<int> g_in_handler{0};

void OnProfilingSignal(int, siginfo_t* info, void* uc) {
  if (info->si_code != SI_TIMER || info->si_value.sival_int != g_generation.load(std::memory_order_relaxed)) {
    return;
  }
  const int saved_errno = errno;
  // One handshake with Stop, which clears the ring and then waits for the entry count to drop:
  // sequentially consistent on both sides, so a handler that still sees the ring is one that Stop
  // waits for before the ring is freed.
  g_in_handler.fetch_add(1, std::memory_order_seq_cst);
  if (Ring* ring = g_ring.load(std::memory_order_seq_cst)) {
    ring->signals.fetch_add(1, std::memory_order_relaxed);
    const uint64_t start = ring->next.fetch_add(1, std::memory_order_relaxed);
    bool stored = false;
    for (uint64_t k = 0; k < 8 && !stored; ++k) {
      Slot& s = ring->slots[(start + k) % kCpuRingSlots];
      int free = 0;
      if (s.state.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
        s.n = UnwindFromSignalContext(static_cast<ucontext_t*>(uc), s.pcs, kCpuSampleDepth);
        s.periods = 1 + (info->si_overrun > 0 ? info->si_overrun : 0);
        s.state.store(2, std::memory_order_release);
        stored = true;
      }
    }
    if (!stored) ring->lost.fetch_add(1, std::memory_order_relaxed);
  }
  g_in_handler.fetch_sub(1, std::memory_order_seq_cst);
  errno = saved_errno;
}

struct StackHash {
  size_t operator()(const CallStack& s) const {
    uint64_t h = 0;
    for (uintptr_t a : s) h = (h << 8 | h >> 56) + a * 41;
    return h;
  }
};

class Session {
 public:
  Session(int hz, int generation)
      : hz_(hz),
        generation_(generation),
        ring_(std::make_unique<Ring>()),
        start_unix_(std::chrono::system_clock::now()),
        start_(std::chrono::steady_clock::now()) {}

  base::Error Start() {
    // The generation first: a late signal of the previous profile then finds no ring it may use.
    g_generation.store(generation_, std::memory_order_seq_cst);
    g_ring.store(ring_.get(), std::memory_order_seq_cst);
    RefreshTimers();
    {
      MutexLock lock(mu_);
      if (timers_.empty()) {
        const int err = errno;
        g_ring.store(nullptr, std::memory_order_seq_cst);
        return base::OsErrorFromErrno("cpu profiling timers", "", err);
      }
    }
    control_ = StartThread("cpu-profiler", [this](std::stop_token stop) {
      std::mutex m;  // guards nothing: the wait below needs a lock
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (true) {
        cv.wait_for(lock, stop, kRefreshInterval, [] { return false; });  // woken by the stop request
        if (stop.stop_requested()) break;
        RefreshUnwindTables();
        RefreshTimers();
        Drain();
      }
    });
    return nullptr;
  }

  CpuProfileResult Stop() {
    control_.request_stop();
    control_ = {};  // joins
    {
      MutexLock lock(mu_);
      for (auto& [tid, timer] : timers_) ::timer_delete(timer);
      timers_.clear();
    }
    g_ring.store(nullptr, std::memory_order_seq_cst);
    while (g_in_handler.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    Drain();

    CpuProfileResult out;
    out.PeriodNanos = 1'000'000'000 / hz_;
    out.StartUnixNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(start_unix_.time_since_epoch()).count();
    out.DurationNanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    out.Lost = ring_->lost.load();
    out.Signals = ring_->signals.load();
    MutexLock lock(mu_);
    out.Samples.reserve(counts_.size());
    for (auto& [stack, tally] : counts_) {
      out.Samples.push_back(CpuSample{stack, tally.count, tally.periods * out.PeriodNanos});
    }
    std::sort(out.Samples.begin(), out.Samples.end(),
              [](const CpuSample& a, const CpuSample& b) { return a.Count > b.Count; });
    return out;
  }

 private:
  void RefreshTimers() {
    std::vector<pid_t> tids = ListThreadIds();
    MutexLock lock(mu_);
    std::map<pid_t, timer_t> next;
    for (pid_t tid : tids) {
      auto it = timers_.find(tid);
      if (it != timers_.end()) {
        next.insert(timers_.extract(it));
      } else if (std::optional<timer_t> t = ArmTimer(tid)) {
        next.emplace(tid, *t);
      }
    }
    for (auto& [tid, timer] : timers_) ::timer_delete(timer);  // threads that have ended
    timers_ = std::move(next);
  }

  std::optional<timer_t> ArmTimer(pid_t tid) {
    // The kernel's CPU-time clock of one thread: ~tid << 3 | CPUCLOCK_PERTHREAD | CPUCLOCK_SCHED.
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGPROF;
    ev.sigev_value.sival_int = generation_;
    ev._sigev_un._tid = tid;
    timer_t timer;
    // Fails when the thread has ended since it was listed; the caller then just leaves it out.
    if (::timer_create(clock, &ev, &timer) != 0) return std::nullopt;
    const long period = 1'000'000'000L / hz_;
    itimerspec interval{};
    // Split because tv_nsec must stay below one second: at 1 Hz the period is 1 s and 0 ns.
    interval.it_interval.tv_sec = interval.it_value.tv_sec = period / 1'000'000'000L;
    interval.it_interval.tv_nsec = interval.it_value.tv_nsec = period % 1'000'000'000L;
    if (::timer_settime(timer, 0, &interval, nullptr) != 0) {
      ::timer_delete(timer);
      return std::nullopt;
    }
    return timer;
  }

  void Drain() {
    MutexLock lock(mu_);
    for (Slot& s : ring_->slots) {
      if (s.state.load(std::memory_order_acquire) != 2) continue;
      Tally& t = counts_[CallStack(s.pcs, s.pcs + s.n)];
      ++t.count;
      t.periods += s.periods;
      s.state.store(0, std::memory_order_release);
    }
  }

  const int hz_;
  const int generation_;
  std::unique_ptr<Ring> ring_;
  const std::chrono::system_clock::time_point start_unix_;
  const std::chrono::steady_clock::time_point start_;
  PlainMutex mu_;
  std::map<pid_t, timer_t> timers_ ORVANE_GUARDED_BY(mu_);
  struct Tally {
    int64_t count = 0, periods = 0;
  };
  std::unordered_map<CallStack, Tally, StackHash> counts_ ORVANE_GUARDED_BY(mu_);
  std::jthread control_;
};

struct Profiler {
  PlainMutex mu;
  std::unique_ptr<Session> session ORVANE_GUARDED_BY(mu) ORVANE_PT_GUARDED_BY(mu);
  int generation ORVANE_GUARDED_BY(mu) = 0;
};
Profiler& TheProfiler() {
  static base::NoDestructor<Profiler> p;
  return *p;
}

void InstallHandlerOnce() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnProfilingSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGPROF, &sa, nullptr) == 0;
  }();
  (void)installed;
}

}  // namespace

base::Error StartCPUProfile(int hz) {
  if (hz <= 0 || hz > kMaxCpuProfileHz) {
    return base::Errorf("cpu profiling rate %d out of range 1..%d", hz, kMaxCpuProfileHz);
  }
  Profiler& p = TheProfiler();
  MutexLock lock(p.mu);
  if (p.session) return base::New("cpu profiling already in use");
  InstallHandlerOnce();
  RefreshUnwindTables();
  auto session = std::make_unique<Session>(hz, ++p.generation);
  ORVANE_RETURN_IF_ERROR(session->Start());
  p.session = std::move(session);
  return nullptr;
}

CpuProfileResult StopCPUProfile() {
  Profiler& p = TheProfiler();
  MutexLock lock(p.mu);
  if (!p.session) return {};
  CpuProfileResult out = p.session->Stop();
  p.session.reset();
  return out;
}

}  // namespace orvane::runtime
