#include "tools/plugin_host/bench_paths.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "data/arrow_frame.h"
#include "data/arrow_reader.h"
#include "data/frame.h"
#include "data/frame_json.h"

namespace orvane::tools {
namespace {

using Clock = std::chrono::steady_clock;

// A run repeats its call for at most this long (and at most --calls times).
constexpr auto kRunTime = std::chrono::seconds(1);

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A file name in the temporary directory, removed with this object.
class TempFile {
 public:
  static base::Result<TempFile> Make() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/plugin-host-replay-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return base::OsErrorFromErrno("mkstemp", path, errno);
    ::close(fd);
    TempFile t;
    t.path_ = std::move(path);
    return t;
  }
  TempFile() = default;
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `call` (one call, adding to the result) until --calls calls or kRunTime, measuring the
// server's CPU over the run.
base::Result<TransferResult> Repeat(pid_t pid, int64_t max_calls,
                                    const std::function<base::Error(TransferResult&)>& call) {
  TransferResult r;
  ORVANE_ASSIGN_OR_RETURN(const double cpu0, ProcessCpuSeconds(pid));
  const auto t0 = Clock::now();
  while (r.calls < max_calls && (r.calls == 0 || Clock::now() - t0 < kRunTime)) {
    ORVANE_RETURN_IF_ERROR(call(r));
    ++r.calls;
  }
  r.seconds = Since(t0);
  ORVANE_ASSIGN_OR_RETURN(const double cpu1, ProcessCpuSeconds(pid));
  r.server_cpu_seconds = cpu1 - cpu0;
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }
double PerSecond(double n, double seconds) { return seconds > 0 ? n / seconds : 0; }

struct BulkSummary {
  double items_per_s = 0, bytes_per_s = 0, ms_per_call = 0, cpu_us_per_item = 0;
};

BulkSummary Summarize(const std::vector<TransferResult>& runs) {
  std::vector<double> items, bytes, ms, cpu;
  for (const TransferResult& r : runs) {
    items.push_back(PerSecond(static_cast<double>(r.items), r.seconds));
    bytes.push_back(PerSecond(static_cast<double>(r.bytes), r.seconds));
    ms.push_back(r.calls > 0 ? r.seconds * 1e3 / static_cast<double>(r.calls) : 0);
    cpu.push_back(r.items > 0 ? r.server_cpu_seconds * 1e6 / static_cast<double>(r.items) : 0);
  }
  return {Median(items), Median(bytes), Median(ms), Median(cpu)};
}

// What one kind of bulk bench sends and counts.
struct BulkKind {
  std::string kind, unit, replay_env;
  // One call against `t`, adding to `r`; records the answer's messages into `record` when given.
  std::function<base::Error(BenchTarget t, TransferResult& r, std::vector<std::string>* record)> call;
};

base::Error FrameAnswerError(const std::string& ref, const pluginv2::DataResponse& d) {
  if (d.error().empty()) return nullptr;
  return base::Errorf("query \"%s\" failed with status %d: %s", ref.c_str(), static_cast<int>(d.status()),
                      d.error().c_str());
}

base::Result<BulkKind> MakeKind(const HostOptions& o) {
  BulkKind k;
  if (!o.bench_stream.empty()) {
    pluginv2::RunStreamRequest req;
    FillPluginContext(*req.mutable_plugincontext(), o.query.plugin_id);
    req.set_path(o.bench_stream);
    k = {"stream", "packet", "BARE_GRPC_STREAM_REPLAY", nullptr};
    k.call = [req](BenchTarget t, TransferResult& r, std::vector<std::string>* record) -> base::Error {
      return t.client->RunStream(req, {}, [&](const pluginv2::StreamPacket& p) -> base::Error {
        ++r.items;
        r.bytes += static_cast<int64_t>(p.data().size());
        if (record != nullptr) record->push_back(p.SerializeAsString());
        return nullptr;
      });
    };
    return k;
  }
  if (o.bench_chunked) {
    ORVANE_ASSIGN_OR_RETURN(pluginv2::QueryChunkedDataRequest req,
                            BuildQueryChunkedDataRequest(o.query, o.chunked_queries));
    k = {"chunked", "frame", "BARE_GRPC_CHUNKED_REPLAY", nullptr};
    k.call = [req](BenchTarget t, TransferResult& r, std::vector<std::string>* record) -> base::Error {
      return t.client->QueryChunkedData(req, [&](const pluginv2::QueryChunkedDataResponse& m) -> base::Error {
        if (!m.error().empty()) {
          return base::Errorf("query \"%s\" failed with status %d: %s", m.refid().c_str(), static_cast<int>(m.status()),
                              m.error().c_str());
        }
        if (!m.frame().empty()) ++r.items;
        r.bytes += static_cast<int64_t>(m.frame().size());
        if (record != nullptr) record->push_back(m.SerializeAsString());
        return nullptr;
      });
    };
    return k;
  }
  QueryOptions q = o.query;
  q.ref_ids = {q.ref_ids.empty() ? std::string("A") : q.ref_ids.front()};
  q.json = base::StrFormat("{\"frames\":1,\"rows\":%lld,\"float64\":3}", static_cast<long long>(o.big_frame_rows));
  ORVANE_ASSIGN_OR_RETURN(pluginv2::QueryDataRequest req, BuildQueryDataRequest(q));
  const bool json = q.format == 1;
  k = {"big-frame", "row", "BARE_GRPC_QUERY_REPLAY", nullptr};
  k.call = [req, json](BenchTarget t, TransferResult& r, std::vector<std::string>* record) -> base::Error {
    ORVANE_ASSIGN_OR_RETURN(pluginv2::QueryDataResponse resp, t.client->QueryData(req));
    for (const auto& [ref, answer] : resp.responses()) {
      ORVANE_RETURN_IF_ERROR(FrameAnswerError(ref, answer));
      for (const std::string& bytes : answer.frames()) {
        std::shared_ptr<data::Frame> frame;
        if (json) {
          frame = std::make_shared<data::Frame>();
          ORVANE_RETURN_IF_ERROR(data::UnmarshalJSON(*frame, bytes));
        } else {
          ORVANE_ASSIGN_OR_RETURN(frame, data::UnmarshalArrowFrame(bytes));
        }
        r.items += frame->Rows();
        r.bytes += static_cast<int64_t>(bytes.size());
      }
    }
    if (record != nullptr) record->push_back(resp.SerializeAsString());
    return nullptr;
  };
  return k;
}

// The --big-frame anchor: the Arrow encoding time of the frame the plugin sent (decoded here),
// the best of a few encodings.
base::Result<double> ArrowEncodingSeconds(const std::string& answer) {
  pluginv2::QueryDataResponse resp;
  if (!resp.ParseFromString(answer)) return base::New("cannot parse the recorded answer");
  double total = 0;
  for (const auto& [ref, d] : resp.responses()) {
    for (const std::string& bytes : d.frames()) {
      ORVANE_ASSIGN_OR_RETURN(std::shared_ptr<data::Frame> frame, data::UnmarshalArrowFrame(bytes));
      double best = 1e9;
      for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        ORVANE_ASSIGN_OR_RETURN(std::string out, data::MarshalArrow(*frame));
        best = std::min(best, Since(t0));
        if (out.size() != bytes.size()) return base::New("the frame encodes to another size here");
      }
      total += best;
    }
  }
  return total;
}

}  // namespace

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, buf, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

