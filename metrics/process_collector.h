// The collectors that every process exposes: the process collector (resources the kernel accounts
// to the process) and the runtime collector (the C++ runtime's own state). DefaultRegistry()
// registers one of each at start; nothing else needs to make them.
//
// Process collector families (values from the files named, read at every gather):
//   process_cpu_seconds_total            counter  user plus system CPU time (<dir>/stat)
//   process_open_fds                     gauge    open file descriptors (entries of <dir>/fd)
//   process_max_fds                      gauge    soft limit on open files (<dir>/limits)
//   process_virtual_memory_bytes         gauge    virtual memory size (<dir>/stat)
//   process_virtual_memory_max_bytes     gauge    soft limit on the address space (<dir>/limits);
//                                                 2^64 (1.8446744073709552e+19) when unlimited
//   process_resident_memory_bytes        gauge    resident set size (<dir>/stat, pages * page size)
//   process_start_time_seconds           gauge    start time, Unix seconds (<dir>/stat and the boot
//                                                 time of /proc/stat; read once)
//   process_network_receive_bytes_total  counter  IP bytes received in the process's network
//                                                 namespace (<dir>/net/netstat, IpExt InOctets)
//   process_network_transmit_bytes_total counter  IP bytes sent likewise (IpExt OutOctets)
//
// Runtime collector families:
//   runtime_info{compiler,libc}          gauge    always 1; the compiler and C library the process
//                                                 was built with and runs on ("gcc 12.2.0",
//                                                 "glibc 2.36")
//   runtime_threads                      gauge    OS threads of the process (<dir>/status Threads)
//   runtime_context_switches_total{kind} counter  context switches of all threads, kind
//                                                 "voluntary" (the thread waited) or "involuntary"
//                                                 (it was preempted) (<dir>/status)
//   runtime_malloc_arena_bytes           gauge    bytes the allocator holds from the system in its
//                                                 arenas (mallinfo2 arena)
//   runtime_malloc_mmapped_bytes         gauge    bytes of large blocks mapped one by one (hblkhd)
//   runtime_malloc_mmapped_blocks        gauge    number of such blocks (hblks)
//   runtime_malloc_in_use_bytes          gauge    bytes allocated and not yet freed, arenas and
//                                                 mapped blocks together (uordblks + hblkhd)
//   runtime_malloc_free_bytes            gauge    free bytes kept in the arenas (fordblks)
//   runtime_malloc_releasable_bytes      gauge    free bytes at the top of the main arena that
//                                                 could go back to the system (keepcost)
// The malloc figures walk the allocator's arenas under their locks: cheap for a scrape, not for a
// hot path.
//
// A family whose source can not be read is left out of that gather; gathering does not fail.
// Both collectors keep no state that changes and may be collected on several threads at once.
#pragma once

#include <memory>
#include <string>

#include "metrics/collector.h"

namespace orvane::metrics {

struct ProcessCollectorOpts {
  // The process's directory in procfs; tests point it at prepared files.
  std::string process_dir = "/proc/self";
  // Where the boot time ("btime") is read.
  std::string system_stat_path = "/proc/stat";
};

std::shared_ptr<Collector> NewProcessCollector(const ProcessCollectorOpts& opts = {});

struct RuntimeCollectorOpts {
  std::string process_dir = "/proc/self";
};

std::shared_ptr<Collector> NewRuntimeCollector(const RuntimeCollectorOpts& opts = {});

}  // namespace orvane::metrics
