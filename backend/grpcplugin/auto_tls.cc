#include "backend/grpcplugin/auto_tls.h"

#include <grpcpp/security/server_credentials.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

#include "base/strings.h"

namespace orvane::backend::grpcplugin {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

// An error naming the failed step, with OpenSSL's own reason when it left one; clears the
// thread's OpenSSL error queue so that later steps start clean.
base::Error SslError(const char* step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::New(step);
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return base::Errorf("%s: %s", step, reason);
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

constexpr int64_t kValidBeforeSeconds = 30;
constexpr int64_t kValidHours = 262980;

base::Error AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (ext == nullptr || X509_add_ext(cert, ext.get(), -1) != 1) {
    return SslError(base::StrFormat("add certificate extension %s", OBJ_nid2sn(nid)).c_str());
  }
  return nullptr;
}

}  // namespace

base::Result<ServerCertificate> MakeServerCertificate(base::Time now) {
  PkeyPtr key(EVP_EC_gen("P-521"));
  if (key == nullptr) return SslError("generate ECDSA P-521 key");

  X509Ptr cert(X509_new());
  if (cert == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return SslError("make certificate");
  }

  // Serial: uniform below 2^128; zero is drawn again, since serial numbers must be positive.
  BnPtr serial(BN_new());
  if (serial == nullptr) return SslError("make serial number");
  do {
    if (BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
      return SslError("make serial number");
    }
  } while (BN_is_zero(serial.get()));
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return SslError("set serial number");
  }

  const time_t start = static_cast<time_t>(now.Unix() - kValidBeforeSeconds);
  const time_t end = static_cast<time_t>(now.Unix() + kValidHours * 3600);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), start) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), end) == nullptr) {
    return SslError("set validity");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string org(kCertificateOrganization);
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return SslError("set subject");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return SslError("set public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  ORVANE_RETURN_IF_ERROR(AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE"));
  ORVANE_RETURN_IF_ERROR(AddExtension(cert.get(), &ctx, NID_key_usage,
                                      "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"));
  ORVANE_RETURN_IF_ERROR(AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth"));
  ORVANE_RETURN_IF_ERROR(AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash"));
  ORVANE_RETURN_IF_ERROR(AddExtension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost"));

  if (X509_sign(cert.get(), key.get(), EVP_sha512()) <= 0) return SslError("sign certificate");

  ServerCertificate out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (cert_bio == nullptr || key_bio == nullptr || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("encode certificate as PEM");
  }
  out.cert_pem = BioContents(cert_bio.get());
  out.key_pem = BioContents(key_bio.get());

  unsigned char* der = nullptr;
  int der_len = i2d_X509(cert.get(), &der);
  if (der_len <= 0) return SslError("encode certificate as DER");
  out.cert_der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);
  return out;
}

base::Error ParseCertificateDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert == nullptr) return SslError("parse certificate");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::New("parse certificate: trailing data");
  }
  return nullptr;
}

CertPool ParseCertPool(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  CertPool pool;
  size_t pos = 0;
  // Each certificate block is read on its own, so that one damaged block does not hide the
  // certificates after it.
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    end += kEnd.size();
    std::string_view block = pem.substr(pos, end - pos);
    pos = end;
    BioPtr in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (in == nullptr) continue;
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (cert == nullptr) {
      ERR_clear_error();
      continue;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (out == nullptr || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
      ERR_clear_error();
      continue;
    }
    pool.pem += BioContents(out.get());
    ++pool.count;
  }
  return pool;
}

std::string Base64NoPadding(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

base::Result<std::shared_ptr<grpc::ServerCredentials>> MutualTLSCredentials(const ServerCertificate& cert,
                                                                            const CertPool& pool) {
  grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_key_cert_pairs.push_back({cert.key_pem, cert.cert_pem});
  if (pool.count > 0) {
    options.pem_root_certs = pool.pem;
  } else {
    ORVANE_ASSIGN_OR_RETURN(ServerCertificate nobody, MakeServerCertificate());
    options.pem_root_certs = nobody.cert_pem;
  }
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::SslServerCredentials(options);
  if (creds == nullptr) return base::New("make TLS server credentials");
  return creds;
}

}  // namespace orvane::backend::grpcplugin