base::Result<double> ProcessCpuSeconds(pid_t pid) {
  clockid_t clock;
  if (const int err = ::clock_getcpuclockid(pid, &clock); err != 0) {
    return base::OsErrorFromErrno("clock_getcpuclockid", std::to_string(pid), err);
  }
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return base::OsErrorFromErrno("clock_gettime", std::to_string(pid), errno);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

base::Result<TransferResult> RunUnixTransfer(int64_t messages, size_t message_bytes) {
  if (messages < 1 || message_bytes < 1 || message_bytes > static_cast<size_t>(kMaxReplayBytes) ||
      messages > kMaxReplayBytes / static_cast<int64_t>(message_bytes)) {
    return base::New("raw transfer: want 1 GiB at most in messages of at least one byte");
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::OsErrorFromErrno("socketpair", "", errno);
  }
  base::UniqueFd mine(fds[0]), theirs(fds[1]);
  // Both buffers are made before fork: the child of a threaded process may not allocate.
  const std::string out(message_bytes, 'x');
  std::string in(std::max<size_t>(message_bytes, 256 << 10), '\0');
  const pid_t child = ::fork();
  if (child < 0) return base::OsErrorFromErrno("fork", "", errno);
  if (child == 0) {
    ::close(fds[0]);
    char go = 0;
    if (!ReadFull(fds[1], &go, 1)) ::_exit(1);
    for (int64_t i = 0; i < messages; ++i) {
      if (!WriteFull(fds[1], out.data(), out.size())) ::_exit(1);
    }
    ::_exit(0);
  }
  theirs.reset();
  const int64_t total = messages * static_cast<int64_t>(message_bytes);
  int64_t got = 0;
  const auto t0 = Clock::now();
  bool ok = WriteFull(mine.get(), "g", 1);
  while (ok && got < total) {
    const ssize_t n = ::read(mine.get(), in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) got += n;
  }
  TransferResult r;
  r.seconds = Since(t0);
  mine.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ok) return base::New("the writing process ended early");
  r.calls = 1;
  r.items = messages;
  r.bytes = total;
  return r;
}

