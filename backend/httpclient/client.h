// The HTTP client of data sources: made from `Options`, it sends HTTP/1.1 requests to the data
// source's back end with the settings the host sent (time-outs, connection limits, basic auth,
// TLS, headers, the secure SOCKS proxy) and records the outgoing-request metrics.
//
//   ORVANE_ASSIGN_OR_RETURN(auto opts, httpclient::HTTPClientOptions(settings, ctx));
//   ORVANE_ASSIGN_OR_RETURN(auto client, httpclient::NewClient(opts));
//   ORVANE_ASSIGN_OR_RETURN(auto resp, client->Get(ctx, settings.URL + "/api/health"));
//
// Messages are written and parsed by Boost.Beast over the kit's own connections (proxy::Conn), so
// that a connection can come from the secure SOCKS proxy dialer as well as from a plain TCP
// dial; https targets get TLS over either. Connections are kept for reuse per scheme, host and
// port within the idle limits.
//
// Every request takes the call context: cancelling it or passing its deadline aborts the request
// wherever it is (connect, handshake, write, read). `Timeouts->Timeout` bounds a whole request.
// Transport failures are wrapped as `<Method> "<url without query>": <cause>`, the cause kept
// reachable; an answer with any status code is a response, not an error.
//
// Bounds: an answer is held whole in memory, so its body may be at most `Options::ResponseLimit`
// bytes (64 MiB by default; "response body larger than N bytes", a downstream error, past it, and
// nothing is reserved beyond it whatever the Content-Length says) and its header 1 MiB.
//
// A Client may be used by any number of threads at once.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http_headers.h"
#include "backend/httpclient/options.h"
#include "backend/proxy/conn.h"
#include "backend/proxy/tls.h"
#include "base/context.h"
#include "base/result.h"
#include "runtime/mutex.h"

namespace orvane::backend::httpclient {

struct Request {
  std::string Method = "GET";
  std::string URL;  // http:// or https://
  HTTPHeader Header;
  std::string Body;
};

struct Response {
  int StatusCode = 0;
  HTTPHeader Header;  // canonical names
  std::string Body;
};

// The connection side of a client: how connections are opened. Made by NewClient; a proxy client
// (ConfigureSecureSocksHTTPProxy) or ConfigureTransport may replace the opening function before
// the client is used.
class HTTPTransport final : public proxy::Transport {
 public:
  void SetDialContext(proxy::DialContextFunc dial) override { dial_ = std::move(dial); }
  const proxy::DialContextFunc& dial() const { return dial_; }

 private:
  proxy::DialContextFunc dial_;
};

// The host's forwarded headers for the client to send along when `ForwardHTTPHeaders` is set
// (for example the request's GetHTTPHeaders()).
base::Context WithForwardedHTTPHeaders(const base::Context& ctx, HTTPHeader headers);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  base::Result<Response> Do(const base::Context& ctx, Request req);
  base::Result<Response> Get(const base::Context& ctx, std::string url) {
    return Do(ctx, Request{"GET", std::move(url), {}, {}});
  }

  bool SecureSocksProxyEnabled() const { return proxy_enabled_; }
  // Idle connections kept at the moment (for tests and diagnostics).
  size_t IdleConnections() const;

 private:
  friend base::Result<std::shared_ptr<Client>> NewClient(const Options& options);
  struct PooledConn;
  struct HostState;
  struct Target;
  Client() = default;

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req, const Target& t);
  base::Result<std::unique_ptr<PooledConn>> Acquire(const base::Context& ctx, const Target& t, bool& reused);
  void Release(const Target& t, std::unique_ptr<PooledConn> conn, bool reusable);
  base::Result<std::unique_ptr<proxy::Conn>> Open(const base::Context& ctx, const Target& t);

  Options options_;
  HTTPTransport transport_;
  std::shared_ptr<proxy::TLSClientConfig> tls_;  // made on first https use when no TLS options
  bool proxy_enabled_ = false;
  std::string proxy_label_ = "false";
  std::string datasource_type_;
  std::vector<std::function<base::Error(Request&)>> middlewares_;

  mutable runtime::Mutex mu_;
  runtime::CondVar slot_freed_;
  std::map<std::string, HostState> hosts_ ORVANE_GUARDED_BY(mu_);
  size_t idle_total_ ORVANE_GUARDED_BY(mu_) = 0;
};

// Makes a client: the TLS context, the proxy dialer when the proxy options are enabled, the
// callbacks. Errors: unusable TLS material, an unusable proxy configuration, SigV4 options (this
// client does not sign requests).
base::Result<std::shared_ptr<Client>> NewClient(const Options& options);

}  // namespace orvane::backend::httpclient
