// QueryTypeRouter: a QueryDataHandler that hands each query to the handler registered for its
// `QueryType`.
//
//   auto router = std::make_shared<backend::QueryTypeRouter>();
//   router->Handle("metrics", metrics_handler);            // a QueryDataHandler
//   router->Handle("logs", [](const base::Context& ctx, const backend::QueryDataRequest& req)
//                              -> base::Result<backend::QueryDataResponse> { ... });
//   router->Fallback(default_handler);                     // any other type (optional)
//   opts.QueryDataHandler = router;
//
// One request's queries are split by type, keeping their order within a type; each group goes to
// its handler, one group after another, with the request's context, plugin context, headers and
// format, and the answers are merged under their RefIDs. A query whose type has neither a handler
// nor a fallback is answered with status 400 and `no handler for query type "X"` (source plugin);
// the others are still served. A handler that gives an error or throws fails its own group's
// queries alone, with status 500 and source plugin. A request whose queries all have one type is
// passed on as it is, without a copy.
//
// Register every handler before the first call; then the router is read only and serves any
// number of calls at once (the handlers must be safe for that too).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backend/data.h"

namespace orvane::backend {

class QueryTypeRouter final : public QueryDataHandler {
 public:
  using HandlerFunc =
      std::function<base::Result<QueryDataResponse>(const base::Context& ctx, const QueryDataRequest& req)>;

  // Registers the handler of `query_type`. A null handler, or a second one for a type, is a usage
  // fault.
  QueryTypeRouter& Handle(std::string query_type, std::shared_ptr<QueryDataHandler> handler);
  QueryTypeRouter& Handle(std::string query_type, HandlerFunc fn);
  // The handler of every type without one of its own.
  QueryTypeRouter& Fallback(std::shared_ptr<QueryDataHandler> handler);
  QueryTypeRouter& Fallback(HandlerFunc fn);

  base::Result<QueryDataResponse> QueryData(const base::Context& ctx, const QueryDataRequest& req) override;

 private:
  const HandlerFunc* Find(std::string_view query_type) const;

  std::map<std::string, HandlerFunc, std::less<>> handlers_;
  HandlerFunc fallback_;
};

}  // namespace orvane::backend
