#include "runtime/symbolizer.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <elf.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/no_destructor.h"
#include "runtime/mutex.h"
#include "runtime/stack.h"

namespace orvane::runtime {
namespace {

// Symbolized addresses kept at most; past that the older half is dropped (see Cache).
constexpr size_t kCacheEntries = 16384;

void IgnoreError(void*, const char*, int) {}

struct PcInfo {
  std::vector<Frame>* frames;
};

int OnFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* info = static_cast<PcInfo*>(data);
  if (function == nullptr && file == nullptr) return 0;
  Frame f;
  if (function != nullptr) f.Function = Demangle(function);
  if (file != nullptr) f.File = file;
  f.Line = line;
  info->frames->push_back(std::move(f));
  return 0;
}

struct SymInfo {
  std::string name;
  uintptr_t value = 0;
};

void OnSymbol(void* data, uintptr_t, const char* name, uintptr_t value, uintptr_t) {
  auto* info = static_cast<SymInfo*>(data);
  if (name != nullptr) info->name = name;
  info->value = value;
}

int OnEntryLine(void* data, uintptr_t, const char*, int line, const char*) {
  // Called innermost first; the last call is the function that owns the entry address.
  *static_cast<int64_t*>(data) = line;
  return 0;
}

// The compiler's partial copies of a function (".isra.0", ".constprop.0", ".part.0", ".cold")
// carry the original's name, so a profile sums them with it.
std::string WithoutCloneSuffix(std::string name) {
  size_t clone;
  while (!name.empty() && name.back() == ']' && (clone = name.rfind(" [clone ")) != std::string::npos) {
    name.resize(clone);
  }
  if (name.find_first_of("(<:") == std::string::npos) {  // a C name: they never hold a dot
    size_t dot = name.find('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
  }
  return name;
}

// The functions of the vDSO, the kernel's code mapped into every process (clock_gettime and its
// kin run there). It has no file that libbacktrace could open, so its dynamic symbol table is read
// where the kernel mapped it, every table checked to lie inside the mapped segment.
class VdsoSymbols {
 public:
  VdsoSymbols() {
    const uintptr_t base = getauxval(AT_SYSINFO_EHDR);
    if (base == 0) return;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return;
    const auto* ph = reinterpret_cast<const Elf64_Phdr*>(base + eh->e_phoff);
    const Elf64_Phdr* load = nullptr;
    const Elf64_Phdr* dynamic = nullptr;
    for (int i = 0; i < eh->e_phnum; ++i) {
      if (ph[i].p_type == PT_LOAD && load == nullptr) load = &ph[i];
      if (ph[i].p_type == PT_DYNAMIC) dynamic = &ph[i];
    }
    if (load == nullptr || dynamic == nullptr || load->p_offset != 0) return;
    // The kernel doesn't relocate the image: its addresses are offsets from where it lies.
    const uintptr_t bias = base - load->p_vaddr;
    start_ = base;
    end_ = base + load->p_memsz;
    auto inside = [&](uint64_t vaddr, uint64_t size) {
      return vaddr >= load->p_vaddr && vaddr - load->p_vaddr <= load->p_memsz &&
             size <= load->p_memsz - (vaddr - load->p_vaddr);
    };
    if (!inside(dynamic->p_vaddr, dynamic->p_memsz)) return;
    uint64_t symtab = 0, strtab = 0, strsz = 0, hash = 0, gnu_hash = 0;
    const auto* dyn = reinterpret_cast<const Elf64_Dyn*>(bias + dynamic->p_vaddr);
    for (size_t i = 0; i < dynamic->p_memsz / sizeof(Elf64_Dyn) && dyn[i].d_tag != DT_NULL; ++i) {
      switch (dyn[i].d_tag) {
        case DT_SYMTAB:
          symtab = dyn[i].d_un.d_ptr;
          break;
        case DT_STRTAB:
          strtab = dyn[i].d_un.d_ptr;
          break;
        case DT_STRSZ:
          strsz = dyn[i].d_un.d_val;
          break;
        case DT_HASH:
          hash = dyn[i].d_un.d_ptr;
          break;
        case DT_GNU_HASH:
          gnu_hash = dyn[i].d_un.d_ptr;
          break;
        default:
          break;
      }
    }
    if (symtab == 0 || !inside(strtab, strsz)) return;
    const uint64_t count = SymbolCount(hash, gnu_hash, bias, inside);
    if (count == 0 || !inside(symtab, count * sizeof(Elf64_Sym))) return;
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(bias + symtab);
    const char* names = reinterpret_cast<const char*>(bias + strtab);
    for (uint64_t k = 0; k < count; ++k) {
      const Elf64_Sym& sym = syms[k];
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_name >= strsz) continue;
      const char* name = names + sym.st_name;
      if (::strnlen(name, strsz - sym.st_name) == strsz - sym.st_name) continue;  // no terminator
      symbols_.push_back({sym.st_value + bias, sym.st_size, name, ELF64_ST_BIND(sym.st_info) == STB_GLOBAL});
    }
  }

  bool Contains(uintptr_t pc) const { return start_ <= pc && pc < end_; }

  // The function that holds `pc`; its global name before a weak alias ("__vdso_clock_gettime"
  // before "clock_gettime"). False when no symbol covers it.
  bool Find(uintptr_t pc, std::string& name, uintptr_t& entry) const {
    const symbol* best = nullptr;
    for (const symbol& s : symbols_) {
      if (pc < s.start || pc - s.start >= std::max<uint64_t>(s.size, 1)) continue;
      if (best == nullptr || (s.global && !best->global)) best = &s;
    }
    if (best == nullptr) return false;
    name = best->name;
    entry = best->start;
    return true;
  }

 private:
  // The number of dynamic symbols: the chain count of the SysV hash table, else one past the
  // highest symbol that the GNU hash table reaches. 0 when neither is usable.
  template <typename Inside>
  static uint64_t SymbolCount(uint64_t hash, uint64_t gnu_hash, uintptr_t bias, const Inside& inside) {
    if (hash != 0 && inside(hash, 8)) return reinterpret_cast<const uint32_t*>(bias + hash)[1];
    if (gnu_hash == 0 || !inside(gnu_hash, 16)) return 0;
    const auto* h = reinterpret_cast<const uint32_t*>(bias + gnu_hash);
    const uint32_t buckets = h[0], first = h[1], bloom_words = h[2];
    const uint64_t bucket_at = gnu_hash + 16 + uint64_t{bloom_words} * 8;
    if (!inside(bucket_at, uint64_t{buckets} * 4)) return 0;
    const auto* bucket = reinterpret_cast<const uint32_t*>(bias + bucket_at);
    uint32_t last = 0;
    for (uint32_t i = 0; i < buckets; ++i) last = std::max(last, bucket[i]);
    if (last < first) return 0;
    const uint64_t chain_at = bucket_at + uint64_t{buckets} * 4;
    for (;; ++last) {  // the chain ends at the entry whose lowest bit is set
      const uint64_t at = chain_at + uint64_t{last - first} * 4;
      if (!inside(at, 4)) return 0;
      if (*reinterpret_cast<const uint32_t*>(bias + at) & 1) return uint64_t{last} + 1;
    }
  }

  struct symbol {
    uintptr_t start;
    uint64_t size;
    const char* name;  // in the mapped image, which lives as long as the process
    bool global;
  };
  uintptr_t start_ = 0, end_ = 0;
  std::vector<symbol> symbols_;
};

// The cache of symbolized addresses, bounded: two generations of at most kCacheEntries / 2
// entries each. A hit in the older one moves the entry to the newer; when the newer is full, it
// becomes the older and the former older one is dropped. Addresses in use stay, memory doesn't
// grow past the bound however many distinct addresses the process meets.
class Cache {
 public:
  const Symbolized* Find(uintptr_t pc) {
    if (auto it = current_.find(pc); it != current_.end()) return &it->second;
    auto it = previous_.find(pc);
    if (it == previous_.end()) return nullptr;
    Symbolized moved = std::move(it->second);
    previous_.erase(it);
    return &Add(pc, std::move(moved));
  }
  const Symbolized& Add(uintptr_t pc, Symbolized s) {
    if (current_.size() >= kCacheEntries / 2) {
      previous_ = std::move(current_);
      current_ = {};
    }
    return current_.emplace(pc, std::move(s)).first->second;
  }

