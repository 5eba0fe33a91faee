#include "config/orvane_cfg.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "backend/log/default_logger.h"
#include "base/error.h"
#include "base/strings.h"
#include "config/pem.h"

namespace orvane::config {
namespace {

// WithOrvaneConfig stores under this key and OrvaneConfigFromContext reads it back. It has
// internal linkage, so other units have to go through those two functions.
const base::ContextKey<std::shared_ptr<const OrvaneCfg>> kOrvaneConfigKey;

// Callers pass fixed texts, which keeps key contents out of the log.
void LogWarn(const char* message) { backend::log::DefaultLogger().Warn(message); }

// Gives one piece more than there are separators, so the result is never empty: "" gives one empty
// piece and "a,,b" gives "a", "", "b". Callers that want no pieces for an empty value must test
// for it first.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t p = text.find(sep);
    out.emplace_back(text.substr(0, p));
    if (p == std::string_view::npos) return out;
    text.remove_prefix(p + 1);
  }
}

// A non-empty process environment variable.
const char* NonEmptyEnv(const char* name) {
  // Unset and empty both come back as null. The pointer belongs to the process environment, so
  // callers copy the text into a std::string at once.
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

base::Result<int64_t> RequiredInt(const OrvaneCfg& cfg, std::string_view key, const char* missing,
                                  const char* invalid) {
  auto it = cfg.Config().find(key);
  if (it == cfg.Config().end()) return base::New(missing);
  base::Result<int64_t> v = base::ParseInt<int64_t>(it->second, {.plus_sign = true});
  if (!v.ok()) return base::New(invalid);
  return *v;
}

}  // namespace

std::optional<bool> ParseBoolText(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return false;
  }
  return std::nullopt;
}

const std::string* OrvaneCfg::Find(std::string_view key) const {
  auto it = config_.find(key);
  return it == config_.end() ? nullptr : &it->second;
}

// The noted pointers lead into this object's own map nodes, so a copy or an assignment must run
// this again rather than take over the other object's pointers. The kept answers are dropped for
// the same reason: they belong to the former map. A once_flag can't be rearmed, so a fresh cache
// object is made, and none at all without a key, which ProxyHash reads as "no hash".
void OrvaneCfg::Index() {
  toggles_ = Find(kFeatureTogglesEnable);
  proxy_key_ = Find(kProxyClientKeyVal);
  proxy_hash_.reset();
  ttl_toggle_.store(-1, std::memory_order_relaxed);
  if (proxy_key_ != nullptr && !proxy_key_->empty()) proxy_hash_ = std::make_unique<ProxyHashCache>();
}

