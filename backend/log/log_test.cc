/*
 * Tests the logging interface without the JSON logger: level values and names, the attribute list
 * in a context, and what reaches Write. Two small Logger implementations record the entries they
 * get; both use the default constructor, so no threshold drops an entry.
 */
#include "backend/log/log.h"

#include <gtest/gtest.h>

namespace orvane::backend::log {
namespace {

TEST(Level, ValuesAndNames) {
  struct Case {
    Level level;
    int32_t value;
    std::string_view name;
  } cases[] = {
      {Level::NoLevel, 0, "all"},        {Level::Trace, 1, "trace"},
      {Level::Debug, 2, "debug"},        {Level::Info, 3, "info"},
      {Level::Warn, 4, "warn"},          {Level::Error, 5, "error"},
      {static_cast<Level>(6), 6, "all"}, {static_cast<Level>(-1), -1, "all"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int32_t>(c.level), c.value);
    EXPECT_EQ(LevelName(c.level), c.name) << c.value;
  }
}

TEST(ContextualAttributes, StoredListsAddUp) {
  base::Context root;
  EXPECT_TRUE(ContextualAttributes(root).empty());
  base::Context one = WithContextualAttributes(root, {"a", 1});
  base::Context two = WithContextualAttributes(one, {"b", "x"});
  // Two pairs make four elements, the parent's first: "a", 1, "b", "x".
  ASSERT_EQ(ContextualAttributes(two).size(), 4u);
  EXPECT_EQ(ContextualAttributes(two)[0].As<std::string>(), "a");
  EXPECT_EQ(ContextualAttributes(two)[1].As<int>(), 1);
  EXPECT_EQ(ContextualAttributes(two)[3].As<std::string>(), "x");
  EXPECT_EQ(ContextualAttributes(one).size(), 2u);  // the parent is unchanged
}

// A plugin's own logger: with no level setting of its own, every entry reaches Write.
class RecordingLogger final : public Logger {
 public:
  std::shared_ptr<Logger> FromContext(const base::Context&) const override { return nullptr; }
  log::Level Level() const override { return log::Level::Debug; }
  std::shared_ptr<Logger> With(std::span<const base::Any>) const override { return nullptr; }
  // Mutable because Write is const but has to record.
  mutable std::vector<std::pair<log::Level, size_t>> entries;

 protected:
  void Write(log::Level level, std::string_view, std::span<const PairArg> pairs) const override {
    entries.emplace_back(level, pairs.size());
  }
};

TEST(Logger, OwnImplementationsGetEveryEntry) {
  RecordingLogger l;
  Trace(l, "t");
  l.Debug("d", "k", 1);
  l.Error("e", "k", 1, "lone");
  // The one entry missing from the expected list: NoLevel is refused even with the lowest
  // threshold.
  l.Log(Level::NoLevel, "never");
  // The vector holds Any values, which selects the LogPairs overload that builds the PairArg list
  // itself.
  l.LogPairs(Level::Warn, "w", std::vector<base::Any>{"k", 2});
  EXPECT_EQ(l.entries, (std::vector<std::pair<Level, size_t>>{
                           {Level::Trace, 0}, {Level::Debug, 2}, {Level::Error, 3}, {Level::Warn, 2}}));
}

TEST(Logger, FrontsPassTextsAsViewsAndOtherValuesAsAny) {
  struct Capture final : Logger {
    std::shared_ptr<Logger> FromContext(const base::Context&) const override { return nullptr; }
    log::Level Level() const override { return log::Level::Debug; }
    std::shared_ptr<Logger> With(std::span<const base::Any>) const override { return nullptr; }
    mutable std::vector<std::string> seen;
    void Write(log::Level, std::string_view, std::span<const PairArg> pairs) const override {
      for (const PairArg& p : pairs) {
        // The text is copied because a PairArg is valid only during the call.
        seen.push_back(p.is_text() ? "text:" + std::string(p.text()) : "any:" + p.value()->TypeName());
      }
    }
  } l;
  const std::string s = "str";
  const char* null_text = nullptr;
  char buf[] = "buf";
  const base::Any any = int64_t{5};
  // One argument for each way through ToPairArg. The array `buf` is no pointer but converts to a
  // view; the null char pointer leaves its slot empty and shows as "nil"; 1 and the error are put
  // into an Any, while `any` is passed on as it is and not wrapped again.
  l.Info("m", "lit", s, std::string_view("view"), buf, null_text, 1, any, base::Error());
  EXPECT_EQ(l.seen, (std::vector<std::string>{"text:lit", "text:str", "text:view", "text:buf", "any:nil", "any:int",
                                              "any:long", "any:orvane::base::Error"}));
}

}  // namespace
}  // namespace orvane::backend::log
