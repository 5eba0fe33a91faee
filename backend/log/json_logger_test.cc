/*
 * Compares whole output lines of the JSON line logger with expected texts. Most cases build a
 * Fixture, which joins a MemorySink to a logger with a fixed clock, then log through it or through
 * loggers derived from it and read the sink back. The FdSink cases write into real pipes instead,
 * and the timestamp cases use the wall clock or a clock they can set. Some cases change state of
 * the whole process (the TZ variable, the SIGPIPE action, static variables), so cases must not run
 * side by side in one process.
 */
#include "backend/log/json_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/writer.h"

namespace orvane::backend::log {
namespace {

// Every entry of these tests carries this instant, so lines compare as exact texts.
base::Time FixedClock() { return base::Time::Date(2025, 3, 4, 5, 6, 7, 123456999, base::Location::UTC()); }
// The clock's 123456999 nanoseconds appear as .123456: digits past the microsecond are cut, since
// rounding would give .123457.
constexpr std::string_view kFixed = R"("@level":"info","@message":"m","@timestamp":"2025-03-04T05:06:07.123456Z")";

// `rest` holds further members already encoded, sorted and joined by commas, without a leading
// comma. The result fits only Info entries with message "m", no logger name, and keys that sort
// after "@timestamp".
std::string InfoLine(std::string_view rest = "") {
  std::string line = "{" + std::string(kFixed);
  if (!rest.empty()) line += "," + std::string(rest);
  return line + "}";
}

// `sink` is declared before `logger` because members are initialized in declaration order and the
// logger's initializer reads `sink`.
struct Fixture {
  explicit Fixture(Level level = Level::Debug, std::string name = {})
      : sink(std::make_shared<MemorySink>()),
        logger(NewJSONLogger(sink, {.level = level, .name = std::move(name), .clock = &FixedClock})) {}
  std::shared_ptr<MemorySink> sink;
  std::shared_ptr<Logger> logger;
};

// A value without a JSON form.
struct Opaque {
  int x = 0;
};

// An error kind with a JSON form of its own.
class CodedError final : public base::ErrorImpl, public base::JsonMarshaler {
 public:
  std::string Message() const override { return "coded"; }
  // Writes {"code":42}, which the logger must prefer to the text "coded" from Message.
  bool MarshalJSON(json::Writer& w) const override {
    w.BeginObject();
    w.Key("code");
    w.Int(42);
    w.EndObject();
    return true;
  }
};

// Counts its copies, to show that dropped entries never build their pair list.
struct CopyCounter {
  // Shared by all instances, so a test must reset it before counting.
  static inline int copies = 0;
  CopyCounter() = default;
  // Declaring this constructor also suppresses the implicit move constructor, so a move into an
  // Any would be counted too.
  CopyCounter(const CopyCounter&) { ++copies; }
};

// The pairs are given as port, block, mutex and come out sorted by key; the numbers stay bare
// while the text "6060" keeps its quotes.
TEST(JSONLogger, WritesTheDocumentedLine) {
  Fixture f;
  f.logger->Info("Profiling enabled", "port", "6060", "blockProfileRate", 0, "mutexProfileRate", 0);
  EXPECT_EQ(f.sink->Contents(),
            R"({"@level":"info","@message":"Profiling enabled","@timestamp":"2025-03-04T05:06:07.123456Z",)"
            R"("blockProfileRate":0,"mutexProfileRate":0,"port":"6060"})"
            "\n");
}

TEST(JSONLogger, LevelNamesAndModule) {
  Fixture f(Level::Trace, "my-module");
  f.logger->Debug("m");
  f.logger->Info("m");
  f.logger->Warn("m");
  f.logger->Error("m");
  Trace(*f.logger, "m");
  // 9 is no named level but passes the Trace threshold (9 >= 1), so the entry is written, under
  // the name "all".
  f.logger->Log(static_cast<Level>(9), "m");
  std::vector<std::string> levels;
  for (const std::string& line : f.sink->Lines()) {
    EXPECT_NE(line.find(R"("@message":"m","@module":"my-module","@timestamp":)"), std::string::npos) << line;
    // "@level" is the first member here, so cutting at the first comma leaves text such as
    // {"@level":"debug" without a closing brace.
    levels.push_back(line.substr(0, line.find(',')));
  }
  EXPECT_EQ(levels, (std::vector<std::string>{R"({"@level":"debug")", R"({"@level":"info")", R"({"@level":"warn")",
                                              R"({"@level":"error")", R"({"@level":"trace")", R"({"@level":"all")"}));
}

TEST(JSONLogger, PairRules) {
  // A std::string, because a string_view cannot be joined to the literals below with +.
  const std::string fixed(kFixed);
  struct Case {
    const char* name;
    std::vector<base::Any> pairs;
    std::string want;  // all members
  } cases[] = {
      {"odd count", {"a", 1, 2}, fixed + R"(,"EXTRA_VALUE_AT_END":2,"a":1)"},
      {"lone value only", {"x"}, fixed + R"(,"EXTRA_VALUE_AT_END":"x")"},
      {"later key wins", {"a", 1, "b", true, "a", "two"}, fixed + R"(,"a":"two","b":true)"},
      {"error as message", {"error", base::Wrap(base::New("boom"), "failed")}, fixed + R"(,"error":"failed: boom")"},
      {"null error", {"error", base::Error()}, fixed + R"(,"error":null)"},
      {"error with its own form", {"error", base::MakeError<CodedError>()}, fixed + R"(,"error":{"code":42})"},
      {"ascending byte order",
       {"zeta", 1, "Alpha", 2, "beta", 3, "_u", 4},
       fixed + R"(,"Alpha":2,"_u":4,"beta":3,"zeta":1)"},
      // Digits and "<" come before "@" in byte order.
      {"non-text keys", {7, "seven", true, "yes"}, R"("7":"seven",)" + fixed + R"(,"true":"yes")"},
      {"escaped keys and values", {"<k>", "a&b"}, R"("\u003ck\u003e":"a\u0026b",)" + fixed},
      {"nested values", {"list", std::vector<base::Any>{1, "x"}}, fixed + R"(,"list":[1,"x"])"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // On this path every element reaches the logger as an Any, even keys and texts, whereas Info
    // hands texts on as views. That is also how keys such as 7 and true can be given in a table.
    f.logger->LogPairs(Level::Info, "m", c.pairs);
    EXPECT_EQ(f.sink->Contents(), "{" + c.want + "}\n") << c.name;
  }
}

TEST(JSONLogger, FixedMembersSortWithThePairsAndCanBeReplaced) {
  Fixture f;
  // Keys below "@" in byte order come first; a pair named like a fixed member replaces it.
  f.logger->Info("m", "0", "zero", "@message", "replaced", "@level", 5, "a", 1);
  EXPECT_EQ(f.sink->Contents(),
            R"({"0":"zero","@level":5,"@message":"replaced","@timestamp":"2025-03-04T05:06:07.123456Z","a":1})"
            "\n");
}

TEST(JSONLogger, MessageIsEscaped) {
  Fixture f;
  f.logger->Info("a<b>&c \"q\"\n");
  EXPECT_EQ(f.sink->Contents(),
            R"({"@level":"info","@message":"a\u003cb\u003e\u0026c \"q\"\n","@timestamp":"2025-03-04T05:06:07.123456Z"})"
            "\n");
}

TEST(JSONLogger, ValueWithoutJSONFormGivesTheWarnLine) {
  const std::string warn = R"({"@level":"info","@message":"m","@timestamp":"2025-03-04T05:06:07.123456Z",)"
                           R"("@warn":"logging contained values that don't serialize to json"})"
                           "\n";
  Fixture f;
  // Neither the bound pair nor the good pair "ok" shows up in the expected line: one bad value
  // drops every pair of the entry, not just its own.
  auto bound = f.logger->With({"bound", 1});
  bound->Info("m", "ok", 1, "bad", Opaque{});
  EXPECT_EQ(f.sink->Contents(), warn);

  // Also when the value is nested, bound, or a number JSON cannot hold.
  f.sink->Clear();
  f.logger->Info("m", "list", std::vector<base::Any>{1, Opaque{}});
  f.logger->With({"bad", Opaque{}})->Info("m");
  f.logger->Info("m", "nan", std::nan(""));
  EXPECT_EQ(f.sink->Contents(), warn + warn + warn);

  // The next entry of the family is whole again.
  f.sink->Clear();
  bound->Info("m");
  EXPECT_EQ(f.sink->Contents(), InfoLine(R"("bound":1)") + "\n");

  // With a name, "@module" survives in the warn line too, and "@warn" comes last because it sorts
  // after "@timestamp".
  Fixture named(Level::Debug, "mod");
  named.logger->Info("m", "bad", Opaque{});
  EXPECT_EQ(named.sink->Contents(),
            R"({"@level":"info","@message":"m","@module":"mod","@timestamp":"2025-03-04T05:06:07.123456Z",)"
            R"("@warn":"logging contained values that don't serialize to json"})"
            "\n");
}

TEST(JSONLogger, WithBindsPairsWithoutChangingTheReceiver) {
  Fixture f;
  // The pairs are bound out of key order, yet the lines show "a" before "b". Binding "a" again in
  // the next logger turns 2 into 3 there, while this logger goes on writing 2.
  auto a = f.logger->With({"b", 1, "a", 2});
  auto b = a->With({"a", 3, "c", 4});
  f.logger->Info("m");
  a->Info("m");
  b->Info("m");
  b->Info("m", "c", "call");  // a call pair replaces the bound one in this line only
  b->Info("m");
  EXPECT_EQ(f.sink->Lines(), (std::vector<std::string>{
                                 InfoLine(),
                                 InfoLine(R"("a":2,"b":1)"),
                                 InfoLine(R"("a":3,"b":1,"c":4)"),
                                 InfoLine(R"("a":3,"b":1,"c":"call")"),
                                 InfoLine(R"("a":3,"b":1,"c":4)"),
                             }));
}

TEST(JSONLogger, ExtraValuesInBoundPairs) {
  Fixture f;
  auto one = f.logger->With({"x", 1, "lone1"});
  // This list has an odd length again, so its own lone value competes with the one inherited from
  // `one`.
  auto two = one->With({"y", 2, "lone2"});
  auto kept = one->With({"y", 2});
  one->Info("m");
  two->Info("m");           // the newer extra value wins
  kept->Info("m");          // an even list keeps the parent's extra value
  one->Info("m", "lone3");  // and a lone call value replaces it
  EXPECT_EQ(f.sink->Lines(), (std::vector<std::string>{
                                 InfoLine(R"("EXTRA_VALUE_AT_END":"lone1","x":1)"),
                                 InfoLine(R"("EXTRA_VALUE_AT_END":"lone2","x":1,"y":2)"),
                                 InfoLine(R"("EXTRA_VALUE_AT_END":"lone1","x":1,"y":2)"),
                                 InfoLine(R"("EXTRA_VALUE_AT_END":"lone3","x":1)"),
                             }));
}

TEST(JSONLogger, FromContext) {
  Fixture f;
  auto base_logger = f.logger->With({"k", "v"});
  // The background context holds no attributes. The result is still a new object, but its lines
  // must equal those of its origin.
  auto same = base_logger->FromContext(base::Context::Background());
  EXPECT_NE(same.get(), base_logger.get());
  base_logger->Info("m", "n", 1);
  same->Info("m", "n", 1);
  std::vector<std::string> lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);

