// The secure SOCKS proxy client of data sources.
//
// An operator can make the host route a data source's outgoing connections through a SOCKS5
// proxy reached over mutually authenticated TLS. The host sends the proxy's client settings in
// its per-call configuration (config::OrvaneCfg::Proxy); each data source opts in through its JSON
// settings ("enableSecureSocksProxy"). `ProxyOptions` reads those settings, `ProxyClient` wraps
// them in a `Client` that can equip an HTTP transport, and `NewSecureSocksProxyContextDialer`
// gives a dialer that opens connections through the proxy and times each attempt into the
// histogram "orvane_secure_socks_requests_duration".
//
//   auto client = proxy::ProxyClient(settings, ctx);
//   if (client.ok() && (*client)->SecureSocksProxyEnabled()) {
//     auto dialer = (*client)->NewSecureSocksProxyContextDialer();
//     auto conn = (*dialer)->DialContext(ctx, "tcp", "db.internal:5432");
//   }
//
// Dialers hold no mutable state and may be used by many threads at once. Making a dialer writes
// the defaults into the options it holds (absent time-outs, the client settings from the
// environment), so make the first dialer before the options are shared between threads.
//
// Dial failures are logged at Error with the network, the address, the error and the code; the
// texts never hold the proxy password or key material.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common.h"
#include "backend/proxy/conn.h"
#include "backend/proxy/socks5.h"
#include "base/context.h"
#include "base/result.h"
#include "config/orvane_cfg.h"
#include "metrics/metrics.h"

namespace orvane::backend::proxy {

using ClientCfg = config::ClientCfg;

struct TimeoutOptions {
  // The limit for establishing the connection to the proxy (TCP, TLS and the SOCKS exchange);
  // 0: none besides the call context.
  base::Duration Timeout = std::chrono::seconds(30);
  // The interval of TCP keep-alive probes; 0: the platform's default; negative: off.
  base::Duration KeepAlive = std::chrono::seconds(30);
};

// The proxy options of one data source.
struct Options {
  bool Enabled = false;
  std::string DatasourceName;                          // metric label "datasource"
  std::string DatasourceType;                          // metric label "datasource_type"
  std::shared_ptr<AuthOptions> Auth;                   // absent: no authentication offered
  std::shared_ptr<TimeoutOptions> Timeouts;            // absent: 30 s each
  std::shared_ptr<const config::ClientCfg> ClientCfg;  // absent: read from the environment
};

// The defaults a dialer applies.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultKeepAlive = std::chrono::seconds(30);

// The data source's proxy options, or null when it has not enabled the proxy. Fails only with
// the JSON parser's error on malformed JSON settings.
base::Result<std::shared_ptr<Options>> ProxyOptions(const DataSourceInstanceSettings& settings,
                                                    std::shared_ptr<const ClientCfg> client_cfg);
// ProxyOptions with the client settings of the host configuration in `ctx`; the configuration's
// error is given back as it is.
base::Result<std::shared_ptr<Options>> ProxyOptionsFromContext(const DataSourceInstanceSettings& settings,
                                                               const base::Context& ctx);

// The client settings from the OV_SECURE_SOCKS_DATASOURCE_PROXY_ environment variables, or null
// when they don't describe an enabled, complete proxy.
std::shared_ptr<const ClientCfg> ClientCfgFromEnv();

// Something whose connections a proxy client can route: an HTTP transport.
class Transport {
 public:
  virtual ~Transport() = default;
  // Replaces the transport's connection-opening function.
  virtual void SetDialContext(DialContextFunc dial) = 0;
  // True for a process-wide default transport, which a data source's proxy must never change.
  virtual bool IsDefaultTransport() const { return false; }
};

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  virtual ~Client() = default;

  // When the proxy is enabled, makes `transport` open its connections through it; otherwise
  // leaves it unchanged and succeeds.
  virtual base::Error ConfigureSecureSocksHTTPProxy(Transport& transport) = 0;
  virtual base::Result<std::shared_ptr<ContextDialer>> NewSecureSocksProxyContextDialer() = 0;
  // True when the options are present, enabled and hold client settings.
  virtual bool SecureSocksProxyEnabled() const = 0;
};

// A Client over `options` (possibly null).
std::unique_ptr<Client> New(std::shared_ptr<Options> options);

// ProxyOptionsFromContext, then a Client over the options (also when they are absent).
base::Result<std::unique_ptr<Client>> ProxyClient(const DataSourceInstanceSettings& settings, const base::Context& ctx);

// Applies the defaults to `options` (see the file comment) and makes the instrumented dialer:
// "proxy not enabled" when the options are absent, not enabled or without client settings;
// "instantiating tls dialer: <cause>" when the TLS settings are unusable.
base::Result<std::shared_ptr<ContextDialer>> NewSecureSocksProxyContextDialer(const std::shared_ptr<Options>& options);

// The "code" label of a dial result.
std::string DialErrorCode(const base::Error& err);

// The dialer that times each dial attempt; wraps the SOCKS5 dialer.
class InstrumentedSocksDialer final : public ContextDialer {
 public:
  InstrumentedSocksDialer(std::string datasource_name, std::string datasource_type,
                          std::shared_ptr<const Dialer> dialer)
      : datasource_name_(std::move(datasource_name)),
        datasource_type_(std::move(datasource_type)),
        dialer_(std::move(dialer)) {}

  // A context already cancelled or past its deadline gives its error at once, logged at Debug and
  // not observed. Otherwise the attempt is observed under its code; a failure is logged at Error
  // and given back as a "downstream" ErrorWithSource.
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) const override;

 private:
  std::string datasource_name_;
  std::string datasource_type_;
  std::shared_ptr<const Dialer> dialer_;
};

// The histogram "orvane_secure_socks_requests_duration" (labels "code", "datasource",
// "datasource_type"), registered in the default registry at process start.
metrics::HistogramFamily& SecureSocksRequestsDuration();

}  // namespace orvane::backend::proxy
