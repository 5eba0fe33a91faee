#include "runtime/cpu_profiler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/symbolizer.h"
#include "runtime/threads.h"

namespace test_cpu {

std::atomic<double> g_sink{0};

int64_t ThreadCpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// Runs for `cpu` of this thread's CPU time (not wall time: the machine may be busy).
[[gnu::noinline]] double BurnCpu(std::chrono::milliseconds cpu) {
  double x = 0;
  const int64_t end = ThreadCpuNanos() + std::chrono::nanoseconds(cpu).count();
  while (ThreadCpuNanos() < end) {
    for (int i = 1; i < 20000; ++i) x += std::sqrt(static_cast<double>(i)) / i;
  }
  g_sink = x;
  return x;
}

}  // namespace test_cpu

namespace orvane::runtime {
namespace {

// The outermost function of the first frame of a sample: where the CPU was.
std::string TopFunction(const CallStack& stack) {
  if (stack.empty()) return "";
  Symbolized s = Symbolize(stack[0]);
  return s.Frames.empty() ? "" : s.Frames.back().Function;
}

std::map<std::string, int64_t> ByTopFunction(const CpuProfileResult& r) {
  std::map<std::string, int64_t> by;
  for (const CpuSample& s : r.Samples) by[TopFunction(s.Stack)] += s.Count;
  return by;
}

TEST(CPUProfile, ABusyFunctionDominates) {
  std::atomic<bool> stop{false};
  std::jthread idle = StartThread("idle", [&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_EQ(StartCPUProfile(500), nullptr);
  test_cpu::BurnCpu(std::chrono::milliseconds(600));
  CpuProfileResult r = StopCPUProfile();
  stop = true;

  EXPECT_EQ(r.PeriodNanos, 2'000'000);
  EXPECT_GT(r.DurationNanos, 550'000'000);
  EXPECT_GT(r.StartUnixNanos, 0);
  int64_t total = 0, nanos = 0;
  for (const CpuSample& s : r.Samples) {
    total += s.Count;
    nanos += s.Nanos;
    EXPECT_GE(s.Nanos, s.Count * r.PeriodNanos);
    EXPECT_EQ(s.Nanos % r.PeriodNanos, 0);
  }
  EXPECT_EQ(total + r.Lost, r.Signals);
  // 600 ms of CPU at 500 Hz: 300 periods (the timers run on CPU time), though a kernel ticking
  // at 250 Hz delivers only 150 signals; nearly all in BurnCpu or the clock read and square root
  // it calls.
#if defined(__SANITIZE_THREAD__)
  // TSan holds signals back to its own safe points and merges those that arrive meanwhile.
  EXPECT_GT(total, 20);
#else
  EXPECT_GT(total, 100);
  EXPECT_GT(nanos, 540'000'000);
  EXPECT_LT(nanos, 700'000'000);
#endif
  std::map<std::string, int64_t> by = ByTopFunction(r);
  int64_t in_burn = 0;
  for (const CpuSample& s : r.Samples) {
    for (uintptr_t a : s.Stack) {
      Symbolized sym = Symbolize(a);
      if (!sym.Frames.empty() &&
          sym.Frames.back().Function == "test_cpu::BurnCpu(std::chrono::duration<long, std::ratio<1l, 1000l> >)") {
        in_burn += s.Count;
        break;
      }
    }
  }
  EXPECT_GT(in_burn, total * 9 / 10);
  auto top = std::max_element(by.begin(), by.end(), [](auto& a, auto& b) { return a.second < b.second; });
  EXPECT_NE(top->first.find("test_cpu::BurnCpu"), std::string::npos) << top->first;
}

TEST(CPUProfile, OneAtATimeAndRatesInRange) {
  ASSERT_EQ(StartCPUProfile(), nullptr);
  base::Error again = StartCPUProfile();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again.Message(), "cpu profiling already in use");
  CpuProfileResult r = StopCPUProfile();
  EXPECT_EQ(r.PeriodNanos, 10'000'000);  // 100 Hz by default
  EXPECT_NE(StartCPUProfile(0), nullptr);
  EXPECT_NE(StartCPUProfile(-5), nullptr);
  EXPECT_NE(StartCPUProfile(kMaxCpuProfileHz + 1), nullptr);
  EXPECT_TRUE(StopCPUProfile().Samples.empty());  // none running
  ASSERT_EQ(StartCPUProfile(), nullptr);          // free again after a stop
  StopCPUProfile();
}

// The signal lands anywhere: inside malloc, inside the compiler's unwinder (exceptions,
// CaptureStack), inside locks and the thread listing. Nothing may crash or hang, and every
// signal is either a sample or counted as lost.
[[gnu::noinline]] void Churn(std::mutex& mu, std::atomic<bool>& stop, int64_t& work) {
  while (!stop.load(std::memory_order_relaxed)) {
    std::vector<std::string> v;
    for (int i = 0; i < 64; ++i) v.emplace_back(100 + i, 'x');
    try {
      throw std::runtime_error(v.back());
    } catch (const std::exception& e) {
      work += static_cast<int64_t>(std::strlen(e.what()));
    }
    uintptr_t pcs[64];
    work += CaptureStackInto(pcs, 64);
    std::lock_guard lock(mu);
    ++work;
  }
}

TEST(CPUProfile, SixteenBusyThreadsAtHighRate) {
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::vector<int64_t> work(16);
  ASSERT_EQ(StartCPUProfile(2000), nullptr);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) threads.push_back(StartThread("churn", [&, t] { Churn(mu, stop, work[t]); }));
    // Meanwhile threads come and go (signals land in thread start and exit, timers are made for
    // threads that are already gone) and the thread listing runs twice a second.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto next_listing = std::chrono::steady_clock::now();
    int64_t spawned = 0;
    while (std::chrono::steady_clock::now() < end) {
      std::thread([&] { test_cpu::g_sink = test_cpu::g_sink + 1; }).join();
      ++spawned;
      if (std::chrono::steady_clock::now() >= next_listing) {
        EXPECT_GE(AllThreadStacks().size(), 17u);
        next_listing += std::chrono::milliseconds(500);
      }
    }
    EXPECT_GT(spawned, 0);
    stop = true;
  }
  CpuProfileResult r = StopCPUProfile();
  int64_t total = 0;
  for (const CpuSample& s : r.Samples) total += s.Count;
  EXPECT_EQ(total + r.Lost, r.Signals);
  EXPECT_GT(total, 200);  // at least; a loaded two-core machine gives the threads little CPU
  for (int64_t w : work) EXPECT_GT(w, 0);
  bool churn_seen = false;
  for (const CpuSample& s : r.Samples) {
    for (uintptr_t a : s.Stack) {
      Symbolized sym = Symbolize(a);
      churn_seen = churn_seen || (!sym.Frames.empty() && sym.Frames.back().Function.find("Churn") != std::string::npos);
    }
  }
  EXPECT_TRUE(churn_seen);
}

// Profiles stopped while every thread takes timer signals at the highest rate: the ring of each
// profile is freed at its stop, so a handler still inside it would write into freed memory (the
// sanitizer presets and TSan see that); every signal of a profile is still a sample or lost.
TEST(CPUProfile, StopsWhileSignalsArrive) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(StartThread("spin", [&] {
      while (!stop.load(std::memory_order_relaxed)) test_cpu::g_sink = test_cpu::g_sink + 1;
    }));
  }
  for (int round = 0; round < 25; ++round) {
    ASSERT_EQ(StartCPUProfile(kMaxCpuProfileHz), nullptr);
    test_cpu::BurnCpu(std::chrono::milliseconds(2));
    CpuProfileResult r = StopCPUProfile();
    int64_t total = 0;
    for (const CpuSample& s : r.Samples) total += s.Count;
    EXPECT_EQ(total + r.Lost, r.Signals);
  }
  stop = true;
}

