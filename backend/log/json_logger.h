// The kit's JSON line logger: every entry becomes one JSON object on one line, members in
// ascending key order:
//
//   {"@level":"info","@message":"hi","@timestamp":"2025-03-04T05:06:07.123456Z","port":"6060"}
//
// "@level", "@message" and "@timestamp" (microseconds, local zone) are always present, "@module"
// when the logger has a name. Loggers form families: the one made by NewJSONLogger and all those
// derived from it by With and FromContext share the level setting, one lock and one output (a
// buffer in front of a sink); each entry is formatted into that buffer and handed to the sink in
// one piece under the lock, so lines of a family never interleave. Values without a JSON form turn
// the entry into the fixed members plus "@warn"; failed writes are ignored.
//
// Tests and plugins make loggers over any sink or file descriptor:
//
//   auto sink = std::make_shared<log::MemorySink>();
//   auto logger = log::NewJSONLogger(sink, log::Level::Info);
//   logger->Info("hello", "n", 1);   // sink->Lines() == {"{\"@level\":\"info\",...,\"n\":1}"}
//
// Thread-safety: loggers and the sinks below are safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/log/log.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "runtime/mutex.h"

namespace orvane::backend::log {

// Where a family's lines go. Write gets one whole line (ending in a line feed) per call, always
// under the family's lock; it reports nothing, since logging ignores failed writes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A sink writing to a file descriptor that it does not own (it must stay open while loggers use
// it). Each line is written whole: the write is repeated after an interruption or a partial write
// and given up on any other failure.
std::shared_ptr<Sink> NewFdSink(int fd);
// A sink that owns `fd` and closes it when the last logger using it is gone.
std::shared_ptr<Sink> NewFdSink(base::UniqueFd fd);

// A sink that keeps every line in memory, for tests.
class MemorySink final : public Sink {
 public:
  void Write(std::string_view line) override;
  // Everything written so far.
  std::string Contents() const;
  // The lines written so far, without their line feeds.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable runtime::Mutex mu_;
  std::string data_ ORVANE_GUARDED_BY(mu_);
};

struct JSONLoggerOptions {
  // Entries below this level are dropped.
  Level level = Level::Debug;
  // Written as "@module" when not empty.
  std::string name;
  // The clock giving each entry's timestamp; the wall clock in the local zone by default.
  base::Time (*clock)() = &base::Time::Now;
};

// The root of a new family writing to `sink` (must not be null).
std::shared_ptr<Logger> NewJSONLogger(std::shared_ptr<Sink> sink, Level level = Level::Debug);
std::shared_ptr<Logger> NewJSONLogger(std::shared_ptr<Sink> sink, JSONLoggerOptions options);

// The root of a new family at `level` writing to the process's standard error as it was at start
// (descriptor 2), through the same lock and buffer as DefaultLogger's family, so that lines of the
// two never interleave. The plugin-serving layer makes its own log with
// NewStderrLogger(Level::Trace).
std::shared_ptr<Logger> NewStderrLogger(Level level, std::string name = {});

}  // namespace orvane::backend::log
