// Error sources as the backend layer sees them, and the step that tells the host the source of a
// failed data call.
//
// The error-source types live in experimental/status; they are named here too so that handler code
// needs only the backend headers. The data adapter calls `enrichWithErrorSourceInfo` on every error
// that `QueryData` or `QueryChunkedData` gives.
//
// Pure functions: thread-safe.
#pragma once

#include "base/error.h"
#include "experimental/status/source.h"

namespace orvane::backend {

using Source = experimental::status::Source;
using ErrorWithSource = experimental::status::ErrorWithSource;
using experimental::status::DownstreamError;
using experimental::status::IsCancelledError;
using experimental::status::IsDownstreamError;
using experimental::status::kSourceDownstream;
using experimental::status::kSourcePlugin;
using experimental::status::NewErrorWithSource;
using experimental::status::PluginError;

// The metadata key of the ErrorInfo detail that carries the source.
inline constexpr std::string_view kErrorSourceMetadataKey = "errorSource";

// The error to send to the host for a failed data call `err` (not null). When the error has a
// source ("downstream" when IsDownstreamError, else "plugin" when its chain holds a plugin
// ErrorWithSource), gives an error carrying the gRPC status Unknown (2) with the message of `err`
// and one google.rpc.ErrorInfo detail whose metadata is {"errorSource": source}. Without a source,
// or if the detail cannot be attached, gives `err` unchanged.
base::Error enrichWithErrorSourceInfo(const base::Error& err);

}  // namespace orvane::backend
