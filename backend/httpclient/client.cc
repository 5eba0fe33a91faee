#include "backend/httpclient/client.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>

#include "backend/handler_middleware.h"
#include "backend/httpclient/metrics.h"
#include "config/pem.h"
#include "experimental/status/source.h"
#include "runtime/mutex.h"

namespace orvane::backend::httpclient {
namespace {

namespace http = boost::beast::http;
using SteadyClock = std::chrono::steady_clock;

// WithForwardedHTTPHeaders stores under this key; Do reads it when ForwardHTTPHeaders is set.
const base::ContextKey<HTTPHeader> kForwardedHeadersKey;

// Adapts a proxy::Conn to Beast's synchronous stream concepts. Beast sees only error codes; the
// kit's error behind a failure is kept in `error` so that its text and kind reach the caller.
class ConnStream {
 public:
  // Keeps references only, so the connection and the context must outlive any read or write made
  // through the stream.
  ConnStream(proxy::Conn& conn, const base::Context& ctx) : conn_(conn), ctx_(ctx) {}

  // Fills just the first non-empty buffer and reports a short read, which Beast's stream concept
  // allows; Beast calls again if it needs more.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto got = conn_.Read(ctx_, static_cast<char*>(b.data()), b.size());
      if (!got.ok()) {
        error = got.error();
        // End of stream must reach Beast as asio's eof, because that is how it completes a body
        // delimited by the connection closing. error may therefore be set although the read as a
        // whole succeeds, so ec is to be checked first.
        ec = error == proxy::ErrEOF() ? boost::asio::error::make_error_code(boost::asio::error::eof)
                                      : boost::asio::error::make_error_code(boost::asio::error::connection_aborted);
        return 0;
      }
      bytes_read += *got;
      return *got;
    }
    return 0;
  }
  // Beast's synchronous stream concepts also ask for overloads that throw; they wrap the ones with
  // an error code.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    // The serializer hands a message over in pieces (start line, fields, body); they go out as one
    // write, so that a proxy in between forwards one segment, not several held back by Nagle.
    gather_.clear();
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      gather_.append(static_cast<const char*>(b.data()), b.size());
    }
    if (gather_.empty()) return 0;
    if (base::Error err = conn_.Write(ctx_, gather_)) {
      error = err;
      ec = boost::asio::error::make_error_code(boost::asio::error::broken_pipe);
      return 0;
    }
    // Reports the full size, so the serializer treats the gathered pieces as sent and does not
    // offer them again.
    return gather_.size();
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  base::Error error;
  // Summed over the whole exchange. Zero after a failure means the server answered nothing, which
  // RoundTrip requires before it retries.
  size_t bytes_read = 0;

 private:
  proxy::Conn& conn_;
  const base::Context& ctx_;
  std::string gather_;
};