// perf from linux-perf samples the same busy program; both must put BurnCpu on top.
TEST(CPUProfile, AgreesWithPerfOnTheTopFunction) {
  if (std::getenv("ORVANE_CPU_BURN_CHILD") != nullptr) {  // the child run under perf
    test_cpu::BurnCpu(std::chrono::milliseconds(700));
    return;
  }
  if (std::system("perf --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "perf not installed";
  const std::string dir = std::filesystem::temp_directory_path() / ("orvane-perf-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string record = "ORVANE_CPU_BURN_CHILD=1 perf record -q -F 499 -o " + dir + "/perf.data " + self +
                       " --gtest_filter=CPUProfile.AgreesWithPerfOnTheTopFunction >/dev/null 2>&1";
  if (std::system(record.c_str()) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "perf record cannot run here";
  }
  std::string report = "perf report -q -i " + dir + "/perf.data --stdio --no-children --sort symbol 2>/dev/null > " +
                       dir + "/report.txt";
  ASSERT_EQ(std::system(report.c_str()), 0);
  std::ifstream in(dir + "/report.txt");
  std::string first_line;
  std::getline(in, first_line);
  std::filesystem::remove_all(dir);
  EXPECT_NE(first_line.find("test_cpu::BurnCpu"), std::string::npos) << first_line;

  ASSERT_EQ(StartCPUProfile(499), nullptr);
  test_cpu::BurnCpu(std::chrono::milliseconds(700));
  std::map<std::string, int64_t> by = ByTopFunction(StopCPUProfile());
  auto top = std::max_element(by.begin(), by.end(), [](auto& a, auto& b) { return a.second < b.second; });
  ASSERT_NE(top, by.end());
  EXPECT_NE(top->first.find("test_cpu::BurnCpu"), std::string::npos) << top->first;
}

}  // namespace
}  // namespace orvane::runtime
