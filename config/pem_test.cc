#include "config/pem.h"

#include <gtest/gtest.h>

namespace orvane::config {
namespace {

TEST(Base64, RfcVectorsBothWays) {
  using namespace std::string_literals;
  const std::pair<std::string, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\x00"s, "//4A"},
  };
  for (const auto& [bytes, encoded] : cases) {
    EXPECT_EQ(Base64Encode(bytes), encoded);
    EXPECT_EQ(Base64Decode(encoded), bytes) << encoded;
  }
}

TEST(Base64, DecodeIgnoresLineBreaksAndRejectsBadText) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(Base64Decode(" Zm9v\tYg== "), "foob");
  const char* bad[] = {"Zm9", "Zm9v!", "Z=9v", "Zg=a", "Zg==Zm9v", "Z===", "====", "Zm9-"};
  for (const char* text : bad) EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
}

TEST(Pem, FindsFirstValidBlock) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> type;  // nullopt: no block
    std::string bytes;
  };
  const Case cases[] = {
      {"plain", "-----BEGIN PRIVATE KEY-----\nZm9vYmFy\n-----END PRIVATE KEY-----\n", "PRIVATE KEY", "foobar"},
      {"no final newline", "-----BEGIN X-----\nZm9v\n-----END X-----", "X", "foo"},
      {"crlf", "-----BEGIN X-----\r\nZm9v\r\nYmFy\r\n-----END X-----\r\n", "X", "foobar"},
      {"leading text", "some comment\n-----BEGIN X-----\nZm9v\n-----END X-----\n", "X", "foo"},
      {"headers skipped", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: A,B\n\nZm9v\n-----END X-----\n", "X",
       "foo"},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", "X", ""},
      {"second block after a broken one",
       "-----BEGIN A-----\n!!!\n-----END A-----\n-----BEGIN B-----\nZm9v\n-----END B-----\n", "B", "foo"},
      {"first of two", "-----BEGIN A-----\nZm9v\n-----END A-----\n-----BEGIN B-----\nYmFy\n-----END B-----\n", "A",
       "foo"},
      {"not pem", "just text", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
      {"missing end", "-----BEGIN X-----\nZm9v\n", std::nullopt, ""},
      {"end of another type", "-----BEGIN X-----\nZm9v\n-----END Y-----\n", std::nullopt, ""},
      {"text after end marker", "-----BEGIN X-----\nZm9v\n-----END X-----junk\n", std::nullopt, ""},
      {"begin not at line start", "x-----BEGIN X-----\nZm9v\n-----END X-----\n", std::nullopt, ""},
      {"unterminated type line", "-----BEGIN X\nZm9v\n-----END X-----\n", std::nullopt, ""},
      {"bad base64", "-----BEGIN X-----\nZm9\n-----END X-----\n", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PemBlock> block = DecodeFirstPemBlock(c.text);
    if (!c.type) {
      EXPECT_FALSE(block.has_value());
      continue;
    }
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, *c.type);
    EXPECT_EQ(block->bytes, c.bytes);
  }
}

}  // namespace
}  // namespace orvane::config