bool OrvaneCfg::FeatureToggleEnabled(std::string_view name) const {
  // An empty value lists no names, while the loop below would find one empty piece and match an
  // empty name.
  if (toggles_ == nullptr || toggles_->empty()) return false;
  std::string_view rest = *toggles_;
  for (;;) {
    const size_t comma = rest.find(',');
    // With no comma left, substr takes the whole rest, so the last name is compared before the
    // loop ends. For "a,,b" the pieces tried are "a", "" and "b", the same as Split gives, but
    // without building strings.
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string OrvaneCfg::Get(std::string_view key) const {
  const std::string* v = Find(key);
  return v != nullptr ? *v : std::string();
}

config::FeatureToggles OrvaneCfg::FeatureToggles() const {
  config::FeatureToggles toggles;
  const std::string* v = Find(kFeatureTogglesEnable);
  if (v == nullptr || v->empty()) return toggles;
  // The set merges repeated names, so "a,a" gives one entry.
  for (std::string& name : Split(*v, ',')) toggles.enabled.insert(std::move(name));
  return toggles;
}

std::vector<std::string> OrvaneCfg::Diff(const OrvaneCfg& other) const {
  // Both maps are sorted: one merge pass lists every differing key once.
  std::vector<std::string> out;
  auto a = config_.begin();
  auto b = other.config_.begin();
  while (a != config_.end() || b != other.config_.end()) {
    // The end tests come before the key comparison so that neither iterator is dereferenced at its
    // end. For x=1, y=2 against x=1, z=3, the equal x moves both sides on, then y and z are each
    // listed as one-sided.
    if (b == other.config_.end() || (a != config_.end() && a->first < b->first)) {
      out.push_back((a++)->first);
    } else if (a == config_.end() || b->first < a->first) {
      out.push_back((b++)->first);
    } else {
      if (a->second != b->second) out.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return out;
}

std::string OrvaneCfg::ProxyHash() const {
  if (proxy_hash_ == nullptr) return std::string();
  // Threads that ask at the same time wait here until the hash is filled in. An empty result is
  // kept as well, which is why a bad key isn't decoded and logged again.
  std::call_once(proxy_hash_->once, [this] { proxy_hash_->hash = ComputeProxyHash(); });
  return proxy_hash_->hash;
}

std::string OrvaneCfg::ComputeProxyHash() const {
  // Not null here: ProxyHash calls this with a cache present, and Index makes the cache for a
  // non-empty key alone.
  const std::string* key = proxy_key_;
  std::optional<PemBlock> block = DecodeFirstPemBlock(*key);
  if (!block) {
    LogWarn("ProxyHash(): key contents are not PEM-encoded");
    return std::string();
  }
  if (block->type != "PRIVATE KEY") {
    LogWarn("ProxyHash(): key contents are not PEM-encoded private key");
    return std::string();
  }
  if (block->bytes.size() < 3) {
    LogWarn("ProxyHash(): key contents too short");
    return std::string();
  }
  // The hash ends up in instance keys, which are logged, so it is taken from a digest of the key
  // rather than from the key's own bytes; any change of the key changes it.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(block->bytes.data(), block->bytes.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 ||
      digest_len < 3) {
    return std::string();
  }
  // Three bytes are 24 bits, which base64 writes as exactly four characters without padding.
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), 3));
}

base::Result<config::Proxy> OrvaneCfg::Proxy() const {
  const std::string* enabled = Find(kProxyServerEnabled);
  // Returns before the other keys are read, so a malformed setting of a disabled proxy can't fail
  // the call.
  if (enabled == nullptr || *enabled != "true") return config::Proxy{};

  auto cfg = std::make_shared<config::ClientCfg>();
  if (const std::string* v = Find(kProxyAllowInsecure); v != nullptr && !v->empty()) {
    std::optional<bool> b = ParseBoolText(*v);
    // The value itself stays out of the text: configuration values may be sensitive.
    if (!b) return base::Errorf("parsing %s, value must be a boolean: invalid syntax", kProxyAllowInsecure);
    cfg->AllowInsecure = *b;
  }
  // An empty value must leave the list empty. Splitting it would give one empty certificate text.
  if (const std::string* v = Find(kProxyRootCACertVals); v != nullptr && !v->empty()) {
    cfg->RootCAsVals = Split(*v, ',');
  }
  cfg->ClientCert = Get(kProxyClientCert);
  cfg->ClientCertVal = Get(kProxyClientCertVal);
  cfg->ClientKey = Get(kProxyClientKey);
  cfg->ClientKeyVal = Get(kProxyClientKeyVal);
  cfg->ProxyAddress = Get(kProxyAddress);
  cfg->ServerName = Get(kProxyServerName);
  // Split unconditionally, unlike the certificate values above: an absent or empty key gives a
  // list with one empty path. The pieces are owned strings, so they outlive the temporary that Get
  // returns.
  cfg->RootCAs = Split(Get(kProxyRootCACert), ' ');
  return config::Proxy{std::move(cfg)};
}

base::Result<std::string> OrvaneCfg::AppURL() const {
  if (const std::string* v = Find(kAppURL)) return *v;
  if (const char* env = NonEmptyEnv(kAppURL)) return std::string(env);
  return base::New("app URL not set in config. A more recent version of Orvane may be required");
}

