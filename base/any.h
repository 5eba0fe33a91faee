// Any: a dynamically typed value that carries its exact type.
//
// The kit takes values of several types where the type is only known at run time: column elements
// of row operations, log pair values, custom frame metadata. An `Any` holds a copy of one value of
// an exact C++ type; reading it as another type is a usage fault (no conversion is ever made).
// String literals and string views are stored as std::string.
//
//   base::Any v = int32_t{7};
//   v.Is<int32_t>();            // true
//   v.As<int64_t>();            // throws UsageFault
//   base::Any none;             // holds nothing (the untyped null)
//
// Types that have a JSON form of their own derive from `JsonMarshaler`, or, for plain records
// that should stay aggregates, have a function `bool WriteJSONValue(json::Writer&, const T&)`
// declared beside them (in the type's namespace and header, so that it is found wherever an Any of
// the type is made); the JSON writer of the kit uses it when it writes an Any (log pair values,
// custom metadata, values nested in other values).
#pragma once

#include <any>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "base/usage_fault.h"

namespace orvane::json {
class Writer;
}

namespace orvane::base {

// A value with its own JSON form. `MarshalJSON` appends exactly one JSON value to the writer, or
// gives false when the value cannot be encoded (the writer is then left as it was).
class JsonMarshaler {
 public:
  virtual ~JsonMarshaler() = default;
  virtual bool MarshalJSON(json::Writer& w) const = 0;
};

// The untyped null that nullable columns accept in Set/Append/Insert.
struct Null {
  friend constexpr bool operator==(Null, Null) { return true; }
};

class Any {
 public:
  Any() = default;

  template <class T, class D = std::decay_t<T>,
            std::enable_if_t<!std::is_same_v<D, Any> && !std::is_same_v<D, const char*> && !std::is_same_v<D, char*> &&
                                 !std::is_same_v<D, std::string_view> && !std::is_same_v<D, std::nullptr_t>,
                             int> = 0>
  Any(T&& v)  // NOLINT: implicit by design, as for std::any
      : value_(std::forward<T>(v)) {
    if constexpr (std::is_base_of_v<JsonMarshaler, D>) {
      json_form_ = [](const std::any& a, json::Writer& w) { return std::any_cast<D>(&a)->MarshalJSON(w); };
    } else if constexpr (requires(json::Writer & w, const D& d) {
                           { WriteJSONValue(w, d) } -> std::same_as<bool>;
                         }) {
      json_form_ = [](const std::any& a, json::Writer& w) { return WriteJSONValue(w, *std::any_cast<D>(&a)); };
    }
  }
  Any(const char* s) : value_(std::string(s)) {}       // NOLINT
  Any(std::string_view s) : value_(std::string(s)) {}  // NOLINT
  Any(std::nullptr_t) {}                               // NOLINT: the untyped null

  // False for the untyped null (a default-made Any).
  bool has_value() const { return value_.has_value(); }
  const std::type_info& type() const { return value_.type(); }
  // A readable name of the held type ("int", "std::vector<int, std::allocator<int> >"), "nil" when
  // nothing is held.
  std::string TypeName() const;

  template <class T>
  bool Is() const {
    return value_.type() == typeid(T);
  }
  // The held value if it is exactly a T, else null.
  template <class T>
  const T* Get() const {
    return std::any_cast<T>(&value_);
  }
  template <class T>
  T* GetMutable() {
    return std::any_cast<T>(&value_);
  }
  // The held value; a usage fault when it is not exactly a T.
  template <class T>
  const T& As() const {
    if (const T* p = Get<T>()) return *p;
    ThrowWrongType(typeid(T));
  }

  // Whether the held value's type has a JSON form of its own (see above).
  bool HasOwnJSON() const { return json_form_ != nullptr; }
  // Writes that form as the next value of `w`; false when the value cannot be written (the writer
  // is then left as it was) or its type has no form of its own.
  bool WriteOwnJSON(json::Writer& w) const { return json_form_ != nullptr && json_form_(value_, w); }

 private:
  [[noreturn]] void ThrowWrongType(const std::type_info& wanted) const;

  std::any value_;
  bool (*json_form_)(const std::any&, json::Writer&) = nullptr;
};

}  // namespace orvane::base
