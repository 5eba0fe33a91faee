// Error sources: who caused a failure that reaches the host.
//
// A `Source` names the party at fault: "plugin" (the plugin's own fault) or "downstream" (a system
// the plugin talks to, or the call itself, failed). A plugin states the source of an error it gives
// back by wrapping the error in an `ErrorWithSource`; the data adapter reads it back through the
// chain rules below (`IsDownstreamError`) and tells the host in the gRPC status details.
//
//   return status::DownstreamError(base::Wrap(err, "query failed"));
//   if (status::IsDownstreamError(err)) ...
//
// Everything here is a pure function of its arguments or an immutable value: thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::experimental::status {

inline constexpr std::string_view kSourcePlugin = "plugin";
inline constexpr std::string_view kSourceDownstream = "downstream";

// A text naming who caused an error; the empty text means unset. Only "plugin" and "downstream"
// are valid, and every other text reads as "plugin" through String().
class Source {
 public:
  Source() = default;
  Source(std::string_view text) : text_(text) {}  // NOLINT: a source is its text
  Source(const char* text) : text_(text) {}       // NOLINT

  // True only for "plugin" and "downstream" (exact case).
  bool IsValid() const { return text_ == kSourcePlugin || text_ == kSourceDownstream; }
  // The source itself when valid, otherwise "plugin".
  std::string String() const { return IsValid() ? text_ : std::string(kSourcePlugin); }
  // The text as stored, valid or not.
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Source& a, const Source& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

// An error wrapped together with its source. Its message is the wrapped error's message; for the
// chain rules any two ErrorWithSource links with the same source are the same error, whatever they
// wrap (so `base::Is(err, *NewErrorWithSource(x, "downstream"))` asks "is any link downstream?").
class ErrorWithSource final : public base::ErrorImpl {
 public:
  ErrorWithSource(Source source, base::Error err) : source_(std::move(source)), err_(std::move(err)) {}

  // ErrorWithSource::Error of the error model: the wrapped error's message.
  std::string Message() const override { return err_.Message(); }
  base::Error Unwrap() const override { return err_; }
  // True exactly when `target` is an ErrorWithSource with an equal source.
  bool Is(const base::Error& target) const override;

  const Source& source() const { return source_; }
  // Both names give the source, as callers of either spelling expect.
  const Source& ErrorSource() const { return source_; }

 private:
  Source source_;
  base::Error err_;
};

// Wraps `err` with `source`. A null `err` stays null: success never turns into a failure with an
// empty message.
base::Error NewErrorWithSource(base::Error err, Source source);
// NewErrorWithSource with "downstream" and "plugin".
base::Error DownstreamError(base::Error err);
base::Error PluginError(base::Error err);

// True when `err` is a downstream failure: its chain holds an ErrorWithSource with source
// "downstream", or it is an HTTP timeout (the first network error in the chain reports a timeout,
// or the chain holds base::ErrIOTimeout()), or it is a cancellation (IsCancelledError).
bool IsDownstreamError(const base::Error& err);

// True when the chain of `err` holds base::Canceled(), or when the first gRPC status carried in the
// chain has code CANCELLED (1).
bool IsCancelledError(const base::Error& err);

// True when the chain of `err` holds an ErrorWithSource whose source is `source` (or a link whose
// own Is test answers yes for such an error).
bool HasSource(const base::Error& err, const Source& source);

}  // namespace orvane::experimental::status
