// Result<T>: the value of an operation that can fail, or its error.
//
//   base::Result<Frame> r = ReadFrame(bytes);
//   if (!r.ok()) return r.error();
//   Use(*r);
//
// A Result never holds a null error: building one from a null error is a usage fault. `value()`,
// `*` and `->` on an error are usage faults too. Names follow std::expected so that a later switch
// is cheap.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/usage_fault.h"

namespace orvane::base {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}        // NOLINT: implicit by design
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, T>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {       // NOLINT
    if (!std::get<1>(v_)) ThrowUsageFault("Result built from a null error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The error; null when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T& value() & {
    Check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    Check();
    return std::get<0>(v_);
  }
  T&& value() && {
    Check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void Check() const {
    if (!ok()) ThrowUsageFault("value of a failed Result: " + std::get<1>(v_).Message());
  }
  std::variant<T, Error> v_;
};

// A value together with an error, for operations whose value stays usable when they fail (the
// options without the part that failed, the bytes written before a failure). Reads like a Result
// (ok(), error(), *, ->, ORVANE_ASSIGN_OR_RETURN), except that the value is there in either case.
template <class T>
class [[nodiscard]] ValueWithError {
 public:
  using value_type = T;

  ValueWithError(T value, Error error) : value_(std::move(value)), error_(std::move(error)) {}

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  const T& value() const& { return value_; }
  T& value() & { return value_; }
  T&& value() && { return std::move(value_); }
  const T& operator*() const& { return value_; }
  T& operator*() & { return value_; }
  const T* operator->() const { return &value_; }
  T* operator->() { return &value_; }

 private:
  T value_;
  Error error_;
};

}  // namespace orvane::base

// Returns the error of `expr` (an Error) from the enclosing function when it is not null.
#define ORVANE_RETURN_IF_ERROR(expr)                  \
  do {                                                \
    if (::orvane::base::Error orvane_err_ = (expr)) { \
      return orvane_err_;                             \
    }                                                 \
  } while (0)

#define ORVANE_CONCAT_INNER_(a, b) a##b
#define ORVANE_CONCAT_(a, b) ORVANE_CONCAT_INNER_(a, b)

// Evaluates `expr` (a Result); on error returns the error, else assigns the value to `lhs`
// (a declaration such as `auto x` or an existing variable).
#define ORVANE_ASSIGN_OR_RETURN(lhs, expr) \
  ORVANE_ASSIGN_OR_RETURN_IMPL_(ORVANE_CONCAT_(orvane_result_, __LINE__), lhs, expr)
#define ORVANE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return tmp.error();                  \
  lhs = std::move(tmp).value()
