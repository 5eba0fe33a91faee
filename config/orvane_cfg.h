// OrvaneCfg: the host's configuration for one call, and its typed reading.
//
// With every call the host sends a flat map of text keys to text values. The protocol conversion
// wraps it in an `OrvaneCfg` (always present in a converted plugin context, empty when the host
// sends none); the middleware handler stores it in the call context (`WithOrvaneConfig`), where
// `OrvaneConfigFromContext` finds it again. The instance provider compares configurations with
// `Equal`/`Diff` and keys instances by `ProxyHash`; the HTTP client and the secure SOCKS proxy read
// `Proxy`.
//
// An OrvaneCfg is immutable once made: any number of threads may read one at once. A default-made
// OrvaneCfg has no map, which every operation treats as an empty map.
//
// Secret values (the application client secret, the proxy client key) never appear in an error
// text or a log entry of this unit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace orvane::config {

// Keys of the host's configuration map (also the names of the environment fallbacks).
inline constexpr char kFeatureTogglesEnable[] = "OV_INSTANCE_FEATURE_TOGGLES_ENABLE";
inline constexpr char kProxyServerEnabled[] = "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
inline constexpr char kProxyAllowInsecure[] = "OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
inline constexpr char kProxyRootCACertVals[] = "OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS";
inline constexpr char kProxyClientCert[] = "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT";
inline constexpr char kProxyClientCertVal[] = "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL";
inline constexpr char kProxyClientKey[] = "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY";
inline constexpr char kProxyClientKeyVal[] = "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";
inline constexpr char kProxyRootCACert[] = "OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT";
inline constexpr char kProxyAddress[] = "OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS";
inline constexpr char kProxyServerName[] = "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME";
inline constexpr char kAppURL[] = "OV_APP_URL";
inline constexpr char kConcurrentQueryCount[] = "OV_CONCURRENT_QUERY_COUNT";
inline constexpr char kSQLMaxOpenConnsDefault[] = "OV_SQL_MAX_OPEN_CONNS_DEFAULT";
inline constexpr char kSQLMaxIdleConnsDefault[] = "OV_SQL_MAX_IDLE_CONNS_DEFAULT";
inline constexpr char kSQLMaxConnLifetimeSecondsDefault[] = "OV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT";
inline constexpr char kSQLRowLimit[] = "OV_SQL_ROW_LIMIT";
inline constexpr char kUserFacingDefaultError[] = "OV_USER_FACING_DEFAULT_ERROR";
inline constexpr char kResponseLimit[] = "OV_RESPONSE_LIMIT";
inline constexpr char kAppClientSecret[] = "OV_PLUGIN_APP_CLIENT_SECRET";

// The toggle that makes the instance manager expire unused instances.
inline constexpr char kTTLPluginInstanceManager[] = "ttlPluginInstanceManager";

// The host's map. Ordered, with transparent lookup by string_view.
using ConfigMap = std::map<std::string, std::string, std::less<>>;

// The feature toggles of one call's configuration.
struct FeatureToggles {
  std::set<std::string, std::less<>> enabled;

  // True exactly when `name` is in the set (case-sensitive, untrimmed).
  bool IsEnabled(std::string_view name) const { return enabled.find(name) != enabled.end(); }
};

struct SQLConfig {
  int64_t RowLimit = 0;
  int64_t DefaultMaxOpenConns = 0;
  int64_t DefaultMaxIdleConns = 0;
  int64_t DefaultMaxConnLifetimeSeconds = 0;
};

// The client settings of the secure SOCKS proxy.
struct ClientCfg {
  std::string ClientCert;                // path of the client certificate file (PEM)
  std::string ClientKey;                 // path of the client private-key file (PEM)
  std::vector<std::string> RootCAs;      // paths of root CA certificate files (PEM)
  std::string ClientCertVal;             // the client certificate, PEM text
  std::string ClientKeyVal;              // the client private key, PEM text (a secret)
  std::vector<std::string> RootCAsVals;  // root CA certificates, each a PEM text
  std::string ProxyAddress;              // host and port of the proxy
  std::string ServerName;                // the name expected in the proxy's TLS certificate
  bool AllowInsecure = false;            // plain TCP to the proxy, without TLS

  friend bool operator==(const ClientCfg&, const ClientCfg&) = default;
};

struct Proxy {
  // Null when the secure SOCKS proxy is not enabled.
  std::shared_ptr<const config::ClientCfg> ClientCfg;
};

class OrvaneCfg {
 public:
  // No map: every operation sees an empty configuration.
  OrvaneCfg() = default;
  explicit OrvaneCfg(ConfigMap config) : config_(std::move(config)) { Index(); }
  OrvaneCfg(std::initializer_list<ConfigMap::value_type> entries) : config_(entries) { Index(); }
  OrvaneCfg(const OrvaneCfg& other) : config_(other.config_) { Index(); }
  OrvaneCfg& operator=(const OrvaneCfg& other) {
    if (this != &other) {
      config_ = other.config_;
      Index();
    }
    return *this;
  }

