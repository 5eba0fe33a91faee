/*
 * Supplies the texts for type mismatches on an Any: the held type's readable name and the usage
 * fault naming both types.
 */
#include "base/any.h"

#include "base/strings.h"

namespace orvane::base {

std::string Any::TypeName() const {
  if (!has_value()) return "nil";
  return DemangleTypeName(value_.type().name());
}

void Any::ThrowWrongType(const std::type_info& wanted) const {
  ThrowUsageFault("value of type " + TypeName() + " where " + DemangleTypeName(wanted.name()) + " is expected");
}

}  // namespace orvane::base
