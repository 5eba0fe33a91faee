#pragma once
// The symbolizer of this process: program addresses to functions, files and lines, read from the
// executable's own DWARF information with libbacktrace (inline chains included), and from the
// symbol tables where no debug information exists (the C library of a dynamic test binary).
//
// Declared in runtime/profiling.h: Symbolize, IsRuntimeFunction, IsTaskExitFunction,
// FormatStack. Results are cached per address for the life of the process; every function here
// is safe from any thread, none from a signal handler.
//
// Function names are demangled in full (parameter types, templates, "[abi:cxx11]" tags). File
// names are those of the compilation, usually absolute. StartLine is the line of the function's
// entry address (its declarator or opening brace, where the compiler places the prologue) for the
// outermost frame; inlined frames carry 0, since libbacktrace doesn't report a function's
// declaration line. Entry is the address of the ELF symbol that holds the code, the same for a
// whole inline chain.

#include <string>

#include "runtime/profiling.h"

namespace orvane::runtime {

// The frames at a program-counter value itself (not a return address).
Symbolized SymbolizePC(uintptr_t pc);

// abi::__cxa_demangle in full; the name itself when it isn't a mangled C++ name.
std::string Demangle(const char* name);

}  // namespace orvane::runtime
