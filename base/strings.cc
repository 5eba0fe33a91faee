#include "base/strings.h"

#include <cxxabi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/no_destructor.h"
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

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(text.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

const Error& ErrSyntax() {
  static const NoDestructor<Error> e(New("invalid syntax"));
  return *e;
}

const Error& ErrRange() {
  static const NoDestructor<Error> e(New("value out of range"));
  return *e;
}

Error internal::ParseIntError(std::string_view text, bool range) {
  return Wrap(range ? ErrRange() : ErrSyntax(), "parsing " + Quote(text));
}

namespace {

uint32_t DecodeRune(std::string_view seq) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Characters above U+007F that would not show as themselves in a message: C1 controls, spaces
// other than U+0020, line and paragraph separators, format characters (the invisible ones that
// reorder or hide text among them), private use and the noncharacters U+FFFE and U+FFFF.
bool Hidden(uint32_t r) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x80, 0xA0},     {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F}, {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& range : kRanges) {
    if (r < range.lo) return false;
    if (r <= range.hi) return true;
  }
  return false;
}

}  // namespace

std::string Quote(std::string_view text, size_t max_bytes) {
  const bool cut = text.size() > max_bytes;
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t len = Utf8SequenceLength(text.substr(i));
    if (i + std::max<size_t>(len, 1) > max_bytes) break;
    if (c >= 0x80) {
      if (len == 0) {
        StrAppendFormat(out, "\\x%02x", c);
        ++i;
        continue;
      }
      const std::string_view seq = text.substr(i, len);
      const uint32_t r = DecodeRune(seq);
      if (!Hidden(r)) {
        out.append(seq);
      } else if (r <= 0xFFFF) {
        StrAppendFormat(out, "\\u%04x", r);
      } else {
        StrAppendFormat(out, "\\U%08x", r);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          StrAppendFormat(out, "\\x%02x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  if (cut) out += "...";
  return out;
}

}  // namespace orvane::base
