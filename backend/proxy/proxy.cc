#include "backend/proxy/proxy.h"

#include <cmath>
#include <cstdlib>

#include <re2/re2.h>

#include "backend/log/default_logger.h"
#include "backend/proxy/tls.h"
#include "base/no_destructor.h"
#include "experimental/status/source.h"
#include "json/any.h"
#include "metrics/registry.h"

namespace orvane::backend::proxy {

// The local static runs the registration on the first call and hands the same family to later
// callers; C++ makes other threads wait while it is initialised. Label values must be given in the
// order declared here: code, datasource, datasource_type.
metrics::HistogramFamily& SecureSocksRequestsDuration() {
  static metrics::HistogramFamily& family = *metrics::DefaultRegistry().MustRegister(
      metrics::NewHistogram({.metric_namespace = "orvane",
                             .name = "secure_socks_requests_duration",
                             .help = "Duration of requests to the secure socks proxy",
                             .buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}},
                            {"code", "datasource", "datasource_type"}));
  return family;
}

namespace {

using JSONObject = std::map<std::string, base::Any>;

// Both empty input and a JSON null count as settings without members. Another non-object value
// fails: `[1]` is reported as an array, `7` as a value.
base::Result<JSONObject> ParseObject(std::string_view bytes) {
  JSONObject out;
  if (bytes.empty()) return out;
  json::Reader reader(bytes);
  base::Any value;
  if (!json::ReadAny(reader, value) || !reader.ReadEnd()) return reader.error();
  if (!value.has_value()) return out;  // null: no members
  if (const auto* obj = value.Get<JSONObject>()) return *obj;
  return base::New("json: cannot unmarshal " + std::string(value.Is<std::vector<base::Any>>() ? "array" : "value") +
                   " into an object of settings");
}

// Whole seconds of a JSON number (the fraction dropped); other types give 0; absent: `absent`.
base::Duration SecondsMember(const JSONObject& obj, const char* key, base::Duration absent) {
  auto it = obj.find(key);
  if (it == obj.end()) return absent;
  const double* v = it->second.Get<double>();
  // A member that is present with the wrong type doesn't fall back to `absent`: "keepAlive":"5"
  // gives 0, neither 5 s nor the default. For the time-out, 0 means that the dialer adds no limit
  // of its own.
  if (v == nullptr || !std::isfinite(*v)) return base::Duration(0);
  double whole = std::trunc(*v);
  // Out-of-range values are clamped rather than overflowing the nanosecond count.
  if (whole > 9.2e9) whole = 9.2e9;
  // 9.2e9 s is 9.2e18 ns, just under the signed 64-bit maximum of about 9.22e18. A time-out of
  // 1e12 therefore becomes 9.2e9 s.
  if (whole < -9.2e9) whole = -9.2e9;
  return std::chrono::seconds(static_cast<int64_t>(whole));
}

// A variable that is set but empty comes back as an empty string, which callers treat as present.
// The text is copied because a later change of the environment may invalidate getenv's pointer.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A file that can't be opened or read (a directory included) is unreadable.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  base::Result<std::string> content = ReadFileContents(path);
  if (!content.ok()) return std::nullopt;
  return std::move(*content);
}

// Splits at each single space and keeps empty pieces: "a  b" gives "a", "", "b", and an empty text
// gives one empty piece. For the root CA list, a doubled space thus yields an empty path, which
// can't be opened and voids the settings.
std::vector<std::string> SplitSpaces(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sp = text.find(' ', start);
    out.push_back(text.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) return out;
    // After a trailing space `start` equals the text's size; substr accepts that and gives an
    // empty last piece.
    start = sp + 1;
  }
}

bool Enabled(const Options* options) { return options != nullptr && options->Enabled && options->ClientCfg != nullptr; }

// Fills in whole absent objects, not single values: a Timeouts object holding 0 keeps its 0. The
// writes go to the caller's object and stay there even if no dialer is made in the end.
void ApplyDefaults(Options& options) {
  if (!options.Timeouts) {
    options.Timeouts = std::make_shared<TimeoutOptions>(TimeoutOptions{kDefaultTimeout, kDefaultKeepAlive});
  }
  // This may leave ClientCfg null, in which case the next dialer request reads the environment
  // again.
  if (!options.ClientCfg) options.ClientCfg = ClientCfgFromEnv();
}