 private:
  std::unordered_map<uintptr_t, Symbolized> current_, previous_;
};

// The one symbolizer of the process. libbacktrace runs single-threaded under `mu_`: in its
// threaded mode every concurrent first look at a compilation unit (and the set-up itself) read
// their own copy of the debug information, and memory freed while another thread allocates is
// never reused, so concurrent requests multiplied the memory. Lookups are short next to the
// requests that make them, and a hit in the cache is one map lookup under the same lock.
class Symbolizer {
 public:
  Symbolized Get(uintptr_t pc) {
    MutexLock lock(mu_);
    if (const Symbolized* hit = cache_.Find(pc)) return *hit;
    return cache_.Add(pc, Lookup(pc));
  }

 private:
  Symbolized Lookup(uintptr_t pc) ORVANE_REQUIRES(mu_) {
    Symbolized out;
    out.PC = pc;
    if (vdso_.Contains(pc)) {
      std::string name;
      uintptr_t entry = 0;
      if (vdso_.Find(pc, name, entry)) {
        out.Frames.push_back(Frame{std::move(name), "", 0, 0, entry});
        out.Ok = true;
      }
      return out;
    }
    // Debug information describes code that the linker dropped at address 0 onward; only an
    // address inside a loaded object's code is looked up.
    if (!IsCodeAddress(pc)) {
      RefreshUnwindTables();  // an object loaded since the last listing
      if (!IsCodeAddress(pc)) return out;
    }
    if (state_ == nullptr) {
      // libbacktrace keeps its state for the life of the process (it has no destroy call).
      state_ = backtrace_create_state(nullptr, /*threaded=*/0, IgnoreError, nullptr);
      if (state_ == nullptr) return out;
    }
    PcInfo info{&out.Frames};
    backtrace_pcinfo(state_, pc, OnFrame, IgnoreError, &info);
    SymInfo sym;
    backtrace_syminfo(state_, pc, OnSymbol, IgnoreError, &sym);
    if (out.Frames.empty()) {
      if (sym.name.empty()) return out;
      out.Frames.push_back(Frame{WithoutCloneSuffix(Demangle(sym.name.c_str())), "", 0, 0, sym.value});
      out.Ok = sym.value != 0;
      return out;
    }
    // The function that holds the code is the symbol; its name there is the full one, where the
    // debug information may name a member function defined outside its class by its bare name.
    if (!sym.name.empty()) out.Frames.back().Function = WithoutCloneSuffix(Demangle(sym.name.c_str()));
    int64_t entry_line = 0;
    if (sym.value != 0) backtrace_pcinfo(state_, sym.value, OnEntryLine, IgnoreError, &entry_line);
    for (Frame& f : out.Frames) {
      f.Entry = sym.value;
      f.Inlined = &f != &out.Frames.back();
    }
    out.Frames.back().StartLine = entry_line;
    out.Ok = true;
    return out;
  }

