#include "runtime/stack.h"

#include <link.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/mutex.h"
#include "runtime/plain_mutex.h"
#include "runtime/profiling.h"

namespace orvane::runtime {

// ---- The signal-safe walk --------------------------------------------------------------------

namespace {

// x86-64 DWARF register numbers: 0-15 the general registers (rsp = 7, rbp = 6), 16 the return
// address column.
constexpr int kRegs = 17;
constexpr int kRsp = 7, kRbp = 6, kRa = 16;

struct Module {
  uintptr_t lo = 0, hi = 0;      // an executable segment
  const uint8_t* hdr = nullptr;  // the object's .eh_frame_hdr
};
constexpr int kMaxModules = 1024;
struct ModuleTable {
  Module modules[kMaxModules];
  std::atomic<int> count{0};  // entries below it are complete and never change
  PlainMutex refresh;         // serialises RefreshUnwindTables
};
constinit ModuleTable g_table;

int AddModule(struct dl_phdr_info* info, size_t, void*) {
  const uint8_t* hdr = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_GNU_EH_FRAME) {
      hdr = reinterpret_cast<const uint8_t*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (hdr == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    Module m{info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz, hdr};
    int n = g_table.count.load(std::memory_order_relaxed);
    bool known = false;
    for (int j = 0; j < n && !known; ++j) known = g_table.modules[j].lo == m.lo && g_table.modules[j].hdr == m.hdr;
    if (known || n == kMaxModules) continue;
    g_table.modules[n] = m;
    g_table.count.store(n + 1, std::memory_order_release);
  }
  return 0;
}

const Module* FindModule(uintptr_t pc) {
  int n = g_table.count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (g_table.modules[i].lo <= pc && pc < g_table.modules[i].hi) return &g_table.modules[i];
  }
  return nullptr;
}

// Reads of stack memory. A page is read directly only after the kernel copied a word of it
// without a fault; the last few confirmed pages are remembered for the rest of the walk.
//
// The walk reads whatever the interrupted code left on its stack, which the sanitizers would
// report (under TSan a handler runs later than the signal, against a stack that has moved on),
// so the read itself is not instrumented: the kernel's check stands in for theirs.
// Readable pages found by earlier walks on this thread: [g_known_lo, g_known_hi), grown only by
// whole adjacent pages, so it never spans a hole. A thread's own stack stays mapped while the
// thread runs; initial-exec TLS is safe in a signal handler.
thread_local uintptr_t g_known_lo = 0, g_known_hi = 0;

// The errno with which process_vm_readv was refused, 0 while it works.
constinit std::atomic<int> g_vm_readv_refused{0};
constinit std::atomic<bool> g_refuse_vm_readv_for_testing{false};

class SafeReader {
 public:
  __attribute__((no_sanitize("address", "thread", "undefined"))) bool Read(uintptr_t addr, uint64_t& value) {
    // User space ends below 2^47 on x86-64 (2^56 with five-level page tables); nothing near the
    // top of the address space may reach the page arithmetic below.
    if (addr % 8 != 0 || addr < 4096 || addr >= kUserSpaceEnd) return false;
    uintptr_t page = addr & ~uintptr_t{4095};
    bool ok = page >= g_known_lo && page < g_known_hi;
    for (uintptr_t p : pages_) ok = ok || p == page;
    if (!ok) {
      // A page near the known range is checked with every page between, in one call, so the
      // range grows over large frames too.
      uintptr_t lo = page, hi = page + kPage;
      if (g_known_hi != 0 && page >= g_known_hi && page - g_known_hi < kGapPages * kPage) lo = g_known_hi;
      if (g_known_hi != 0 && page < g_known_lo && g_known_lo - page <= kGapPages * kPage) hi = g_known_lo;
      if (!Readable(lo, hi)) {
        if (lo == page && hi == page + kPage) return false;
        if (!Readable(page, page + kPage)) return false;
        lo = page, hi = page + kPage;
      }
      pages_[next_++ % kPages] = page;
      if (g_known_hi == 0) {
        g_known_lo = lo, g_known_hi = hi;
      } else if (lo <= g_known_hi && hi >= g_known_lo) {  // touches the known range: one range
        g_known_lo = std::min(g_known_lo, lo);
        g_known_hi = std::max(g_known_hi, hi);
      }
    }
    value = *reinterpret_cast<const volatile uint64_t*>(addr);  // aligned, above
    return true;
  }

