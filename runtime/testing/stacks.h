// Test helpers for recorded stacks. Internal: linked by tests only.
#pragma once

#include <string_view>

#include "runtime/profiling.h"

namespace orvane::runtime::testing {

// Whether a frame of `stack`, inlined ones included, is in a function whose name contains
// `function`.
bool StackNames(const CallStack& stack, std::string_view function);

}  // namespace orvane::runtime::testing
