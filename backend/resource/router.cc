#include "backend/resource/router.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

#include "backend/log/default_logger.h"
#include "base/usage_fault.h"

namespace orvane::backend::resource {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; nullopt for a broken escape unless `lenient`, which keeps it as it is.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space, bool lenient) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (!lenient) return std::nullopt;
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

// The segments of `path` without empty ones at either end.
std::vector<std::string_view> Split(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

CallResourceResponse Message(int status, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("message");
  w.String(message);
  w.EndObject();
  return RawJSON(status, std::move(body));
}

}  // namespace

std::string Request::Param(std::string_view name) const {
  auto it = Params.find(name);
  return it == Params.end() ? std::string() : it->second;
}

std::string Request::QueryValue(std::string_view name) const {
  auto it = Query.find(name);
  return it == Query.end() ? std::string() : it->second;
}

CallResourceResponse RawJSON(int status, std::string body) {
  CallResourceResponse r;
  r.Status = status;
  r.Headers["Content-Type"] = {"application/json"};
  r.Body = std::move(body);
  return r;
}

CallResourceResponse Text(int status, std::string text) {
  CallResourceResponse r;
  r.Status = status;
  r.Headers["Content-Type"] = {"text/plain; charset=utf-8"};
  r.Body = std::move(text);
  return r;
}

std::multimap<std::string, std::string, std::less<>> ParseQuery(std::string_view url) {
  std::multimap<std::string, std::string, std::less<>> out;
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace(*Unescape(key, true, true), *Unescape(value, true, true));
  }
  return out;
}

SendFunc Router::Sending(HandlerFunc fn) {
  if (!fn) base::ThrowUsageFault("resource router: handler cannot be nil");
  return [fn = std::move(fn)](const base::Context& ctx, const Request& req, CallResourceResponseSender& sender) {
    base::Result<CallResourceResponse> res = fn(ctx, req);
    if (!res.ok()) return res.error();
    return sender.Send(*res);
  };
}

Router& Router::Handle(std::string method, std::string_view pattern, HandlerFunc fn) {
  return Add(std::move(method), pattern, Sending(std::move(fn)));
}

Router& Router::HandleSend(std::string method, std::string_view pattern, SendFunc fn) {
  return Add(std::move(method), pattern, std::move(fn));
}

Router& Router::NotFound(HandlerFunc fn) {
  not_found_ = Sending(std::move(fn));
  return *this;
}

Router& Router::Add(std::string method, std::string_view pattern, SendFunc fn) {
  if (!fn) base::ThrowUsageFault("resource router: handler cannot be nil");
  Route route{std::move(method), std::string(pattern), {}, std::move(fn)};
  std::set<std::string_view> names;
  const std::vector<std::string_view> parts = Split(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      Segment::Kind kind = Segment::kParam;
      if (name.ends_with("...")) {
        name.remove_suffix(3);
        kind = Segment::kRest;
        if (i + 1 != parts.size()) {
          base::ThrowUsageFault("resource router: {" + std::string(name) + "...} must end the pattern " +
                                route.pattern);
        }
      }
      if (name.empty() || !names.insert(name).second) {
        base::ThrowUsageFault("resource router: empty or repeated parameter name in " + route.pattern);
      }
      route.segments.push_back(Segment{kind, std::string(name)});
    } else {
      route.segments.push_back(Segment{Segment::kLiteral, std::string(part)});
    }
  }
  for (const Route& r : routes_) {
    if (r.method != route.method || r.segments.size() != route.segments.size()) continue;
    bool same = true;
    for (size_t i = 0; i < r.segments.size() && same; ++i) {
      same = r.segments[i].kind == route.segments[i].kind &&
             (r.segments[i].kind != Segment::kLiteral || r.segments[i].text == route.segments[i].text);
    }
    if (same) base::ThrowUsageFault("resource router: a second route for " + route.method + " " + route.pattern);
  }
  routes_.push_back(std::move(route));
  return *this;
}

bool Router::Match(const Route& route, const std::vector<std::string>& path,
                   std::map<std::string, std::string, std::less<>>& params) {
  params.clear();
  size_t i = 0;
  for (const Segment& s : route.segments) {
    if (s.kind == Segment::kRest) {
      std::string rest;
      for (size_t j = i; j < path.size(); ++j) {
        if (j > i) rest += '/';
        rest += path[j];
      }
      params[s.text] = std::move(rest);
      return true;
    }
    if (i >= path.size()) return false;
    if (s.kind == Segment::kLiteral && s.text != path[i]) return false;
    if (s.kind == Segment::kParam) params[s.text] = path[i];
    ++i;
  }
  return i == path.size();
}

bool Router::MoreSpecific(const Route& a, const Route& b) {
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind > b.segments[i].kind;
  }
  return a.segments.size() > b.segments.size();
}

namespace {

// Passes sends on and notes whether one went out.
class NotingSender final : public CallResourceResponseSender {
 public:
  explicit NotingSender(CallResourceResponseSender& next) : next_(next) {}
  base::Error Send(const CallResourceResponse& resp) override {
    sent = true;
    return next_.Send(resp);
  }
  bool sent = false;

 private:
  CallResourceResponseSender& next_;
};

}  // namespace

base::Error Router::Run(const SendFunc& fn, const base::Context& ctx, const Request& request,
                        CallResourceResponseSender& sender) {
  NotingSender noting(sender);
  base::Error err;
  try {
    err = fn(ctx, request, noting);
    if (!err) return nullptr;
  } catch (const std::exception& e) {
    err = base::Errorf("resource handler threw: %s", e.what());
  } catch (...) {
    err = base::New("resource handler threw");
  }
  log::DefaultLogger().Error("resource handler failed", "method", request.Raw.Method, "path", request.Raw.Path, "error",
                             err.Message());
  if (noting.sent) return err;
  return sender.Send(Message(500, "internal server error"));
}

base::Error Router::CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                 CallResourceResponseSender& sender) {
  std::string_view raw_path = req.Path;
  raw_path = raw_path.substr(0, raw_path.find('?'));
  std::vector<std::string> path;
  for (std::string_view part : Split(raw_path)) {
    std::optional<std::string> decoded = Unescape(part, false, false);
    if (!decoded) return sender.Send(Message(400, "invalid path"));
    path.push_back(std::move(*decoded));
  }
  const Route* best = nullptr;
  bool best_exact = false;  // for the call's own method, not Any
  std::map<std::string, std::string, std::less<>> params, best_params;
  std::set<std::string> allowed;
  for (const Route& route : routes_) {
    if (!Match(route, path, params)) continue;
    const bool exact = route.method == req.Method;
    if (!exact && route.method != kAnyMethod) {
      allowed.insert(route.method);
      continue;
    }
    if (best == nullptr || (exact && !best_exact) || (exact == best_exact && MoreSpecific(route, *best))) {
      best = &route;
      best_exact = exact;
      best_params = params;
    }
  }
  if (best == nullptr && allowed.empty()) {
    if (not_found_) return Run(not_found_, ctx, Request{req, {}, ParseQuery(req.URL)}, sender);
    return sender.Send(Message(404, "not found"));
  }
  if (best == nullptr) {
    CallResourceResponse r = Message(405, "method not allowed");
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    r.Headers["Allow"] = {std::move(allow)};
    return sender.Send(r);
  }
  return Run(best->fn, ctx, Request{req, std::move(best_params), ParseQuery(req.URL)}, sender);
}

}  // namespace orvane::backend::resource