// Serves for URL schemes in ParseURL as well as for the method label of the metrics.
std::string LowerMethod(std::string_view method) {
  std::string out(method);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Methods that may be sent twice without changing the outcome. The comparison is case-sensitive,
// and POST and PATCH are absent, so RoundTrip repeats those only when they have no body.
bool Idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// A name with an empty list of values counts as absent, so a default can still fill it.
bool HasHeader(const HTTPHeader& h, std::string_view canonical) {
  auto it = h.find(std::string(canonical));
  return it != h.end() && !it->second.empty();
}

// Whether a kept connection still looks usable: nothing to read (the peer has not closed it).
bool StillOpen(const proxy::Conn& conn) {
  if (conn.HasBuffered()) return false;  // unexpected bytes: drop it
  // With a zero timeout poll returns at once: 0 means open and quiet. Data, a hang-up or an error
  // gives 1 and a failed poll gives -1, and in those cases the connection is not reused.
  pollfd p{conn.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

base::Error BeastError(const ConnStream& stream, const boost::system::error_code& ec, int64_t limit) {
  // The back end's answer is too large: its fault, not the plugin's.
  if (ec == http::error::body_limit) {
    return experimental::status::DownstreamError(
        base::Errorf("response body larger than %lld bytes", static_cast<long long>(limit)));
  }
  if (stream.error) {
    if (stream.error == proxy::ErrEOF() && stream.bytes_read > 0) return proxy::ErrUnexpectedEOF();
    return stream.error;
  }
  if (ec == http::error::end_of_stream) return proxy::ErrEOF();
  if (ec == http::error::partial_message) return proxy::ErrUnexpectedEOF();
  return base::New("malformed HTTP response: " + ec.message());
}

}  // namespace

struct Client::Target {
  bool https = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string authority;  // host[:port] as it goes into the Host header and the dial address
  std::string dial_address;
  std::string target;   // path and query
  std::string key;      // scheme://host:port
  std::string display;  // the URL without its query, for error texts
};

struct Client::PooledConn {
  std::unique_ptr<proxy::Conn> conn;
  // Beast reads ahead into this buffer, so it belongs to the connection and has to travel with it.
  // Release keeps a connection only when it is empty.
  boost::beast::flat_buffer buffer;
  SteadyClock::time_point idle_since;
};

struct Client::HostState {
  std::deque<std::unique_ptr<PooledConn>> idle;  // most recently used at the back
  // Also includes a slot that Acquire has reserved while the connection is still being dialled.
  int64_t open = 0;  // connections made for this host and not yet closed (idle ones included)
};

base::Context WithForwardedHTTPHeaders(const base::Context& ctx, HTTPHeader headers) {
  return ctx.WithValue(kForwardedHeadersKey, std::move(headers));
}

namespace {

// Splits the URL by hand into the out parameters. On an error some of them may already be filled;
// display is set last.
base::Error ParseURL(std::string_view url, bool& https, std::string& host, uint16_t& port, std::string& authority,
                     std::string& target, std::string& display) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return base::New("unsupported URL: missing scheme");
  std::string scheme = LowerMethod(url.substr(0, scheme_end));
  if (scheme == "https") {
    // Plain http leaves https untouched and so relies on the caller's initial false.
    https = true;
  } else if (scheme != "http") {
    return base::New("unsupported protocol scheme \"" + scheme + "\"");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  size_t path_start = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  if (auth.find('@') != std::string_view::npos) {
    return base::New("user information in the URL is not supported; use basic auth settings");
  }
  if (auth.empty()) return base::New("no host in request URL");
  uint16_t default_port = https ? 443 : 80;
  std::string_view h = auth;
  std::string_view p;
  // An IPv6 address contains colons, so the port is looked for only after the closing bracket.
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return base::New("invalid host in URL");
    h = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return base::New("invalid host in URL");
      p = auth.substr(close + 2);
    }
  } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    h = auth.substr(0, colon);
    p = auth.substr(colon + 1);
  }
  port = default_port;
  // An empty port, as in "h:", keeps the scheme's default.
  if (!p.empty()) {
    unsigned v = 0;
    for (char c : p) {
      // Testing v before each digit keeps the multiplication from overflowing: v is at most 65535
      // here, so the result is at most 655359. "70000" passes the loop and is refused after it;
      // "700001" is refused at its sixth digit.
      if (c < '0' || c > '9' || v > 65535) return base::New("invalid port in URL");
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return base::New("invalid port in URL");
    port = static_cast<uint16_t>(v);
  }
  host.assign(h);
  authority.assign(auth);
  // A fragment is for the client alone and is not sent to the server.
  if (size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  target = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  size_t q = url.find('?');
  display.assign(url.substr(0, q));
  return nullptr;
}

}  // namespace

Client::~Client() = default;

size_t Client::IdleConnections() const {
  runtime::MutexLock lock(mu_);
  return idle_total_;
}

base::Result<std::unique_ptr<proxy::Conn>> Client::Open(const base::Context& ctx, const Target& t) {
  const TimeoutOptions& to = *options_.Timeouts;
  std::unique_ptr<proxy::Conn> raw;
  if (transport_.dial()) {
    ORVANE_ASSIGN_OR_RETURN(raw, transport_.dial()(ctx, "tcp", t.dial_address));
  } else {
    proxy::TCPDialer dialer(proxy::TCPOptions{to.DialTimeout, to.KeepAlive, nullptr});
    ORVANE_ASSIGN_OR_RETURN(raw, dialer.DialContext(ctx, "tcp", t.dial_address));
  }
  if (!t.https) return raw;
  proxy::TLSClientConfig cfg;
  {
    runtime::MutexLock lock(mu_);
    if (!tls_) {
      auto made = proxy::NewTLSClientConfig(proxy::TLSClientParams{});
      if (!made.ok()) return made.error();
      tls_ = std::make_shared<proxy::TLSClientConfig>(std::move(*made));
    }
    cfg = *tls_;
  }
  if (cfg.server_name.empty()) cfg.server_name = t.host;
  base::Context hs = ctx;
  base::Canceler cancel;
  if (to.TLSHandshakeTimeout.count() > 0) std::tie(hs, cancel) = base::WithTimeout(ctx, to.TLSHandshakeTimeout);
  auto conn = proxy::TLSClientHandshake(hs, std::move(raw), cfg);
  cancel.Cancel();
  return conn;
}

base::Result<std::unique_ptr<Client::PooledConn>> Client::Acquire(const base::Context& ctx, const Target& t,
                                                                  bool& reused) {
  const TimeoutOptions& to = *options_.Timeouts;
  {
    runtime::UniqueLock lock(mu_);
    for (;;) {
      HostState& hs = hosts_[t.key];
      while (!hs.idle.empty()) {
        std::unique_ptr<PooledConn> pc = std::move(hs.idle.back());
        hs.idle.pop_back();
        --idle_total_;
        const bool expired = to.IdleConnTimeout.count() > 0 && SteadyClock::now() - pc->idle_since > to.IdleConnTimeout;
        if (!expired && StillOpen(*pc->conn)) {
          reused = true;
          return pc;
        }
        --hs.open;
        slot_freed_.notify_all();
      }
      if (to.MaxConnsPerHost <= 0 || hs.open < to.MaxConnsPerHost) {
        ++hs.open;
        break;
      }
      if (base::Error err = ctx.Err()) return err;
      slot_freed_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  reused = false;
  auto conn = Open(ctx, t);
  if (!conn.ok()) {
    runtime::MutexLock lock(mu_);
    --hosts_[t.key].open;
    slot_freed_.notify_all();
    return conn.error();
  }
  auto pc = std::make_unique<PooledConn>();
  pc->conn = std::move(*conn);
  return pc;
}

void Client::Release(const Target& t, std::unique_ptr<PooledConn> pc, bool reusable) {
  const TimeoutOptions& to = *options_.Timeouts;
  std::unique_ptr<PooledConn> drop;
  {
    runtime::MutexLock lock(mu_);
    HostState& hs = hosts_[t.key];
    const int64_t per_host = to.MaxIdleConnsPerHost > 0 ? to.MaxIdleConnsPerHost : 2;
    const bool room = static_cast<int64_t>(hs.idle.size()) < per_host &&
                      (to.MaxIdleConns <= 0 || static_cast<int64_t>(idle_total_) < to.MaxIdleConns);
    if (reusable && room && pc->buffer.size() == 0) {
      pc->idle_since = SteadyClock::now();
      hs.idle.push_back(std::move(pc));
      ++idle_total_;
    } else {
      --hs.open;
      drop = std::move(pc);
    }
    slot_freed_.notify_all();
  }
  // `drop` closes its connection outside the lock.
}

base::Result<Response> Client::RoundTrip(const base::Context& ctx, const Request& req, const Target& t) {
  http::request<http::string_body> msg;
  msg.method_string(req.Method);
  msg.target(t.target);
  msg.version(11);
  for (const auto& [name, values] : req.Header) {
    for (const std::string& v : values) msg.insert(name, v);
  }
  if (msg.find(http::field::host) == msg.end()) msg.set(http::field::host, t.authority);
  if (msg.find(http::field::user_agent) == msg.end()) msg.set(http::field::user_agent, "orvane-plugin-kit");
  msg.body() = req.Body;
  if (!req.Body.empty() || (req.Method != "GET" && req.Method != "HEAD")) msg.prepare_payload();
  const bool expect_continue = !req.Body.empty() && [&] {
    auto it = msg.find(http::field::expect);
    return it != msg.end() && boost::beast::iequals(it->value(), "100-continue");
  }();

  const int64_t limit = options_.ResponseLimit > 0 ? options_.ResponseLimit : kDefaultResponseLimit;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    ORVANE_ASSIGN_OR_RETURN(std::unique_ptr<PooledConn> pc, Acquire(ctx, t, reused));
    ConnStream stream(*pc->conn, ctx);
    boost::system::error_code ec;
    http::request_serializer<http::string_body> sr(msg);
    bool body_sent = true;
    if (expect_continue) {
      http::write_header(stream, sr, ec);
      if (!ec) {
        // Wait at most ExpectContinueTimeout for an early answer; then send the body anyway.
        auto limit = options_.Timeouts->ExpectContinueTimeout;
        auto [wait_ctx, cancel] = base::WithTimeout(ctx, limit.count() > 0 ? limit : std::chrono::seconds(1));
        base::Error waited = proxy::WaitFd(wait_ctx, pc->conn->fd(), POLLIN);
        cancel.Cancel();
        if (waited && ctx.Err()) {
          Release(t, std::move(pc), false);
          return ctx.Err() == base::Canceled() ? base::Canceled() : base::ErrIOTimeout();
        }
        body_sent = waited != nullptr;  // nothing arrived: go on with the body
        if (body_sent) http::write(stream, sr, ec);
      }
    } else {
      http::write(stream, sr, ec);
    }
    if (!ec) {
      std::optional<http::response_parser<http::string_body>> parser;
      auto fresh_parser = [&] {
        parser.emplace();
        // A chunked or unframed body is checked against the limit as it grows; a Content-Length
        // is checked below, before the body reserves its room.
        parser->body_limit(static_cast<std::uint64_t>(limit));
        parser->header_limit(1 << 20);
        if (req.Method == "HEAD") parser->skip(true);
      };
      fresh_parser();
      for (;;) {
        // The head first: Beast 1.74 reading a whole message in one go loses its own Content-Length
        // check when body bytes follow the head in the same read, and then reserves whatever
        // length the server named.
        http::read_header(stream, pc->buffer, *parser, ec);
        if (ec) break;
        if (!parser->is_done()) {
          if (auto length = parser->content_length(); length && *length > static_cast<std::uint64_t>(limit)) {
            ec = http::error::body_limit;
            break;
          }
          http::read(stream, pc->buffer, *parser, ec);
          if (ec) break;
        }
        const int code = static_cast<int>(parser->get().result_int());
        if (code >= 100 && code < 200) {
          if (code == 100 && !body_sent) {
            body_sent = true;
            http::write(stream, sr, ec);
            if (ec) break;
          }
          // An interim answer: read the next one on the same connection.
          fresh_parser();
          continue;
        }
        break;
      }
      if (!ec) {
        auto res = parser->release();
        Response out;
        out.StatusCode = static_cast<int>(res.result_int());
        for (const auto& field : res) {
          out.Header[CanonicalHeaderKey(std::string_view(field.name_string().data(), field.name_string().size()))]
              .emplace_back(field.value().data(), field.value().size());
        }
        out.Body = std::move(res.body());
        Release(t, std::move(pc), res.keep_alive() && body_sent);
        return out;
      }
    }
    base::Error err = BeastError(stream, ec, limit);
    const bool nothing_back = stream.bytes_read == 0;
    Release(t, std::move(pc), false);
    // A kept connection that the server closed meanwhile: try once more on a new one.
    const bool stale = base::Is(err, proxy::ErrEOF()) || [&] {
      const auto* e = base::As<base::ErrnoError>(err);
      return e && (e->code() == ECONNRESET || e->code() == EPIPE);
    }();
    if (attempt == 0 && reused && nothing_back && stale && !ctx.Err() && (Idempotent(req.Method) || req.Body.empty())) {
      continue;
    }
    return err;
  }
}

base::Result<Response> Client::Do(const base::Context& parent, Request req) {
  const OutgoingRequestMetrics& m = DatasourceRequestMetrics();
  const std::string endpoint = EndpointFromContext(parent).String();
  const std::string method = LowerMethod(req.Method);

  base::Context ctx = parent;
  base::Canceler cancel;
  // This limit covers the whole call: waiting for a slot, dialling, a retry and reading the body.
  if (options_.Timeouts->Timeout.count() > 0) {
    std::tie(ctx, cancel) = base::WithTimeout(parent, options_.Timeouts->Timeout);
  }

  Target t;
  // URL errors, like middleware errors below, return before any metric is touched, so they are not
  // counted as requests.
  if (base::Error err = ParseURL(req.URL, t.https, t.host, t.port, t.authority, t.target, t.display)) {
    return base::WrapMessage(err, req.Method + " \"" + t.display + "\": " + err.Message());
  }
  // A colon in the host can only mean an IPv6 address here, which needs its brackets back before
  // the port is added.
  const bool v6 = t.host.find(':') != std::string::npos;
  t.dial_address = (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
  t.key = std::string(t.https ? "https://" : "http://") + t.dial_address;

  // The request's own headers under their canonical names, so that the defaults below see them.
  HTTPHeader own;
  for (auto& [name, values] : req.Header) {
    // Names that differ only in case merge: "x-a" and "X-A" become one entry holding the values of
    // both.
    auto& into = own[CanonicalHeaderKey(name)];
    into.insert(into.end(), values.begin(), values.end());
  }
  req.Header = std::move(own);
  // Headers: the options' defaults, the forwarded ones, then basic auth, each only where the
  // request has not set the header itself.
  for (const auto& [name, values] : options_.Header) {
    if (!HasHeader(req.Header, name)) req.Header[name] = values;
  }
  if (options_.ForwardHTTPHeaders) {
    if (const HTTPHeader* fwd = parent.Value(kForwardedHeadersKey)) {
      for (const auto& [name, values] : *fwd) {
        const std::string canonical = CanonicalHeaderKey(name);
        if (!HasHeader(req.Header, canonical)) req.Header[canonical] = values;
      }
    }
  }
  // Runs after the other sources, so an Authorization header from the request, the options or the
  // forwarded set takes precedence over basic auth.
  if (options_.BasicAuth && !HasHeader(req.Header, "Authorization")) {
    req.Header["Authorization"] = {"Basic " +
                                   config::Base64Encode(options_.BasicAuth->User + ":" + options_.BasicAuth->Password)};
  }
  // Middlewares see the merged headers, and the first error stops the call. The target was parsed
  // above, so changing the URL at this point does not redirect the request.
  for (const auto& middleware : middlewares_) {
    if (base::Error err = middleware(req)) return err;
  }

  metrics::Gauge& in_flight = m.request_in_flight.WithLabelValues({datasource_type_, proxy_label_, endpoint});
  in_flight.Inc();
  const auto start = SteadyClock::now();
  base::Result<Response> res = RoundTrip(ctx, req, t);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  // Nothing between Inc and Dec returns early, so the gauge comes back down on failures too.
  in_flight.Dec();
  // Cancelling now cannot cut the answer short, because RoundTrip has already read the whole body
  // into memory.
  cancel.Cancel();

  const std::string code = res.ok() ? std::to_string(res->StatusCode) : "error";
  m.request_total.WithLabelValues({datasource_type_, code, method, proxy_label_, endpoint}).Inc();
  m.request_duration_seconds.WithLabelValues({datasource_type_, code, method, proxy_label_, endpoint}).Observe(seconds);
  if (!res.ok()) {
    base::Error err = res.error();
    // The call context's own end reads as the context's error, not as a transport failure.
    if (parent.Err() && base::Is(err, base::Canceled())) err = parent.Err();
    return base::WrapMessage(err, req.Method + " \"" + t.display + "\": " + err.Message());
  }
  // Body bytes only, without the headers, and recorded only when an answer arrived.
  const double size = static_cast<double>(res->Body.size());
  m.response_size_bytes.WithLabelValues({datasource_type_, proxy_label_, endpoint}).Observe(size);
  m.response_size.WithLabelValues({datasource_type_, proxy_label_, endpoint}).Set(size);
  return res;
}

// Later steps can override earlier ones: settings first, then the proxy, then the hooks, with
// ConfigureClient last on the nearly finished client.
base::Result<std::shared_ptr<Client>> NewClient(const Options& options) {
  if (options.SigV4) return base::New("SigV4 authentication is not supported by this HTTP client");
  std::shared_ptr<Client> c(new Client());
  c->options_ = options;
  // Open, Acquire, Release, RoundTrip and Do dereference Timeouts without a test, so it must be
  // set from here on.
  if (!c->options_.Timeouts) {
    // Defaults of a client made without settings, as the settings reader fills them.
    c->options_.Timeouts = std::make_shared<TimeoutOptions>(
        TimeoutOptions{std::chrono::seconds(30), std::chrono::seconds(10), std::chrono::seconds(30),
                       std::chrono::seconds(10), std::chrono::seconds(1), 0, 100, 100, std::chrono::seconds(90)});
  }
  auto labels = options.Labels.find("datasource_type");
  if (labels != options.Labels.end()) c->datasource_type_ = labels->second;

  // Built now, so that an unusable certificate or key fails the creation of the client and not its
  // first request.
  if (options.TLS || options.ConfigureTLSConfig) {
    proxy::TLSClientParams params;
    if (options.TLS) {
      const TLSOptions& tls = *options.TLS;
      if (!tls.CACertificate.empty()) params.root_pems.push_back(tls.CACertificate);
      params.client_cert_pem = tls.ClientCertificate;
      params.client_key_pem = tls.ClientKey;
      params.insecure_skip_verify = tls.InsecureSkipVerify;
      params.server_name = tls.ServerName;
      params.min_version = tls.MinVersion;
      params.max_version = tls.MaxVersion;
    }
    if (options.ConfigureTLSConfig) {
      // The hook runs after the options were copied in and can change them. It gets a pointer to a
      // local variable, so it must not keep the reference.
      TLSClientParamsRef ref{&params};
      options.ConfigureTLSConfig(options, ref);
    }
    auto made = proxy::NewTLSClientConfig(params);
    if (!made.ok()) return base::Wrap(made.error(), "invalid TLS configuration");
    c->tls_ = std::make_shared<proxy::TLSClientConfig>(std::move(*made));
  }

  if (options.ProxyOptions) {
    std::unique_ptr<proxy::Client> pc = proxy::New(options.ProxyOptions);
    if (pc->SecureSocksProxyEnabled()) {
      ORVANE_RETURN_IF_ERROR(pc->ConfigureSecureSocksHTTPProxy(c->transport_));
      c->proxy_enabled_ = true;
      // This label goes into the metrics Do records, which separates proxied requests from direct
      // ones.
      c->proxy_label_ = "true";
    }
  }
  // Called after the proxy setup, so the hook sees a dial function set there and may replace it.
  if (options.ConfigureTransport) options.ConfigureTransport(options, c->transport_);
  // The hook edits the client's own list; the one in options stays as the caller gave it.
  c->middlewares_ = options.Middlewares;
  if (options.ConfigureMiddleware) options.ConfigureMiddleware(options, c->middlewares_);
  if (options.ConfigureClient) options.ConfigureClient(options, *c);
  return c;
}

}  // namespace orvane::backend::httpclient
