/*
 * Formats text in two passes at most, demangles type names, and gives usage faults one throwing
 * point.
 */
#include "base/strings.h"

#include <cxxabi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/usage_fault.h"

namespace orvane::base {

namespace {

void AppendV(std::string& out, const char* format, va_list args) {
  char stack[256];
  // vsnprintf uses up its argument list, so the first pass works on a copy and leaves args for the
  // second.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(stack, sizeof stack, format, copy);
  va_end(copy);
  // A formatting failure appends nothing.
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof stack) {
    out.append(stack, static_cast<size_t>(n));
    return;
  }
  size_t old = out.size();
  // The extra byte holds the terminator vsnprintf writes; the last resize drops it.
  out.resize(old + static_cast<size_t>(n) + 1);
  std::vsnprintf(out.data() + old, static_cast<size_t>(n) + 1, format, args);
  out.resize(old + static_cast<size_t>(n));
}

}  // namespace

std::string StrFormat(const char* format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  AppendV(out, format, args);
  va_end(args);
  return out;
}

void StrAppendFormat(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendV(out, format, args);
  va_end(args);
}

std::string DemangleTypeName(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns malloc'd memory, so the deleter is free.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return mangled;
  return name.get();
}

void ThrowUsageFault(const std::string& message) { throw UsageFault(message); }

}  // namespace orvane::base
