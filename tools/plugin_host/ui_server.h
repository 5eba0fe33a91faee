// UiServer: the HTTP/1.1 server behind `plugin-host ui`. The page and its JSON API are reachable
// by anything on the machine (and, through the browser, by any web page the user opens), so the
// server is bounded in every way a peer could use:
//   - it listens on 127.0.0.1 only, never on another interface;
//   - at most kUiMaxConnections connections at once, one thread each; more are answered 503 and
//     closed at once;
//   - one request per connection ("Connection: close"), its head at most kUiMaxHead bytes and its
//     body at most kUiMaxBody (431 and 413 beyond), the whole request within kUiRequestTime (408)
//     and the answer taken within kUiWriteTime (else the connection is dropped);
//   - a request whose Host is not 127.0.0.1:PORT or localhost:PORT is refused with 403 (so a
//     web page cannot reach the API through a name it rebinds to the loopback address), as is a
//     POST from another origin or with a body that is not application/json.
// Requests are parsed by Boost.Beast; the handler runs on the connection's thread.
//
// Thread-safety: Listen, then Serve on one thread; Shutdown from any other, which stops accepting
// and waits for the connections being served.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "runtime/mutex.h"

namespace orvane::tools {

inline constexpr int kUiMaxConnections = 32;
inline constexpr size_t kUiMaxHead = 16 * 1024;
inline constexpr size_t kUiMaxBody = 1024 * 1024;
inline constexpr std::chrono::seconds kUiRequestTime{10};
inline constexpr std::chrono::seconds kUiWriteTime{30};

struct UiRequest {
  std::string method;
  std::string path;   // without the query, percent-decoded
  std::string query;  // raw, after '?'
  std::string body;
  // The value of query parameter `name` (percent-decoded), or "" when absent.
  std::string Param(std::string_view name) const;
};

struct UiResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sets status and a JSON body {"error": text}.
  void Fail(int code, std::string_view text);
};

using UiHandler = std::function<void(const UiRequest&, UiResponse&)>;

class UiServer {
 public:
  explicit UiServer(UiHandler handler) : handler_(std::move(handler)) {}
  ~UiServer();
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  // Binds 127.0.0.1:port (0: a free port).
  base::Error Listen(int port);
  int port() const { return port_; }
  // Accepts connections until Shutdown; gives the error that ended it (none after Shutdown).
  base::Error Serve();
  void Shutdown();

 private:
  void ServeConnection(base::UniqueFd fd);

  UiHandler handler_;
  base::UniqueFd listener_;
  int port_ = 0;
  runtime::Mutex mu_;
  runtime::CondVar idle_;
  int active_ ORVANE_GUARDED_BY(mu_) = 0;
  bool stopping_ ORVANE_GUARDED_BY(mu_) = false;
};

// "a%20b+c" -> "a b c" (plus as space only in query parameters).
std::string PercentDecode(std::string_view text, bool plus_is_space);

}  // namespace orvane::tools
