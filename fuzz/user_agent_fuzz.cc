// Fuzzes the user-agent parser with arbitrary texts: a text parses or gives the format error;
// what parses has the text form it was read from and parses again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/check.h"
#include "backend/useragent/user_agent.h"

namespace {

using orvane::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvane::backend::useragent::Parse;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ua = Parse(text);
  if (!ua.ok()) {
    Check(ua.error().Message() == "invalid user agent format", "the one refusal text");
    return 0;
  }
  Check(ua->String() == text, "the text form is the parsed text");
  auto again = Parse(ua->String());
  Check(again.ok() && *again == *ua, "the text form parses to the same user agent");
  Check(!ua->OrvaneVersion().empty() && !ua->OS().empty() && !ua->Arch().empty(), "every part is set");
  return 0;
}
