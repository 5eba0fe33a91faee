#include "metrics/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/unique_fd.h"

namespace orvane::metrics {
namespace {

// procfs files are small; the bound keeps a broken or hostile file from growing memory.
constexpr size_t kMaxFileSize = 4 << 20;

// Reads in chunks to the end, because procfs files commonly report a size of zero and can not be
// sized up front. A failure drops what was read so far, so callers do not parse a cut-off file; an
// empty file gives an empty string, not nullopt.
std::optional<std::string> ReadFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The sign test comes first: a negative n added to the unsigned size would wrap. A file of
    // exactly kMaxFileSize still passes.
    if (n < 0 || out.size() + n > kMaxFileSize) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks bring i to the end with start equal to it; without this test an empty field
    // would be added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Calls `visit(line)` for each line; stops when it gives true.
template <class F>
void ForEachLine(std::string_view text, F&& visit) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (visit(line)) return;
    // Without a final newline end is npos; end + 1 would wrap to 0, remove nothing and loop
    // forever.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The value after "key" at the start of a line (as in "Threads:\t4" or "btime 1700000000").
std::optional<uint64_t> FindKeyedValue(std::string_view text, std::string_view key) {
  std::optional<uint64_t> out;
  ForEachLine(text, [&](std::string_view line) {
    if (!line.starts_with(key)) return false;
    auto fields = Fields(line.substr(key.size()));
    if (fields.empty()) return true;
    if (const base::Result<uint64_t> v = base::ParseInt<uint64_t>(fields[0]); v.ok()) out = *v;
    return true;
  });
  return out;
}

// The times are in clock ticks, vsize in bytes and rss in pages; the collector converts them.
// ParseStat fills the struct by position, so the member order must match its return statement.
struct ProcStat {
  uint64_t utime = 0, stime = 0, start_time = 0, vsize = 0;
  int64_t rss = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ...". The command name may hold spaces and
// parentheses, so fields are counted from the last ')'.
std::optional<ProcStat> ParseStat(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto f = Fields(text.substr(close + 1));
  // f[0] is field 3 (state); utime is field 14, stime 15, starttime 22, vsize 23, rss 24.
  if (f.size() < 22) return std::nullopt;
  auto utime = base::ParseInt<uint64_t>(f[11]), stime = base::ParseInt<uint64_t>(f[12]);
  auto start = base::ParseInt<uint64_t>(f[19]), vsize = base::ParseInt<uint64_t>(f[20]);
  auto rss = base::ParseInt<int64_t>(f[21]);
  if (!utime.ok() || !stime.ok() || !start.ok() || !vsize.ok() || !rss.ok()) return std::nullopt;
  return ProcStat{*utime, *stime, *start, *vsize, *rss};
}

// The soft limit of a /proc/<pid>/limits row, such as "Max open files  1024  4096  files".
std::optional<double> FindSoftLimit(std::string_view limits, std::string_view row) {
  std::optional<double> out;
  ForEachLine(limits, [&](std::string_view line) {
    if (!line.starts_with(row)) return false;
    auto fields = Fields(line.substr(row.size()));
    if (fields.empty()) return true;
    if (fields[0] == "unlimited") {
      out = static_cast<double>(UINT64_MAX);
    } else if (const base::Result<uint64_t> v = base::ParseInt<uint64_t>(fields[0]); v.ok()) {
      out = static_cast<double>(*v);
    }
    return true;
  });
  return out;
}

// IpExt InOctets and OutOctets of /proc/<pid>/net/netstat: a header line of names and a line of
// values, both starting with "IpExt:".
std::optional<std::pair<double, double>> ParseNetstat(std::string_view text) {
  std::vector<std::string_view> names, values;
  ForEachLine(text, [&](std::string_view line) {
    if (!line.starts_with("IpExt:")) return false;
    (names.empty() ? names : values) = Fields(line.substr(6));
    return !values.empty();
  });
  if (values.size() != names.size()) return std::nullopt;
  std::optional<uint64_t> in, out;
  for (size_t i = 0; i < names.size(); ++i) {
    const base::Result<uint64_t> v = base::ParseInt<uint64_t>(values[i]);
    if (!v.ok()) continue;
    if (names[i] == "InOctets") in = *v;
    if (names[i] == "OutOctets") out = *v;
  }
  if (!in || !out) return std::nullopt;
  return std::pair{static_cast<double>(*in), static_cast<double>(*out)};
}

std::optional<double> CountOpenFds(const std::string& dir_path) {
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return std::nullopt;
  const int own = ::dirfd(dir);
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const base::Result<int> fd = base::ParseInt<int>(entry->d_name);
    // The descriptor that reads the directory is not one of the process's own.
    if (fd.ok() && *fd != own) ++count;
  }
  ::closedir(dir);
  return count;
}

struct FamilySpec {
  const char* name;
  const char* help;
  MetricType type;
};

// The reference points into `out` and is good only until the next family is added, since growth
// may move the elements. Fill the family before adding another.
MetricFamily& AddFamily(std::vector<MetricFamily>& out, const FamilySpec& family_spec) {
  MetricFamily& family = out.emplace_back();
  family.name = family_spec.name;
  family.help = family_spec.help;
  family.type = family_spec.type;
  return family;
}

void AddSingle(std::vector<MetricFamily>& out, const FamilySpec& family_spec, double value) {
  AddFamily(out, family_spec).metrics.emplace_back().value = value;
}

// Indexes into kProcessFamilies. A new entry goes at the same place in both, or values come out
// under another family's name.
enum ProcessFamily {
  kCpu,
  kOpenFds,
  kMaxFds,
  kVirtual,
  kVirtualMax,
  kResident,
  kStartTime,
  kNetReceive,
  kNetTransmit,
};

constexpr FamilySpec kProcessFamilies[] = {
    {"process_cpu_seconds_total", "User and system CPU time used by the process in seconds.", MetricType::kCounter},
    {"process_open_fds", "Number of open file descriptors.", MetricType::kGauge},
    {"process_max_fds", "Limit on the number of open file descriptors (soft limit).", MetricType::kGauge},
    {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge},
    {"process_virtual_memory_max_bytes", "Limit on the virtual memory size in bytes (soft limit).", MetricType::kGauge},
    {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge},
    {"process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.", MetricType::kGauge},
    {"process_network_receive_bytes_total", "Bytes received over IP in the network namespace of the process.",
     MetricType::kCounter},
    {"process_network_transmit_bytes_total", "Bytes sent over IP in the network namespace of the process.",
     MetricType::kCounter},
};

class ProcessCollector final : public Collector {
 public:
  // A file that can not be read or parsed here does not fail construction; it leaves start_time_
  // empty for the life of the collector, as Collect does not try again.
  explicit ProcessCollector(const ProcessCollectorOpts& opts)
      : dir_(opts.process_dir),
        ticks_per_second_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
        page_size_(static_cast<double>(::sysconf(_SC_PAGESIZE))) {
    // The start time never changes; the boot time it needs sits in a file of some size.
    auto stat = ReadFile(dir_ + "/stat");
    auto system_stat = ReadFile(opts.system_stat_path);
    std::optional<ProcStat> parsed = stat ? ParseStat(*stat) : std::nullopt;
    std::optional<uint64_t> boot = system_stat ? FindKeyedValue(*system_stat, "btime") : std::nullopt;
    // The kernel gives the start in ticks since boot: with btime 1700000000, start_time 12345 and
    // 100 ticks per second, the result is 1700000123.45.
    if (parsed && boot) start_time_ = static_cast<double>(*boot) + parsed->start_time / ticks_per_second_;
  }