  static constexpr uintptr_t kPage = 4096;
  static constexpr uintptr_t kUserSpaceEnd = uintptr_t{1} << 56;
  static constexpr uintptr_t kGapPages = 16;
  // One word of every page in [lo, hi) copied by the kernel: all of them are mapped and readable.
  static bool Readable(uintptr_t lo, uintptr_t hi) {
    if (g_vm_readv_refused.load(std::memory_order_relaxed) == 0) {
      uint64_t probe[kGapPages + 1];
      iovec local{probe, sizeof probe};
      iovec remote[kGapPages + 1];
      size_t n = 0;
      for (uintptr_t p = lo; p < hi && n <= kGapPages; p += kPage) remote[n++] = {reinterpret_cast<void*>(p), 8};
      local.iov_len = n * 8;
      if (n == 0) return false;
      const ssize_t got = g_refuse_vm_readv_for_testing.load(std::memory_order_relaxed)
                              ? (errno = EPERM, -1)
                              : ::process_vm_readv(::getpid(), &local, 1, remote, n, 0);
      if (got >= 0 || (errno != EPERM && errno != ENOSYS)) return got == static_cast<ssize_t>(n * 8);
      // Refused (a seccomp profile, a kernel without it): the other probe from now on.
      int expected = 0;
      g_vm_readv_refused.compare_exchange_strong(expected, errno, std::memory_order_relaxed);
    }
    for (uintptr_t p = lo; p < hi; p += kPage) {
      if (!PageReadable(p)) return false;
    }
    return lo < hi;
  }

  // rt_sigprocmask copies the new mask from `page` before it looks at `how`: with a `how` that
  // means nothing it fails with EFAULT when the word is unreadable and with EINVAL when the copy
  // worked, and changes nothing either way. The C library needs the call, so no seccomp profile
  // refuses it.
  static bool PageReadable(uintptr_t page) {
    constexpr long kNoSuchHow = -1;
    const long r = ::syscall(SYS_rt_sigprocmask, kNoSuchHow, page, nullptr, 8);
    return r == -1 && errno == EINVAL;
  }

 private:
  static constexpr int kPages = 4;
  uintptr_t pages_[kPages] = {};
  unsigned next_ = 0;
};

// An unaligned load from call-frame information: a plain load, not a memcpy call, which the
// sanitizers' runtimes would intercept and check against their shadow of other objects' memory.
template <typename T>
T Load(const void* p) {
  struct [[gnu::packed]] Unaligned {
    T v;
  };
  return static_cast<const Unaligned*>(p)->v;
}

// Cursor over call-frame information in mapped, trusted memory.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;

