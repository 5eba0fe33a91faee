// Statuses of query answers.
//
// Every answer to a data query carries an HTTP-like `Status`. When a handler leaves it unset (0) or
// invalid and gives an error, the status is derived from the error (`statusFromError`): timeouts
// give 504, permission errors 401, refused connections 502, anything else 500. The wire conversion
// and the JSON form of answers apply `EffectiveStatus`.
//
// Pure functions and an immutable value type: thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace orvane::backend {

// An HTTP status code; 0 means unset. Valid from 100 to 599 inclusive.
class Status {
 public:
  constexpr Status() = default;
  constexpr Status(int code) : code_(code) {}  // NOLINT: a status is its code

  constexpr int code() const { return code_; }
  constexpr bool IsValid() const { return code_ >= 100 && code_ <= 599; }
  // The standard reason phrase ("Not Found" for 404); "Internal Server Error" for codes without
  // one, invalid codes included.
  std::string_view String() const;

  friend constexpr bool operator==(Status a, Status b) = default;

 private:
  int code_ = 0;
};

inline constexpr Status kStatusOK{200};
inline constexpr Status kStatusUnauthorized{401};
inline constexpr Status kStatusInternal{500};
inline constexpr Status kStatusNotImplemented{501};
inline constexpr Status kStatusBadGateway{502};
inline constexpr Status kStatusGatewayTimeout{504};

// The status of one error link, without descending into its causes beyond an operating-system
// wrapper: 504 for a timeout, 401 for permission denied, 502 when the chain holds ECONNREFUSED,
// else 500. `err` must not be null.
Status guessErrorStatus(const base::Error& err);

// The status derived from a non-null error: guessErrorStatus of the error and of each single cause
// in turn, the first that is not 500; lists of causes are not descended. 500 for a null error.
Status statusFromError(const base::Error& err);

// The status sent to the host for an answer with `status` and `error`: the answer's own status when
// valid; else, with an error, the status derived from it; else 200 for an unset status; nullopt
// (no status at all) for an invalid non-zero status without an error.
std::optional<Status> EffectiveStatus(Status status, const base::Error& error);

}  // namespace orvane::backend
