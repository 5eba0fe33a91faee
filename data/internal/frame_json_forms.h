// What the frame JSON writer and reader share: the plain value type of a column's element form,
// whether that form is the nullable twin, and the error of a missing field. Private to data/.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "data/field_type.h"

namespace orvane::data::internal {

template <class E>
using ValueOf = typename ElementTraits<E>::Value;
template <class E>
inline constexpr bool kNullableForm = ElementTraits<E>::kNullable;

// The plain value of a row, or null for a null row.
template <class E>
const ValueOf<E>* RowValue(const E& e) {
  if constexpr (kNullableForm<E>) {
    return e.has_value() ? &*e : nullptr;
  } else {
    return &e;
  }
}

inline base::Error NilField(size_t index) { return base::Errorf("frame's field at index %zu is nil", index); }

}  // namespace orvane::data::internal