  f.sink->Clear();
  // The context gives "k" again, so "ctx" replaces the bound "v", and "user" is added; the result
  // is sorted like any other pairs.
  base::Context ctx = WithContextualAttributes(base::Context::Background(), {"user", "ann", "k", "ctx"});
  base_logger->FromContext(ctx)->Info("m");
  EXPECT_EQ(f.sink->Contents(), InfoLine(R"("k":"ctx","user":"ann")") + "\n");
}

TEST(JSONLogger, LevelFilteringComesFirst) {
  Fixture f(Level::Warn);
  CopyCounter::copies = 0;
  // Passed as a const lvalue, so putting it into an Any would have to run the counting copy
  // constructor. A count of 0 thus shows that the level was tested first.
  const CopyCounter counter;
  f.logger->Debug("m", "c", counter);
  f.logger->Info("m", "c", counter);
  // The derived logger has no level of its own: it takes the family's Warn setting and drops the
  // entry as well.
  f.logger->With({"k", 1})->Info("m", "c", counter);
  EXPECT_EQ(CopyCounter::copies, 0);
  EXPECT_EQ(f.sink->Contents(), "");
  EXPECT_FALSE(f.logger->Enabled(Level::Info));
  EXPECT_TRUE(f.logger->Enabled(Level::Warn));
  f.logger->Warn("m");
  f.logger->Error("m");
  EXPECT_EQ(f.sink->Lines().size(), 2u);
}

