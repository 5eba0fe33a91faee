#pragma once
// A small recorder of the kit's own activity (gRPC calls served, instance creations and
// disposals, profiles taken) for the profiling server's execution trace, written in the Chrome
// trace-event JSON format that Perfetto and chrome://tracing open.
//
// Recording is off unless a trace runs: `Enabled()` is one relaxed atomic load, so hooks on hot
// paths cost nothing else while no trace is taken. Every function is safe to call from any thread.
// At most kMaxEvents events are kept per trace; later ones are counted as dropped.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::runtime::trace {

inline constexpr size_t kMaxEvents = 1 << 20;
using Clock = std::chrono::steady_clock;

namespace internal {
extern std::atomic<bool> g_enabled;
}

inline bool Enabled() { return internal::g_enabled.load(std::memory_order_relaxed); }

// A span on the calling thread: `name` started at `start` and took `duration`. `args_json`, when
// not empty, is a JSON object text stored as the event's "args".
void RecordComplete(std::string_view category, std::string_view name, Clock::time_point start, Clock::duration duration,
                    std::string_view args_json = {});
// A point event on the calling thread, now.
void RecordInstant(std::string_view category, std::string_view name, std::string_view args_json = {});

// Starts a trace; fails with "trace already in progress" while another one runs.
base::Error Start();
// Ends the trace and gives its JSON document ({"traceEvents":[...],...}), with the name of
// every thread that recorded an event.
std::string Stop();

// Writes `text` as a JSON string (with quotes) onto `out`.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace orvane::runtime::trace
