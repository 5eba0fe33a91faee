#include "runtime/stack.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <cerrno>
#include <cstddef>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "runtime/profiling.h"

namespace orvane::runtime {
namespace {

// The compiler's unwinder, as the reference.
struct Collected {
  uintptr_t* out;
  int max, n;
};
[[gnu::noinline]] int UnwinderBacktrace(uintptr_t* out, int max) {
  Collected c{out, max, -1};  // -1: this function's own frame
  _Unwind_Backtrace(
      [](_Unwind_Context* ctx, void* arg) {
        auto* c = static_cast<Collected*>(arg);
        uintptr_t ip = _Unwind_GetIP(ctx);
        if (ip == 0 || c->n >= c->max) return _URC_END_OF_STACK;
        if (c->n >= 0) c->out[c->n] = ip;
        ++c->n;
        return _URC_NO_REASON;
      },
      &c);
  asm volatile("" ::: "memory");
  return c.n < 0 ? 0 : c.n;
}

struct Both {
  uintptr_t walked[256];
  uintptr_t unwound[256];
  int n_walked = 0, n_unwound = 0;
};

// Both captures from one frame: they must agree on every frame but the first (two call sites).
[[gnu::noinline]] void CaptureBoth(Both& b) {
  b.n_walked = UnwindHere(b.walked, 256);
  b.n_unwound = UnwinderBacktrace(b.unwound, 256);
  asm volatile("" ::: "memory");
}

void ExpectSameCallers(const Both& b) {
  ASSERT_GT(b.n_unwound, 3);
  ASSERT_EQ(b.n_walked, b.n_unwound);
  for (int i = 1; i < b.n_walked; ++i) EXPECT_EQ(b.walked[i], b.unwound[i]) << "frame " << i;
}

[[gnu::noinline]] int Recurse(int depth, Both& b) {
  if (depth == 0) {
    CaptureBoth(b);
    return 0;
  }
  int r = Recurse(depth - 1, b);
  asm volatile("" ::: "memory");
  return r + 1;
}

Both* g_sort_target = nullptr;
int CompareAndCapture(const void* a, const void* b) {
  if (g_sort_target != nullptr) {
    CaptureBoth(*g_sort_target);
    g_sort_target = nullptr;
  }
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

// The walk agrees with the compiler's unwinder through this program's frames, through the C
// library's (qsort: no frame pointer) and through libstdc++'s (std::function, std::thread).
TEST(UnwindHere, AgreesWithTheCompilersUnwinder) {
  Both direct;
  Recurse(20, direct);
  ExpectSameCallers(direct);

  Both in_qsort;
  int values[] = {5, 3, 9, 1, 7};
  g_sort_target = &in_qsort;
  std::qsort(values, 5, sizeof(int), CompareAndCapture);
  ExpectSameCallers(in_qsort);

  Both in_thread;
  std::function<void()> fn = [&] { Recurse(3, in_thread); };
  std::thread([&] { fn(); }).join();
  ExpectSameCallers(in_thread);
}

std::atomic<int> g_signal_frames{0};
uintptr_t g_signal_stack[256];
void OnSignal(int, siginfo_t*, void* uc) {
  g_signal_frames = UnwindFromSignalContext(static_cast<ucontext_t*>(uc), g_signal_stack, 256);
}

[[gnu::noinline]] void SpinUntilSampled(Both& b) {
  CaptureBoth(b);
  ::raise(SIGPROF);
  asm volatile("" ::: "memory");
}

// From a signal's saved registers the walk starts at the interrupted code and reaches the same
// callers as a walk from inside that code.
TEST(UnwindFromSignalContext, ReachesTheInterruptedCallers) {
  RefreshUnwindTables();
  struct sigaction sa {
  }, old{};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGPROF, &sa, &old), 0);
  Both b;
  SpinUntilSampled(b);
  sigaction(SIGPROF, &old, nullptr);
  int n = g_signal_frames;
  ASSERT_GT(n, 3);
  // raise() sits inside the C library; somewhere above it come SpinUntilSampled's callers, which
  // must match the direct walk's callers from CaptureBoth's caller (SpinUntilSampled) outward.
  int match = -1;
  for (int i = 0; i < n && match < 0; ++i) {
    if (g_signal_stack[i] == b.walked[2]) match = i;  // SpinUntilSampled's return address
  }
  ASSERT_GE(match, 0) << "the walk from the signal did not reach the test's frames";
  ASSERT_EQ(n - match, b.n_walked - 2);
  for (int i = match; i < n; ++i) EXPECT_EQ(g_signal_stack[i], b.walked[i - match + 2]);
}

uintptr_t g_in_handler_stack[256];
std::atomic<int> g_in_handler_frames{0};
void WalkInsideHandler(int) { g_in_handler_frames = UnwindHere(g_in_handler_stack, 256); }

// A walk that starts inside a signal handler crosses the kernel's signal frame (the C library's
// restorer, described with DWARF expressions) into the interrupted code and its callers.
TEST(UnwindHere, CrossesASignalFrame) {
  RefreshUnwindTables();
  struct sigaction sa {
  }, old{};
  sa.sa_handler = WalkInsideHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGPROF, &sa, &old), 0);
  Both b;
  SpinUntilSampled(b);  // raises the signal
  sigaction(SIGPROF, &old, nullptr);
  int n = g_in_handler_frames;
  int match = -1;
  for (int i = 0; i < n && match < 0; ++i) {
    if (g_in_handler_stack[i] == b.walked[2]) match = i;
  }
  ASSERT_GE(match, 0) << "the walk stopped at the signal frame after " << n << " frames";
  EXPECT_EQ(n - match, b.n_walked - 2);
}

