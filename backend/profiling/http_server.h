#pragma once
// A small HTTP/1.1 server for the profiling endpoints: one request per connection
// ("Connection: close"), each connection on a thread of its own, routes matched by exact path or
// by path prefix. It serves operators' tools (pprof, curl, browsers) on a port of its own, so it
// keeps to what they send: GET and POST with an optional Content-Length body; header lines may
// end in CRLF or a bare LF. Malformed or oversized requests get a 4xx answer.
//
// Bounds, so that no client can exhaust the process (HttpServerOptions):
//   - at most `max_connections` connections are served at once (16); further ones wait in the
//     listen backlog (128) until one ends, and beyond it the kernel turns them away;
//   - a request's head and body must arrive within `read_timeout` (5 s) of its connection's
//     acceptance, else the connection is closed (with a 408 answer when part of it came);
//   - an answer must be taken by the client within `write_timeout` (10 s), else it is dropped;
//   - the head holds at most 64 KiB and the body at most 1 MiB (431 and 413 answers).
// A connection whose thread cannot be started (a task limit) is closed, and one Error entry is
// logged for each run of such failures. No exception leaves the server's threads.
//
// Thread-safety: routes are added before Serve; Serve runs on one thread, Shutdown may be called
// from any other. Shutdown closes idle and half-sent connections at once; it waits only for the
// handlers that are running.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/log/log.h"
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

struct HttpServerOptions {
  int max_connections = 16;
  std::chrono::milliseconds read_timeout{5000};    // the whole request, head and body
  std::chrono::milliseconds write_timeout{10000};  // the whole answer
  // Where the server's own failures are logged; null: the kit's backend logger.
  const log::Logger* logger = nullptr;
  // Starts a detached thread running `serve` (for tests that make it fail as a task limit does);
  // empty: a thread of the kit. Throws when no thread can be started.
  std::function<void(std::function<void()> serve)> start_thread{};
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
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
  // Stops accepting, closes the connections that wait for a request, and waits for the handlers
  // that are running.
  void Shutdown();

 private:
  void ServeConnection(int fd);
  void StartConnection(base::UniqueFd fd);
  void EndConnection(int fd);
  const HttpHandler* Route(std::string_view path) const;
  const log::Logger& Logger() const;

  const HttpServerOptions options_;
  std::vector<std::pair<std::string, HttpHandler>> routes_;
  base::UniqueFd listener_;
  int port_ = 0;
  runtime::Mutex mu_;
  runtime::CondVar changed_;                   // a connection ended, or Shutdown began
  std::set<int> open_ ORVANE_GUARDED_BY(mu_);  // descriptors of the connections served
  bool stopping_ ORVANE_GUARDED_BY(mu_) = false;
  bool start_failing_ ORVANE_GUARDED_BY(mu_) = false;  // the last thread start failed (logged once)
};

// "a%20b+c" -> "a b c".
std::string UrlDecode(std::string_view text, bool plus_is_space);

}  // namespace orvane::backend