base::Error WriteReplayFile(const std::string& path, const std::vector<std::string>& messages) {
  std::string out;
  for (const std::string& m : messages) {
    const uint32_t n = static_cast<uint32_t>(m.size());
    const char len[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                         static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
    out.append(len, 4).append(m);
  }
  if (static_cast<int64_t>(out.size()) > kMaxReplayBytes) {
    return base::Errorf("replay file %s: the answer is over 1 GiB", path.c_str());
  }
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::OsErrorFromErrno("open", path, errno);
  if (!WriteFull(fd.get(), out.data(), out.size())) return base::OsErrorFromErrno("write", path, errno);
  return nullptr;
}

base::Result<std::vector<std::string>> ReadReplayFile(const std::string& path, int64_t max_bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::OsErrorFromErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::OsErrorFromErrno("fstat", path, errno);
  if (st.st_size > max_bytes) {
    return base::Errorf("replay file %s: %lld bytes, over the limit of %lld", path.c_str(),
                        static_cast<long long>(st.st_size), static_cast<long long>(max_bytes));
  }
  std::string all(static_cast<size_t>(st.st_size), '\0');
  if (!ReadFull(fd.get(), all.data(), all.size())) {
    return base::Errorf("replay file %s: shorter than its size", path.c_str());
  }
  std::vector<std::string> messages;
  size_t at = 0;
  while (at < all.size()) {
    if (all.size() - at < 4) return base::Errorf("replay file %s: ends inside a length", path.c_str());
    const auto* p = reinterpret_cast<const unsigned char*>(all.data() + at);
    const size_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<size_t>(p[3]) << 24);
    at += 4;
    if (all.size() - at < n) return base::Errorf("replay file %s: ends inside a message", path.c_str());
    messages.emplace_back(all, at, n);
    at += n;
  }
  return messages;
}

bool IsBulkBench(const HostOptions& o) { return !o.bench_stream.empty() || o.bench_chunked || o.big_frame_rows > 0; }