  // Collector
  void Describe(std::vector<Desc>& out) const override {
    // Lists the whole table, including families that a given Collect may leave out.
    for (const FamilySpec& family_spec : kProcessFamilies)
      out.push_back({family_spec.name, family_spec.help, family_spec.type, {}, {}});
  }

  // Each file is read on its own, so a failure in one does not drop the families of the others.
  void Collect(std::vector<MetricFamily>& out) const override {
    if (auto text = ReadFile(dir_ + "/stat")) {
      if (auto stat = ParseStat(*text)) {
        // Ticks to seconds: utime 250 and stime 150 at 100 ticks per second give 4.
        AddSingle(out, kProcessFamilies[kCpu], (stat->utime + stat->stime) / ticks_per_second_);
        AddSingle(out, kProcessFamilies[kVirtual], static_cast<double>(stat->vsize));
        // Pages to bytes: 2560 pages of 4096 bytes give 10485760.
        AddSingle(out, kProcessFamilies[kResident], static_cast<double>(stat->rss) * page_size_);
      }
    }
    if (start_time_) AddSingle(out, kProcessFamilies[kStartTime], *start_time_);
    if (auto fds = CountOpenFds(dir_ + "/fd")) AddSingle(out, kProcessFamilies[kOpenFds], *fds);
    if (auto limits = ReadFile(dir_ + "/limits")) {
      if (auto v = FindSoftLimit(*limits, "Max open files")) AddSingle(out, kProcessFamilies[kMaxFds], *v);
      if (auto v = FindSoftLimit(*limits, "Max address space")) {
        AddSingle(out, kProcessFamilies[kVirtualMax], *v);
      }
    }
    if (auto text = ReadFile(dir_ + "/net/netstat")) {
      if (auto octets = ParseNetstat(*text)) {
        AddSingle(out, kProcessFamilies[kNetReceive], octets->first);
        AddSingle(out, kProcessFamilies[kNetTransmit], octets->second);
      }
    }
  }

