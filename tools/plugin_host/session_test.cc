#include "tools/plugin_host/session.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane::tools {
namespace {

TEST(Session, SplitsLinesIntoWords) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"  query --ref A\t--json {\"frames\":1}  ", {"query", "--ref", "A", "--json", "{\"frames\":1}"}},
      {"resource echo --body 'a b \"c\"'", {"resource", "echo", "--body", "a b \"c\""}},
      {R"(publish ok --data "{\"x\": \"a\\b\"}")", {"publish", "ok", "--data", R"({"x": "a\b"})"}},
      {"query --json ''", {"query", "--json", ""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto words = SplitCommandLine(c.line);
    ASSERT_TRUE(words.ok()) << c.line << ": " << words.error().Message();
    EXPECT_EQ(*words, c.words) << c.line;
  }
  EXPECT_EQ(SplitCommandLine("query --json '{\"a\"").error().Message(), "unterminated quote");
  EXPECT_EQ(SplitCommandLine("query --json \"x").error().Message(), "unterminated quote");
  EXPECT_EQ(SplitCommandLine("query 'a'b").error().Message(), "a quoted word must end at white space");
}

HostOptions SessionOptions() {
  const char* argv[] = {"plugin-host", "session", "./plugin", "--plugin-id", "my-id", "--call-timeout", "7"};
  return *ParseHostArgs(7, argv);
}

TEST(Session, LinesAreCommandsOfTheSessionsPlugin) {
  const HostOptions session = SessionOptions();
  base::Result<HostOptions> o = ParseSessionLine(session, {"resource", "echo", "--method", "POST"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->command, "resource");
  EXPECT_EQ(o->plugin, "./plugin");
  EXPECT_EQ(o->path, "echo");
  EXPECT_EQ(o->method, "POST");
  EXPECT_EQ(o->query.plugin_id, "my-id");
  EXPECT_EQ(o->call_timeout, std::chrono::seconds(7));
  o = ParseSessionLine(session, {"health", "--plugin-id", "other"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->query.plugin_id, "other");

  const struct {
    std::vector<std::string> words;
    const char* error;
  } refused[] = {
      {{"ui"}, "ui cannot run inside a session"},
      {{"demo"}, "demo cannot run inside a session"},
      {{"query", "--settings", "x.json"}, "--settings belongs on the session's command line"},
      {{"health", "--env", "A=B"}, "--env belongs on the session's command line"},
      {{"stream"}, "stream needs a PATH"},
      {{"nope"}, "unknown command \"nope\""},
  };
  for (const auto& c : refused) {
    base::Result<HostOptions> r = ParseSessionLine(session, c.words);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(Session, AFailedCommandDoesNotEndTheSession) {
  std::istringstream in("health\n\n# a comment\nnope\n  metrics  \nquery --ref B");  // no final line end
  std::vector<std::string> ran, errors;
  base::Error err = RunSession(
      SessionOptions(), in,
      [&](const HostOptions& o) -> base::Error {
        ran.push_back(o.command);
        return o.command == "metrics" ? base::New("metrics failed") : nullptr;
      },
      [&](const base::Error& e) { errors.push_back(e.Message()); });
  EXPECT_EQ(ran, (std::vector<std::string>{"health", "metrics", "query"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"unknown command \"nope\"", "metrics failed"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "2 of 4 commands failed");

  std::istringstream long_line(std::string(kMaxSessionLine + 10, 'x') + "\nhealth\n");
  ran.clear();
  errors.clear();
  err = RunSession(
      SessionOptions(), long_line,
      [&](const HostOptions& o) -> base::Error {
        ran.push_back(o.command);
        return nullptr;
      },
      [&](const base::Error& e) { errors.push_back(e.Message()); });
  EXPECT_EQ(ran, (std::vector<std::string>{"health"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "line longer than 1048576 bytes");
}

}  // namespace
}  // namespace orvane::tools