TEST(JSONLogger, LevelOfTheLogger) {
  struct Case {
    int32_t setting;
    Level want;
  } cases[] = {
      {-3, Level::Debug}, {0, Level::Debug}, {1, Level::Debug}, {2, Level::Debug},
      {3, Level::Info},   {4, Level::Warn},  {5, Level::Error}, {6, Level::NoLevel},
  };
  for (const Case& c : cases) {
    // Settings such as -3 and 6 are valid values of Level because the enum has a fixed underlying
    // type. At 6 not even Error passes (5 < 6), so the logger reports NoLevel; at 1 Trace passes
    // too, but Debug is reported.
    Fixture f(static_cast<Level>(c.setting));
    EXPECT_EQ(f.logger->Level(), c.want) << c.setting;
    EXPECT_EQ(f.logger->With({"a", 1})->Level(), c.want) << c.setting;
  }
  // NoLevel entries are never written, whatever the setting.
  Fixture f(Level::NoLevel);
  // Setting and entry are both 0 here, so the numeric compare alone would let the entry through;
  // the separate NoLevel test in Enabled stops it.
  f.logger->Log(Level::NoLevel, "m");
  EXPECT_EQ(f.sink->Contents(), "");
}

// The zone part of a log timestamp, or "bad form" unless it reads YYYY-MM-DDTHH:MM:SS.ffffff then
// the zone ("Z" or a sign, two digits, ":" and two digits).
std::string ZoneOfTimestamp(std::string_view ts) {
  // A 'd' stands for one digit; every other character must match itself. The form covers 26
  // characters, and what follows them is the zone.
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.dddddd";
  if (ts.size() < kForm.size()) return "bad form";
  for (size_t i = 0; i < kForm.size(); ++i) {
    // The cast matters because isdigit is undefined for negative char values.
    if (kForm[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(ts[i])) : ts[i] != kForm[i]) {
      return "bad form";
    }
  }
  std::string_view zone = ts.substr(kForm.size());
  if (zone == "Z") return std::string(zone);
  // In "+01:00" the sign is at 0, the colon at 3 and the digits at 1, 2, 4 and 5. The length test
  // comes first, so the indexing below stays in range.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return "bad form";
  for (size_t i : {1, 2, 4, 5}) {
    if (!std::isdigit(static_cast<unsigned char>(zone[i]))) return "bad form";
  }
  return std::string(zone);
}