  bool Has(size_t n) {
    if (static_cast<size_t>(end - p) < n) ok = false;
    return ok;
  }
  template <typename T>
  T Fixed() {
    T v{};
    if (!Has(sizeof v)) return v;
    v = Load<T>(p);
    p += sizeof v;
    return v;
  }
  uint64_t Uleb() {
    uint64_t v = 0;
    for (int shift = 0; Has(1); shift += 7) {
      uint8_t b = *p++;
      if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  }
  int64_t Sleb() {
    uint64_t v = 0;
    int shift = 0;
    uint8_t b = 0;
    do {
      if (!Has(1)) return 0;
      b = *p++;
      if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(v);
  }
  // A pointer in DW_EH_PE encoding; `data_base` for the datarel form.
  uint64_t Encoded(uint8_t enc, uintptr_t data_base = 0) {
    if (enc == 0xff) return 0;  // omitted
    const uint8_t* field = p;
    uint64_t v = 0;
    switch (enc & 0x0f) {
      case 0x00:
        v = Fixed<uint64_t>();
        break;
      case 0x01:
        v = Uleb();
        break;
      case 0x02:
        v = Fixed<uint16_t>();
        break;
      case 0x03:
        v = Fixed<uint32_t>();
        break;
      case 0x04:
        v = Fixed<uint64_t>();
        break;
      case 0x09:
        v = static_cast<uint64_t>(Sleb());
        break;
      case 0x0a:
        v = static_cast<uint64_t>(static_cast<int64_t>(Fixed<int16_t>()));
        break;
      case 0x0b:
        v = static_cast<uint64_t>(static_cast<int64_t>(Fixed<int32_t>()));
        break;
      case 0x0c:
        v = Fixed<uint64_t>();
        break;
      default:
        ok = false;
        return 0;
    }
    switch (enc & 0x70) {
      case 0x00:
        break;
      case 0x10:
        v += reinterpret_cast<uintptr_t>(field);
        break;
      case 0x30:
        v += data_base;
        break;
      default:
        ok = false;
        return 0;
    }
    if (enc & 0x80) {  // indirect: the pointer sits in relocated data of the object
      uint64_t target;
      target = Load<uint64_t>(reinterpret_cast<const void*>(v));
      v = target;
    }
    return v;
  }
};

enum class Rule : uint8_t { kSame, kUndefined, kOffset, kValOffset, kRegister, kExpression, kValExpression };
// Trivial types, so that the rule tables cost nothing until written: a register without its
// bit in `set` has the rule "same value".
struct RegRule {
  Rule rule;
  int64_t value;        // offset or register
  const uint8_t* expr;  // expression block (value = its length)
};
struct FrameRules {
  RegRule regs[kRegs];
  uint32_t set;
  int cfa_reg;
  int64_t cfa_offset;
  const uint8_t* cfa_expr;
  uint64_t cfa_expr_len;

  void Clear() { set = 0, cfa_reg = kRsp, cfa_offset = 0, cfa_expr = nullptr, cfa_expr_len = 0; }
  void Put(uint64_t r, RegRule rule) { regs[r] = rule, set |= 1u << r; }
  RegRule Get(int r) const { return (set >> r & 1) ? regs[r] : RegRule{Rule::kSame, 0, nullptr}; }
  // DW_CFA_restore: back to the rule after the CIE's instructions.
  void Restore(uint64_t r, const FrameRules* initial) {
    if (initial != nullptr && (initial->set >> r & 1)) {
      Put(r, initial->regs[r]);
    } else {
      set &= ~(1u << r);
    }
  }
  // A copy that touches only the rules in use.
  void CopyFrom(const FrameRules& o) {
    set = o.set, cfa_reg = o.cfa_reg, cfa_offset = o.cfa_offset, cfa_expr = o.cfa_expr, cfa_expr_len = o.cfa_expr_len;
    for (int i = 0; i < kRegs; ++i) {
      if (set >> i & 1) regs[i] = o.regs[i];
    }
  }
};

struct Cie {
  uint64_t code_align = 1;
  int64_t data_align = 1;
  uint64_t ra_reg = kRa;
  uint8_t fde_enc = 0;
  bool has_aug_data = false;
  bool signal_frame = false;
  const uint8_t* insns = nullptr;
  const uint8_t* end = nullptr;
};

// Reads one length-prefixed record at p: gives its body and end.
bool RecordAt(const uint8_t* p, const uint8_t*& body, const uint8_t*& end) {
  uint32_t len32;
  len32 = Load<uint32_t>(p);
  if (len32 == 0) return false;
  if (len32 == 0xffffffff) {
    uint64_t len64;
    len64 = Load<uint64_t>(p + 4);
    body = p + 12;
    end = body + len64;
  } else {
    body = p + 4;
    end = body + len32;
  }
  return true;
}

bool ParseCie(const uint8_t* at, Cie& cie) {
  const uint8_t *body, *end;
  if (!RecordAt(at, body, end)) return false;
  Cursor c{body, end};
  if (c.Fixed<uint32_t>() != 0) return false;  // a CIE's id is 0 in .eh_frame
  uint8_t version = c.Fixed<uint8_t>();
  const char* aug = reinterpret_cast<const char*>(c.p);
  size_t aug_len = 0;
  while (c.p + aug_len < end && aug[aug_len] != '\0') ++aug_len;
  if (!c.Has(aug_len + 1)) return false;
  c.p += aug_len + 1;
  if (aug_len >= 2 && aug[0] == 'e' && aug[1] == 'h') c.Fixed<uint64_t>();
  cie.code_align = c.Uleb();
  cie.data_align = c.Sleb();
  cie.ra_reg = version == 1 ? c.Fixed<uint8_t>() : c.Uleb();
  const uint8_t* aug_end = nullptr;
  for (size_t i = 0; i < aug_len && c.ok; ++i) {
    switch (aug[i]) {
      case 'z': {
        uint64_t n = c.Uleb();
        cie.has_aug_data = true;
        aug_end = c.p + n;
        break;
      }
      case 'P': {
        uint8_t enc = c.Fixed<uint8_t>();
        c.Encoded(enc & 0x7f);  // the personality routine: only skipped, never followed
        break;
      }
      case 'L':
        c.Fixed<uint8_t>();
        break;
      case 'R':
        cie.fde_enc = c.Fixed<uint8_t>();
        break;
      case 'S':
        cie.signal_frame = true;
        break;
      case 'e':
      case 'h':
      case 'B':
        break;
      default:
        if (aug_end == nullptr) return false;  // unknown data of unknown length
        i = aug_len;
        break;
    }
  }
  if (aug_end != nullptr) c.p = aug_end;
  if (!c.ok || cie.ra_reg >= kRegs) return false;
  cie.insns = c.p;
  cie.end = end;
  return true;
}

// Finds the FDE for pc through the binary-search table of .eh_frame_hdr.
bool FindFde(const Module& m, uintptr_t pc, Cie& cie, uintptr_t& pc_begin, const uint8_t*& insns,
             const uint8_t*& insns_end) {
  const uint8_t* hdr = m.hdr;
  if (hdr[0] != 1 || hdr[3] != 0x3b) return false;  // version 1, table of datarel sdata4 pairs
  Cursor c{hdr + 4, hdr + 4 + 16};
  c.Encoded(hdr[1], reinterpret_cast<uintptr_t>(hdr));
  uint64_t count = c.Encoded(hdr[2], reinterpret_cast<uintptr_t>(hdr));
  if (!c.ok || count == 0) return false;
  const uint8_t* table = c.p;
  auto entry = [&](uint64_t i, int word) {
    int32_t v;
    v = Load<int32_t>(table + i * 8 + word * 4);
    return reinterpret_cast<uintptr_t>(hdr) + static_cast<intptr_t>(v);
  };
  uint64_t lo = 0, hi = count;  // last entry whose start <= pc
  while (hi - lo > 1) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (entry(mid, 0) <= pc)
      lo = mid;
    else
      hi = mid;
  }
  if (entry(lo, 0) > pc) return false;
  const uint8_t* fde = reinterpret_cast<const uint8_t*>(entry(lo, 1));
  const uint8_t *body, *end;
  if (!RecordAt(fde, body, end)) return false;
  Cursor f{body, end};
  uint32_t cie_delta = f.Fixed<uint32_t>();
  if (cie_delta == 0 || !ParseCie(body - cie_delta, cie)) return false;
  pc_begin = f.Encoded(cie.fde_enc);
  uint64_t range = f.Encoded(cie.fde_enc & 0x0f);
  if (!f.ok || pc < pc_begin || pc - pc_begin >= range) return false;
  if (cie.has_aug_data) f.p += f.Uleb();
  if (!f.ok || f.p > end) return false;
  insns = f.p;
  insns_end = end;
  return true;
}

// Runs call-frame instructions up to (and including) the row for `target`.
bool RunCfa(Cursor c, const Cie& cie, uintptr_t loc, uintptr_t target, FrameRules& rules, const FrameRules* initial) {
  constexpr int kStateDepth = 8;
  FrameRules saved[kStateDepth];
  int depth = 0;
  auto reg_ok = [](uint64_t r) { return r < kRegs; };
  while (c.ok && c.p < c.end) {
    uint8_t op = *c.p++;
    uint8_t low = op & 0x3f;
    switch (op & 0xc0) {
      case 0x40:
        loc += low * cie.code_align;
        if (loc > target) return true;
        continue;
      case 0x80:
        if (!reg_ok(low)) return false;
        rules.Put(low, {Rule::kOffset, static_cast<int64_t>(c.Uleb()) * cie.data_align, nullptr});
        continue;
      case 0xc0:
        if (!reg_ok(low)) return false;
        rules.Restore(low, initial);
        continue;
      default:
        break;
    }
    switch (op) {
      case 0x00:
        break;
      case 0x01:
        loc = c.Encoded(cie.fde_enc);
        if (loc > target) return true;
        break;
      case 0x02:
        loc += c.Fixed<uint8_t>() * cie.code_align;
        if (loc > target) return true;
        break;
      case 0x03:
        loc += c.Fixed<uint16_t>() * cie.code_align;
        if (loc > target) return true;
        break;
      case 0x04:
        loc += c.Fixed<uint32_t>() * cie.code_align;
        if (loc > target) return true;
        break;
      case 0x05:
      case 0x11:
      case 0x14:
      case 0x15: {
        uint64_t r = c.Uleb();
        int64_t off =
            (op == 0x05 || op == 0x14) ? static_cast<int64_t>(c.Uleb()) * cie.data_align : c.Sleb() * cie.data_align;
        if (!reg_ok(r)) return false;
        rules.Put(r, {(op == 0x05 || op == 0x11) ? Rule::kOffset : Rule::kValOffset, off, nullptr});
        break;
      }
      case 0x2f: {  // GNU_negative_offset_extended
        uint64_t r = c.Uleb();
        if (!reg_ok(r)) return false;
        rules.Put(r, {Rule::kOffset, -static_cast<int64_t>(c.Uleb()) * cie.data_align, nullptr});
        break;
      }
      case 0x06:
      case 0x07:
      case 0x08: {
        uint64_t r = c.Uleb();
        if (!reg_ok(r)) return false;
        if (op == 0x06) {
          rules.Restore(r, initial);
        } else {
          rules.Put(r, {op == 0x07 ? Rule::kUndefined : Rule::kSame, 0, nullptr});
        }
        break;
      }
      case 0x09: {
        uint64_t r = c.Uleb(), r2 = c.Uleb();
        if (!reg_ok(r) || !reg_ok(r2)) return false;
        rules.Put(r, {Rule::kRegister, static_cast<int64_t>(r2), nullptr});
        break;
      }
      case 0x0a:
        if (depth == kStateDepth) return false;
        saved[depth++] = rules;
        break;
      case 0x0b:
        // The CFA comes back too: compilers emit remember/restore around an early return's
        // epilogue and rely on that.
        if (depth == 0) return false;
        rules = saved[--depth];
        break;
      case 0x0c:
        rules.cfa_reg = static_cast<int>(c.Uleb());
        rules.cfa_offset = static_cast<int64_t>(c.Uleb());
        rules.cfa_expr = nullptr;
        break;
      case 0x12:
        rules.cfa_reg = static_cast<int>(c.Uleb());
        rules.cfa_offset = c.Sleb() * cie.data_align;
        rules.cfa_expr = nullptr;
        break;
      case 0x0d:
        rules.cfa_reg = static_cast<int>(c.Uleb());
        rules.cfa_expr = nullptr;
        break;
      case 0x0e:
        rules.cfa_offset = static_cast<int64_t>(c.Uleb());
        break;
      case 0x13:
        rules.cfa_offset = c.Sleb() * cie.data_align;
        break;
      case 0x0f: {
        uint64_t n = c.Uleb();
        if (!c.Has(n)) return false;
        rules.cfa_expr = c.p, rules.cfa_expr_len = n;
        c.p += n;
        break;
      }
      case 0x10:
      case 0x16: {
        uint64_t r = c.Uleb(), n = c.Uleb();
        if (!reg_ok(r) || !c.Has(n)) return false;
        rules.Put(r, {op == 0x10 ? Rule::kExpression : Rule::kValExpression, static_cast<int64_t>(n), c.p});
        c.p += n;
        break;
      }
      case 0x2e:
        c.Uleb();
        break;  // GNU_args_size
      default:
        return false;
    }
  }
  return c.ok;
}

struct Regs {
  uint64_t r[kRegs];  // meaningful where `valid` has the bit
  uint32_t valid = 0;
  bool Has(int i) const { return i >= 0 && i < kRegs && (valid >> i & 1); }
  void Set(int i, uint64_t v) { r[i] = v, valid |= 1u << i; }
};

// The DWARF expressions that call-frame information uses in practice: the PLT's CFA, signal
// frames' saved registers, realigned stacks.
bool Evaluate(const uint8_t* expr, uint64_t len, const Regs& regs, SafeReader& mem, bool push_cfa, uint64_t cfa,
              uint64_t& result) {
  constexpr int kDepth = 16;
  uint64_t stack[kDepth];
  int sp = 0;
  if (push_cfa) stack[sp++] = cfa;
  Cursor c{expr, expr + len};
  auto pop = [&](uint64_t& v) {
    if (sp == 0) return false;
    v = stack[--sp];
    return true;
  };
  auto push = [&](uint64_t v) {
    if (sp == kDepth) return false;
    stack[sp++] = v;
    return true;
  };
  while (c.ok && c.p < c.end) {
    uint8_t op = *c.p++;
    uint64_t a, b;
    if (op >= 0x30 && op <= 0x4f) {  // lit0..31
      if (!push(op - 0x30)) return false;
    } else if (op >= 0x70 && op <= 0x8f) {  // breg0..31
      int reg = op - 0x70;
      int64_t off = c.Sleb();
      if (!regs.Has(reg) || !push(regs.r[reg] + static_cast<uint64_t>(off))) return false;
    } else {
      switch (op) {
        case 0x06:
          if (!pop(a) || !mem.Read(a, b) || !push(b)) return false;
          break;  // deref
        case 0x08:
          if (!push(c.Fixed<uint8_t>())) return false;
          break;
        case 0x09:
          if (!push(static_cast<uint64_t>(int64_t{c.Fixed<int8_t>()}))) return false;
          break;
        case 0x0a:
          if (!push(c.Fixed<uint16_t>())) return false;
          break;
        case 0x0b:
          if (!push(static_cast<uint64_t>(int64_t{c.Fixed<int16_t>()}))) return false;
          break;
        case 0x0c:
          if (!push(c.Fixed<uint32_t>())) return false;
          break;
        case 0x0d:
          if (!push(static_cast<uint64_t>(int64_t{c.Fixed<int32_t>()}))) return false;
          break;
        case 0x0e:
        case 0x0f:
          if (!push(c.Fixed<uint64_t>())) return false;
          break;
        case 0x10:
          if (!push(c.Uleb())) return false;
          break;
        case 0x11:
          if (!push(static_cast<uint64_t>(c.Sleb()))) return false;
          break;
        case 0x12:
          if (!pop(a) || !push(a) || !push(a)) return false;
          break;  // dup
        case 0x13:
          if (!pop(a)) return false;
          break;  // drop
        case 0x1a:
          if (!pop(b) || !pop(a) || !push(a & b)) return false;
          break;
        case 0x1c:
          if (!pop(b) || !pop(a) || !push(a - b)) return false;
          break;
        case 0x21:
          if (!pop(b) || !pop(a) || !push(a | b)) return false;
          break;
        case 0x22:
          if (!pop(b) || !pop(a) || !push(a + b)) return false;
          break;
        case 0x23:
          if (!pop(a) || !push(a + c.Uleb())) return false;
          break;
        case 0x24:
          if (!pop(b) || !pop(a) || !push(b < 64 ? a << b : 0)) return false;
          break;
        case 0x25:
          if (!pop(b) || !pop(a) || !push(b < 64 ? a >> b : 0)) return false;
          break;
        case 0x29:
          if (!pop(b) || !pop(a) || !push(a == b)) return false;
          break;
        case 0x2a:
          if (!pop(b) || !pop(a) || !push(static_cast<int64_t>(a) >= static_cast<int64_t>(b))) return false;
          break;
        case 0x2b:
          if (!pop(b) || !pop(a) || !push(static_cast<int64_t>(a) > static_cast<int64_t>(b))) return false;
          break;
        case 0x2c:
          if (!pop(b) || !pop(a) || !push(static_cast<int64_t>(a) <= static_cast<int64_t>(b))) return false;
          break;
        case 0x2d:
          if (!pop(b) || !pop(a) || !push(static_cast<int64_t>(a) < static_cast<int64_t>(b))) return false;
          break;
        case 0x2e:
          if (!pop(b) || !pop(a) || !push(a != b)) return false;
          break;
        default:
          return false;
      }
    }
  }
  return c.ok && pop(result);
}

// One step outward. `exact` says regs.r[kRa] is the address of an interrupted instruction (the
// innermost frame, or the frame below a signal frame) rather than a return address.
bool Step(Regs& regs, bool& exact, SafeReader& mem) {
  uintptr_t pc = regs.r[kRa];
  uintptr_t lookup = exact ? pc : pc - 1;
  const Module* m = FindModule(lookup);
  if (m == nullptr) return false;
  Cie cie;
  uintptr_t pc_begin;
  const uint8_t *insns, *insns_end;
  if (!FindFde(*m, lookup, cie, pc_begin, insns, insns_end)) return false;
  FrameRules initial, rules;
  initial.Clear();
  if (!RunCfa(Cursor{cie.insns, cie.end}, cie, pc_begin, ~uintptr_t{0}, initial, nullptr)) return false;
  rules.CopyFrom(initial);
  if (!RunCfa(Cursor{insns, insns_end}, cie, pc_begin, lookup, rules, &initial)) return false;

  uint64_t cfa;
  if (rules.cfa_expr != nullptr) {
    if (!Evaluate(rules.cfa_expr, rules.cfa_expr_len, regs, mem, false, 0, cfa)) return false;
  } else {
    if (!regs.Has(rules.cfa_reg)) return false;
    cfa = regs.r[rules.cfa_reg] + static_cast<uint64_t>(rules.cfa_offset);
  }
  Regs next;
  for (int i = 0; i < kRegs; ++i) {
    const RegRule rule = rules.Get(i);
    uint64_t v;
    switch (rule.rule) {
      case Rule::kSame:
        if (regs.Has(i)) next.Set(i, regs.r[i]);
        break;
      case Rule::kUndefined:
        break;
      case Rule::kOffset:
        if (mem.Read(cfa + static_cast<uint64_t>(rule.value), v)) next.Set(i, v);
        break;
      case Rule::kValOffset:
        next.Set(i, cfa + static_cast<uint64_t>(rule.value));
        break;
      case Rule::kRegister:
        if (regs.Has(static_cast<int>(rule.value))) next.Set(i, regs.r[rule.value]);
        break;
      case Rule::kExpression:
        if (Evaluate(rule.expr, static_cast<uint64_t>(rule.value), regs, mem, true, cfa, v) && mem.Read(v, v)) {
          next.Set(i, v);
        }
        break;
      case Rule::kValExpression:
        if (Evaluate(rule.expr, static_cast<uint64_t>(rule.value), regs, mem, true, cfa, v)) next.Set(i, v);
        break;
    }
  }
  // The return address column may be other than 16 in hand-written code.
  if (cie.ra_reg != kRa) {
    if (!next.Has(static_cast<int>(cie.ra_reg))) return false;
    next.Set(kRa, next.r[cie.ra_reg]);
  }
  if (rules.Get(kRsp).rule == Rule::kSame) next.Set(kRsp, cfa);  // the caller's stack pointer
  if (!next.Has(kRa) || next.r[kRa] == 0) return false;          // the outermost frame
  // Stacks grow down: a frame that doesn't move outward is corrupt (signal frames excepted,
  // whose saved stack pointer may be anywhere, e.g. on an alternate signal stack).
  if (!cie.signal_frame && next.r[kRsp] <= regs.r[kRsp]) return false;
  exact = cie.signal_frame;
  regs = next;
  return true;
}

// `unknown` tells whether the walk ended at code outside every listed object.
int Walk(Regs regs, uintptr_t* out, int max, int skip, bool* unknown = nullptr) {
  SafeReader mem;
  bool exact = true;
  int n = 0;
  while (n < max) {
    if (skip > 0) {
      --skip;
    } else {
      out[n++] = regs.r[kRa] + (exact ? 1 : 0);
    }
    if (!Step(regs, exact, mem)) {
      if (unknown != nullptr) *unknown = FindModule(exact ? regs.r[kRa] : regs.r[kRa] - 1) == nullptr;
      break;
    }
  }
  return n;
}

}  // namespace