  // The map itself.
  const ConfigMap& Config() const { return config_; }
  // The value of `key`, or the empty text when absent.
  std::string Get(std::string_view key) const;

  // The names listed in OV_INSTANCE_FEATURE_TOGGLES_ENABLE, cut at every ","; each piece is kept
  // untrimmed, empty pieces too. Absent or empty: no names.
  config::FeatureToggles FeatureToggles() const;
  // Whether `name` is one of those pieces; looks nothing up in the map (the instance manager asks
  // on every call).
  bool FeatureToggleEnabled(std::string_view name) const;
  // FeatureToggleEnabled(kTTLPluginInstanceManager), worked out on the first ask and kept: the
  // instance manager asks on every call, often of one configuration object many times.
  bool TTLPluginInstanceManagerEnabled() const {
    int8_t v = ttl_toggle_.load(std::memory_order_relaxed);
    if (v < 0) {
      v = FeatureToggleEnabled(kTTLPluginInstanceManager) ? 1 : 0;
      ttl_toggle_.store(v, std::memory_order_relaxed);  // every thread works out the same value
    }
    return v != 0;
  }

  // Same keys with identical values.
  bool Equal(const OrvaneCfg& other) const { return config_ == other.config_; }
  // The keys present in only one of the two maps or with different values, in ascending order.
  std::vector<std::string> Diff(const OrvaneCfg& other) const;

  // A 4-character text that changes when the proxy client key changes; empty when there is no
  // key. A key that is not a PEM "PRIVATE KEY" block of at least 3 bytes is logged at Warn and
  // gives the empty text. Worked out once per configuration object (the instance key of every call
  // holds it), so a bad key is logged once per object.
  std::string ProxyHash() const;

  // The secure SOCKS proxy settings; a null ClientCfg unless
  // OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED is exactly "true". Fails only when
  // OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE is not a boolean text.
  base::Result<config::Proxy> Proxy() const;

  // OV_APP_URL, from the map when present (even empty), else from the process environment when
  // set and not empty; else "app URL not set in config. A more recent version of Orvane may be
  // required".
  base::Result<std::string> AppURL() const;
  // OV_CONCURRENT_QUERY_COUNT as a decimal integer.
  base::Result<int64_t> ConcurrentQueryCount() const;
  // The four OV_SQL_ keys, checked in the order open conns, idle conns, lifetime, row limit; the
  // first missing or bad one gives its error.
  base::Result<SQLConfig> SQL() const;
  // OV_USER_FACING_DEFAULT_ERROR when present (even empty).
  base::Result<std::string> UserFacingDefaultError() const;
  // OV_RESPONSE_LIMIT; 0 when absent or not a decimal integer.
  int64_t ResponseLimit() const;
  // OV_PLUGIN_APP_CLIENT_SECRET, with the same fallback as AppURL; else
  // "PluginAppClientSecret not set in config".
  base::Result<std::string> PluginAppClientSecret() const;

 private:
  const std::string* Find(std::string_view key) const;
  // Notes where the values read on every call are; the map never changes after.
  void Index();
  std::string ComputeProxyHash() const;

  struct ProxyHashCache {
    std::once_flag once;
    std::string hash;
  };

  ConfigMap config_;
  const std::string* toggles_ = nullptr;        // OV_INSTANCE_FEATURE_TOGGLES_ENABLE in config_
  const std::string* proxy_key_ = nullptr;      // the proxy client key in config_
  std::unique_ptr<ProxyHashCache> proxy_hash_;  // made with a non-empty proxy key only
  mutable std::atomic<int8_t> ttl_toggle_{-1};  // -1 until asked, then 0 or 1
};

// A shared, immutable configuration over `config`.
std::shared_ptr<const OrvaneCfg> NewOrvaneCfg(ConfigMap config);

// Forms that accept a null configuration, as a plugin context may carry none.
// Equal: both null gives true, exactly one null gives false.
bool Equal(const OrvaneCfg* a, const OrvaneCfg* b);
// Diff: a null side counts as an empty map.
std::vector<std::string> Diff(const OrvaneCfg* a, const OrvaneCfg* b);
// ProxyHash: the empty text for null.
std::string ProxyHash(const OrvaneCfg* cfg);

// A child of `ctx` that carries `cfg` (possibly null) for OrvaneConfigFromContext. The middleware
// handler calls it for every call.
base::Context WithOrvaneConfig(const base::Context& ctx, std::shared_ptr<const OrvaneCfg> cfg);
// The configuration stored in `ctx`; a new, empty one when there is none or it is null. Never null.
std::shared_ptr<const OrvaneCfg> OrvaneConfigFromContext(const base::Context& ctx);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> ParseBoolText(std::string_view text);

}  // namespace orvane::config
