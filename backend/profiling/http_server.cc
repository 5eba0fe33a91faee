#include "backend/profiling/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "backend/log/default_logger.h"
#include "base/strings.h"
#include "runtime/threads.h"

namespace orvane::backend {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
constexpr int kListenBacklog = 128;
// How long a 408 answer to a request that stopped half-way may take to leave.
constexpr std::chrono::milliseconds kTimeoutAnswerTime{500};

// Waits until `fd` is ready for `events` or `deadline` passes; false on time-out or error.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n > 0) return true;  // readable, writable, or hung up: the next call says which
  }
}

// What one read gave: bytes, the end of the stream (or an error), or the deadline.
enum class ReadResult { kData, kClosed, kTimedOut };

ReadResult RecvBefore(int fd, std::string& buf, Clock::time_point deadline) {
  char chunk[8192];
  for (;;) {
    if (!WaitReady(fd, POLLIN, deadline)) return ReadResult::kTimedOut;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return ReadResult::kClosed;
    buf.append(chunk, static_cast<size_t>(n));
    return ReadResult::kData;
  }
}

std::string_view StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The message of the exception being handled.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// False when the client went away or took too long; nothing to report to anyone then.
bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!WaitReady(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The end of the header block in `buf`, searched from `from`: the offset of its last line's
// '\n' and that of the body. Lines may end in CRLF or a bare LF.
bool FindHeadEnd(std::string_view buf, size_t from, size_t& head_end, size_t& body_start) {
  for (size_t i = buf.find('\n', from); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') {
      head_end = i, body_start = i + 2;
      return true;
    }
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') {
      head_end = i, body_start = i + 3;
      return true;
    }
  }
  return false;
}

std::string_view ChompCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string FormField(std::string_view encoded, std::string_view name) {
  while (!encoded.empty()) {
    const size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (UrlDecode(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string() : UrlDecode(pair.substr(eq + 1), true);
    }
  }
  return {};
}

bool HasField(std::string_view encoded, std::string_view name) {
  while (!encoded.empty()) {
    const size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (UrlDecode(pair.substr(0, pair.find('=')), true) == name) return true;
  }
  return false;
}

}  // namespace

std::string UrlDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      if (const base::Result<int> v = base::ParseInt<int>(text.substr(i + 1, 2), {.base = 16}); v.ok()) {
        out += static_cast<char>(*v);
        i += 2;
      } else {
        out += c;
      }
    } else {
      out += c;
    }
  }
  return out;
}

std::string HttpRequest::FormValue(std::string_view name) const {
  if (HasField(query, name)) return FormField(query, name);
  auto it = headers.find("content-type");
  if (it != headers.end() && it->second.starts_with("application/x-www-form-urlencoded")) {
    return FormField(body, name);
  }
  return {};
}

void HttpResponse::Set(int code, std::string_view content_type, std::string text) {
  status = code;
  headers.emplace_back("Content-Type", std::string(content_type));
  body = std::move(text);
}

HttpServer::HttpServer(HttpServerOptions options) : options_(std::move(options)) {}

HttpServer::~HttpServer() { Shutdown(); }

const log::Logger& HttpServer::Logger() const {
  return options_.logger != nullptr ? *options_.logger : log::BackendLogger();
}

