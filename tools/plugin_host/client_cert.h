// The client certificate that plugin-host presents for mutual TLS (--mtls): a fresh ECDSA P-256 key
// and a self-signed certificate for it, passed to the plugin as PEM in "PLUGIN_CLIENT_CERT" and
// used as the TLS client identity when connecting.
//
// Built on OpenSSL. Thread-safety: keeps no state; call from any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace orvane::tools {

struct ClientCertificate {
  std::string cert_pem;  // "-----BEGIN CERTIFICATE-----" ...
  std::string key_pem;   // PKCS #8 "-----BEGIN PRIVATE KEY-----" ...
};

// Subject and DNS name "localhost", organisation "plugin-host", valid from 30 seconds ago for one
// day, a certificate authority (critical basic constraints) with key usages digital signature,
// key agreement and certificate signing, extended key usages client and server authentication,
// signed with SHA-256. Errors name the OpenSSL step that failed ("make client certificate: ...").
base::Result<ClientCertificate> MakeClientCertificate();

}  // namespace orvane::tools
