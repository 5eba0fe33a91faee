/*
 * Checks the process-wide loggers end to end by catching the bytes that reach descriptor 2 and
 * comparing whole JSON lines. Captured text is split into lines and each timestamp is masked, so
 * the expected strings can be exact. The tests share the process-wide logger references, so order
 * matters: the test that replaces BackendLogger leaves a different object there, and the identity
 * check in the first test has to run before it.
 */
#include "backend/log/default_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "backend/log/json_logger.h"

namespace orvane::backend::log {
namespace {

// Points descriptor 2 at a pipe while alive; Take() gives what was written and restores it. The
// lines written here are small, so the pipe never fills.
class CaptureFd2 {
 public:
  CaptureFd2() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_ = fds[0];
    saved_ = dup(2);
    dup2(fds[1], 2);
    // Descriptor 2 is now the only write end, so restoring it later closes the pipe for writing
    // and lets the reader see end of file.
    close(fds[1]);
  }
  ~CaptureFd2() { Restore(); }
  std::string Take() {
    // Must come before the read loop, which would otherwise block waiting for more data.
    Restore();
    std::string data;
    char buf[4096];
    for (ssize_t n; (n = read(read_, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    close(read_);
    read_ = -1;
    return data;
  }

 private:
  void Restore() {
    // A negative saved_ means already restored, so the destructor does nothing after Take().
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int read_ = -1;
  int saved_ = -1;
};

// The line with its timestamp replaced by "TS" when it has the log form (else unchanged).
std::string MaskTimestamp(std::string line) {
  constexpr std::string_view kKey = R"("@timestamp":")";
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.dddddd";
  size_t at = line.find(kKey);
  if (at == std::string::npos) return line;
  size_t start = at + kKey.size();
  size_t end = line.find('"', start);
  // Guarantees that the loop below stays inside the quoted value.
  if (end == std::string::npos || end - start < kForm.size()) return line;
  for (size_t i = 0; i < kForm.size(); ++i) {
    char c = line[start + i];
    if (kForm[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kForm[i]) return line;
  }
  std::string zone = line.substr(start + kForm.size(), end - start - kForm.size());
  // What follows the microseconds must be "Z" or an offset shaped like "+02:00"; of the offset
  // only the length, sign and colon are checked.
  if (zone != "Z" && !(zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':')) {
    return line;
  }
  return line.replace(start, end - start, "TS");
}

std::vector<std::string> MaskedLines(const std::string& data) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    lines.push_back(MaskTimestamp(data.substr(start, end - start)));
    // Steps past the newline, so "a\n" gives one line and no empty one after it.
    start = end + 1;
  }
  return lines;
}

TEST(DefaultLogger, IsAtDebugAndWritesToDescriptor2) {
  EXPECT_EQ(DefaultLogger().Level(), Level::Debug);
  EXPECT_EQ(&DefaultLogger(), &BackendLogger());

  // The printing handles point elsewhere, as while the serving layer forwards them: log lines
  // still go to descriptor 2 itself.
  std::ostringstream printed;
  std::streambuf* old_cerr = std::cerr.rdbuf(printed.rdbuf());
  CaptureFd2 capture;
  DefaultLogger().Debug("Serving plugin", "plugins", std::vector<std::string>{"diagnostics"});
  Trace(DefaultLogger(), "dropped");  // below Debug
  std::string out = capture.Take();
  std::cerr.rdbuf(old_cerr);

  EXPECT_EQ(printed.str(), "");
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(MaskedLines(out),
            (std::vector<std::string>{
                R"({"@level":"debug","@message":"Serving plugin","@timestamp":"TS","plugins":["diagnostics"]})"}));
}

TEST(DefaultLogger, ServingLogWritesTraceLinesToTheSameStream) {
  std::shared_ptr<Logger> serving = NewStderrLogger(Level::Trace);
  // Level() reports no level below Debug, so a Trace threshold also reads as Debug.
  EXPECT_EQ(serving->Level(), Level::Debug);
  CaptureFd2 capture;
  Trace(*serving, "plugin received interrupt signal, ignoring", "count", 1);
  DefaultLogger().Info("between");
  Trace(*serving, "plugin received interrupt signal, ignoring", "count", 2);
  std::string out = capture.Take();

  EXPECT_EQ(
      MaskedLines(out),
      (std::vector<std::string>{
          R"({"@level":"trace","@message":"plugin received interrupt signal, ignoring","@timestamp":"TS","count":1})",
          R"({"@level":"info","@message":"between","@timestamp":"TS"})",
          R"({"@level":"trace","@message":"plugin received interrupt signal, ignoring","@timestamp":"TS","count":2})",
      }));
}

TEST(DefaultLogger, ReferencesAreReplacedIndependently) {
  Logger& original = DefaultLogger();
  auto sink = std::make_shared<MemorySink>();
  SetBackendLogger(NewJSONLogger(sink));
  EXPECT_EQ(&DefaultLogger(), &original);
  EXPECT_NE(&BackendLogger(), &original);
  BackendLogger().Info("to the sink");
  EXPECT_EQ(sink->Lines().size(), 1u);

  SetBackendLogger(nullptr);  // ignored
  BackendLogger().Info("again");
  EXPECT_EQ(sink->Lines().size(), 2u);
  // Setting needs a shared_ptr and only a reference is at hand, so With({}) supplies a new logger
  // with the same output and level.
  SetBackendLogger(original.With({}));
}

}  // namespace
}  // namespace orvane::backend::log
