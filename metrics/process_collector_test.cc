/*
 * Checks the process and runtime collectors in two ways: against a temporary directory laid out
 * like procfs, where the right numbers are known, and against the running test process, where only
 * plausible ranges and differences can be checked. The fixture tests write their files first, then
 * build a collector whose options point at them and pass it to CollectFrom, which turns the
 * collected families into maps keyed by name. The live tests keep one collector and collect from
 * it twice, so that a change made in between shows as a difference.
 */
#include "metrics/process_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>

#include "base/unique_fd.h"

namespace orvane::metrics {
namespace {

namespace fs = std::filesystem;

// Single-series values by family name, and the series of labelled families by their labels.
struct Collected {
  // Holds a family only when it has exactly one series and that series has no labels, so a name
  // absent here may be labelled rather than missing.
  std::map<std::string, double> value;
  std::map<std::string, std::vector<Metric>> series;
  std::map<std::string, MetricType> type;
};

Collected CollectFrom(const Collector& c) {
  std::vector<MetricFamily> families;
  c.Collect(families);
  Collected out;
  for (const MetricFamily& f : families) {
    // The check is not fatal, so the loop goes on after an empty family; the size test on the next
    // line then keeps metrics[0] from being read.
    EXPECT_FALSE(f.metrics.empty()) << f.name;
    if (f.metrics.size() == 1 && f.metrics[0].labels.empty()) out.value[f.name] = f.metrics[0].value;
    // Families without labels are stored here too, so the size of this map is the number of
    // distinct family names.
    out.series[f.name] = f.metrics;
    out.type[f.name] = f.type;
  }
  return out;
}

// A procfs-like directory with prepared files.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the directories of test processes running side by side
    // apart.
    root_ = fs::temp_directory_path() / ("metrics_proc_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "self" / "fd");
    fs::create_directories(root_ / "self" / "net");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary: the text is flushed and the file closed when the statement ends. It
  // creates the file but not its parent directories, which SetUp makes.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }

  // Both stat files are redirected, because the start time combines the process's own stat line
  // with the system-wide btime.
  ProcessCollectorOpts Opts() const {
    return {.process_dir = (root_ / "self").string(), .system_stat_path = (root_ / "stat").string()};
  }

  fs::path root_;
};

TEST_F(FakeProc, ReadsEveryFamilyFromItsFile) {
  // With 100 ticks per second, the 250 + 50 ticks in the stat line below are 3 seconds of CPU
  // time, and a start 1500 ticks after boot gives 1700000015. With pages of 4096 bytes, 2000
  // resident pages are 8192000 bytes.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // A command name with spaces and parentheses must not shift the fields.
  Write("self/stat",
        "4242 (we (ird) name) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 50 0 0 20 0 3 0 1500 "
        "123456789 "
        "2000 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
  Write("stat", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
  // The soft limit, 1024, is the one expected below, not the hard limit beside it.
  Write("self/limits",
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max cpu time              unlimited            unlimited            seconds   \n"
        "Max open files            1024                 524288               files     \n"
        "Max address space         unlimited            unlimited            bytes     \n");
  // Names and values stand on paired lines with the same prefix, so a value is found by the
  // position of its name: InOctets is third after "IpExt:" and takes the third value, 67079971.
  Write("self/net/netstat",
        "TcpExt: SyncookiesSent SyncookiesRecv\nTcpExt: 0 0\n"
        "IpExt: InNoRoutes InTruncatedPkts InOctets OutOctets InMcastOctets\nIpExt: 0 0 67079971 "
        "52005 0\n");
  for (int fd : {1000, 1001, 1002}) Write("self/fd/" + std::to_string(fd), "");
  Write("self/fd/not-a-number", "");

  Collected c = CollectFrom(*NewProcessCollector(Opts()));
  const std::map<std::string, double> expected = {
      {"process_cpu_seconds_total", 300 / ticks},
      {"process_open_fds", 3},
      {"process_max_fds", 1024},
      {"process_virtual_memory_bytes", 123456789},
      {"process_virtual_memory_max_bytes", 18446744073709551615.0},
      {"process_resident_memory_bytes", 2000 * page},
      {"process_start_time_seconds", 1700000000 + 1500 / ticks},
      {"process_network_receive_bytes_total", 67079971},
      {"process_network_transmit_bytes_total", 52005},
  };
  // Comparing whole maps also fails on a family nobody expected. The equality is exact;
  // 18446744073709551615 has no exact double, so both sides must round to the same neighbour.
  EXPECT_EQ(c.value, expected);
  for (const char* counter :
       {"process_cpu_seconds_total", "process_network_receive_bytes_total", "process_network_transmit_bytes_total"}) {
    EXPECT_EQ(c.type[counter], MetricType::kCounter) << counter;
  }
  EXPECT_EQ(c.type["process_open_fds"], MetricType::kGauge);

  // Every family it gives is one it describes.
  std::vector<Desc> descs;
  NewProcessCollector(Opts())->Describe(descs);
  ASSERT_EQ(descs.size(), expected.size());
  for (const Desc& d : descs) EXPECT_EQ(expected.count(d.fq_name), 1u) << d.fq_name;
}

TEST_F(FakeProc, LeavesOutWhatItCanNotRead) {
  // No files at all: nothing, and no failure.
  fs::remove_all(root_ / "self");
  EXPECT_TRUE(CollectFrom(*NewProcessCollector(Opts())).value.empty());

  // Cut or garbled files: only the families of the readable ones.
  fs::create_directories(root_ / "self" / "fd");
  // The line ends long before the CPU, memory and start time fields, so none of those families can
  // be given.
  Write("self/stat", "4242 (short) S 1 2 3\n");
  Write("stat", "btime x\n");
  Write("self/limits", "Max open files            lots                 lots                 files\n");
  // Two names but one value: neither family is given, not even the one for InOctets, which has a
  // number in its place.
  Write("self/net/netstat", "IpExt: InOctets OutOctets\nIpExt: 1\n");
  Collected c = CollectFrom(*NewProcessCollector(Opts()));
  // An empty fd directory can still be read, so its family is given with 0 instead of being left
  // out.
  EXPECT_EQ(c.value, (std::map<std::string, double>{{"process_open_fds", 0}}));
}

TEST_F(FakeProc, RuntimeCollectorReadsThreadsAndContextSwitches) {
  Write("self/status",
        "Name:\tquillet\nThreads:\t7\nvoluntary_ctxt_switches:\t120\nnonvoluntary_ctxt_switches:"
        "\t4\n");
  Collected c = CollectFrom(*NewRuntimeCollector({.process_dir = (root_ / "self").string()}));
  EXPECT_EQ(c.value["runtime_threads"], 7);
  const auto& switches = c.series["runtime_context_switches_total"];
  ASSERT_EQ(switches.size(), 2u);
  // CollectFrom does not sort, so the collector itself gives "involuntary" before "voluntary", the
  // reverse of the order in the status file.
  EXPECT_EQ(switches[0].labels, (std::vector<LabelPair>{{"kind", "involuntary"}}));
  EXPECT_EQ(switches[0].value, 4);
  EXPECT_EQ(switches[1].labels, (std::vector<LabelPair>{{"kind", "voluntary"}}));
  EXPECT_EQ(switches[1].value, 120);
  EXPECT_EQ(c.type["runtime_context_switches_total"], MetricType::kCounter);
}

TEST(ProcessCollector, ThisProcessHasPlausibleValues) {
  auto collector = NewProcessCollector();
  Collected before = CollectFrom(*collector);
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
        "process_virtual_memory_max_bytes", "process_resident_memory_bytes", "process_start_time_seconds",
        "process_network_receive_bytes_total", "process_network_transmit_bytes_total"}) {
    EXPECT_EQ(before.value.count(name), 1u) << name;
  }
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(before.value["process_max_fds"], static_cast<double>(files.rlim_cur));
  EXPECT_GT(before.value["process_resident_memory_bytes"], 0);
  EXPECT_GE(before.value["process_virtual_memory_bytes"], before.value["process_resident_memory_bytes"]);
  EXPECT_GE(before.value["process_cpu_seconds_total"], 0);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One second of slack allows for a boot time known only in whole seconds. The lower bound below
  // catches a start time counted from boot instead of from the epoch.
  EXPECT_LE(before.value["process_start_time_seconds"], now + 1);
  EXPECT_GT(before.value["process_start_time_seconds"], now - 24 * 3600);

  // Both descriptors stay open to the end of the test. A descriptor that collecting itself opens
  // would be in both counts and cancel out.
  base::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC)), b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(a.valid() && b.valid());
  EXPECT_EQ(CollectFrom(*collector).value["process_open_fds"], before.value["process_open_fds"] + 2);
}