base::Error RunBulkBench(const HostOptions& o, BenchTarget plugin, const StartBare& start_bare,
                         const std::function<void(const std::string&)>& print) {
  ORVANE_ASSIGN_OR_RETURN(BulkKind k, MakeKind(o));
  auto run = [&](BenchTarget t) {
    return Repeat(t.pid, o.calls, [&](TransferResult& r) { return k.call(t, r, nullptr); });
  };
  // The first call warms the connection up and records the answer for the bare server.
  std::vector<std::string> recorded;
  TransferResult first;
  ORVANE_RETURN_IF_ERROR(k.call(plugin, first, &recorded));
  if (first.items == 0) return base::Errorf("the plugin sent no %ss", k.unit.c_str());
  if (!o.compare_bare) {
    ORVANE_ASSIGN_OR_RETURN(TransferResult r, run(plugin));
    print(FormatTransfer(k.kind, k.unit, r));
    return nullptr;
  }
  ORVANE_ASSIGN_OR_RETURN(TempFile replay, TempFile::Make());
  ORVANE_RETURN_IF_ERROR(WriteReplayFile(replay.path(), recorded));
  recorded = {};
  ORVANE_ASSIGN_OR_RETURN(BenchTarget bare, start_bare({{k.replay_env, replay.path()}}));
  TransferResult bare_first;
  ORVANE_RETURN_IF_ERROR(k.call(bare, bare_first, nullptr));
  if (bare_first.items != first.items || bare_first.bytes != first.bytes) {
    return base::Errorf("the bare server sent %lld %ss of %lld bytes, the plugin %lld of %lld",
                        static_cast<long long>(bare_first.items), k.unit.c_str(),
                        static_cast<long long>(bare_first.bytes), static_cast<long long>(first.items),
                        static_cast<long long>(first.bytes));
  }
  std::vector<TransferResult> plugin_runs, bare_runs;
  for (int round = 0; round < o.rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool plugin_turn = (turn == 0) == (round % 2 == 0);
      ORVANE_ASSIGN_OR_RETURN(TransferResult r, run(plugin_turn ? plugin : bare));
      print(std::string(plugin_turn ? "plugin " : "bare   ") + FormatTransfer(k.kind, k.unit, r));
      (plugin_turn ? plugin_runs : bare_runs).push_back(r);
    }
  }
  // The floor: one call's bytes in messages of the mean size (for --big-frame, one message).
  // The fastest of three, as the machine's load only ever slows a transfer down.
  const int64_t messages = k.kind == "big-frame" ? 1 : first.items;
  TransferResult floor;
  for (int i = 0; i < 3; ++i) {
    ORVANE_ASSIGN_OR_RETURN(
        TransferResult t, RunUnixTransfer(messages, static_cast<size_t>(std::max<int64_t>(first.bytes / messages, 1))));
    if (i == 0 || t.seconds < floor.seconds) floor = t;
  }
  double floor_seconds_per_call = 0;
  if (k.kind == "big-frame" && !o.query.format) {
    std::vector<std::string> answer;
    ORVANE_ASSIGN_OR_RETURN(answer, ReadReplayFile(replay.path()));
    ORVANE_ASSIGN_OR_RETURN(const double encode, ArrowEncodingSeconds(answer.at(0)));
    floor_seconds_per_call = encode + floor.seconds;
  }
  print(FormatBulkComparison(k.kind, k.unit, plugin_runs, bare_runs, floor, floor_seconds_per_call));
  return nullptr;
}

std::string FormatTransfer(const std::string& kind, const std::string& unit, const TransferResult& r) {
  const double items_s = PerSecond(static_cast<double>(r.items), r.seconds);
  const double bytes_s = PerSecond(static_cast<double>(r.bytes), r.seconds);
  const double ms_call = r.calls > 0 ? r.seconds * 1e3 / static_cast<double>(r.calls) : 0;
  const double cpu =
      r.items > 0 && r.server_cpu_seconds >= 0 ? r.server_cpu_seconds * 1e6 / static_cast<double>(r.items) : 0;
  std::string out = base::StrFormat(
      "%s: %lld calls, %lld %ss, %.1f MB in %.3f s: %.1f %ss/s, %.1f MB/s, %.3f ms per call, server CPU %.3f us per "
      "%s\n",
      kind.c_str(), static_cast<long long>(r.calls), static_cast<long long>(r.items), unit.c_str(),
      static_cast<double>(r.bytes) / 1e6, r.seconds, items_s, unit.c_str(), bytes_s / 1e6, ms_call, cpu, unit.c_str());
  base::StrAppendFormat(out,
                        "BULK kind=%s calls=%lld items=%lld bytes=%lld seconds=%.6f items_per_s=%.1f "
                        "bytes_per_s=%.1f ms_per_call=%.4f server_cpu_us_per_item=%.4f\n",
                        kind.c_str(), static_cast<long long>(r.calls), static_cast<long long>(r.items),
                        static_cast<long long>(r.bytes), r.seconds, items_s, bytes_s, ms_call, cpu);
  return out;
}

