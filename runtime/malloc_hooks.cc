// The allocator hooks: every allocation of the executable passes through here on its way to the
// C library's allocator.
//
// How they are attached: the link of every executable that uses this library wraps the C
// allocator's symbols (-Wl,--wrap=malloc and the rest, set by runtime/CMakeLists.txt), so every
// call to malloc in any object of the link, the C library's own objects and the prebuilt archives
// of gRPC, protobuf and OpenSSL included, lands in __wrap_malloc below, which calls the C
// library's malloc as __real_malloc. In the statically linked plugin that is every allocation but
// those inside the C library's malloc.o itself. (In a dynamically linked executable only the
// executable's own calls are wrapped; C++ new and delete are replaced outright, so they are seen
// there as well.)
//
// Sampled objects are ordinary C library blocks: no header is added, so realloc, free,
// malloc_usable_size and alignment behave as without the hooks. Which objects were sampled is
// kept in a set of addresses (alloc_sampler.cc) with a small filter in front, so a free of an
// unsampled object reads one byte.
//
// The unsampled path is one thread-local compare and subtract: each thread counts down the bytes
// left until its next sample, drawn from an exponential distribution whose mean is the rate, so
// that one allocation is sampled per `rate` bytes on average and periodic patterns are not missed.
// An allocation of s bytes is thus sampled with probability 1 - exp(-s / rate).
//
// The layer's own frames (every function in this file) are placed in a section of their own,
// orvane_alloc_hooks, and the leading frames of a sampled stack that lie in it are dropped.

#include "runtime/alloc_sampler.h"
#include "runtime/profiling.h"

#if ORVANE_ALLOC_SAMPLING

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <new>

extern "C" {
void* __real_malloc(size_t);
void __real_free(void*);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void* __real_reallocarray(void*, size_t, size_t);
void* __real_aligned_alloc(size_t, size_t);
int __real_posix_memalign(void**, size_t, size_t);
void* __real_memalign(size_t, size_t);
void* __real_valloc(size_t);
void* __real_pvalloc(size_t);

// Bounds of the hooks' section, made by the linker.
extern const char __start_orvane_alloc_hooks[];
extern const char __stop_orvane_alloc_hooks[];
}

#define ORVANE_HOOK __attribute__((section("orvane_alloc_hooks")))
#define ORVANE_HOOK_SLOW __attribute__((section("orvane_alloc_hooks"), noinline, cold))