// Runs `body` on a fresh thread with TZ set to `tz` (each thread caches the zone of the current
// second, so a new thread sees the new zone at once).
void InZone(const char* tz, const std::function<void()>& body) {
  std::string old;
  const char* was = std::getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned; afterwards `was` only
  // tells whether TZ was set at all.
  if (was != nullptr) old = was;
  setenv("TZ", tz, 1);
  tzset();
  // The thread is joined before TZ is put back, because the variable belongs to the whole process
  // and the body must see the new zone throughout.
  std::thread(body).join();
  if (was != nullptr) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(JSONLogger, TimestampIsTheWallClockInTheLocalZone) {
  struct Case {
    // POSIX counts TZ offsets westward, so the signs are reversed: "XST-1" lies one hour ahead of
    // UTC and is written "+01:00", while "YST+5:30" gives "-05:30".
    const char* tz;
    const char* zone;
  } cases[] = {{"UTC", "Z"}, {"XST-1", "+01:00"}, {"YST+5:30", "-05:30"}};
  for (const Case& c : cases) {
    InZone(c.tz, [&] {
      auto sink = std::make_shared<MemorySink>();
      auto logger = NewJSONLogger(sink);
      // The two readings enclose the entry's own clock reading. All three are compared in
      // microseconds, as the finer digits are missing from the line.
      const int64_t before = base::Time::Now().UnixMicro();
      logger->Info("m");
      const int64_t after = base::Time::Now().UnixMicro();

      std::vector<std::string> lines = sink->Lines();
      // A failed ASSERT returns from this lambda only, so InZone still restores TZ.
      ASSERT_EQ(lines.size(), 1u);
      const std::string_view prefix = R"({"@level":"info","@message":"m","@timestamp":")";
      ASSERT_EQ(lines[0].substr(0, prefix.size()), prefix);
      ASSERT_EQ(lines[0].substr(lines[0].size() - 2), "\"}");
      // What lies between the prefix and the closing quote and brace, two characters.
      const std::string timestamp = lines[0].substr(prefix.size(), lines[0].size() - 2 - prefix.size());
      EXPECT_EQ(ZoneOfTimestamp(timestamp), c.zone) << timestamp;
      base::Result<base::Time> t = base::Time::ParseRFC3339(timestamp);
      ASSERT_TRUE(t.ok());
      EXPECT_GE(t->UnixMicro(), before);
      EXPECT_LE(t->UnixMicro(), after);
    });
  }
}

