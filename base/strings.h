// Small text helpers shared by the whole kit: printf-style formatting into std::string.
#pragma once

#include <string>
#include <string_view>

namespace orvane::base {

// printf-style formatting. The format is checked by the compiler.
std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends printf-style formatted text to `out`.
void StrAppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Quotes a text for a message, as a double-quoted literal that is always valid UTF-8 and prints
// on one line: \" and \\; \a \b \f \n \r \t \v; other control bytes and every byte that is not
// part of a valid UTF-8 sequence as \xHH; valid characters that do not print (C1 controls,
// format and separator characters, spaces other than U+0020, private use) as \uHHHH or
// \UHHHHHHHH; everything else as itself. With `max_bytes`, at most that many bytes of `text` are
// quoted (never half a character) and "..." follows the closing quote when some were left out, so
// that outside input of any size gives a message of bounded size.
std::string Quote(std::string_view text, size_t max_bytes = std::string_view::npos);

// Length of the valid UTF-8 sequence at the start of `text` (1 to 4; 1 for ASCII), or 0 when it
// does not begin one (overlong forms, surrogates, code points above U+10FFFF and cut sequences are
// not valid).
size_t Utf8SequenceLength(std::string_view text);

// Demangled name of a C++ type, for messages that name a value's type.
std::string DemangleTypeName(const char* mangled);

}  // namespace orvane::base