// Shares the options with whoever made them instead of copying them, so defaults filled in by one
// dialer request are seen by later calls. Null options are allowed and mean that the proxy is off.
class CfgProxyWrapper final : public Client {
 public:
  explicit CfgProxyWrapper(std::shared_ptr<Options> options) : options_(std::move(options)) {}

  base::Error ConfigureSecureSocksHTTPProxy(Transport& transport) override {
    if (!SecureSocksProxyEnabled()) return nullptr;
    // Checked after the enabled test, so a data source without the proxy may pass the default
    // transport and still get success.
    if (transport.IsDefaultTransport()) {
      return base::New("the process-wide default HTTP transport cannot be used with the secure socks proxy");
    }
    ORVANE_ASSIGN_OR_RETURN(std::shared_ptr<Dialer> dialer, NewSecureSocksProxyContextDialer());
    auto context_dialer = std::dynamic_pointer_cast<ContextDialer>(dialer);
    if (!context_dialer) return base::New("unable to cast socks proxy dialer to context proxy dialer");
    // The function owns a share of the dialer, which keeps it alive in the transport after this
    // client is gone.
    transport.SetDialContext(
        [context_dialer](const base::Context& ctx, std::string_view network, std::string_view address) {
          return context_dialer->DialContext(ctx, network, address);
        });
    return nullptr;
  }

  base::Result<std::shared_ptr<ContextDialer>> NewSecureSocksProxyContextDialer() override {
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // options.
    return proxy::NewSecureSocksProxyContextDialer(options_);
  }

  bool SecureSocksProxyEnabled() const override { return Enabled(options_.get()); }

 private:
  std::shared_ptr<Options> options_;
};

}  // namespace

base::Result<std::shared_ptr<Options>> ProxyOptions(const DataSourceInstanceSettings& settings,
                                                    std::shared_ptr<const ClientCfg> client_cfg) {
  JSONObject obj;
  if (!settings.JSONData.empty()) {
    ORVANE_ASSIGN_OR_RETURN(obj, ParseObject(settings.JSONData.view()));
  }
  auto enabled = obj.find("enableSecureSocksProxy");
  // Only a JSON true opts in; the string "true" leaves the proxy off.
  if (enabled == obj.end() || !enabled->second.Is<bool>() || !enabled->second.As<bool>()) {
    // A null pointer in a successful result keeps "not opted in" apart from a parse error.
    return std::shared_ptr<Options>();
  }
  auto options = std::make_shared<Options>();
  options->Enabled = true;
  options->DatasourceName = settings.Name;
  options->DatasourceType = settings.Type;
  options->Auth = std::make_shared<AuthOptions>();
  // A user name that is not a JSON string is ignored in favour of the UID.
  auto user = obj.find("secureSocksProxyUsername");
  if (user != obj.end() && user->second.Is<std::string>()) {
    options->Auth->Username = user->second.As<std::string>();
  } else {
    options->Auth->Username = settings.UID;
  }
  // The password is taken from the decrypted secure settings; one placed in the plain JSON is
  // ignored.
  if (auto pw = settings.DecryptedSecureJSONData.find("secureSocksProxyPassword");
      pw != settings.DecryptedSecureJSONData.end()) {
    options->Auth->Password = pw->second;
  }
  // Each member falls back by itself: "timeout":12 alone gives 12 s and a keep-alive of 30 s. As
  // the object now exists, ApplyDefaults leaves it alone.
  options->Timeouts = std::make_shared<TimeoutOptions>(TimeoutOptions{
      SecondsMember(obj, "timeout", kDefaultTimeout), SecondsMember(obj, "keepAlive", kDefaultKeepAlive)});
  options->ClientCfg = std::move(client_cfg);
  return options;
}

base::Result<std::shared_ptr<Options>> ProxyOptionsFromContext(const DataSourceInstanceSettings& settings,
                                                               const base::Context& ctx) {
  // The host configuration is read before the data source's settings, so its error comes back even
  // for a data source that hasn't opted in.
  ORVANE_ASSIGN_OR_RETURN(config::Proxy p, config::OrvaneConfigFromContext(ctx)->Proxy());
  return ProxyOptions(settings, std::move(p.ClientCfg));
}