TEST(JSONLogger, TimestampCutsToMicroseconds) {
  struct Case {
    int64_t second;  // of 2025-03-04T05:06 UTC
    int64_t nanos;
    base::Location loc;  // the zone the clock gives the instant in
    // In the third row 999 ns is less than a microsecond and gives .000000, and 05:06 minus 9:30
    // falls on the previous day at 19:36. Rows of the same second change zone between them, so a
    // reused date text must not carry over the old zone.
    const char* want;
  } cases[] = {
      {7, 999999999, base::Location::UTC(), "2025-03-04T05:06:07.999999Z"},
      {7, 1000, base::Location::UTC(), "2025-03-04T05:06:07.000001Z"},  // same second
      {7, 999, base::Location::Fixed(-(9 * 3600 + 30 * 60)), "2025-03-03T19:36:07.000000-09:30"},
      {7, 123456789, base::Location::Fixed(3600), "2025-03-04T06:06:07.123456+01:00"},
      {8, 5000, base::Location::Fixed(3600), "2025-03-04T06:06:08.000005+01:00"},
      {8, 0, base::Location::UTC(), "2025-03-04T05:06:08.000000Z"},
  };
  // One logger for all, so that entries of the same second follow each other.
  static base::Time instant;
  auto sink = std::make_shared<MemorySink>();
  // The clock is a plain function pointer, to which only a lambda without captures converts; hence
  // `instant` is static.
  auto logger = NewJSONLogger(sink, {.level = Level::Debug, .name = "", .clock = [] { return instant; }});
  for (const Case& c : cases) {
    // Built in UTC and then moved to the row's zone, so that rows with the same `second` name the
    // same second whatever zone they show.
    instant = base::Time::Date(2025, 3, 4, 5, 6, static_cast<int>(c.second), c.nanos, base::Location::UTC()).In(c.loc);
    sink->Clear();
    logger->Info("m");
    EXPECT_EQ(sink->Contents(), std::string(R"({"@level":"info","@message":"m","@timestamp":")") + c.want + "\"}\n");
  }
}

TEST(FdSink, FailedWritesAreIgnored) {
  // A closed descriptor, and a pipe whose reader is gone (with SIGPIPE ignored, as a server does).
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  base::UniqueFd write_end(fds[1]);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  // Writing to -1 fails with EBADF, and writing to the pipe without a reader fails with EPIPE.
  for (int fd : {-1, write_end.get()}) {
    // The int overload does not take ownership, so `write_end` remains the only one to close the
    // pipe.
    auto logger = NewJSONLogger(NewFdSink(fd));
    // A value neither failing write sets, so an errno leaking out of the logger would show.
    errno = 1234;
    logger->Info("m", "k", 1);
    logger->Info("m", "k", 2);
    EXPECT_EQ(errno, 1234);  // the caller's errno is kept
  }
  // The SIGPIPE action is process-wide, so later tests need the old one back.
  sigaction(SIGPIPE, &old, nullptr);
}

