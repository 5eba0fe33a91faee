// TLS client connections over a Conn (OpenSSL), for the link to the secure SOCKS proxy and for the
// HTTP client's https targets.
//
// A `TLSClientConfig` is made once (per dialer or per HTTP client) and shared by every connection
// made from it; it is immutable after it is made. The handshake and every read and write honour
// the call context as Conn operations do.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/proxy/conn.h"
#include "base/result.h"
#include "config/orvane_cfg.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvane::backend::proxy {

struct TLSClientConfig {
  std::shared_ptr<SSL_CTX> ctx;
  // Sent as SNI and, unless `verify` is false, matched against the peer's certificate.
  std::string server_name;
  bool verify = true;
};

// What a TLS client configuration is made of.
struct TLSClientParams {
  // Trusted roots, PEM; empty: the system's default roots.
  std::vector<std::string> root_pems;
  // The client certificate and its key, PEM; both empty: none, unless the pair is required.
  std::string client_cert_pem;
  std::string client_key_pem;
  // Load the pair even when both are empty, so that a missing pair fails here with the TLS
  // library's error rather than at every handshake (the proxy's mutual TLS always needs one).
  bool client_pair_required = false;
  bool insecure_skip_verify = false;
  std::string server_name;
  // TLS1_2_VERSION, TLS1_3_VERSION, ...; 0: the library's choice.
  int min_version = 0;
  int max_version = 0;
};

// Fails with the library's error text when a certificate or the key pair doesn't load (the texts
// never hold key material).
base::Result<TLSClientConfig> NewTLSClientConfig(const TLSClientParams& params);

// The whole content of a file; a file that can't be opened or read (a directory included) gives
// the system's error ("read <path>: is a directory").
base::Result<std::string> ReadFileContents(const std::string& path);

// The configuration for the secure SOCKS proxy: the one client certificate, the given root CAs as
// the only trusted roots, the server name `ServerName` and TLS 1.3 at least. Roots come from
// `RootCAsVals` when not empty, else from the files `RootCAs` ("root ca is invalid",
// "failed to append CA certificate to pool", "failed to append CA certificate <path>",
// "one or more root ca are required").
base::Result<TLSClientConfig> NewProxyTLSConfig(const config::ClientCfg& cfg);

// Runs the client handshake over `raw` and gives the encrypted stream, which owns `raw`.
base::Result<std::unique_ptr<Conn>> TLSClientHandshake(const base::Context& ctx, std::unique_ptr<Conn> raw,
                                                       const TLSClientConfig& config);

// A dialer that opens `forward` connections and runs the TLS handshake over them.
class TLSDialer final : public ContextDialer {
 public:
  TLSDialer(std::shared_ptr<const ContextDialer> forward, TLSClientConfig config)
      : forward_(std::move(forward)), config_(std::move(config)) {}
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) const override;

 private:
  std::shared_ptr<const ContextDialer> forward_;
  TLSClientConfig config_;
};

}  // namespace orvane::backend::proxy