void HttpServer::Handle(std::string path, HttpHandler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

const HttpHandler* HttpServer::Route(std::string_view path) const {
  const HttpHandler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : routes_) {
    const bool prefix = !pattern.empty() && pattern.back() == '/';
    if (pattern == path) return &handler;
    if (prefix && path.starts_with(pattern) && pattern.size() > best_len) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  return best;
}

base::Error HttpServer::Listen(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::New("listen tcp " + std::string(address) + ": address " + std::string(address) +
                     ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  const std::string_view port_text = address.substr(colon + 1);
  const int port = base::ParseInt<int>(port_text).value_or(-1);
  if (port < 0 || port > 65535) {
    return base::New("listen tcp " + std::string(address) + ": address " + std::string(address) + ": invalid port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto bind_v6 = [&](const in6_addr& a, bool dual) -> int {
    base::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return errno;
    const int on = 1, v6only = dual ? 0 : 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = a;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return errno;
    if (::listen(fd.get(), kListenBacklog) != 0) return errno;
    listener_ = std::move(fd);
    return 0;
  };
  auto bind_v4 = [&](in_addr a) -> int {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return errno;
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return errno;
    if (::listen(fd.get(), kListenBacklog) != 0) return errno;
    listener_ = std::move(fd);
    return 0;
  };

  int err = 0;
  in_addr a4{};
  in6_addr a6{};
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket, or IPv4 alone where IPv6 is off.
    err = bind_v6(in6addr_any, true);
    if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL) err = bind_v4(in_addr{htonl(INADDR_ANY)});
  } else if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    err = bind_v4(a4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    err = bind_v6(a6, false);
  } else if (host == "localhost") {
    err = bind_v4(in_addr{htonl(INADDR_LOOPBACK)});
  } else {
    return base::New("listen tcp " + std::string(address) + ": unknown host " + host);
  }
  if (err != 0) return base::Wrap(base::OsErrorFromErrno("bind", "", err), "listen tcp " + std::string(address));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return nullptr;
}

base::Error HttpServer::Serve() {
  if (!listener_.valid()) return base::New("http: server not listening");
  const size_t cap = static_cast<size_t>(std::max(1, options_.max_connections));
  for (;;) {
    try {
      {
        // Beyond the cap, connections wait in the listen backlog.
        runtime::UniqueLock lock(mu_);
        changed_.wait(lock, [&]() ORVANE_REQUIRES(mu_) { return stopping_ || open_.size() < cap; });
        if (stopping_) return nullptr;
      }
      base::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) {
        const int err = errno;
        {
          runtime::MutexLock lock(mu_);
          if (stopping_) return nullptr;
        }
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));  // until descriptors free up
          continue;
        }
        return base::OsErrorFromErrno("accept", "", err);
      }
      StartConnection(std::move(c));
    } catch (const std::exception& e) {
      // Out of memory for the bookkeeping of one connection: that connection is gone, the server
      // goes on.
      Logger().Error("Profiling server connection failed", "error", std::string_view(e.what()));
    } catch (...) {
      Logger().Error("Profiling server connection failed", "error", "unknown exception");
    }
  }
}

void HttpServer::StartConnection(base::UniqueFd fd) {
  const int c = fd.get();
  {
    runtime::MutexLock lock(mu_);
    if (stopping_) return;
    open_.insert(c);
  }
  auto serve = [this, fd = std::make_shared<base::UniqueFd>(std::move(fd))] {
    try {
      ServeConnection(fd->get());
    } catch (...) {
      // Nothing may end the process from here; the connection is closed below.
    }
    EndConnection(fd->get());
  };
  try {
    if (options_.start_thread) {
      options_.start_thread(serve);
    } else {
      runtime::StartThread("pprof-http", serve).detach();
    }
  } catch (...) {
    bool first;
    {
      runtime::MutexLock lock(mu_);
      first = !start_failing_;
      start_failing_ = true;
      open_.erase(c);
      changed_.notify_all();
    }
    if (first) {
      Logger().Error("Profiling server could not start a thread; connections are closed until one starts", "error",
                     CurrentExceptionText());
    }
    return;  // `serve`, the last owner of the descriptor, closes it
  }
  runtime::MutexLock lock(mu_);
  start_failing_ = false;
}

void HttpServer::EndConnection(int fd) {
  // Out of the set before the descriptor closes (its owner does that after this), so that
  // Shutdown never shuts down a descriptor number that has been reused.
  runtime::MutexLock lock(mu_);
  open_.erase(fd);
  changed_.notify_all();
}

