#pragma once
// A small HTTP/1.1 server for the profiling endpoints: one request per connection
// ("Connection: close"), each connection on a thread of its own, routes matched by exact path or
// by path prefix. It serves operators' tools (pprof, curl, browsers) on a port of its own, so it
// keeps to what they send: GET and POST with an optional Content-Length body. Malformed or
// oversized requests get a 4xx answer.
//
// Thread-safety: routes are added before Serve; Serve runs on one thread, Shutdown may be called
// from any other.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "runtime/mutex.h"

namespace orvane::backend {

struct HttpRequest {
  std::string method;
  std::string path;                            // without the query, percent-decoded
  std::string query;                           // raw, after '?'
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The value of form field `name`: from the query, else from a form-encoded body; "" if absent.
  std::string FormValue(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  void Set(int code, std::string_view content_type, std::string text);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class HttpServer {
 public:
  HttpServer() = default;
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // `path` matches exactly, or, when it ends in '/', as a prefix (the longest one wins).
  void Handle(std::string path, HttpHandler handler);

  // Binds "host:port" ("" host: every interface, IPv6 and IPv4). Port 0 takes a free one.
  base::Error Listen(std::string_view address);
  int Port() const { return port_; }
  // Accepts connections until Shutdown; gives the error that ended it (none after Shutdown).
  base::Error Serve();
  // Stops accepting and waits for the connections being served.
  void Shutdown();

 private:
  void ServeConnection(base::UniqueFd fd);
  const HttpHandler* Route(std::string_view path) const;

  std::vector<std::pair<std::string, HttpHandler>> routes_;
  base::UniqueFd listener_;
  int port_ = 0;
  runtime::Mutex mu_;
  runtime::CondVar idle_;
  int active_ = 0;         // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

// "a%20b+c" -> "a b c".
std::string UrlDecode(std::string_view text, bool plus_is_space);

}  // namespace orvane::backend