base::Result<std::unique_ptr<Client>> ProxyClient(const DataSourceInstanceSettings& settings,
                                                  const base::Context& ctx) {
  ORVANE_ASSIGN_OR_RETURN(std::shared_ptr<Options> options, ProxyOptionsFromContext(settings, ctx));
  return New(std::move(options));
}

std::unique_ptr<Client> New(std::shared_ptr<Options> options) {
  return std::make_unique<CfgProxyWrapper>(std::move(options));
}

std::shared_ptr<const ClientCfg> ClientCfgFromEnv() {
  // Unset counts as enabled; text that doesn't parse as a boolean counts as disabled.
  if (auto enabled = Env(config::kProxyServerEnabled)) {
    auto b = config::ParseBoolText(*enabled);
    if (!b || !*b) return nullptr;
  }
  auto address = Env(config::kProxyAddress);
  if (!address) return nullptr;
  // Text that doesn't parse counts as false here, and the TLS settings below are then required.
  if (auto insecure = Env(config::kProxyAllowInsecure)) {
    auto b = config::ParseBoolText(*insecure);
    if (b && *b) {
      auto cfg = std::make_shared<ClientCfg>();
      cfg->ProxyAddress = *address;
      cfg->AllowInsecure = true;
      return cfg;
    }
  }
  auto cert_path = Env(config::kProxyClientCert);
  auto key_path = Env(config::kProxyClientKey);
  auto roots = Env(config::kProxyRootCACert);
  // These variables hold file paths. The files are read now and their contents stored in the Val
  // fields, so a change on disk later doesn't reach these settings.
  if (!cert_path || !key_path || !roots) return nullptr;
  auto cert = ReadWholeFile(*cert_path);
  auto key = ReadWholeFile(*key_path);
  if (!cert || !key) return nullptr;
  std::vector<std::string> root_vals;
  for (const std::string& path : SplitSpaces(*roots)) {
    auto pem = ReadWholeFile(path);
    // One unreadable root voids the whole configuration instead of shortening the list of roots.
    if (!pem) return nullptr;
    root_vals.push_back(std::move(*pem));
  }
  auto server_name = Env(config::kProxyServerName);
  if (!server_name) return nullptr;
  auto cfg = std::make_shared<ClientCfg>();
  cfg->ClientCertVal = std::move(*cert);
  cfg->ClientKeyVal = std::move(*key);
  cfg->RootCAsVals = std::move(root_vals);
  cfg->ProxyAddress = *address;
  cfg->ServerName = *server_name;
  cfg->AllowInsecure = false;
  return cfg;
}

base::Result<std::shared_ptr<ContextDialer>> NewSecureSocksProxyContextDialer(const std::shared_ptr<Options>& options) {
  if (options) ApplyDefaults(*options);
  if (!Enabled(options.get())) return base::New("proxy not enabled");
  const ClientCfg& cfg = *options->ClientCfg;
  TCPOptions tcp{options->Timeouts->Timeout, options->Timeouts->KeepAlive, nullptr};
  std::shared_ptr<const ContextDialer> forward = std::make_shared<TCPDialer>(tcp);
  if (!cfg.AllowInsecure) {
    auto tls = NewProxyTLSConfig(cfg);
    if (!tls.ok()) return base::Wrap(tls.error(), "instantiating tls dialer");
    forward = std::make_shared<TLSDialer>(forward, std::move(*tls));
  }
  std::optional<AuthOptions> auth;
  if (options->Auth) auth = *options->Auth;
  // The connect time-out also bounds the TLS handshake and the SOCKS exchange: a proxy that
  // accepts and then stalls must not hold a caller without a deadline for ever.
  class Bounded final : public ContextDialer {
   public:
    Bounded(std::shared_ptr<const ContextDialer> inner, base::Duration limit)
        : inner_(std::move(inner)), limit_(limit) {}
    base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                    std::string_view address) const override {
      if (limit_.count() <= 0) return inner_->DialContext(ctx, network, address);
      auto [bounded, cancel] = base::WithTimeout(ctx, limit_);
      auto conn = inner_->DialContext(bounded, network, address);
      cancel.Cancel();
      return conn;
    }

   private:
    std::shared_ptr<const ContextDialer> inner_;
    base::Duration limit_;
  };
  auto socks = std::make_shared<SOCKS5Dialer>(cfg.ProxyAddress, forward, std::move(auth));
  auto bounded = std::make_shared<Bounded>(std::move(socks), options->Timeouts->Timeout);
  return std::shared_ptr<ContextDialer>(
      std::make_shared<InstrumentedSocksDialer>(options->DatasourceName, options->DatasourceType, std::move(bounded)));
}