void HttpServer::Shutdown() {
  runtime::UniqueLock lock(mu_);
  stopping_ = true;
  changed_.notify_all();
  if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
  // Connections that wait for a request (or for their answer to be taken) end at once; handlers
  // that are running finish first.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  changed_.wait(lock, [this]() ORVANE_REQUIRES(mu_) { return open_.empty(); });
}

void HttpServer::ServeConnection(int fd) {
  const Clock::time_point read_deadline = Clock::now() + options_.read_timeout;
  HttpResponse res;
  auto answer = [&](Clock::time_point deadline) {
    std::string head = base::StrFormat("HTTP/1.1 %d %s\r\n", res.status, std::string(StatusText(res.status)).c_str());
    bool has_type = false;
    for (const auto& [k, v] : res.headers) {
      if (Lower(k) == "content-type") has_type = true;
      head += k + ": " + v + "\r\n";
    }
    if (!has_type) head += "Content-Type: text/plain; charset=utf-8\r\n";
    head += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (SendAll(fd, head, deadline)) SendAll(fd, res.body, deadline);
    ::shutdown(fd, SHUT_WR);
  };
  auto fail = [&](int code, std::string text) {
    res = HttpResponse{};
    res.Set(code, "text/plain; charset=utf-8", std::move(text) + "\n");
    answer(Clock::now() + options_.write_timeout);
  };
  // A request that stopped half-way is told why; a connection that sent nothing is just closed.
  auto timed_out = [&](const std::string& received) {
    if (received.empty()) return;
    res = HttpResponse{};
    res.Set(408, "text/plain; charset=utf-8", "request not received in time\n");
    answer(Clock::now() + std::min<Clock::duration>(options_.write_timeout, kTimeoutAnswerTime));
  };

  std::string buf;
  size_t head_end = 0, body_start = 0, searched = 0;
  while (!FindHeadEnd(buf, searched, head_end, body_start)) {
    if (buf.size() > kMaxHead) return fail(431, "request header too large");
    searched = buf.size() < 2 ? 0 : buf.size() - 2;
    const ReadResult r = RecvBefore(fd, buf, read_deadline);
    if (r == ReadResult::kTimedOut) return timed_out(buf);
    if (r == ReadResult::kClosed) return;
  }
  if (head_end > kMaxHead) return fail(431, "request header too large");
  HttpRequest req;
  std::string_view head(buf.data(), head_end);
  const size_t line_end = head.find('\n');
  const std::string_view request_line = ChompCr(head.substr(0, line_end));
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || !request_line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return fail(400, "malformed request line");
  }
  req.method = std::string(request_line.substr(0, sp1));
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = target.find('?');
  req.path = UrlDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 1);
  while (!rest.empty()) {
    const size_t e = rest.find('\n');
    const std::string_view line = ChompCr(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(400, "malformed header line");
    req.headers[Lower(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
  }
  if (req.headers.contains("transfer-encoding")) return fail(411, "a request body needs a Content-Length");
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    const base::Result<size_t> parsed = base::ParseInt<size_t>(it->second);
    if (!parsed.ok()) return fail(400, "malformed Content-Length");
    length = *parsed;
    if (length > kMaxBody) return fail(413, "request body too large");
  }
  req.body = buf.substr(body_start);
  while (req.body.size() < length) {
    const ReadResult r = RecvBefore(fd, req.body, read_deadline);
    if (r == ReadResult::kTimedOut) return timed_out(buf);
    if (r == ReadResult::kClosed) return;
  }
  req.body.resize(length);

  const HttpHandler* handler = Route(req.path);
  if (handler == nullptr) return fail(404, "404 page not found");
  try {
    (*handler)(req, res);
  } catch (const std::exception& e) {
    return fail(500, std::string("internal error: ") + e.what());
  }
  answer(Clock::now() + options_.write_timeout);
}

}  // namespace orvane::backend
