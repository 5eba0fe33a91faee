#include "backend/grpcplugin/handshake.h"

#include <gtest/gtest.h>

namespace orvane::backend::grpcplugin {
namespace {

TEST(MagicCookie, OnlyTheExactValueIsAccepted) {
  EXPECT_TRUE(MagicCookieAccepted("datasource"));
  EXPECT_FALSE(MagicCookieAccepted(nullptr));
  EXPECT_FALSE(MagicCookieAccepted(""));
  EXPECT_FALSE(MagicCookieAccepted("datasource "));
  EXPECT_FALSE(MagicCookieAccepted("Datasource"));
  EXPECT_FALSE(MagicCookieAccepted("app"));
}

TEST(ProtocolVersions, SplitsAtCommasAndKeepsTheInvalidPieces) {
  struct Case {
    std::string text;
    std::vector<int> versions;
    std::vector<std::string> invalid;
  };
  // Signs and leading zeros pass, so "+2,-1,007" gives 2, -1 and 7, while spaces and a 0x prefix
  // make a piece invalid. 2147483647 is the largest 32-bit int and still fits.
  const Case cases[] = {
      {"", {}, {}},
      {"2", {2}, {}},
      {"3,x", {3}, {"x"}},
      {"1,2,3", {1, 2, 3}, {}},
      {"+2,-1,007", {2, -1, 7}, {}},
      {" 2,2 ,", {}, {" 2", "2 ", ""}},
      {",", {}, {"", ""}},
      {"+,-,2x,0x2,1.0", {}, {"+", "-", "2x", "0x2", "1.0"}},
      // Digits that do not fit an int are not a version either.
      {"99999999999,2147483647", {2147483647}, {"99999999999"}},
  };
  for (const auto& c : cases) {
    ProtocolVersions got = ParseProtocolVersions(c.text);
    EXPECT_EQ(got.versions, c.versions) << c.text;
    EXPECT_EQ(got.invalid, c.invalid) << c.text;
  }
}

TEST(ProtocolVersions, InvalidPieceMessageQuotesThePiece) {
  EXPECT_EQ(InvalidVersionMessage("x"), "server sent invalid plugin version \"x\"\n");
  // The piece's own line feed comes out as a backslash and an n, so the only real one ends the
  // message.
  EXPECT_EQ(InvalidVersionMessage("a\"b\n"), "server sent invalid plugin version \"a\\\"b\\n\"\n");
}

TEST(ParseTrue, AcceptsExactlyTheTrueSpellings) {
  for (const char* yes : {"1", "t", "T", "true", "True", "TRUE"}) EXPECT_TRUE(ParseTrue(yes)) << yes;
  for (const char* no : {"", "0", "f", "false", "yes", "tRUE", "true ", "2"}) {
    EXPECT_FALSE(ParseTrue(no)) << no;
  }
}

TEST(HandshakeLine, HasSixFieldsEndedByALineFeed) {
  HandshakeInfo info;
  info.address = "/tmp/plugin123";
  EXPECT_EQ(FormatHandshakeLine(info), "1|2|unix|/tmp/plugin123|grpc|\n");
  info.server_cert = "MIIB";
  EXPECT_EQ(FormatHandshakeLine(info), "1|2|unix|/tmp/plugin123|grpc|MIIB\n");
  info.multiplex_field = true;
  EXPECT_EQ(FormatHandshakeLine(info), "1|2|unix|/tmp/plugin123|grpc|MIIB|true\n");
}

}  // namespace
}  // namespace orvane::backend::grpcplugin