base::Result<int64_t> OrvaneCfg::ConcurrentQueryCount() const {
  return RequiredInt(*this, kConcurrentQueryCount, "ConcurrentQueryCount not set in config",
                     "ConcurrentQueryCount cannot be converted to integer");
}

base::Result<SQLConfig> OrvaneCfg::SQL() const {
  SQLConfig sql;
  // Each step returns on failure, so the order of these statements decides which error is reported
  // when several keys are bad.
  ORVANE_ASSIGN_OR_RETURN(
      sql.DefaultMaxOpenConns,
      RequiredInt(*this, kSQLMaxOpenConnsDefault, "SQLDatasourceMaxOpenConnsDefault not set in config",
                  "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"));
  ORVANE_ASSIGN_OR_RETURN(
      sql.DefaultMaxIdleConns,
      RequiredInt(*this, kSQLMaxIdleConnsDefault, "SQLDatasourceMaxIdleConnsDefault not set in config",
                  "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"));
  ORVANE_ASSIGN_OR_RETURN(
      sql.DefaultMaxConnLifetimeSeconds,
      RequiredInt(*this, kSQLMaxConnLifetimeSecondsDefault, "SQLDatasourceMaxConnLifetimeDefault not set in config",
                  "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"));
  ORVANE_ASSIGN_OR_RETURN(sql.RowLimit, RequiredInt(*this, kSQLRowLimit, "RowLimit not set in config",
                                                    "RowLimit in config is not a valid integer"));
  return sql;
}

base::Result<std::string> OrvaneCfg::UserFacingDefaultError() const {
  if (const std::string* v = Find(kUserFacingDefaultError)) return *v;
  return base::New("UserFacingDefaultError not set in config");
}

int64_t OrvaneCfg::ResponseLimit() const {
  const std::string* v = Find(kResponseLimit);
  if (v == nullptr) return 0;
  return base::ParseInt<int64_t>(*v, {.plus_sign = true}).value_or(0);
}

base::Result<std::string> OrvaneCfg::PluginAppClientSecret() const {
  if (const std::string* v = Find(kAppClientSecret)) return *v;
  if (const char* env = NonEmptyEnv(kAppClientSecret)) return std::string(env);
  return base::New("PluginAppClientSecret not set in config");
}

std::shared_ptr<const OrvaneCfg> NewOrvaneCfg(ConfigMap config) {
  return std::make_shared<const OrvaneCfg>(std::move(config));
}

bool Equal(const OrvaneCfg* a, const OrvaneCfg* b) {
  // A null and an empty configuration are not equal, although Diff lists no keys between them.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

std::vector<std::string> Diff(const OrvaneCfg* a, const OrvaneCfg* b) {
  // Stands in for a null side. Both branches of each choice below are lvalues of the same type, so
  // no configuration is copied, and the result holds its own strings.
  const OrvaneCfg empty;
  return (a != nullptr ? *a : empty).Diff(b != nullptr ? *b : empty);
}

std::string ProxyHash(const OrvaneCfg* cfg) { return cfg != nullptr ? cfg->ProxyHash() : std::string(); }

base::Context WithOrvaneConfig(const base::Context& ctx, std::shared_ptr<const OrvaneCfg> cfg) {
  return ctx.WithValue(kOrvaneConfigKey, std::move(cfg));
}

std::shared_ptr<const OrvaneCfg> OrvaneConfigFromContext(const base::Context& ctx) {
  const std::shared_ptr<const OrvaneCfg>* stored = ctx.Value(kOrvaneConfigKey);
  // Two nulls are possible: nothing stored in the context, or a null configuration stored by
  // WithOrvaneConfig.
  if (stored != nullptr && *stored != nullptr) return *stored;
  return std::make_shared<const OrvaneCfg>();
}

}  // namespace orvane::config
