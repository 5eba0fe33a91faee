#include "base/testing/usage_fault.h"

#include "base/usage_fault.h"

namespace orvane::base::testing {

std::string FaultOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const UsageFault& e) {
    return e.what();
  }
  return "no fault";
}

}  // namespace orvane::base::testing
