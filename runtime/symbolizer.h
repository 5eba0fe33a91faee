#pragma once
// The symbolizer of this process: program addresses to functions, files and lines, read from the
// executable's own DWARF information with libbacktrace (inline chains included), from the symbol
// tables where no debug information exists (the C library of a dynamic test binary), and from the
// vDSO's dynamic symbol table for the kernel's code mapped into the process.
//
// Declared in runtime/profiling.h: Symbolize, IsRuntimeFunction, IsTaskExitFunction,
// FormatStack. One state serves the whole process: the debug information is read once, at the
// first lookup, and lookups from any number of threads take turns under one lock, so memory grows
// with the distinct addresses looked up, not with the callers. Results are cached for the last
// 16384 or so distinct addresses. Every function here is safe from any thread, none from a signal
// handler or an allocator hook.
//
// Function names are demangled in full (parameter types, templates, "[abi:cxx11]" tags) where the
// symbol table or the debug information has a linkage name; inlined code without one (a lambda's
// body) carries its bare debug-information name ("operator()"). File names are those of the
// compilation. StartLine is the line of the function's entry address (its declarator or opening
// brace, where the compiler places the prologue) for the outermost frame; inlined frames carry 0,
// since libbacktrace doesn't report a function's declaration line. Entry is the address of the
// ELF symbol that holds the code, the same for a whole inline chain.

#include <string>

#include "runtime/profiling.h"

namespace orvane::runtime {

// The frames at a program-counter value itself (not a return address).
Symbolized SymbolizePC(uintptr_t pc);

// abi::__cxa_demangle in full; the name itself when it isn't a mangled C++ name.
std::string Demangle(const char* name);

}  // namespace orvane::runtime
