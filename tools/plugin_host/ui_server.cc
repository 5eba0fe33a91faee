#include "tools/plugin_host/ui_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// GCC 12 with the sanitizers sees Beast's parser return an empty boost::optional "maybe
// uninitialized" (a false report inside Boost; the release build does not see it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "json/writer.h"
#include "runtime/threads.h"

namespace orvane::tools {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

const char* StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1000));
}

// Sends all of `data` before `deadline`; false when the peer is gone or too slow.
bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, MillisLeft(deadline));
      continue;
    }
    return false;
  }
  return true;
}

void Answer(int fd, const UiResponse& res) {
  std::string head = base::StrFormat("HTTP/1.1 %d %s\r\n", res.status, StatusText(res.status));
  head += "Content-Type: " + res.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  // The page is plugin-host's own: nothing may frame it or load from elsewhere.
  head +=
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
      "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'\r\n"
      "Connection: close\r\n";
  for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  const auto deadline = Clock::now() + kUiWriteTime;
  if (SendAll(fd, head, deadline)) SendAll(fd, res.body, deadline);
  ::shutdown(fd, SHUT_WR);
}

// For a request refused before it was read whole: the answer, then what the peer still sends
// is read and dropped for a while (bounded in bytes and time), so that a client that writes its
// whole request before it reads sees the answer rather than a reset connection.
void AnswerError(int fd, int code, std::string_view text) {
  UiResponse res;
  res.Fail(code, text);
  Answer(fd, res);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  size_t drained = 0;
  char buf[16384];
  while (drained < 4 * kUiMaxBody && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MillisLeft(deadline)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string UiRequest::Param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

void UiResponse::Fail(int code, std::string_view text) {
  status = code;
  content_type = "application/json";
  body.clear();
  json::Writer w(body);
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
}

UiServer::~UiServer() { Shutdown(); }

base::Error UiServer::Listen(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Wrap(base::FromErrno(errno), "ui: socket");
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Wrap(base::FromErrno(errno), "ui: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(fd.get(), 64) != 0) return base::Wrap(base::FromErrno(errno), "ui: listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listener_ = std::move(fd);
  return nullptr;
}

base::Error UiServer::Serve() {
  if (!listener_.valid()) return base::New("ui: server not listening");
  for (;;) {
    const int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      {
        runtime::MutexLock lock(mu_);
        if (stopping_) return nullptr;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return base::Wrap(base::FromErrno(errno), "ui: accept");
    }
    base::UniqueFd fd(c);
    {
      runtime::MutexLock lock(mu_);
      if (stopping_) return nullptr;
      if (active_ >= kUiMaxConnections) {
        UiResponse busy;
        busy.Fail(503, "too many connections");
        Answer(fd.get(), busy);  // a fresh socket takes this small answer at once
        continue;
      }
      ++active_;
    }
    runtime::StartThread("ui-http", [this, fd = std::move(fd)]() mutable {
      ServeConnection(std::move(fd));
      runtime::MutexLock lock(mu_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
}

void UiServer::Shutdown() {
  runtime::UniqueLock lock(mu_);
  stopping_ = true;
  if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
  idle_.wait(lock, [this]() ORVANE_REQUIRES(mu_) { return active_ == 0; });
}

void UiServer::ServeConnection(base::UniqueFd fd) {
  const auto deadline = Clock::now() + kUiRequestTime;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kUiMaxHead));
  parser.body_limit(kUiMaxBody);
  parser.eager(true);
  std::string pending;
  char chunk[8192];
  while (!parser.is_done()) {
    if (!pending.empty()) {
      boost::beast::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec == http::error::header_limit) return AnswerError(fd.get(), 431, "request head too large");
      if (ec == http::error::body_limit) return AnswerError(fd.get(), 413, "request body too large");
      if (ec && ec != http::error::need_more) return AnswerError(fd.get(), 400, "bad request: " + ec.message());
      if (parser.is_done()) break;
      if (used > 0 && !pending.empty()) continue;
    }
    if (Clock::now() >= deadline) return AnswerError(fd.get(), 408, "request not complete in time");
    pollfd p{fd.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The peer ended its side: a body without a length ends here.
      boost::beast::error_code ec;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return;
      break;
    }
    pending.append(chunk, static_cast<size_t>(n));
  }

  const auto& msg = parser.get();
  UiRequest req;
  req.method = std::string(msg.method_string());
  const std::string_view target(msg.target().data(), msg.target().size());
  const size_t q = target.find('?');
  req.path = PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  req.body = msg.body();

  // The request is read whole: refusals from here on need no draining.
  auto refuse = [&](int code, std::string_view text) {
    UiResponse r;
    r.Fail(code, text);
    Answer(fd.get(), r);
  };
  const std::string host(msg[http::field::host]);
  if (host != "127.0.0.1:" + std::to_string(port_) && host != "localhost:" + std::to_string(port_)) {
    return refuse(403, "unknown Host");
  }
  if (req.method != "GET" && req.method != "HEAD") {
    const std::string origin(msg[http::field::origin]);
    if (!origin.empty() && origin != "http://" + host) return refuse(403, "cross-origin request");
    const std::string type(msg[http::field::content_type]);
    if (!req.body.empty() && type.rfind("application/json", 0) != 0) {
      return refuse(415, "want a body of type application/json");
    }
  }
  UiResponse res;
  handler_(req, res);
  if (req.method == "HEAD") res.body.clear();
  Answer(fd.get(), res);
}

}  // namespace orvane::tools
