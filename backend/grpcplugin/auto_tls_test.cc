#include "backend/grpcplugin/auto_tls.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace orvane::backend::grpcplugin {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string NameEntry(X509* cert, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
  return buf;
}

// Seconds from `t` to the instant `unix`.
int64_t DiffSeconds(const ASN1_TIME* t, int64_t unix) {
  int days = 0, secs = 0;
  ASN1_TIME* ref = ASN1_TIME_set(nullptr, static_cast<time_t>(unix));
  ASN1_TIME_diff(&days, &secs, ref, t);
  ASN1_TIME_free(ref);
  return static_cast<int64_t>(days) * 86400 + secs;
}

TEST(ServerCertificate, HasTheFieldsTheHostChecks) {
  const base::Time now = base::Time::Unix(1700000000);
  base::Result<ServerCertificate> made = MakeServerCertificate(now);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_TRUE(ParseCertificateDer(made->cert_der).ok());
  X509Ptr cert = ParseDer(made->cert_der);
  ASSERT_NE(cert, nullptr);

  EXPECT_EQ(NameEntry(cert.get(), NID_commonName), "localhost");
  EXPECT_EQ(NameEntry(cert.get(), NID_organizationName), kCertificateOrganization);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  // Self-signed with an ECDSA key on P-521.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char curve[64] = {};
  size_t curve_len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &curve_len), 1);
  EXPECT_STREQ(curve, "secp521r1");
  EXPECT_EQ(X509_verify(cert.get(), key), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA512);

  // Serial below 2^128 and positive.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_zero(serial));
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  // Valid from 30 seconds before the start to 262980 hours after it.
  EXPECT_EQ(DiffSeconds(X509_get0_notBefore(cert.get()), now.Unix()), -30);
  EXPECT_EQ(DiffSeconds(X509_get0_notAfter(cert.get()), now.Unix()), int64_t{262980} * 3600);

  // A certificate authority, with the key usages and extended key usages of both ends.
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  const uint32_t usage = X509_get_key_usage(cert.get());
  EXPECT_EQ(usage,
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 1);

  // The PEM forms carry the same certificate and a private key.
  EXPECT_EQ(made->cert_pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(made->key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  CertPool pool = ParseCertPool(made->cert_pem);
  EXPECT_EQ(pool.count, 1);
  EXPECT_EQ(pool.pem, made->cert_pem);
}

TEST(ServerCertificate, EachStartMakesANewKeyAndSerial) {
  base::Result<ServerCertificate> a = MakeServerCertificate();
  base::Result<ServerCertificate> b = MakeServerCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->cert_der, b->cert_der);
  EXPECT_NE(a->key_pem, b->key_pem);
  EXPECT_FALSE(ParseCertificateDer("not der").ok());
  EXPECT_FALSE(ParseCertificateDer(a->cert_der + "x").ok());
}

TEST(CertPool, KeepsEveryCertificateThatParsesAndSkipsTheRest) {
  base::Result<ServerCertificate> a = MakeServerCertificate();
  base::Result<ServerCertificate> b = MakeServerCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  std::string damaged = b->cert_pem;
  damaged[40] = damaged[40] == 'A' ? 'B' : 'A';  // inside the base64 body
  damaged.replace(70, 10, "!!!!!!!!!!");
  const std::string text = "leading text\n" + a->key_pem + damaged + a->cert_pem +
                           "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n" + b->cert_pem +
                           "-----BEGIN CERTIFICATE-----\nunterminated";
  CertPool pool = ParseCertPool(text);
  EXPECT_EQ(pool.count, 2);
  EXPECT_EQ(pool.pem, a->cert_pem + b->cert_pem);

  for (const char* nothing : {"", "garbage", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"}) {
    CertPool none = ParseCertPool(nothing);
    EXPECT_EQ(none.count, 0) << nothing;
    EXPECT_EQ(none.pem, "");
  }
}

TEST(Base64NoPadding, UsesTheStandardAlphabetWithoutPadding) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64NoPadding(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace orvane::backend::grpcplugin
