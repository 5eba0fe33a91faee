// QueryConcurrently: runs a function for every query of a request on several threads and collects
// the answers under their RefIDs.
//
//   base::Result<backend::QueryDataResponse> QueryData(const base::Context& ctx,
//                                                      const backend::QueryDataRequest& req) override {
//     return backend::QueryConcurrently(ctx, req, 8, [&](const base::Context& ctx, const backend::DataQuery& q)
//                                                         -> base::Result<backend::DataResponse> { ... });
//   }
//
// At most `limit` queries run at once (a limit below 1 counts as 1, above kMaxQueryThreads as
// that): the calling thread runs queries itself, and up to limit - 1 threads of the kit's query
// pool ("orvane-query") help it. The pool is shared by every call in the process, holds at most
// kMaxQueryThreads threads, starts them when work waits and none is idle, and ends a thread after
// kQueryThreadIdle without work; work beyond the pool's threads waits in its queue while the
// callers run their own queries, so a call never waits for another.
//
// A query's answer is what `fn` gives. An error given by `fn`, or an exception it throws, becomes
// that query's error "query failed: ..." with status 500 and source plugin; the other queries are
// unaffected. Once `ctx` is cancelled or past its deadline no further query starts: each of those
// is answered with the context's error (and the status derived from it). Queries already running
// are left to finish (they see the same context). The call returns when every started query has
// ended. `fn` runs on several threads at once and must be safe for that.
#pragma once

#include <functional>

#include "backend/data.h"
#include "base/context.h"
#include "base/time.h"

namespace orvane::backend {

inline constexpr int kMaxQueryThreads = 64;
inline constexpr base::Duration kQueryThreadIdle = std::chrono::seconds(30);

using QueryFunc = std::function<base::Result<DataResponse>(const base::Context& ctx, const DataQuery& query)>;

QueryDataResponse QueryConcurrently(const base::Context& ctx, const QueryDataRequest& req, int limit,
                                    const QueryFunc& fn);

}  // namespace orvane::backend