std::string FormatBulkComparison(const std::string& kind, const std::string& unit,
                                 const std::vector<TransferResult>& plugin, const std::vector<TransferResult>& bare,
                                 const TransferResult& floor, double floor_seconds_per_call) {
  const BulkSummary p = Summarize(plugin), b = Summarize(bare);
  const double floor_bytes_s = PerSecond(static_cast<double>(floor.bytes), floor.seconds);
  std::string out = base::StrFormat(
      "compare %s (median of %zu alternating runs each): plugin %.1f %ss/s, %.1f MB/s, %.3f ms per call, server CPU "
      "%.3f us per %s | bare %.1f %ss/s, %.1f MB/s, %.3f ms per call, server CPU %.3f us per %s | plugin/bare: "
      "%ss/s %.3fx, server CPU per %s %.3fx\n",
      kind.c_str(), plugin.size(), p.items_per_s, unit.c_str(), p.bytes_per_s / 1e6, p.ms_per_call, p.cpu_us_per_item,
      unit.c_str(), b.items_per_s, unit.c_str(), b.bytes_per_s / 1e6, b.ms_per_call, b.cpu_us_per_item, unit.c_str(),
      unit.c_str(), Ratio(p.items_per_s, b.items_per_s), unit.c_str(), Ratio(p.cpu_us_per_item, b.cpu_us_per_item));
  base::StrAppendFormat(out,
                        "floor: raw Unix-socket transfer of the same bytes between two processes (%lld messages of "
                        "%lld bytes): %.1f MB/s | plugin/floor %.3fx, bare/floor %.3fx\n",
                        static_cast<long long>(floor.items),
                        static_cast<long long>(floor.items > 0 ? floor.bytes / floor.items : 0), floor_bytes_s / 1e6,
                        Ratio(p.bytes_per_s, floor_bytes_s), Ratio(b.bytes_per_s, floor_bytes_s));
  if (floor_seconds_per_call > 0) {
    base::StrAppendFormat(out,
                          "floor: Arrow encoding of the frame plus its raw transfer: %.3f ms per call | time "
                          "plugin/floor %.3fx, bare/floor %.3fx\n",
                          floor_seconds_per_call * 1e3, Ratio(p.ms_per_call, floor_seconds_per_call * 1e3),
                          Ratio(b.ms_per_call, floor_seconds_per_call * 1e3));
  }
  base::StrAppendFormat(
      out,
      "COMPARE_BULK kind=%s rounds=%zu plugin_items_per_s=%.1f bare_items_per_s=%.1f items_ratio=%.3f "
      "plugin_bytes_per_s=%.1f bare_bytes_per_s=%.1f plugin_ms_per_call=%.4f bare_ms_per_call=%.4f "
      "plugin_cpu_us_per_item=%.4f bare_cpu_us_per_item=%.4f cpu_ratio=%.3f floor_bytes_per_s=%.1f "
      "plugin_floor_ratio=%.3f bare_floor_ratio=%.3f",
      kind.c_str(), plugin.size(), p.items_per_s, b.items_per_s, Ratio(p.items_per_s, b.items_per_s), p.bytes_per_s,
      b.bytes_per_s, p.ms_per_call, b.ms_per_call, p.cpu_us_per_item, b.cpu_us_per_item,
      Ratio(p.cpu_us_per_item, b.cpu_us_per_item), floor_bytes_s, Ratio(p.bytes_per_s, floor_bytes_s),
      Ratio(b.bytes_per_s, floor_bytes_s));
  if (floor_seconds_per_call > 0) {
    base::StrAppendFormat(out, " floor_ms_per_call=%.4f plugin_floor_time_ratio=%.3f", floor_seconds_per_call * 1e3,
                          Ratio(p.ms_per_call, floor_seconds_per_call * 1e3));
  }
  out += "\n";
  return out;
}

}  // namespace orvane::tools