// Reads everything from `fd` until end of file.
std::string ReadAll(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    // Returns 0 only once every write end is closed, so a caller waits until the last logger has
    // let go of its sink. Any error but EINTR ends the loop like end of file.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return data;
    }
  }
}

TEST(FdSink, LongLinesArriveWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::UniqueFd read_end(fds[0]);
  std::string data;
  // The reader must already run while the lines are logged: with nobody draining the pipe, the
  // large write would block for good.
  std::thread reader([&] { data = ReadAll(read_end.get()); });
  {
    // Far beyond the pipe's capacity, so the sink must continue after partial writes.
    auto logger =
        NewJSONLogger(NewFdSink(base::UniqueFd(fds[1])), {.level = Level::Debug, .name = "", .clock = &FixedClock});
    const std::string big(1 << 20, 'x');
    logger->Info("m", "big", big);
    logger->Info("m", "small", 1);
  }  // the last logger closes the write end
  // `data` belongs to the reader thread until this join, which in turn relies on the write end
  // having been closed by the block above.
  reader.join();
  EXPECT_EQ(data, InfoLine(R"("big":")" + std::string(1 << 20, 'x') + "\"") + "\n" + InfoLine(R"("small":1)") + "\n");
}

TEST(FdSink, LinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::UniqueFd read_end(fds[0]);
  std::string data;
  std::thread reader([&] { data = ReadAll(read_end.get()); });
  {
    auto root =
        NewJSONLogger(NewFdSink(base::UniqueFd(fds[1])), {.level = Level::Debug, .name = "", .clock = &FixedClock});
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // `root` can be captured by reference because the threads are joined before it goes away;
      // `t` is copied because the loop changes it.
      writers.emplace_back([&root, t] {
        // Family members share the lock: half the threads log through a derived logger.
        std::shared_ptr<Logger> logger = t % 2 ? root->With({"thread", t}) : root;
        // Lengths run from 100 (t = 0) to 2200 (t = 7), each thread with its own letter, so a
        // mixed-up line cannot match an expected one.
        const std::string padding(100 + t * 300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logger->Info("m", "i", i, "t", t, "pad", padding);
      });
    }
    // Joined inside the block, so that all 16000 lines are written before `root` is released and
    // the pipe closes.
    for (std::thread& w : writers) w.join();
  }
  reader.join();

  // The order of lines between threads is not fixed, so both sides are counted by text and
  // compared without regard to order.
  std::map<std::string, int> want;
  for (int t = 0; t < kThreads; ++t) {
    const std::string padding(100 + t * 300, static_cast<char>('a' + t));
    for (int i = 0; i < kLines; ++i) {
      // Members are put together in key order: "i", "pad", "t", then "thread" for the odd threads
      // that log through a derived logger.
      std::string members = "\"i\":" + std::to_string(i) + ",\"pad\":\"" + padding + "\",\"t\":" + std::to_string(t);
      if (t % 2) members += ",\"thread\":" + std::to_string(t);
      ++want[InfoLine(members)];
    }
  }
  std::map<std::string, int> got;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    // Must stop the test here: with npos, end + 1 would wrap to 0 and the loop would start over
    // from the beginning.
    ASSERT_NE(end, std::string::npos) << "last line not ended";
    ++got[data.substr(start, end - start)];
    start = end + 1;
  }
  EXPECT_EQ(got.size(), want.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing both maps with their thousands of
  // lines.
  EXPECT_TRUE(got == want) << "lines were lost, changed or interleaved";
}

// The line feed after "b" ends a line and does not start an empty third one.
TEST(MemorySink, SplitsLines) {
  MemorySink sink;
  sink.Write("a\n");
  sink.Write("b\n");
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"a", "b"}));
  sink.Clear();
  EXPECT_TRUE(sink.Lines().empty());
}

TEST(JSONLogger, NullSinkIsAUsageFault) { EXPECT_THROW(NewJSONLogger(nullptr), base::UsageFault); }

}  // namespace
}  // namespace orvane::backend::log
