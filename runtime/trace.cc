#include "runtime/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <vector>

#include "base/no_destructor.h"
#include "runtime/mutex.h"
#include "runtime/plain_mutex.h"

namespace orvane::runtime::trace {

namespace internal {
// Only a quick filter, which may lag behind for a moment. Whether an event is kept is decided by
// Recorder::running under the mutex.
std::atomic<bool> g_enabled{false};
}

namespace {

// Owns copies of its texts, because the callers' string views need not outlive the record call.
struct Event {
  char phase;  // 'X' complete, 'i' instant
  pid_t tid;
  int64_t ts_ns;   // since the trace's start
  int64_t dur_ns;  // complete events only
  std::string category, name, args;
};

struct Recorder {
  PlainMutex mu;
  bool running ORVANE_GUARDED_BY(mu) = false;
  Clock::time_point start ORVANE_GUARDED_BY(mu);
  std::vector<Event> events ORVANE_GUARDED_BY(mu);
  size_t dropped ORVANE_GUARDED_BY(mu) = 0;
};

Recorder& TheRecorder() {
  static base::NoDestructor<Recorder> r;
  return *r;
}

pid_t ThreadId() {
  // Cached per thread, so the system call is made once for each thread and not for every event.
  thread_local const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return tid;
}

void Add(char phase, std::string_view category, std::string_view name, Clock::time_point at, Clock::duration duration,
         std::string_view args) {
  Recorder& r = TheRecorder();
  const pid_t tid = ThreadId();
  MutexLock lock(r.mu);
  if (!r.running) return;
  if (r.events.size() >= kMaxEvents) {
    ++r.dropped;
    return;
  }
  r.events.push_back(Event{phase, tid, std::chrono::nanoseconds(at - r.start).count(),
                           std::chrono::nanoseconds(duration).count(), std::string(category), std::string(name),
                           std::string(args)});
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Microseconds with three decimals, as the format's "ts" and "dur" are.
void AppendMicros(std::string& out, int64_t ns) {
  char buf[32];
  // Done with integers to avoid rounding. The remainder is padded to three digits: 1234567 ns
  // gives "1234.567" and 5 ns gives "0.005".
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ns / 1000),
                static_cast<long long>((ns < 0 ? -ns : ns) % 1000));
  out += buf;
}

}  // namespace

void RecordComplete(std::string_view category, std::string_view name, Clock::time_point start, Clock::duration duration,
                    std::string_view args_json) {
  if (!Enabled()) return;
  Add('X', category, name, start, duration, args_json);
}

void RecordInstant(std::string_view category, std::string_view name, std::string_view args_json) {
  if (!Enabled()) return;
  Add('i', category, name, Clock::now(), {}, args_json);
}

base::Error Start() {
  Recorder& r = TheRecorder();
  MutexLock lock(r.mu);
  if (r.running) return base::New("trace already in progress");
  r.running = true;
  r.start = Clock::now();
  r.events.clear();
  r.dropped = 0;
  internal::g_enabled.store(true, std::memory_order_relaxed);
  return nullptr;
}

std::string Stop() {
  Recorder& r = TheRecorder();
  std::vector<Event> events;
  size_t dropped = 0;
  {
    MutexLock lock(r.mu);
    internal::g_enabled.store(false, std::memory_order_relaxed);
    r.running = false;
    events.swap(r.events);
    dropped = r.dropped;
  }
  const pid_t pid = ::getpid();
  const std::string pid_text = std::to_string(pid);
  std::string out = "{\"traceEvents\":[";
  out +=
      "{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" + pid_text + ",\"tid\":" + pid_text + ",\"args\":{\"name\":";
  AppendJsonString(out, ThreadName(pid));
  out += "}}";
  std::set<pid_t> tids;
  for (const Event& e : events) {
    tids.insert(e.tid);
    out += ",{\"ph\":\"";
    out += e.phase;
    out += "\",\"cat\":";
    AppendJsonString(out, e.category);
    out += ",\"name\":";
    AppendJsonString(out, e.name);
    out += ",\"pid\":" + pid_text + ",\"tid\":" + std::to_string(e.tid) + ",\"ts\":";
    AppendMicros(out, e.ts_ns);
    if (e.phase == 'X') {
      out += ",\"dur\":";
      AppendMicros(out, e.dur_ns);
    } else {
      out += ",\"s\":\"t\"";
    }
    if (!e.args.empty()) {
      out += ",\"args\":";
      out += e.args;
    }
    out += '}';
  }
  for (pid_t tid : tids) {
    out += ",{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + pid_text + ",\"tid\":" + std::to_string(tid) +
           ",\"args\":{\"name\":";
    AppendJsonString(out, ThreadName(tid));
    out += "}}";
  }
  out += "],\"displayTimeUnit\":\"ms\",\"otherData\":{\"droppedEvents\":" + std::to_string(dropped) + "}}";
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // Unsigned, because with a signed char the bytes of UTF-8 sequences would be negative and pass
  // the test for control characters below. As it is, they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace orvane::runtime::trace