TEST(RuntimeCollector, ThisProcessHasPlausibleValues) {
  auto collector = NewRuntimeCollector();
  Collected before = CollectFrom(*collector);
  const auto& info = before.series["runtime_info"];
  ASSERT_EQ(info.size(), 1u);
  ASSERT_EQ(info[0].labels.size(), 2u);
  EXPECT_EQ(info[0].labels[0].name, "compiler");
  EXPECT_TRUE(info[0].labels[0].value.starts_with("gcc ") || info[0].labels[0].value.starts_with("clang "));
  EXPECT_EQ(info[0].labels[1].name, "libc");
  EXPECT_TRUE(info[0].labels[1].value.starts_with("glibc 2."));
  EXPECT_EQ(info[0].value, 1);
  for (const char* name :
       {"runtime_malloc_arena_bytes", "runtime_malloc_mmapped_bytes", "runtime_malloc_mmapped_blocks",
        "runtime_malloc_in_use_bytes", "runtime_malloc_free_bytes", "runtime_malloc_releasable_bytes"}) {
    EXPECT_EQ(before.value.count(name), 1u) << name;
  }
  EXPECT_EQ(before.series["runtime_context_switches_total"].size(), 2u);

  // `started` holds the second collection back until the thread runs, and `done` keeps the thread
  // alive until that collection is over.
  std::latch started(1), done(1);
  std::thread extra([&] {
    started.count_down();
    done.wait();
  });
  started.wait();
  // A fatal assertion here would return before join, and destroying a joinable std::thread ends
  // the program.
  EXPECT_EQ(CollectFrom(*collector).value["runtime_threads"], before.value["runtime_threads"] + 1);
  done.count_down();
  extra.join();

  std::vector<Desc> descs;
  collector->Describe(descs);
  EXPECT_EQ(descs.size(), before.series.size());
}

}  // namespace
}  // namespace orvane::metrics
