// Usage faults: programming errors (an element of the wrong type, an index out of range, a null
// factory) are reported by throwing `UsageFault`. Data code never catches it; only the gRPC server's
// recovery step does, which ends the one call with status Unknown and keeps the process serving.
#pragma once

#include <stdexcept>
#include <string>

namespace orvane::base {

class UsageFault final : public std::logic_error {
 public:
  explicit UsageFault(const std::string& message) : std::logic_error(message) {}
};

// Throws a UsageFault with `message`. Kept out of line so that call sites in hot loops stay small.
[[noreturn]] void ThrowUsageFault(const std::string& message);

}  // namespace orvane::base
