// Automatic mutual TLS: when the host passes its client certificate(s) in "PLUGIN_CLIENT_CERT",
// the plugin makes a fresh self-signed server certificate, announces it in the handshake line and
// accepts only clients that present a certificate from the host's pool.
//
// Built on OpenSSL. Called once by the serving routine (serve.h) before the server starts; tests
// also use MakeServerCertificate to make client certificates. Thread-safety: the functions keep no
// state and may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace grpc {
class ServerCredentials;
}

namespace orvane::backend::grpcplugin {

// A certificate with its private key.
struct ServerCertificate {
  std::string cert_pem;  // "-----BEGIN CERTIFICATE-----" ...
  std::string key_pem;   // the private key in PKCS #8 PEM
  std::string cert_der;  // the certificate's DER bytes
};

// The organisation named in the server certificate's subject.
inline constexpr std::string_view kCertificateOrganization = "Orvane plugin";

// Makes an ECDSA P-521 key and a self-signed certificate for it: a random serial number below
// 2^128, subject common name "localhost" and organisation kCertificateOrganization, DNS name
// "localhost", valid from 30 seconds before `now` to 262980 hours after it, a certificate
// authority (critical basic constraints), key usages digital signature, key encipherment, key
// agreement and certificate signing, extended key usages server and client authentication,
// signed with SHA-512. Errors name the OpenSSL step that failed.
base::Result<ServerCertificate> MakeServerCertificate(base::Time now = base::Time::Now());

// Reads `der` back as an X.509 certificate (the check that the made certificate is usable).
base::Error ParseCertificateDer(std::string_view der);

// The certificates found in a PEM text, written again as PEM; blocks that are not certificates
// and certificates that do not parse are skipped.
struct CertPool {
  std::string pem;
  int count = 0;
};
CertPool ParseCertPool(std::string_view pem);

// Standard base64 (RFC 4648 alphabet) without "=" padding.
std::string Base64NoPadding(std::string_view bytes);

// Server credentials for mutual TLS: `cert` as the only server certificate, a client certificate
// required and verified against `pool` (minimum protocol TLS 1.2, the gRPC library's floor). With
// an empty pool no client can authenticate: a throwaway authority whose key is discarded stands in
// for it, because the library would otherwise refuse to verify against nothing.
base::Result<std::shared_ptr<grpc::ServerCredentials>> MutualTLSCredentials(const ServerCertificate& cert,
                                                                            const CertPool& pool);

}  // namespace orvane::backend::grpcplugin