// Saved registers from a corrupt or stale frame (a sanitizer runs handlers late, against a stack
// that has moved on) end the walk; none may fault.
TEST(UnwindFromSignalContext, CorruptRegistersEndTheWalk) {
  RefreshUnwindTables();
  const auto code = reinterpret_cast<uintptr_t>(&CaptureBoth) + 4;  // inside a real function
  struct Case {
    uintptr_t rip, rsp, rbp;
  };
  const Case cases[] = {
      {code, ~uintptr_t{0} - 39, ~uintptr_t{0} - 39},  // the top of the address space
      {code, 0, 0},
      {code, 8, 8},
      {code, uintptr_t{1} << 46, uintptr_t{1} << 46},  // unmapped
      {code, uintptr_t{1} << 60, 0},                   // beyond user space
      {0, 0, 0},
      {0x10, 0x1000, 0x1000},  // not code
  };
  for (const Case& c : cases) {
    ucontext_t uc{};
    uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(c.rip);
    uc.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(c.rsp);
    uc.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(c.rbp);
    uintptr_t out[64];
    int n = UnwindFromSignalContext(&uc, out, 64);
    ASSERT_GE(n, 1);
    EXPECT_EQ(out[0], c.rip + 1);
    EXPECT_LE(n, 2);
  }
}

// Walks from a thread that has read no stack yet (so every page is probed), and corrupt
// registers: true when the walk matches the compiler's unwinder and the corrupt ones end early.
bool WalksHoldUp() {
  bool ok = true;
  std::thread([&] {
    Both b;
    Recurse(12, b);
    ok = b.n_walked == b.n_unwound && b.n_walked > 12;
    for (int i = 1; ok && i < b.n_walked; ++i) ok = b.walked[i] == b.unwound[i];
  }).join();
  const auto code = reinterpret_cast<uintptr_t>(&CaptureBoth) + 4;
  for (uintptr_t rsp : {uintptr_t{1} << 46, uintptr_t{8}, ~uintptr_t{0} - 39}) {
    ucontext_t uc{};
    uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(code);
    uc.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(rsp);
    uc.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(rsp);
    uintptr_t out[64];
    ok = ok && UnwindFromSignalContext(&uc, out, 64) <= 2;
  }
  return ok;
}

// Where process_vm_readv is refused the walk probes pages another way: stacks keep every frame
// and unreadable memory still ends the walk. Refused by the test hook, and by a real seccomp
// filter in a child process.
TEST(UnwindHere, ProcessVmReadvRefused) {
  RefreshUnwindTables();
  EXPECT_EQ(StackReadsRefused(), 0);
  RefuseProcessVmReadvForTesting(true);
  EXPECT_EQ(StackReadsRefused(), EPERM);
  EXPECT_TRUE(WalksHoldUp());
  RefuseProcessVmReadvForTesting(false);
  EXPECT_EQ(StackReadsRefused(), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(3);
    }
    if (StackReadsRefused() != EPERM) ::_exit(4);
    ::_exit(WalksHoldUp() ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no seccomp, 4: refusal not seen, 5: walks failed";
}

TEST(UnwindHere, StopsAtTheOutputsEnd) {
  uintptr_t out[4];
  EXPECT_EQ(UnwindHere(out, 4), 4);
  EXPECT_EQ(UnwindHere(out, 0), 0);
}

}  // namespace
}  // namespace orvane::runtime
