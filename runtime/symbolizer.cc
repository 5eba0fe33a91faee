#include "runtime/symbolizer.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/no_destructor.h"
#include "runtime/stack.h"

namespace orvane::runtime {
namespace {

void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // libbacktrace keeps its state for the life of the process (it has no destroy call); threaded
  // mode lets every thread use it at once.
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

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

Symbolized Lookup(uintptr_t pc) {
  Symbolized out;
  out.PC = pc;
  backtrace_state* state = State();
  // Debug information describes code that the linker dropped at address 0 onward; only an
  // address inside a loaded object's code is looked up.
  if (state == nullptr) return out;
  if (!IsCodeAddress(pc)) {
    RefreshUnwindTables();  // an object loaded since the last listing
    if (!IsCodeAddress(pc)) return out;
  }
  PcInfo info{&out.Frames};
  backtrace_pcinfo(state, pc, OnFrame, IgnoreError, &info);
  SymInfo sym;
  backtrace_syminfo(state, pc, OnSymbol, IgnoreError, &sym);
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
  if (sym.value != 0) backtrace_pcinfo(state, sym.value, OnEntryLine, IgnoreError, &entry_line);
  for (Frame& f : out.Frames) f.Entry = sym.value;
  out.Frames.back().StartLine = entry_line;
  out.Ok = true;
  return out;
}

struct Cache {
  std::shared_mutex mu;
  std::unordered_map<uintptr_t, Symbolized> entries;
};

}  // namespace

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

Symbolized SymbolizePC(uintptr_t pc) {
  static base::NoDestructor<Cache> cache;
  {
    std::shared_lock lock(cache->mu);
    auto it = cache->entries.find(pc);
    if (it != cache->entries.end()) return it->second;
  }
  Symbolized s = Lookup(pc);
  std::unique_lock lock(cache->mu);
  return cache->entries.emplace(pc, std::move(s)).first->second;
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
