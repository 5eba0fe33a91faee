// The bulk benchmarks of plugin-host bench, beside the unary one in bench.h:
//
//   --stream PATH     RunStream of PATH: packets/s, packet bytes/s and server CPU per packet;
//   --chunked         QueryChunkedData of the query: frame bytes/s and server CPU per frame;
//   --big-frame ROWS  QueryData of one frame of ROWS rows (model {"frames":1,"rows":ROWS,"float64":3}:
//                     a time field and 3 float64 fields), timed from the request to the host holding
//                     the decoded frame.
//
// Each run repeats its call until --calls calls or one second have passed. The server CPU is the
// plugin process's CPU time (the kernel's per-process counter, all of its threads) over the run.
// With --compare-bare the first answer of the plugin is recorded into a replay file that the bare
// gRPC server (bench/bare_grpc_server) sends back message for message, so both servers put the very
// same bytes on the socket; runs alternate and the medians and ratios are printed. Beside them the
// physical floor: the same bytes in messages of the same mean size written through a Unix socket
// between two processes (for --big-frame: the Arrow encoding time of the decoded frame in this
// process plus that raw transfer).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "tools/plugin_host/options.h"
#include "tools/plugin_host/plugin_client.h"

namespace orvane::tools {

// The CPU seconds (user plus system, all threads, living and ended) used so far by the process
// `pid`, which must be our child. Fails with the clock's error.
base::Result<double> ProcessCpuSeconds(pid_t pid);

// What one run of a bulk bench moved.
struct TransferResult {
  int64_t calls = 0;               // calls made (streams, chunked queries, queries)
  int64_t items = 0;               // packets, frames or rows
  int64_t bytes = 0;               // packet data or frame bytes
  double seconds = 0;              // wall time of the run
  double server_cpu_seconds = -1;  // < 0: not measured
};

// The raw floor: `messages` messages of `message_bytes` bytes each written by a child process made
// with fork into a Unix socket pair and read here, timed from our start signal to the last byte.
// At most 1 GiB in all. items = messages, bytes = messages * message_bytes.
base::Result<TransferResult> RunUnixTransfer(int64_t messages, size_t message_bytes);

// A replay file: each message as a 4-byte little-endian length and its bytes. Reading refuses a
// file over `max_bytes` or one that ends inside a message, with "replay file PATH: ...".
inline constexpr int64_t kMaxReplayBytes = int64_t{1} << 30;
base::Error WriteReplayFile(const std::string& path, const std::vector<std::string>& messages);
base::Result<std::vector<std::string>> ReadReplayFile(const std::string& path, int64_t max_bytes = kMaxReplayBytes);

// The server to bench: a connected client and the pid of its process.
struct BenchTarget {
  PluginClient* client = nullptr;
  pid_t pid = -1;
};

// Starts the bare server with these extra environment variables (its replay file).
using StartBare = std::function<base::Result<BenchTarget>(const std::vector<std::pair<std::string, std::string>>&)>;

// Whether `o` asks for one of the bulk benches above.
bool IsBulkBench(const HostOptions& o);

// Runs the bulk bench `o` asks for against `plugin` (and, with --compare-bare, the bare server
// that `start_bare` starts), printing each run and the summary through `print`. Fails with the
// first failed call, "the plugin sent no packets" and the like.
base::Error RunBulkBench(const HostOptions& o, BenchTarget plugin, const StartBare& start_bare,
                         const std::function<void(const std::string&)>& print);

// The comparison lines of alternating runs (medians of each), the floor beside them:
//   compare stream (median of 3 alternating runs each): plugin 612000 packets/s, 30.1 MB/s, server
//   CPU 3.10 us/packet | bare ... | plugin/bare: 1.020x items/s, 0.950x server CPU per item
//   floor: ...
//   COMPARE_BULK kind=stream rounds=3 plugin_items_per_s=... ratio_items=... ratio_cpu=... floor_bytes_per_s=...
// `unit` names one item ("packet", "frame", "row"). `floor_seconds_per_call`, when > 0,
// replaces the floor's rate by a time per call (the --big-frame anchor).
std::string FormatBulkComparison(const std::string& kind, const std::string& unit,
                                 const std::vector<TransferResult>& plugin, const std::vector<TransferResult>& bare,
                                 const TransferResult& floor, double floor_seconds_per_call);

// One run's line: "stream: 1 calls, 100000 packets, 5.1 MB in 0.163 s: 613000 packets/s, 31.3 MB/s,
// 6.1 ms per call, server CPU 3.10 us/packet" and a BULK key=value line.
std::string FormatTransfer(const std::string& kind, const std::string& unit, const TransferResult& r);

// Exactly n bytes from or to a blocking descriptor, through EINTR; false at end of file or on an
// error. Async-signal-safe, so a forked echoing process may use them.
bool ReadFull(int fd, char* buf, size_t n);
bool WriteFull(int fd, const char* buf, size_t n);

}  // namespace orvane::tools
