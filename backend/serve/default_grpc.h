// The gRPC server's default options, its call metrics and its recovery step.
//
// Backend Serve (serve.h) makes the plugin's gRPC server with these options first, before the
// serving layer adds its own (transport credentials):
//
//   for (const backend::ServerOption& option : backend::defaultGRPCMiddlewares(opts)) option(builder);
//
// The options are: the largest message sent (only when MaxSendMsgSize > 0), the largest message
// received (MaxReceiveMsgSize, or 16777216 bytes when that is 0 or less), the tracing stats hook,
// and one interceptor that counts every call of the server in the five grpc_server_* families.
// Recovery runs inside the method dispatch, under the metrics: gRPC's own dispatch would turn an
// escaping exception into a fixed "Unexpected error in RPC handling" before any interceptor saw
// it. So the plugin kinds' wrappers (plugin_kinds.h) run each call under their recovery handler,
// which Serve sets to `handlePanic`: a failure raised in a handler, an adapter or a conversion ends
// that call alone with status Unknown, and the metrics count it under that code. `RunRecovered` is
// the same guard for code that serves calls outside the kinds.
//
// Thread-safety: the options are made once, on the main thread; the interceptor and handlePanic
// run on the calls' threads, any number at once (the metric families are safe for concurrent
// updates, and handlePanic writes through the logger's own lock).
#pragma once

#include <exception>
#include <functional>
#include <vector>

#include "base/error.h"

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace orvane::metrics {
class Registerer;
}  // namespace orvane::metrics

namespace orvane::backend {

struct ServeOpts;

// The receive limit when the settings name none.
inline constexpr int kDefaultMaxReceiveMsgSize = 16 * 1024 * 1024;

// One server option: applied to the builder before any service is registered.
using ServerOption = std::function<void(grpc::ServerBuilder&)>;

// The default options for `opts.GRPCSettings`, in order: send limit (when set), receive limit,
// tracing stats hook, interceptors (server metrics). Each call makes a new metrics collector and
// registers it in `registry` (the process-wide default registry unless a test gives its own); a
// second registration in the same registry is a usage fault, so the process calls this once.
std::vector<ServerOption> defaultGRPCMiddlewares(const ServeOpts& opts);
std::vector<ServerOption> defaultGRPCMiddlewares(const ServeOpts& opts, metrics::Registerer& registry);

// The recovery handler: logs "panic triggered" at Error level through the default logger, with
// "error" (the failure's text: what() of an exception, else "unknown exception") and "stack" (a
// backtrace of the call, taken while the failure is handled), and gives the gRPC status Unknown
// "panic triggered: <failure's text>".
base::Error handlePanic(std::exception_ptr failure);

// Runs `call` and gives its error; a failure raised inside it ends in handlePanic's error instead.
base::Error RunRecovered(const std::function<base::Error()>& call);

}  // namespace orvane::backend