// The same walk as in signal handlers: the allocator hooks capture stacks, and the compiler's
// unwinder would call malloc (and take its registry lock) from inside them.
[[gnu::noinline]] int CaptureStackInto(uintptr_t* out, int max, int skip) {
  int n = UnwindHere(out, max, skip + 1);  // + 1: this function
  asm volatile("" : "+r"(n));              // no tail call: this frame is the one skipped
  return n;
}

[[gnu::noinline]] CallStack CaptureStack(int skip) {
  uintptr_t buffer[kMaxStackDepth];
  int n = CaptureStackInto(buffer, kMaxStackDepth, skip + 1);
  asm volatile("" : "+r"(n));
  return CallStack(buffer, buffer + n);
}

void RefreshUnwindTables() {
  MutexLock lock(g_table.refresh);
  dl_iterate_phdr(AddModule, nullptr);
}

int StackReadsRefused() {
  if (g_vm_readv_refused.load(std::memory_order_relaxed) == 0) {
    // This frame's page, through the walk's own probe: a refusal shows here.
    volatile uint64_t word = 1;
    const uintptr_t page = reinterpret_cast<uintptr_t>(&word) & ~uintptr_t{4095};
    (void)SafeReader::Readable(page, page + 4096);
  }
  return g_vm_readv_refused.load(std::memory_order_relaxed);
}

