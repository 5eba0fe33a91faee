/*
 * Binds a TCP listener, reads one request from each accepted connection, hands it to the handler
 * its path selects and writes the answer. Listen has to succeed before Serve, which gives each
 * connection a detached thread running ServeConnection; that method parses the head and body, asks
 * Route for a handler and sends what the handler left in the response. Those threads use the
 * server object, so active_ counts them under mu_ and Shutdown waits until the count is zero. The
 * form helpers split raw text on '&' first and decode afterwards, so an escaped separator stays
 * part of its value.
 */
#include "backend/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/strings.h"
#include "runtime/threads.h"

namespace orvane::backend {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;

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
    default:
      return "Status";
  }
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a closed peer into an error here; without it the write would raise
    // SIGPIPE, which ends the process by default.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; nothing to report to anyone
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative arguments, which a plain char above 127 can be, hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The first matching pair wins: "a=1&a=2" gives "1" for "a". A missing field and an empty one both
// give "", so a caller that must tell them apart asks HasField.
std::string FormField(std::string_view encoded, std::string_view name) {
  while (!encoded.empty()) {
    const size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    const size_t eq = pair.find('=');
    // The name is decoded before the comparison, so "a+b=1" matches "a b". Without '=' eq is npos
    // and the whole pair is the name.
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
      // Both characters must be hex digits. "%4g" stops after one digit, so p falls short and the
      // '%' is kept as it stands, as it is when fewer than two characters follow it.
      int v = 0;
      auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
      if (ec == std::errc() && p == text.data() + i + 3) {
        out += static_cast<char>(v);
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
  // A field present in the query hides the body even when its value is empty: with "?n=" the
  // result is "" whatever the body holds.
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

HttpServer::~HttpServer() { Shutdown(); }

void HttpServer::Handle(std::string path, HttpHandler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

// An exact match returns at once. Otherwise the longest pattern ending in '/' wins: for
// "/debug/pprof/heap", "/debug/pprof/" (13) beats "/debug/" (7) in either order. The pointer
// refers into routes_, so adding a route while it is in use could invalidate it.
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
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::New("listen tcp " + std::string(address) + ": address " + std::string(address) +
                     ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  const std::string_view port_text = address.substr(colon + 1);
  // from_chars accepts a minus sign and stops at the first non-digit, so the check below also
  // tests the range and that the whole text was used.
  int port = -1;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return base::New("listen tcp " + std::string(address) + ": address " + std::string(address) + ": invalid port");
  }
  // inet_pton takes an IPv6 address without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  // Both bind lambdas return 0 or an errno value, and move the socket into listener_ only after
  // listen succeeded, so a failed try leaves listener_ as it was.
  auto bind_v6 = [&](const in6_addr& a, bool dual) -> int {
    base::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return errno;
    // With IPV6_V6ONLY off the socket also takes IPv4 clients as mapped addresses. It is set
    // explicitly both ways because the system default can differ.
    const int on = 1, v6only = dual ? 0 : 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = a;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return errno;
    if (::listen(fd.get(), 128) != 0) return errno;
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
    if (::listen(fd.get(), 128) != 0) return errno;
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
    // No name is looked up; "localhost" is the one host name accepted and means the IPv4 loopback
    // address.
    err = bind_v4(in_addr{htonl(INADDR_LOOPBACK)});
  } else {
    return base::New("listen tcp " + std::string(address) + ": unknown host " + host);
  }
  if (err != 0) {
    std::string text = std::strerror(err);
    // strerror starts with a capital; inside the longer message it reads "bind: address already in
    // use".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return base::New("listen tcp " + std::string(address) + ": bind: " + text);
  }
  // Asks the socket for its port, since with port 0 the system chose it during bind.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return nullptr;
}

base::Error HttpServer::Serve() {
  if (!listener_.valid()) return base::New("http: server not listening");
  for (;;) {
    const int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      {
        std::lock_guard lock(mu_);
        // Shutdown makes accept4 fail on purpose, so stopping_ is looked at before the failure is
        // judged.
        if (stopping_) return nullptr;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        // When descriptors or memory have run out, accept4 would fail again at once; the pause
        // keeps the loop from spinning until some are released.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return base::New(std::string("accept: ") + std::strerror(errno));
    }
    {
      // Counted before the thread starts, so Shutdown cannot see zero while a thread is created
      // but has not yet run.
      std::lock_guard lock(mu_);
      ++active_;
    }
    runtime::StartThread("pprof-http", [this, fd = base::UniqueFd(c)]() mutable {
      ServeConnection(std::move(fd));
      // The connection has been served by now. This last step touches the server under mu_, which
      // a waiting Shutdown must take again before it can return.
      std::lock_guard lock(mu_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
}

void HttpServer::Shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  // This wakes a blocked accept4. The flag is set first, so Serve finds it when the call fails.
  // The descriptor itself stays open here, as Serve may still be using it.
  if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
  idle_.wait(lock, [this] { return active_ == 0; });
}

void HttpServer::ServeConnection(base::UniqueFd fd) {
  HttpResponse res;
  // Sends res as it stands. Content-Length is computed from the body here, so handlers need not
  // set it.
  auto answer = [&] {
    std::string head = base::StrFormat("HTTP/1.1 %d %s\r\n", res.status, std::string(StatusText(res.status)).c_str());
    bool has_type = false;
    for (const auto& [k, v] : res.headers) {
      if (Lower(k) == "content-type") has_type = true;
      head += k + ": " + v + "\r\n";
    }
    if (!has_type) head += "Content-Type: text/plain; charset=utf-8\r\n";
    head += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    SendAll(fd.get(), head);
    SendAll(fd.get(), res.body);
    ::shutdown(fd.get(), SHUT_WR);
  };
  auto fail = [&](int code, std::string text) {
    // Starts from an empty response because Set appends its Content-Type; this also discards
    // whatever a handler wrote before it threw.
    res = HttpResponse{};
    res.Set(code, "text/plain; charset=utf-8", std::move(text) + "\n");
    answer();
  };

  std::string buf;
  size_t head_end;
  char chunk[8192];
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return fail(431, "request header too large");
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // The loop tests the size before each read, so the last read can carry the head past the limit:
  // 65,536 bytes pass, 8,192 more arrive, and the end may lie beyond kMaxHead.
  if (head_end > kMaxHead) return fail(431, "request header too large");
  HttpRequest req;
  std::string_view head(buf.data(), head_end);
  const size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.rfind(' ');
  // Needs two different spaces: in "GET /a HTTP/1.1" they are at 3 and 6, and the target is the
  // two characters between. "GET /a" has one space, so sp1 equals sp2 and gets a 400.
  if (sp1 == std::string_view::npos || sp2 == sp1 || !request_line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return fail(400, "malformed request line");
  }
  req.method = std::string(request_line.substr(0, sp1));
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = target.find('?');
  // Decoded after the split at '?', so "%3F" stays in the path. A '+' is literal here, unlike in
  // form fields.
  req.path = UrlDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const size_t e = rest.find("\r\n");
    const std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(400, "malformed header line");
    // A repeated header overwrites the earlier one, so the last value counts.
    req.headers[Lower(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
  }
  if (req.headers.contains("transfer-encoding")) return fail(411, "a request body needs a Content-Length");
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    // length is unsigned, so a minus sign is rejected, as are an empty value, trailing text and a
    // number too large for size_t.
    auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), length);
    if (ec != std::errc() || p != it->second.data() + it->second.size()) return fail(400, "malformed Content-Length");
    if (length > kMaxBody) return fail(413, "request body too large");
  }
  req.body = buf.substr(head_end + 4);
  while (req.body.size() < length) {
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  // Cuts off bytes received past the declared length. The loop above made the body at least that
  // long, so this does not pad it; without Content-Length the body becomes empty.
  req.body.resize(length);

  const HttpHandler* handler = Route(req.path);
  if (handler == nullptr) return fail(404, "404 page not found");
  try {
    (*handler)(req, res);
  } catch (const std::exception& e) {
    return fail(500, std::string("internal error: ") + e.what());
  }
  answer();
}

}  // namespace orvane::backend