std::string DialErrorCode(const base::Error& err) {
  if (!err) return "0";
  // Looks through wrapping errors too, so an OpError inside base::Wrap still gets its specific
  // code. A plain error gives "dial_error" whatever its text says.
  const OpError* op = base::As<OpError>(err);
  if (op == nullptr) return "dial_error";
  const std::string text = op->Message();
  auto contains = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  auto ends_with = [&](std::string_view s) {
    return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
  };
  // Searched in order anywhere in the text, before the endings below; the first match wins.
  // "connection refused" gives "5" both for a SOCKS reply and for a refused TCP connection to the
  // proxy itself.
  static const std::pair<std::string_view, std::string_view> kContains[] = {
      {"general SOCKS server failure", "1"}, {"connection not allowed by ruleset", "2"},
      {"network unreachable", "3"},          {"host unreachable", "4"},
      {"connection refused", "5"},           {"TTL expired", "6"},
      {"command not supported", "7"},        {"address type not supported", "8"},
  };
  for (const auto& [needle, code] : kContains) {
    if (contains(needle)) return std::string(code);
  }
  // Also matches "unexpected EOF", the result of a reply cut off halfway.
  if (ends_with("EOF")) return "eof_error";
  if (ends_with("i/o timeout")) return "io_timeout_error";
  if (ends_with("context canceled") || ends_with("operation was canceled")) return "context_canceled_error";
  // Reply codes outside the table keep their number as the label: "unknown code: 42" gives "42".
  static const base::NoDestructor<RE2> kUnknown(R"(unknown code: (\d+))");
  std::string digits;
  if (RE2::PartialMatch(text, *kUnknown, &digits)) return digits;
  return "socks_unknown_error";
}

base::Result<std::unique_ptr<Conn>> InstrumentedSocksDialer::DialContext(const base::Context& ctx,
                                                                         std::string_view network,
                                                                         std::string_view address) const {
  log::Logger& logger = log::DefaultLogger();
  // Comes before the clock starts, so an abandoned call doesn't add a near-zero duration. The
  // error goes back without the downstream mark.
  if (base::Error err = ctx.Err()) {
    logger.Debug("context cancelled or deadline exceeded, returning context error");
    return err;
  }
  const auto start = std::chrono::steady_clock::now();
  // Starts out as a failure and is replaced when the cast succeeds. A dialer without DialContext
  // thus takes the ordinary failure path below and is observed as "dial_error".
  base::Result<std::unique_ptr<Conn>> conn = base::New("unable to cast socks proxy dialer to context proxy dialer");
  if (const auto* context_dialer = dynamic_cast<const ContextDialer*>(dialer_.get())) {
    conn = context_dialer->DialContext(ctx, network, address);
  }
  std::string code = "0";
  if (!conn.ok()) {
    const base::Error& err = conn.error();
    if (base::As<OpError>(err) != nullptr) {
      code = DialErrorCode(err);
      logger.Error("received opErr from dialer", "network", network, "addr", address, "opErr", err, "code", code);
    } else {
      code = "dial_error";
      logger.Error("received err from dialer", "network", network, "addr", address, "err", err);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SecureSocksRequestsDuration().WithLabelValues({code, datasource_name_, datasource_type_}).Observe(seconds);
  // Marked last, after the label and the log entry have been made from the dialer's own error.
  if (!conn.ok()) return experimental::status::DownstreamError(conn.error());
  return conn;
}

}  // namespace orvane::backend::proxy
