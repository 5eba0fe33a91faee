#include "backend/query/query_router.h"

#include <exception>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/usage_fault.h"

namespace orvane::backend {
namespace {

QueryTypeRouter::HandlerFunc FromHandler(std::shared_ptr<QueryDataHandler> handler) {
  if (!handler) base::ThrowUsageFault("QueryTypeRouter: handler cannot be nil");
  return [handler = std::move(handler)](const base::Context& ctx, const QueryDataRequest& req) {
    return handler->QueryData(ctx, req);
  };
}

// Runs one group's handler; its error or exception becomes every query's answer in the group.
void RunGroup(const QueryTypeRouter::HandlerFunc& fn, const base::Context& ctx, const QueryDataRequest& req,
              QueryDataResponse& out) {
  base::Error err;
  try {
    base::Result<QueryDataResponse> res = fn(ctx, req);
    if (res.ok()) {
      for (auto& [ref_id, answer] : res->Responses) out.Responses.insert_or_assign(ref_id, std::move(answer));
      return;
    }
    err = res.error();
  } catch (const std::exception& e) {
    err = base::Errorf("query handler failed: %s", e.what());
  } catch (...) {
    err = base::New("query handler failed");
  }
  for (const DataQuery& q : req.Queries) {
    out.Responses.insert_or_assign(q.RefID, ErrorResponseWithSource(kStatusInternal, err, Source(kSourcePlugin)));
  }
}

}  // namespace

QueryTypeRouter& QueryTypeRouter::Handle(std::string query_type, std::shared_ptr<QueryDataHandler> handler) {
  return Handle(std::move(query_type), FromHandler(std::move(handler)));
}

QueryTypeRouter& QueryTypeRouter::Handle(std::string query_type, HandlerFunc fn) {
  if (!fn) base::ThrowUsageFault("QueryTypeRouter: handler cannot be nil");
  if (handlers_.contains(query_type)) {
    base::ThrowUsageFault("QueryTypeRouter: query type \"" + query_type + "\" has a handler already");
  }
  handlers_.emplace(std::move(query_type), std::move(fn));
  return *this;
}

QueryTypeRouter& QueryTypeRouter::Fallback(std::shared_ptr<QueryDataHandler> handler) {
  return Fallback(FromHandler(std::move(handler)));
}

QueryTypeRouter& QueryTypeRouter::Fallback(HandlerFunc fn) {
  if (!fn) base::ThrowUsageFault("QueryTypeRouter: handler cannot be nil");
  fallback_ = std::move(fn);
  return *this;
}

const QueryTypeRouter::HandlerFunc* QueryTypeRouter::Find(std::string_view query_type) const {
  auto it = handlers_.find(query_type);
  if (it != handlers_.end()) return &it->second;
  return fallback_ ? &fallback_ : nullptr;
}

base::Result<QueryDataResponse> QueryTypeRouter::QueryData(const base::Context& ctx, const QueryDataRequest& req) {
  QueryDataResponse out;
  out.Format = req.Format;
  // The groups in the order their first query comes; most requests have one.
  struct Group {
    const HandlerFunc* fn;
    std::vector<const DataQuery*> queries;
  };
  std::vector<Group> groups;
  for (const DataQuery& q : req.Queries) {
    const HandlerFunc* fn = Find(q.QueryType);
    if (fn == nullptr) {
      out.Responses.insert_or_assign(
          q.RefID,
          ErrorResponseWithSource(backend::Status(400), base::New("no handler for query type \"" + q.QueryType + "\""),
                                  Source(kSourcePlugin)));
      continue;
    }
    Group* group = nullptr;
    for (Group& g : groups) {
      if (g.fn == fn) group = &g;
    }
    if (group == nullptr) group = &groups.emplace_back(Group{fn, {}});
    group->queries.push_back(&q);
  }
  if (groups.size() == 1 && groups[0].queries.size() == req.Queries.size()) {
    RunGroup(*groups[0].fn, ctx, req, out);
    return out;
  }
  for (const Group& g : groups) {
    QueryDataRequest part;
    part.PluginContext = req.PluginContext;
    part.Headers = req.Headers;
    part.Format = req.Format;
    part.Queries.reserve(g.queries.size());
    for (const DataQuery* q : g.queries) part.Queries.push_back(*q);
    RunGroup(*g.fn, ctx, part, out);
  }
  return out;
}

}  // namespace orvane::backend
