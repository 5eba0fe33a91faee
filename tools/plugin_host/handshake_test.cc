#include "tools/plugin_host/handshake.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::tools {
namespace {

TEST(Handshake, ParsesPlainAndTlsLines) {
  base::Result<Handshake> h = ParseHandshake("1|2|unix|/tmp/plugin42|grpc|\n");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->core_version, 1);
  EXPECT_EQ(h->app_version, 2);
  EXPECT_EQ(h->Target(), "unix:/tmp/plugin42");
  EXPECT_EQ(h->server_cert_der, "");
  EXPECT_FALSE(h->multiplex);

  // Field 6 comes without padding; field 7 is the multiplexing announcement.
  h = ParseHandshake("1|2|unix|/s|grpc|AQID|true\r\n");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->server_cert_der, std::string("\x01\x02\x03"));
  EXPECT_TRUE(h->multiplex);

  h = ParseHandshake("1|2|tcp|127.0.0.1:1234|grpc|");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Target(), "127.0.0.1:1234");
}

TEST(Handshake, RefusesMalformedLinesWithTheReason) {
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"hello", "malformed handshake line \"hello\": want 6 or 7 fields separated by \"|\", got 1"},
      {"1|2|unix|/s|grpc|||", "want 6 or 7 fields separated by \"|\", got 8"},
      {"2|2|unix|/s|grpc|", "core protocol version \"2\" is not 1"},
      {"1|two|unix|/s|grpc|", "protocol version \"two\" is not a number"},
      {"1|3|unix|/s|grpc|", "plugin speaks protocol version 3, plugin-host speaks 2"},
      {"1|2|udp|/s|grpc|", "unsupported network \"udp\" (want unix or tcp)"},
      {"1|2|unix||grpc|", "empty address"},
      {"1|2|unix|/s|netrpc|", "plugin speaks wire protocol \"netrpc\", plugin-host speaks grpc"},
      {"1|2|unix|/s|grpc|not*base64", "server certificate is not base64: illegal base64 data at input byte 3"},
      {"\x01\x02", "malformed handshake line \"\\x01\\x02\""},
  };
  for (const auto& c : cases) {
    base::Result<Handshake> h = ParseHandshake(c.line);
    ASSERT_FALSE(h.ok()) << c.line;
    EXPECT_NE(h.error().Message().find(c.error), std::string::npos) << c.line << " -> " << h.error().Message();
  }
  // A plugin printing a huge first line gets a bounded message.
  base::Result<Handshake> h = ParseHandshake(std::string(100000, 'x'));
  ASSERT_FALSE(h.ok());
  EXPECT_LT(h.error().Message().size(), 300u);
}

TEST(Base64, DecodesWithAndWithoutPaddingAndRefusesGarbage) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\xff\x00\x80", 3)}) {
    const std::string padded = Base64Encode(bytes);
    std::string bare = padded;
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    EXPECT_EQ(Base64Decode(padded).value_or("?"), bytes) << padded;
    EXPECT_EQ(Base64Decode(bare).value_or("?"), bytes) << bare;
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_FALSE(Base64Decode("Y").ok());     // a lone sextet is no byte
  EXPECT_FALSE(Base64Decode("YW=").ok());   // padding only completes a group of four
  EXPECT_FALSE(Base64Decode("YW I").ok());  // no whitespace
  EXPECT_FALSE(Base64Decode("YWJ").ok());   // non-zero leftover bits: not the text of any bytes
}

TEST(Base64, PemWrapsAt64Columns) {
  const std::string pem = DerToPem(std::string(100, '\x01'));
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  const size_t first_nl = pem.find('\n', 28);
  EXPECT_EQ(first_nl - 28, 64u);
  EXPECT_NE(pem.find("\n-----END CERTIFICATE-----\n"), std::string::npos);
}

}  // namespace
}  // namespace orvane::tools
