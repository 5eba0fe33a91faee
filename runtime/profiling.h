#pragma once
// The profiling records of this process: what a managed runtime would keep by itself and a C++
// process has to build. The profiling server and the delta profilers only read these records.
//
// Every stack here is a list of return addresses, innermost first, at most kMaxStackDepth long.
// Every function is safe to call from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::runtime {

inline constexpr int kMaxStackDepth = 1024;
using CallStack = std::vector<uintptr_t>;

// ---- Allocation samples ------------------------------------------------------------------------

// One record per pair (allocation stack, object size); counts are cumulative since start and
// records of objects no longer in use are kept. Allocation stacks keep their innermost 64 frames.
struct MemProfileRecord {
  int64_t ObjectSize = 0;    // bytes per object
  int64_t AllocObjects = 0;  // sampled objects allocated
  int64_t FreeObjects = 0;   // sampled objects freed
  CallStack Stack;
  int64_t InUseObjects() const { return AllocObjects - FreeObjects; }
};

// Every record so far (a snapshot).
std::vector<MemProfileRecord> MemProfile();
// Average number of allocated bytes between two samples (default 524288); 0 turns sampling off.
int64_t MemProfileRate();
void SetMemProfileRate(int64_t bytes);
// False in builds where the allocator is not hooked (sanitizer builds): MemProfile() is empty.
bool AllocationSamplingAvailable();
// Sampled allocations that could not be recorded since start, because the store was full (65,536
// records of stack and size, 196,608 live sampled objects).
int64_t DroppedAllocationSamples();

// ---- Contention samples ------------------------------------------------------------------------

struct BlockProfileRecord {
  int64_t Count = 0;   // events
  int64_t Cycles = 0;  // ticks spent waiting, at CyclesPerSecond()
  CallStack Stack;
};

// Blocking: waits on the kit's condition variables, queues and timers.
std::vector<BlockProfileRecord> BlockProfile();
// Lock contention: contended acquisitions of the kit's lock type (runtime/mutex.h).
std::vector<BlockProfileRecord> MutexProfile();
// On average one blocking event sampled per `rate` nanoseconds blocked; 1 = every event; <= 0 off.
void SetBlockProfileRate(int64_t rate);
// On average one in `fraction` contention events recorded; 0 off; negative leaves the setting.
// Gives the previous fraction. Off (0) at start.
int64_t SetMutexProfileFraction(int64_t fraction);
// Ticks per second of the Cycles above.
int64_t CyclesPerSecond();

// ---- CPU samples -------------------------------------------------------------------------------

struct CpuSample {
  CallStack Stack;
  int64_t Count = 0;  // samples that landed on this stack
  int64_t Nanos = 0;  // CPU time they stand for (a multiple of PeriodNanos, at least Count times)
};
struct CpuProfileResult {
  std::vector<CpuSample> Samples;
  int64_t PeriodNanos = 0;  // CPU nanoseconds per sample (1e9 / hz)
  int64_t StartUnixNanos = 0;
  int64_t DurationNanos = 0;
  int64_t Lost = 0;     // samples dropped because the buffer was full
  int64_t Signals = 0;  // timer signals taken: the sum of the Counts plus Lost
};
// Starts sampling every thread's stack at `hz` (100 by default). Fails with "cpu profiling
// already in use" while another profile runs.
base::Error StartCPUProfile(int hz = 100);
// Stops sampling and gives the samples gathered since StartCPUProfile.
CpuProfileResult StopCPUProfile();

// ---- Threads -----------------------------------------------------------------------------------

struct ThreadStack {
  pid_t Tid = 0;
  std::string Name;    // /proc/self/task/<tid>/comm
  CallStack Current;   // the thread's stack at the time of the call
  CallStack Creation;  // where the kit made the thread; empty for threads made by others
};
// The current stack of every thread of the process.
std::vector<ThreadStack> AllThreadStacks();

// ---- Stacks and symbols ------------------------------------------------------------------------

// Captures the caller's stack, skipping `skip` frames above the caller. Not for signal handlers.
CallStack CaptureStack(int skip = 0);
// The same into caller-owned storage, allocating nothing and taking no lock at all (the walk of
// runtime/stack.h), so allocator hooks and signal handlers can use it; gives the number of
// addresses written (at most `max`).
int CaptureStackInto(uintptr_t* out, int max, int skip = 0);

struct Frame {
  std::string Function;  // demangled in full
  std::string File;
  int64_t Line = 0;
  int64_t StartLine = 0;  // line where the function starts, 0 if unknown
  uintptr_t Entry = 0;    // entry address of the function that holds the code
  bool Inlined = false;   // inlined into the next frame outward (never the outermost one)
};
struct Symbolized {
  uintptr_t PC = 0;           // the program-counter value the frames describe
  std::vector<Frame> Frames;  // innermost first; more than one when calls were inlined
  bool Ok = false;            // false when the lookup failed (Frames may then hold a name only)
};
// Symbolizes a return address taken from a stack above.
Symbolized Symbolize(uintptr_t return_address);
// True for functions of this layer itself (dropped from the head of allocation stacks).
bool IsRuntimeFunction(std::string_view function);
// True for the frame that starts every thread: frames beyond it are dropped.
bool IsTaskExitFunction(std::string_view function);
// "function at file:line" lines, one per frame, for log entries.
std::string FormatStack(const CallStack& stack);

// ---- Mappings and build IDs --------------------------------------------------------------------

struct Mapping {
  uint64_t Start = 0, End = 0, Offset = 0;
  std::string File;
  std::string BuildID;
  bool Fake = false;
};
// Executable mappings of /proc/self/maps (or of `maps_text`); one fake mapping when none.
std::vector<Mapping> ReadMappings();
std::vector<Mapping> ParseMappings(std::string_view maps_text);
// The GNU build ID of the ELF file at `path`, lowercase hexadecimal, or "" when it has none.
std::string ReadBuildID(const std::string& path);
std::string BuildIDFromBytes(std::string_view file_bytes);

}  // namespace orvane::runtime
