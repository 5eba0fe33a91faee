// Fuzzes the reading of a data source's proxy options: its JSON settings and the proxy's client
// settings in the host configuration. The input is the JSON settings, then, after the first NUL
// byte, host configuration entries separated by NUL bytes: each entry's first byte picks the key,
// the rest is the value. The options that come out are made into a client and a dialer (nothing
// is dialled).
//
// Checks, beyond "no crash, no sanitizer report": options come only for a data source that
// enabled the proxy, with the host's client settings; errors have a text and hold no secret.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"
#include "backend/proxy/proxy.h"
#include "config/orvane_cfg.h"

namespace {

using namespace orvane;
using namespace orvane::backend;

using orvane::fuzz::Check;

constexpr std::array<const char*, 12> kKeys = {
    config::kProxyServerEnabled, config::kProxyAllowInsecure, config::kProxyRootCACertVals,  config::kProxyClientCert,
    config::kProxyClientCertVal, config::kProxyClientKey,     config::kProxyClientKeyVal,    config::kProxyRootCACert,
    config::kProxyAddress,       config::kProxyServerName,    config::kFeatureTogglesEnable, "OV_FUZZ_OTHER"};

constexpr char kPassword[] = "fuzz-secret-password";

// The password may rightly be quoted from the plain settings or the host's values holding it.
bool CleanText(const std::string& message, std::string_view input) {
  return !message.empty() &&
         (input.find(kPassword) != std::string_view::npos || message.find(kPassword) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetDefaultLogger(log::NewStderrLogger(log::Level::Error));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  config::ConfigMap entries;
  if (nul != std::string_view::npos) {
    std::string_view rest = input.substr(nul + 1);
    while (!rest.empty()) {
      const size_t end = rest.find('\0');
      const std::string_view entry = rest.substr(0, end);
      if (!entry.empty()) {
        entries[kKeys[static_cast<unsigned char>(entry[0]) % kKeys.size()]] = std::string(entry.substr(1));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  DataSourceInstanceSettings ds;
  ds.Name = "fuzz";
  ds.Type = "fuzz-type";
  ds.JSONData.bytes = std::string(input.substr(0, nul));
  ds.DecryptedSecureJSONData["secureSocksProxyPassword"] = kPassword;
  const bool with_cfg = !entries.empty();
  const base::Context ctx =
      with_cfg ? config::WithOrvaneConfig(base::Context::Background(), config::NewOrvaneCfg(std::move(entries)))
               : base::Context::Background();

  auto options = proxy::ProxyOptionsFromContext(ds, ctx);
  if (!options.ok()) {
    const std::string message = options.error().Message();
    Check(CleanText(message, input), "a clean error text");
    return 0;
  }
  if (*options) {
    const proxy::Options& o = **options;
    Check(o.Enabled, "options only for a data source that enabled the proxy");
    Check(o.DatasourceName == ds.Name && o.DatasourceType == ds.Type, "the metric labels");
    Check(with_cfg || o.ClientCfg == nullptr, "client settings only from a host configuration");
  }
  auto client = proxy::ProxyClient(ds, ctx);
  Check(client.ok(), "the client reads the same options");
  if ((*client)->SecureSocksProxyEnabled()) {
    Check(*options && (*options)->ClientCfg, "enabled only with client settings");
    auto dialer = proxy::NewSecureSocksProxyContextDialer(*options);
    if (!dialer.ok()) {
      const std::string message = dialer.error().Message();
      Check(CleanText(message, input), "a clean error text");
    }
  }
  return 0;
}