 private:
  std::string dir_;
  double ticks_per_second_;
  double page_size_;
  // Empty when the process's stat or the boot time could not be read at construction.
  std::optional<double> start_time_;
};

// Indexes into kRuntimeFamilies, in the same order as that table.
enum RuntimeFamily {
  kInfo,
  kThreads,
  kContextSwitches,
  kArena,
  kMmapped,
  kMmappedBlocks,
  kInUse,
  kFree,
  kReleasable,
};

constexpr FamilySpec kRuntimeFamilies[] = {
    {"runtime_info", "The compiler and C library of the process; always 1.", MetricType::kGauge},
    {"runtime_threads", "Number of OS threads of the process.", MetricType::kGauge},
    {"runtime_context_switches_total",
     "Context switches of all threads: voluntary (the thread waited) or involuntary (it was "
     "preempted).",
     MetricType::kCounter},
    {"runtime_malloc_arena_bytes", "Bytes the memory allocator holds from the system in its arenas.",
     MetricType::kGauge},
    {"runtime_malloc_mmapped_bytes", "Bytes of large blocks that the memory allocator mapped one by one.",
     MetricType::kGauge},
    {"runtime_malloc_mmapped_blocks", "Number of large blocks that the memory allocator mapped one by one.",
     MetricType::kGauge},
    {"runtime_malloc_in_use_bytes", "Bytes allocated by the program and not yet freed.", MetricType::kGauge},
    {"runtime_malloc_free_bytes", "Free bytes that the memory allocator keeps in its arenas.", MetricType::kGauge},
    {"runtime_malloc_releasable_bytes",
     "Free bytes at the top of the main arena that the memory allocator could give back to the "
     "system.",
     MetricType::kGauge},
};

// Clang defines __GNUC__ as well, so it must be tested first or it would be reported as gcc.
std::string CompilerName() {
#if defined(__clang__)
  return base::StrFormat("clang %d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return base::StrFormat("gcc %d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

class RuntimeCollector final : public Collector {
 public:
  // The compiler version is fixed at build time, while gnu_get_libc_version() reports the library
  // the process is running with.
  explicit RuntimeCollector(const RuntimeCollectorOpts& opts)
      : dir_(opts.process_dir), compiler_(CompilerName()), libc_(std::string("glibc ") + gnu_get_libc_version()) {}

  // Collector
  void Describe(std::vector<Desc>& out) const override {
    // Goes by index rather than by element because the label names depend on which family it is.
    // They must agree with the labels that Collect sets.
    for (int i = 0; i < static_cast<int>(std::size(kRuntimeFamilies)); ++i) {
      const FamilySpec& family_spec = kRuntimeFamilies[i];
      Desc& desc = out.emplace_back(Desc{family_spec.name, family_spec.help, family_spec.type, {}, {}});
      if (i == kInfo) desc.variable_labels = {"compiler", "libc"};
      if (i == kContextSwitches) desc.variable_labels = {"kind"};
    }
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    Metric& info = AddFamily(out, kRuntimeFamilies[kInfo]).metrics.emplace_back();
    info.labels = {{"compiler", compiler_}, {"libc", libc_}};
    info.value = 1;

    if (auto status = ReadFile(dir_ + "/status")) {
      if (auto threads = FindKeyedValue(*status, "Threads:")) {
        AddSingle(out, kRuntimeFamilies[kThreads], static_cast<double>(*threads));
      }
      // Keys match only at the start of a line, so this one does not pick up the
      // "nonvoluntary_ctxt_switches:" line.
      auto voluntary = FindKeyedValue(*status, "voluntary_ctxt_switches:");
      auto involuntary = FindKeyedValue(*status, "nonvoluntary_ctxt_switches:");
      // Both counts or neither: a family with one kind missing would make a sum over kinds too
      // low.
      if (voluntary && involuntary) {
        MetricFamily& family = AddFamily(out, kRuntimeFamilies[kContextSwitches]);
        family.metrics.resize(2);
        family.metrics[0].labels = {{"kind", "involuntary"}};
        family.metrics[0].value = static_cast<double>(*involuntary);
        family.metrics[1].labels = {{"kind", "voluntary"}};
        family.metrics[1].value = static_cast<double>(*voluntary);
      }
    }

    // One call supplies all the malloc figures below. They describe the calling process, whatever
    // directory dir_ names.
    const struct mallinfo2 mi = ::mallinfo2();
    AddSingle(out, kRuntimeFamilies[kArena], static_cast<double>(mi.arena));
    AddSingle(out, kRuntimeFamilies[kMmapped], static_cast<double>(mi.hblkhd));
    AddSingle(out, kRuntimeFamilies[kMmappedBlocks], static_cast<double>(mi.hblks));
    // uordblks covers the arenas only, so the mapped blocks are added: 300000 bytes in arenas and
    // 200000 mapped give 500000.
    AddSingle(out, kRuntimeFamilies[kInUse], static_cast<double>(mi.uordblks + mi.hblkhd));
    AddSingle(out, kRuntimeFamilies[kFree], static_cast<double>(mi.fordblks));
    AddSingle(out, kRuntimeFamilies[kReleasable], static_cast<double>(mi.keepcost));
  }

 private:
  std::string dir_;
  std::string compiler_;
  std::string libc_;
};

}  // namespace

// Reads the start time before returning, so the files that opts names should be in place by now.
std::shared_ptr<Collector> NewProcessCollector(const ProcessCollectorOpts& opts) {
  return std::make_shared<ProcessCollector>(opts);
}

// Opens no procfs file yet; the status file is first read by Collect.
std::shared_ptr<Collector> NewRuntimeCollector(const RuntimeCollectorOpts& opts) {
  return std::make_shared<RuntimeCollector>(opts);
}

}  // namespace orvane::metrics
