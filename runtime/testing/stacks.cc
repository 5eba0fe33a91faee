#include "runtime/testing/stacks.h"

namespace orvane::runtime::testing {

bool StackNames(const CallStack& stack, std::string_view function) {
  for (uintptr_t a : stack) {
    for (const Frame& f : Symbolize(a).Frames) {
      if (f.Function.find(function) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace orvane::runtime::testing
