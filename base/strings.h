// Small text helpers shared by the whole kit: printf-style formatting into std::string.
#pragma once

#include <string>
#include <string_view>

namespace orvane::base {

// printf-style formatting. The format is checked by the compiler.
std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends printf-style formatted text to `out`.
void StrAppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Demangled name of a C++ type, for messages that name a value's type.
std::string DemangleTypeName(const char* mangled);

}  // namespace orvane::base