  Mutex mu_;
  backtrace_state* state_ ORVANE_GUARDED_BY(mu_) = nullptr;
  VdsoSymbols vdso_ ORVANE_GUARDED_BY(mu_);
  Cache cache_ ORVANE_GUARDED_BY(mu_);
};

}  // namespace

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

Symbolized SymbolizePC(uintptr_t pc) {
  static base::NoDestructor<Symbolizer> symbolizer;
  return symbolizer->Get(pc);
}

Symbolized Symbolize(uintptr_t return_address) {
  // The call instruction ends just before the return address; its last byte is in the caller's
  // line even when the call is the function's last instruction.
  return SymbolizePC(return_address == 0 ? 0 : return_address - 1);
}

bool IsRuntimeFunction(std::string_view f) {
  // This layer's own code and the allocator entry points that it hooks: they sit at the head of
  // every allocation stack and say nothing about the caller.
  for (std::string_view prefix : {"orvane::runtime::", "__wrap_", "__real_", "operator new", "operator delete"}) {
    if (f.substr(0, prefix.size()) == prefix) return true;
  }
  for (std::string_view name :
       {"malloc", "calloc", "realloc", "reallocarray", "free", "cfree", "memalign", "aligned_alloc", "posix_memalign",
        "valloc", "pvalloc", "malloc_usable_size", "__libc_malloc", "__libc_calloc", "__libc_realloc", "__libc_free",
        "__libc_memalign", "__malloc_sample"}) {
    if (f == name) return true;
  }
  return false;
}

bool IsTaskExitFunction(std::string_view f) {
  // The frames that start threads (start_thread, below it clone3) and the main thread (_start,
  // __libc_start_main and, in glibc 2.34 on, __libc_start_call_main). No frame of interest lies
  // beyond them.
  for (std::string_view name :
       {"start_thread", "clone", "clone3", "__clone", "__clone3", "__clone_internal", "__libc_start_call_main",
        "__libc_start_main", "__libc_start_main_impl", "__libc_start_main_alias_2", "_start"}) {
    if (f == name) return true;
  }
  return false;
}

std::string FormatStack(const CallStack& stack) {
  std::string out;
  char hex[32];
  for (uintptr_t address : stack) {
    Symbolized s = Symbolize(address);
    std::snprintf(hex, sizeof hex, "0x%zx", static_cast<size_t>(s.PC));
    if (s.Frames.empty()) {
      out.append(hex).append("\n");
      continue;
    }
    for (const Frame& f : s.Frames) {
      out.append(f.Function.empty() ? hex : f.Function).append(" at ");
      if (f.File.empty()) {
        out.append(hex);
      } else {
        out.append(f.File).append(":").append(std::to_string(f.Line));
      }
      out.append("\n");
    }
    if (IsTaskExitFunction(s.Frames.back().Function)) break;
  }
  return out;
}

}  // namespace orvane::runtime
