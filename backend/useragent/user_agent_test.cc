#include "backend/useragent/user_agent.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvane::backend::useragent {
namespace {

TEST(UserAgent, ParsesVersionOsAndArch) {
  struct Case {
    const char* text;
    const char* version;
    const char* os;
    const char* arch;
  };
  const Case cases[] = {
      {"Orvane/10.0.0 (linux; amd64)", "10.0.0", "linux", "amd64"},
      {"Orvane/7.0.0-beta1 (darwin; arm64)", "7.0.0-beta1", "darwin", "arm64"},
      {"Orvane/1.2.3+security-01.x (Windows10; X86)", "1.2.3+security-01.x", "Windows10", "X86"},
      // The suffix is any run without white space, bytes outside ASCII included.
      {"Orvane/1.2.3\xc3\xa9\xff (linux; amd64)", "1.2.3\xc3\xa9\xff", "linux", "amd64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<UserAgent> ua = Parse(c.text);
    ASSERT_TRUE(ua.ok()) << ua.error().Message();
    EXPECT_EQ(ua->OrvaneVersion(), c.version);
    EXPECT_EQ(ua->OS(), c.os);
    EXPECT_EQ(ua->Arch(), c.arch);
    EXPECT_EQ(ua->String(), c.text);  // the text form gives the parsed text back
  }
}

TEST(UserAgent, RejectsTextsThatDoNotMatchWhole) {
  const char* cases[] = {
      "",
      "Orvane/10.0.0 (linux; amd64) extra",  // text after the closing parenthesis
      "Orvane/10.0.0 (linux; amd64)\n",
      " Orvane/10.0.0 (linux; amd64)",
      "orvane/10.0.0 (linux; amd64)",
      "Orvane/10.0 (linux; amd64)",  // only two numbers
      "Orvane/v10.0.0 (linux; amd64)",
      "Orvane/10.0.0  (linux; amd64)",  // two spaces
      "Orvane/10.0.0 (linux;amd64)",
      "Orvane/10.0.0 (linux; amd_64)",  // arch is letters and digits only
      "Orvane/10.0.0 (linux x; amd64)",
      "Orvane/10.0.0 (; amd64)",
      "Orvane/10.0.0-be ta (linux; amd64)",  // white space in the suffix
      "Orvane/10.0.0 (linux; amd64",
      "Mozilla/5.0 (X11; Linux x86_64)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    base::Result<UserAgent> ua = Parse(text);
    ASSERT_FALSE(ua.ok());
    EXPECT_EQ(ua.error().Message(), "invalid user agent format");
  }
}

TEST(UserAgent, StringOfBuiltValue) {
  EXPECT_EQ(UserAgent("11.1.0", "linux", "arm64").String(), "Orvane/11.1.0 (linux; arm64)");
  EXPECT_EQ(UserAgent("", "", "").String(), "Orvane/ (; )");
}

TEST(UserAgent, ParseIsSafeFromManyThreads) {
  // Calls convert their user agents concurrently through one compiled pattern.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        base::Result<UserAgent> ua = Parse("Orvane/10.1." + std::to_string(i) + " (linux; amd64)");
        ASSERT_TRUE(ua.ok());
        EXPECT_EQ(ua->OrvaneVersion(), "10.1." + std::to_string(i));
        EXPECT_FALSE(Parse("Orvane/10.1 (linux; amd64)").ok());
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST(UserAgent, ParseSharedAgreesWithParseAcrossMoreTextsThanItKeeps) {
  // Texts that differ only late, a mix of good and bad ones, more than the cache keeps, each asked
  // for several times from several threads: every answer must be the one of Parse.
  std::vector<std::string> texts;
  for (size_t i = 0; i < 3 * kParseCacheSize; ++i) {
    texts.push_back("Orvane/10.1." + std::to_string(i) + (i % 3 == 0 ? " (linux; amd_64)" : " (linux; amd64)"));
  }
  texts.push_back(std::string("Orvane/1.2.3 (linux; amd64)\0x", 30));  // a NUL inside: no match
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          const std::string& text = texts[(i + static_cast<size_t>(t) * 5) % texts.size()];
          base::Result<UserAgent> want = Parse(text);
          std::shared_ptr<const UserAgent> got = ParseShared(text);
          ASSERT_EQ(got != nullptr, want.ok()) << text;
          if (got) {
            EXPECT_EQ(*got, *want);
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ParseShared(""), nullptr);
  // The same text gives the very same value while it is kept.
  EXPECT_EQ(ParseShared("Orvane/11.0.0 (linux; amd64)"), ParseShared("Orvane/11.0.0 (linux; amd64)"));
}

}  // namespace
}  // namespace orvane::backend::useragent
