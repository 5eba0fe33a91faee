// Fuzzes the reader of a data source's HTTP settings. The input is the JSON settings, then, after
// the first NUL byte, the secure settings: NUL-separated values given in turn to the secret keys
// the reader knows. What parses is turned into client options, directly and through the data
// source's instance settings.
//
// Checks, beyond "no crash, no sanitizer report": malformed settings give an error and never
// options; secrets are kept as given and never change an error text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "backend/httpclient/options.h"
#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"

namespace {

using namespace orvane;
using namespace orvane::backend;

using orvane::fuzz::Check;

constexpr std::array<const char*, 12> kSecureKeys = {"basicAuthPassword", "password",          "tlsCACert",
                                                     "tlsClientCert",     "tlsClientKey",      "sigV4AccessKey",
                                                     "sigV4SecretKey",    "sigV4SessionToken", "httpHeaderValue1",
                                                     "httpHeaderValue2",  "httpHeaderValue10", "custom"};

size_t g_sink = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetDefaultLogger(log::NewStderrLogger(log::Level::Error));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view json_data = input.substr(0, nul);
  std::map<std::string, std::string> secure;
  if (nul != std::string_view::npos) {
    std::string_view rest = input.substr(nul + 1);
    for (size_t i = 0;; ++i) {
      const size_t end = rest.find('\0');
      secure[kSecureKeys[i % kSecureKeys.size()]] = std::string(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  auto settings = httpclient::parseHTTPSettings(json_data, secure);
  if (settings.ok()) {
    Check(settings->SecureJSONData == secure, "the secure settings are kept as given");
    httpclient::Options options = settings->HTTPClientOptions();
    g_sink += options.Header.size();
    if (options.Timeouts) g_sink += static_cast<size_t>(options.Timeouts->Timeout.count());
  } else {
    // The secure settings never change the error: it cannot hold a secret.
    const std::string message = settings.error().Message();
    Check(!message.empty(), "an error has a text");
    auto plain = httpclient::parseHTTPSettings(json_data, {});
    Check(!plain.ok() && plain.error().Message() == message, "the same error without the secrets");
  }

  DataSourceInstanceSettings ds;
  ds.Name = "fuzz";
  ds.UID = "fuzz-uid";
  ds.Type = "fuzz-type";
  ds.BasicAuthEnabled = !secure.empty();
  ds.BasicAuthUser = "user";
  ds.JSONData.bytes = std::string(json_data);
  ds.DecryptedSecureJSONData = secure;
  httpclient::OptionsWithError both = httpclient::HTTPClientOptionsOrError(ds, base::Context::Background());
  if (!settings.ok()) Check(both.error != nullptr, "settings that don't parse give an error");
  auto options = httpclient::HTTPClientOptions(ds, base::Context::Background());
  Check(!options.ok() || settings.ok(), "instance settings whose JSON does not parse give no options");
  if (options.ok()) g_sink += options->Labels.size();
  return 0;
}
