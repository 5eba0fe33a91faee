// resource::Router: a CallResourceHandler that dispatches resource calls by method and path.
//
//   auto router = std::make_shared<backend::resource::Router>();
//   router->Get("/namespaces/{ns}/pods", [](const base::Context& ctx, const resource::Request& r)
//                                           -> base::Result<backend::CallResourceResponse> {
//     return resource::JSON(200, ListPods(r.Param("ns"), r.QueryValue("limit")));
//   });
//   router->Get("/files/{path...}", serve_file);
//   opts.CallResourceHandler = router;
//
// Patterns are paths of segments: a literal matches itself, `{name}` binds one segment and a final
// `{name...}` binds the rest of the path (zero or more segments, joined by "/"). A path matches
// after each of its segments is percent-decoded; a leading or trailing slash makes no difference
// (the host sends resource paths without the leading one), and a query string on the path is
// ignored. Where several patterns match, the one whose segments are more specific from the left
// wins (literal over `{name}` over `{name...}`).
//
// Answers: the handler's; 404 {"message":"not found"} for a path no pattern matches (or what the
// NotFound handler answers); 405 {"message":"method not allowed"} with an "Allow" header listing
// the methods of the matching patterns when only the method differs; 400 {"message":"invalid
// path"} for a path with a broken percent escape; and 500 {"message":"internal server error"}
// when the handler gives an error or throws, which is logged once (at error level, with method,
// path and the error) and never sent to the caller. A route made with `Any` takes every method; a
// route for the call's own method wins over it. A handler of the sending form (`HandleSend`)
// sends its parts itself; when it fails after a part went out, the failure is logged and ends the
// call with the error instead.
//
// Register every route before the first call; then the router is read only and serves any number
// of calls at once. The path and query string are bounded by the host's message size limit.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/resource.h"
#include "json/typed.h"

namespace orvane::backend::resource {

// What a route's handler sees of the call.
struct Request {
  const CallResourceRequest& Raw;                              // the call as the host sent it
  std::map<std::string, std::string, std::less<>> Params;      // bound path parameters, decoded
  std::multimap<std::string, std::string, std::less<>> Query;  // the URL's query string, decoded

  // The parameter or first query value named `name`; empty when there is none.
  std::string Param(std::string_view name) const;
  std::string QueryValue(std::string_view name) const;
};

using HandlerFunc = std::function<base::Result<CallResourceResponse>(const base::Context& ctx, const Request& req)>;
// A handler that sends one or more parts itself.
using SendFunc =
    std::function<base::Error(const base::Context& ctx, const Request& req, CallResourceResponseSender& sender)>;

// A response with `body` as JSON (Content-Type application/json).
CallResourceResponse RawJSON(int status, std::string body);
// `value` encoded by json::Encode: a described struct, a container, a json::RawMessage, ...
template <class T>
CallResourceResponse JSON(int status, const T& value) {
  return RawJSON(status, json::Encode(value));
}
// A plain-text response (Content-Type text/plain; charset=utf-8).
CallResourceResponse Text(int status, std::string text);

class Router final : public CallResourceHandler {
 public:
  // The method of routes that take every method.
  static constexpr const char* kAnyMethod = "*";

  // Registers `fn` for `method` (as the host sends it: "GET", "POST", ...) and `pattern`. A
  // malformed pattern (an empty `{}`, `{name...}` before the end, a name used twice), a null `fn`
  // or a second route for the same method and pattern is a usage fault.
  Router& Handle(std::string method, std::string_view pattern, HandlerFunc fn);
  Router& Get(std::string_view pattern, HandlerFunc fn) { return Handle("GET", pattern, std::move(fn)); }
  Router& Post(std::string_view pattern, HandlerFunc fn) { return Handle("POST", pattern, std::move(fn)); }
  Router& Put(std::string_view pattern, HandlerFunc fn) { return Handle("PUT", pattern, std::move(fn)); }
  Router& Delete(std::string_view pattern, HandlerFunc fn) { return Handle("DELETE", pattern, std::move(fn)); }
  // Every method.
  Router& Any(std::string_view pattern, HandlerFunc fn) { return Handle(kAnyMethod, pattern, std::move(fn)); }
  // The sending form, for answers of several parts.
  Router& HandleSend(std::string method, std::string_view pattern, SendFunc fn);
  // What a path that no pattern matches is answered with, instead of the 404 above.
  Router& NotFound(HandlerFunc fn);

  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override;

 private:
 private:
  struct Segment {
    enum Kind { kRest, kParam, kLiteral } kind;  // ordered by specificity
    std::string text;                            // the literal, or the parameter's name
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    SendFunc fn;
  };
  Router& Add(std::string method, std::string_view pattern, SendFunc fn);
  static SendFunc Sending(HandlerFunc fn);
  // Runs `fn`, turning its error or exception into the 500 answer.
  static base::Error Run(const SendFunc& fn, const base::Context& ctx, const Request& request,
                         CallResourceResponseSender& sender);
  // Whether `route` matches `path`; binds its parameters into `params`.
  static bool Match(const Route& route, const std::vector<std::string>& path,
                    std::map<std::string, std::string, std::less<>>& params);
  // Whether `a` is more specific than `b`.
  static bool MoreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
  SendFunc not_found_;
};

// The query string of `url` (after "?", before "#"), percent-decoded with "+" as a space. A broken
// escape keeps its bytes as they are.
std::multimap<std::string, std::string, std::less<>> ParseQuery(std::string_view url);

}  // namespace orvane::backend::resource
