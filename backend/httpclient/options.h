// The HTTP client options of a data source (`Options`) and the settings they are read from
// (`HTTPSettings`).
//
// A data source keeps its connection settings in the JSON settings and the decrypted secure
// settings that the host sends with the instance settings. `parseHTTPSettings` reads them,
// `HTTPSettings::HTTPClientOptions` turns them into `Options`, and `HTTPClientOptions` of the
// data-source and app instance settings does both, adding the labels, the custom options and,
// for data sources, the secure SOCKS proxy options. `NewClient` (client.h) makes a client of them.
//
// These are free functions over the instance-settings records rather than members of them: the
// records live in the backend layer below this one, which must not depend on the HTTP client.
//
// Plain records; a value belongs to whoever made it. Secrets (passwords, keys, tokens) are kept
// as given and never logged or put into an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common.h"
#include "backend/http_headers.h"
#include "backend/proxy/proxy.h"
#include "backend/proxy/tls.h"
#include "base/any.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace orvane::backend::httpclient {

using JSONObject = std::map<std::string, base::Any>;

struct TimeoutOptions {
  base::Duration Timeout{0};      // the whole request, answer included; 0: none
  base::Duration DialTimeout{0};  // the TCP connect
  base::Duration KeepAlive{0};    // TCP keep-alive interval; negative: off
  base::Duration TLSHandshakeTimeout{0};
  base::Duration ExpectContinueTimeout{0};  // the wait for "100 Continue" before sending a body
  int64_t MaxConnsPerHost = 0;              // 0: no limit
  int64_t MaxIdleConns = 0;                 // kept idle over all hosts; 0: no limit
  int64_t MaxIdleConnsPerHost = 0;          // kept idle per host; 0: 2
  base::Duration IdleConnTimeout{0};        // an idle connection is closed after; 0: never
};

struct BasicAuthOptions {
  std::string User;
  std::string Password;  // a secret
};

struct TLSOptions {
  std::string CACertificate;      // PEM; empty: the system's roots
  std::string ClientCertificate;  // PEM
  std::string ClientKey;          // PEM; a secret
  bool InsecureSkipVerify = false;
  std::string ServerName;
  int MinVersion = 0;  // TLS1_2_VERSION, ...; 0: the library's default
  int MaxVersion = 0;
};

struct SigV4Config {
  std::string AuthType, Profile, Service, AccessKey, SecretKey, SessionToken, AssumeRoleARN, ExternalID, Region;
};

// The largest response body a client accepts when the options name no limit: an answer is held
// whole in memory, so a back end must not be able to make the plugin hold more.
inline constexpr int64_t kDefaultResponseLimit = int64_t{64} << 20;  // 64 MiB

class Client;
struct Request;
struct TLSClientParamsRef;

// The HTTP client options. The first eight members are filled from settings; the callbacks are
// for plugins that adjust the client they make.
struct Options {
  std::shared_ptr<TimeoutOptions> Timeouts;
  std::shared_ptr<BasicAuthOptions> BasicAuth;
  std::shared_ptr<TLSOptions> TLS;
  std::shared_ptr<SigV4Config> SigV4;
  std::shared_ptr<proxy::Options> ProxyOptions;
  HTTPHeader Header;
  std::map<std::string, base::Any> CustomOptions;
  std::map<std::string, std::string> Labels;
  // Request hooks, run in order before each request is sent.
  std::vector<std::function<base::Error(Request&)>> Middlewares;
  std::function<void(const Options&, std::vector<std::function<base::Error(Request&)>>&)> ConfigureMiddleware;
  std::function<void(const Options&, Client&)> ConfigureClient;
  std::function<void(const Options&, proxy::Transport&)> ConfigureTransport;
  std::function<void(const Options&, TLSClientParamsRef&)> ConfigureTLSConfig;
  // Forward the host's forwarded headers (WithForwardedHTTPHeaders) with every request.
  bool ForwardHTTPHeaders = false;
  // The largest response body accepted, in bytes; 0 (or less): kDefaultResponseLimit. A larger
  // answer fails the request with the downstream error "response body larger than N bytes",
  // whether its Content-Length says so up front or the body grows past it (chunked, endless).
  int64_t ResponseLimit = 0;
};

// The TLS parameters as ConfigureTLSConfig may change them before the client's TLS context is
// made.
struct TLSClientParamsRef {
  proxy::TLSClientParams* params;
};

struct HTTPSettings {
  std::string Access;
  std::string URL;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string BasicAuthPassword;
  HTTPHeader Header;
  base::Duration Timeout{0};
  base::Duration DialTimeout{0};
  base::Duration KeepAlive{0};
  base::Duration TLSHandshakeTimeout{0};
  base::Duration ExpectContinueTimeout{0};
  int64_t MaxConnsPerHost = 0;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  base::Duration IdleConnTimeout{0};
  int64_t ResponseLimit = 0;  // "responseLimit", bytes; 0: the client's default (64 MiB)
  bool TLSClientAuth = false;
  bool TLSAuthWithCACert = false;
  bool TLSSkipVerify = false;
  std::string TLSServerName;
  std::string TLSCACert;
  std::string TLSClientCert;
  std::string TLSClientKey;
  bool SigV4Auth = false;
  std::string SigV4Region, SigV4AssumeRoleARN, SigV4AuthType, SigV4ExternalID, SigV4Profile, SigV4AccessKey,
      SigV4SecretKey, SigV4SessionToken;
  JSONObject JSONData;
  std::map<std::string, std::string> SecureJSONData;

  // Options from these settings (basic auth, TLS and SigV4 only when switched on).
  Options HTTPClientOptions() const;
};

// Reads the settings. `json_data` may be empty (no settings: the defaults). Members of the wrong
// JSON type are ignored (the field keeps its zero value); malformed JSON, or JSON that is not an
// object, gives the parser's error.
base::Result<HTTPSettings> parseHTTPSettings(std::string_view json_data,
                                             const std::map<std::string, std::string>& secure);

// Options together with an error: on a bad proxy configuration the options are still there,
// without proxy options, so a caller may log the error and go on; after malformed settings they
// are empty.
using OptionsResult = base::ValueWithError<Options>;

// The data source's options: its settings, basic auth from the instance record, the labels
// "datasource_name", "datasource_uid", "datasource_type", the custom options "orvaneData" and
// "orvaneSecureData", and the proxy options for the host configuration in `ctx`. A bad proxy
// configuration gives the options without proxy options together with its error; malformed
// settings give empty options and the parser's error.
OptionsResult HTTPClientOptions(const DataSourceInstanceSettings& settings, const base::Context& ctx);
// The app's options: its settings and the custom options (no labels, no proxy).
OptionsResult HTTPClientOptions(const AppInstanceSettings& settings, const base::Context& ctx);

// The same as HTTPClientOptions, in the form of a plain record.
struct OptionsWithError {
  Options options;
  base::Error error;
};
OptionsWithError HTTPClientOptionsOrError(const DataSourceInstanceSettings& settings, const base::Context& ctx);

}  // namespace orvane::backend::httpclient
