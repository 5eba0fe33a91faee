// Resource calls: an HTTP request that the host forwards to the plugin, answered by one or more
// response parts sent through a `CallResourceResponseSender`.
//
// The resource adapter converts the host's call into a `CallResourceRequest` and calls the
// plugin's `CallResourceHandler`. A sender takes no lock: a handler that sends from several tasks
// at once serialises its sends itself.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "backend/common.h"
#include "backend/http_headers.h"
#include "base/context.h"
#include "base/error.h"

namespace orvane::backend {

struct CallResourceRequest {
  backend::PluginContext PluginContext;
  std::string Path;      // the path of the requested resource
  std::string Method;    // the HTTP method
  std::string URL;       // the URL of the forwarded request
  MultiHeaders Headers;  // the forwarded headers under their own names
  std::string Body;

  // Stores a list of the one value under `name` unchanged, replacing that exact key.
  void SetHTTPHeader(std::string_view name, std::string_view value);
  // Every value under the canonical form of its key; keys that differ only in case are merged.
  HTTPHeader GetHTTPHeaders() const;
  // The first value of header `name` (any letter case); empty when there is none.
  std::string GetHTTPHeader(std::string_view name) const;
  // Removes the first entry whose key is `name` in any letter case.
  void DeleteHTTPHeader(std::string_view name);
};

struct CallResourceResponse {
  int Status = 0;  // the HTTP status code
  MultiHeaders Headers;
  std::string Body;
};

class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual base::Error Send(const CallResourceResponse& resp) = 0;
};

// A plain function used as a sender.
class CallResourceResponseSenderFunc final : public CallResourceResponseSender {
 public:
  using Fn = std::function<base::Error(const CallResourceResponse&)>;
  // A null function is a usage fault.
  explicit CallResourceResponseSenderFunc(Fn fn);
  base::Error Send(const CallResourceResponse& resp) override { return fn_(resp); }

 private:
  Fn fn_;
};

class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  virtual base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                   CallResourceResponseSender& sender) = 0;
};

}  // namespace orvane::backend