void RefuseProcessVmReadvForTesting(bool refuse) {
  g_refuse_vm_readv_for_testing.store(refuse, std::memory_order_relaxed);
  if (!refuse) g_vm_readv_refused.store(0, std::memory_order_relaxed);
}

bool IsCodeAddress(uintptr_t pc) {
  if (g_table.count.load(std::memory_order_acquire) == 0) return false;
  return FindModule(pc) != nullptr;
}

int UnwindFromSignalContext(const ucontext_t* uc, uintptr_t* out, int max) {
  const greg_t* g = uc->uc_mcontext.gregs;
  Regs regs;
  // Linux's saved-register order differs from DWARF's.
  const int map[kRegs] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
                          REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (int i = 0; i < kRegs; ++i) regs.Set(i, static_cast<uint64_t>(g[map[i]]));
  return Walk(regs, out, max, 0);
}

[[gnu::noinline]] int UnwindHere(uintptr_t* out, int max, int skip) {
  uint64_t saved[7];
  // One block, so the stack pointer read belongs to the instruction address read.
  asm volatile(
      "lea 0(%%rip), %%rax\n\t"
      "mov %%rax, 0(%0)\n\t"
      "mov %%rsp, 8(%0)\n\t"
      "mov %%rbp, 16(%0)\n\t"
      "mov %%rbx, 24(%0)\n\t"
      "mov %%r12, 32(%0)\n\t"
      "mov %%r13, 40(%0)\n\t"
      "mov %%r14, 48(%0)\n\t"
      :
      : "r"(saved)
      : "rax", "memory");
  Regs regs;
  regs.Set(kRa, saved[0]);
  regs.Set(kRsp, saved[1]);
  regs.Set(kRbp, saved[2]);
  regs.Set(3, saved[3]);
  regs.Set(12, saved[4]);
  regs.Set(13, saved[5]);
  regs.Set(14, saved[6]);
  if (g_table.count.load(std::memory_order_acquire) == 0) RefreshUnwindTables();
  bool unknown = false;
  int n = Walk(regs, out, max, skip + 1, &unknown);  // + 1: this function
  if (unknown) {                                     // an object loaded since the last listing
    RefreshUnwindTables();
    n = Walk(regs, out, max, skip + 1);
  }
  return n;
}

}  // namespace orvane::runtime