namespace orvane::runtime::alloc_internal {
namespace {

// Bytes this thread may still allocate before its next sample. 0 on a fresh thread, so its first
// allocation takes the slow path, which draws the first distance.
constinit thread_local uint64_t t_bytes_left [[gnu::tls_model("initial-exec")]] = 0;
constinit thread_local bool t_started [[gnu::tls_model("initial-exec")]] = false;
constinit thread_local bool t_in_hook [[gnu::tls_model("initial-exec")]] = false;
constinit thread_local uint64_t t_random [[gnu::tls_model("initial-exec")]] = 0;

// False until the unwinder can walk stacks: the C library allocates before the frame tables are
// registered (in the static executable), and the unwinder aborts the process when called then.
std::atomic<bool> g_can_unwind{false};

// While sampling is off, a thread looks at the rate again after this many bytes.
constexpr uint64_t kOffRecheckBytes = 1 << 20;

ORVANE_HOOK uint64_t NextRandom() {
  if (t_random == 0) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    t_random = (static_cast<uint64_t>(ts.tv_nsec) ^ reinterpret_cast<uintptr_t>(&ts)) | 1;
  }
  // xorshift64*
  t_random ^= t_random >> 12;
  t_random ^= t_random << 25;
  t_random ^= t_random >> 27;
  return t_random * 0x2545F4914F6CDD1Dull;
}

// Exponentially distributed distance to the next sample, with mean `rate`.
ORVANE_HOOK uint64_t DrawDistance(int64_t rate) {
  if (rate <= 1) return 0;
  double u = static_cast<double>(NextRandom() >> 11) * 0x1.0p-53;  // [0, 1)
  double d = -std::log1p(-u) * static_cast<double>(rate);
  if (d > 0x1.0p62) d = 0x1.0p62;
  return static_cast<uint64_t>(d);
}

// The countdown ran out (or this thread has not started): decide, and sample `p` if due.
ORVANE_HOOK_SLOW void Due(void* p, size_t size) {
  if (t_in_hook) return;  // an allocation made by the sampler itself
  t_in_hook = true;
  int64_t rate = CurrentRate();
  bool sample = true;
  if (rate <= 0) {
    t_started = false;
    t_bytes_left = kOffRecheckBytes;
    sample = false;
  } else if (!t_started) {
    t_started = true;
    uint64_t distance = DrawDistance(rate);
    if (size < distance) {
      t_bytes_left = distance - size;
      sample = false;
    }
  }
  if (sample) {
    t_bytes_left = DrawDistance(rate);
    if (p != nullptr && g_can_unwind.load(std::memory_order_acquire)) {
      uintptr_t stack[kRecordDepth + 8];
      int depth = CaptureStackInto(stack, kRecordDepth + 8, 0);
      auto lo = reinterpret_cast<uintptr_t>(__start_orvane_alloc_hooks);
      auto hi = reinterpret_cast<uintptr_t>(__stop_orvane_alloc_hooks);
      int first = 0;
      while (first < depth && stack[first] >= lo && stack[first] < hi) ++first;
      if (first == depth) first = 0;
      RecordAllocation(p, size, stack + first, depth - first);
    }
  }
  t_in_hook = false;
}

// The unsampled path: a compare and a subtract.
[[gnu::always_inline]] inline void Account(void* p, size_t size) {
  if (__builtin_expect(size < t_bytes_left, 1)) {
    t_bytes_left -= size;
  } else {
    Due(p, size);
  }
}

[[gnu::always_inline]] inline void Release(void* p) {
  if (__builtin_expect(MaybeSampled(p), 0) && p != nullptr) RecordFree(p);
}

// malloc's slow path: the countdown ran out.
ORVANE_HOOK_SLOW void* MallocDue(size_t size) {
  void* p = __real_malloc(size);
  Due(p, size);
  return p;
}

ORVANE_HOOK void* NewOrHandle(size_t size) {
  for (;;) {
    void* p = __real_malloc(size);
    if (p != nullptr) {
      Account(p, size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

ORVANE_HOOK void* AlignedNewOrHandle(size_t size, std::align_val_t align) {
  size_t a = static_cast<size_t>(align);
  if (a < sizeof(void*)) a = sizeof(void*);
  for (;;) {
    void* p = nullptr;
    if (__real_posix_memalign(&p, a, size) == 0 && p != nullptr) {
      Account(p, size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// In the static executable the unwinder searches the frame tables registered at start under a
// lock of its own, and its first search allocates (it sorts the table) while holding that lock. If
// that allocation were sampled, the sampler would enter the unwinder again and wait for the lock
// its own thread holds. So the first search happens here, at start, with sampling held off; later
// searches allocate nothing. (No constructor priority: prioritised constructors run before the
// one that registers the frame tables.)
__attribute__((constructor)) void WarmUpUnwinder() {
  t_in_hook = true;
  uintptr_t stack[4];
  CaptureStackInto(stack, 4, 0);
  t_in_hook = false;
  g_can_unwind.store(true, std::memory_order_release);
}

}  // namespace

void ResetThreadCountdown() {
  t_started = false;
  t_bytes_left = 0;
}

}  // namespace orvane::runtime::alloc_internal

using orvane::runtime::alloc_internal::Account;
using orvane::runtime::alloc_internal::AlignedNewOrHandle;
using orvane::runtime::alloc_internal::MallocDue;
using orvane::runtime::alloc_internal::NewOrHandle;
using orvane::runtime::alloc_internal::Release;
using orvane::runtime::alloc_internal::t_bytes_left;

extern "C" {

// Counts down first, so that the unsampled path ends in a jump to the C library's malloc.
ORVANE_HOOK void* __wrap_malloc(size_t size) {
  if (__builtin_expect(size < t_bytes_left, 1)) {
    t_bytes_left -= size;
    return __real_malloc(size);
  }
  return MallocDue(size);
}

ORVANE_HOOK void __wrap_free(void* p) {
  Release(p);
  __real_free(p);
}

ORVANE_HOOK void* __wrap_calloc(size_t n, size_t size) {
  void* p = __real_calloc(n, size);
  if (p != nullptr) Account(p, n * size);  // no overflow: calloc succeeded
  return p;
}

ORVANE_HOOK void* __wrap_realloc(void* old, size_t size) {
  namespace ai = orvane::runtime::alloc_internal;
  if (old == nullptr) return __wrap_malloc(size);
  if (size == 0) {  // the C library frees the block and gives null
    __wrap_free(old);
    return nullptr;
  }
  int32_t record = ai::MaybeSampled(old) ? ai::TakeSampled(old) : -1;
  void* p = __real_realloc(old, size);
  if (p == nullptr) {  // the old block lives on unchanged
    if (record >= 0) ai::Restore(old, record);
    return nullptr;
  }
  if (record >= 0) ai::FinishFree(record);
  Account(p, size);
  return p;
}

ORVANE_HOOK void* __wrap_reallocarray(void* old, size_t n, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __wrap_realloc(old, bytes);
}

ORVANE_HOOK void* __wrap_aligned_alloc(size_t align, size_t size) {
  void* p = __real_aligned_alloc(align, size);
  if (p != nullptr) Account(p, size);
  return p;
}

ORVANE_HOOK int __wrap_posix_memalign(void** out, size_t align, size_t size) {
  int err = __real_posix_memalign(out, align, size);
  if (err == 0 && *out != nullptr) Account(*out, size);
  return err;
}

ORVANE_HOOK void* __wrap_memalign(size_t align, size_t size) {
  void* p = __real_memalign(align, size);
  if (p != nullptr) Account(p, size);
  return p;
}

ORVANE_HOOK void* __wrap_valloc(size_t size) {
  void* p = __real_valloc(size);
  if (p != nullptr) Account(p, size);
  return p;
}

ORVANE_HOOK void* __wrap_pvalloc(size_t size) {
  void* p = __real_pvalloc(size);
  if (p != nullptr) Account(p, size);
  return p;
}

}  // extern "C"

// C++ allocation, replacing the standard library's operators (all forms).

ORVANE_HOOK void* operator new(size_t size) { return NewOrHandle(size); }
ORVANE_HOOK void* operator new[](size_t size) { return NewOrHandle(size); }
ORVANE_HOOK void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return NewOrHandle(size);
  } catch (...) {
    return nullptr;
  }
}
ORVANE_HOOK void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return NewOrHandle(size);
  } catch (...) {
    return nullptr;
  }
}
ORVANE_HOOK void* operator new(size_t size, std::align_val_t align) { return AlignedNewOrHandle(size, align); }
ORVANE_HOOK void* operator new[](size_t size, std::align_val_t align) { return AlignedNewOrHandle(size, align); }
ORVANE_HOOK void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return AlignedNewOrHandle(size, align);
  } catch (...) {
    return nullptr;
  }
}
ORVANE_HOOK void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return AlignedNewOrHandle(size, align);
  } catch (...) {
    return nullptr;
  }
}

ORVANE_HOOK void operator delete(void* p) noexcept { __wrap_free(p); }
ORVANE_HOOK void operator delete[](void* p) noexcept { __wrap_free(p); }
ORVANE_HOOK void operator delete(void* p, size_t) noexcept { __wrap_free(p); }
ORVANE_HOOK void operator delete[](void* p, size_t) noexcept { __wrap_free(p); }
ORVANE_HOOK void operator delete(void* p, const std::nothrow_t&) noexcept { __wrap_free(p); }
ORVANE_HOOK void operator delete[](void* p, const std::nothrow_t&) noexcept { __wrap_free(p); }
ORVANE_HOOK void operator delete(void* p, std::align_val_t) noexcept { __wrap_free(p); }
ORVANE_HOOK void operator delete[](void* p, std::align_val_t) noexcept { __wrap_free(p); }
ORVANE_HOOK void operator delete(void* p, size_t, std::align_val_t) noexcept { __wrap_free(p); }
ORVANE_HOOK void operator delete[](void* p, size_t, std::align_val_t) noexcept { __wrap_free(p); }
ORVANE_HOOK void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { __wrap_free(p); }
ORVANE_HOOK void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { __wrap_free(p); }

#endif  // ORVANE_ALLOC_SAMPLING
