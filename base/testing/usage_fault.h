// Test helpers for code that raises usage faults. Internal: linked by tests only.
#pragma once

#include <functional>
#include <string>

namespace orvane::base::testing {

// Runs `f` and gives the text of the usage fault it raised, or "no fault" when it raised none.
// Other exceptions pass through.
std::string FaultOf(const std::function<void()>& f);

}  // namespace orvane::base::testing
