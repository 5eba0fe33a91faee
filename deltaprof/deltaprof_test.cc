#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "deltaprof/builder.h"
#include "deltaprof/delta.h"
#include "deltaprof/profile_reader_test_util.h"
#include "deltaprof/profilers.h"
#include "deltaprof/profmap.h"
#include "deltaprof/standard.h"

namespace orvane::deltaprof {
namespace {

using testing::Profile;
using testing::ReadProfile;

// The address appears in decimal, so F(0x1000) is "f4096".
std::string F(uintptr_t a) {
  std::string s = std::to_string(a);
  s.insert(s.begin(), 'f');
  return s;
}

// A process made up for the tests: every address symbolizes to one frame "f<addr>" unless the
// table says otherwise; the records are whatever the test puts in.
struct FakeProcess {
  // The defaults keep the arithmetic plain: rate 1 leaves heap counts unscaled, and 1000000000
  // ticks per second makes one tick one nanosecond.
  std::vector<runtime::MemProfileRecord> mem;
  int64_t rate = 1;
  std::vector<runtime::BlockProfileRecord> block, mutex;
  int64_t hz = 1000000000;
  std::map<uintptr_t, runtime::Symbolized> symbols;
  std::vector<runtime::Mapping> mappings;
  int mapping_reads = 0;

  // The functions capture this, so the process must outlive every source made from it and must not
  // move. In return, a change to mem or mutex shows at the next request without a new source.
  RecordSource Source() {
    RecordSource s;
    s.MemProfile = [this] { return mem; };
    s.MemProfileRate = [this] { return rate; };
    // Returns a copy, so the sorting by cycles in the profiler does not reorder the test's own
    // records.
    s.BlockProfile = [this] { return block; };
    s.MutexProfile = [this] { return mutex; };
    s.CyclesPerSecond = [this] { return hz; };
    s.Symbolize = [this](uintptr_t a) {
      if (auto it = symbols.find(a); it != symbols.end()) return it->second;
      runtime::Symbolized sym;
      sym.PC = a - 1;
      sym.Ok = true;
      // The last field, the entry address, differs for each address. The builder therefore does
      // not join two such frames as inlined calls, and every address gives its own location unless
      // a test sets up symbols.
      sym.Frames.push_back({F(a), "file.cc", static_cast<int64_t>(a), 1, a});
      return sym;
    };
    s.IsRuntimeFunction = [](std::string_view f) { return f.starts_with("orvane::runtime::"); };
    s.IsTaskExitFunction = [](std::string_view f) { return f == "start_thread"; };
    s.ReadMappings = [this] {
      ++mapping_reads;
      return mappings;
    };
    s.NowUnixNanos = [] { return int64_t{1700000000000000000}; };
    return s;
  }
};

// Appends each piece as it arrives, so the result is the complete stream once fn has returned.
std::string Capture(const std::function<void(const Writer&)>& fn) {
  std::string out;
  Writer w = [&out](std::string_view b) { out.append(b); };
  fn(w);
  return out;
}

// Objects in use are those allocated less those freed: Mem({1}, 8, 4, 1) stands for 3 objects, or
// 24 bytes, in use.
runtime::MemProfileRecord Mem(runtime::CallStack stk, int64_t size, int64_t alloc, int64_t freed) {
  return runtime::MemProfileRecord{size, alloc, freed, std::move(stk)};
}

// ---- profMap ----------------------------------------------------------------------------------

TEST(ProfMap, HashFollowsTheRotateAndMultiplyRule) {
  // Each address adds 41 times its value and then rotates the sum left by 8; the tag adds 41 times
  // its value at the end without a rotation. In the last case 0xff * 41 = 0x28d7, of which 0xd7
  // stays in the top byte and comes back as the lowest.
  const struct {
    std::vector<uintptr_t> stk;
    uintptr_t tag;
    uint64_t want;
  } cases[] = {
      {{}, 0, 0},
      {{}, 1, 41},
      {{1}, 0, 41ull << 8},
      {{1, 2}, 3, (((41ull << 8) + 82) << 8) + 123},
      // The rotation carries the top byte round: 0xff.. * 41 wraps and its high byte comes back
      // low.
      {{0xff00000000000000}, 0, std::rotl(0xff00000000000000ull * 41, 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(profMapHash(c.stk, c.tag), c.want) << c.stk.size() << " " << c.tag;
}

TEST(ProfMap, CollidingKeysChainAndAFoundEntryMovesToTheFront) {
  profMap<HeapPrev, HeapAcc> m;
  const std::vector<uintptr_t> empty, one = {1};
  ASSERT_EQ(profMapHash(empty, 256), profMapHash(one, 0));  // 256*41 == rotl(41, 8)
  const uint64_t h = profMapHash(one, 0);
  auto& a = m.Lookup(empty, 256);
  auto& b = m.Lookup(one, 0);
  EXPECT_NE(&a, &b);
  EXPECT_EQ(m.Chain(h), (std::vector<const decltype(m)::Entry*>{&b, &a}));  // new entries go first
  EXPECT_EQ(&m.Lookup(empty, 256), &a);
  EXPECT_EQ(m.Chain(h), (std::vector<const decltype(m)::Entry*>{&a, &b}));
  // Same stack, other tag: another entry; the stored stack is a copy.
  std::vector<uintptr_t> stk = {7, 8};
  auto& c = m.Lookup(stk, 1);
  stk[0] = 9;
  EXPECT_NE(&m.Lookup(std::vector<uintptr_t>{7, 8}, 2), &c);
  EXPECT_EQ(&m.Lookup(std::vector<uintptr_t>{7, 8}, 1), &c);
  EXPECT_EQ(std::vector<uintptr_t>(c.Stack().begin(), c.Stack().end()), (std::vector<uintptr_t>{7, 8}));
}

TEST(ProfMap, EntriesComeInBlocksOf128AndStacksInArenasOf1024) {
  profMap<BlockPrev, BlockAcc> m;
  std::vector<uintptr_t> stk(8);
  for (uintptr_t i = 0; i < 128; ++i) {
    stk[0] = i;
    m.Lookup(stk, 0);
  }
  EXPECT_EQ(m.entry_blocks(), 1u);
  EXPECT_EQ(m.arenas(), 1u);  // 128 * 8 addresses fill exactly one arena
  stk[0] = 1000;
  m.Lookup(stk, 0);
  EXPECT_EQ(m.entry_blocks(), 2u);
  EXPECT_EQ(m.arenas(), 2u);
  // A stack that does not fit in what is left takes a fresh arena; earlier stacks stay intact.
  std::vector<uintptr_t> big(1020, 5);
  m.Lookup(big, 0);
  EXPECT_EQ(m.arenas(), 3u);
  std::vector<uintptr_t> full(1024, 6);
  auto& e = m.Lookup(full, 0);
  EXPECT_EQ(m.arenas(), 4u);
  EXPECT_EQ(e.depth, 1024u);
  stk[0] = 5;
  EXPECT_EQ(m.Lookup(stk, 0).Stack()[0], 5u);
  EXPECT_EQ(m.size(), 131u);  // the last lookup found the entry of the first loop
}

// ---- ScaleHeapSample --------------------------------------------------------------------------

TEST(ScaleHeapSample, Table) {
  // One object of 1024 bytes at a rate of 524288 has size / rate = 1/512, which is the exponent
  // used here. The factor is about 512.5, so the count truncates to 512 while the bytes come to
  // 524800.
  const double f = 1 / (1 - std::exp(-1.0 / 512));
  const struct {
    int64_t count, size, rate, want_count, want_size;
  } cases[] = {
      {1, 1024, 0, 1, 1024},
      {1, 1024, 1, 1, 1024},
      {1, 1024, 524288, static_cast<int64_t>(f), static_cast<int64_t>(1024 * f)},
      {0, 1024, 524288, 0, 0},
      {3, 0, 524288, 0, 0},
      {-2, -2048, 1, -2, -2048},
  };
  // A zero count or size must give zeros before any division. At a rate of 0 or 1 the values pass
  // through unchanged, negative ones included.
  for (const auto& c : cases) {
    EXPECT_EQ(ScaleHeapSample(c.count, c.size, c.rate), std::make_pair(c.want_count, c.want_size))
        << c.count << " " << c.size << " @" << c.rate;
  }
  EXPECT_EQ(ScaleHeapSample(1, 1024, 524288).first, 512);  // f = 512.5
}

// ---- delta heap -------------------------------------------------------------------------------

struct SampleView {
  std::vector<std::string> names;
  std::vector<int64_t> values;
  int64_t bytes = 0;
  bool operator==(const SampleView&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SampleView& s) {
  for (auto& n : s.names) os << n << ";";
  os << " [";
  for (auto v : s.values) os << v << " ";
  return os << "] bytes=" << s.bytes;
}

std::vector<SampleView> Samples(const Profile& p) {
  std::vector<SampleView> out;
  for (const auto& s : p.samples) {
    SampleView v{p.Names(s), s.values, 0};
    for (const auto& l : s.labels)
      if (l.key == "bytes") v.bytes = l.num;
    out.push_back(v);
  }
  return out;
}

TEST(DeltaHeap, RequestsReportOnlyWhatChangedAndSumOneKey) {
  FakeProcess proc;
  proc.mem = {Mem({10, 11}, 64, 3, 1), Mem({10, 11}, 64, 2, 2), Mem({20}, 32, 5, 5), Mem({30}, 16, 0, 0)};
  HeapProfiler heap(proc.Source());
  const Profile first = ReadProfile(Capture([&](const Writer& w) { (void)heap.Profile(w); }));
  EXPECT_EQ(first.period_type, (testing::PValueType{"space", "bytes"}));
  EXPECT_EQ(first.period, 1);
  ASSERT_EQ(first.sample_types.size(), 4u);
  EXPECT_EQ(first.sample_types[3], (testing::PValueType{"inuse_space", "bytes"}));
  EXPECT_EQ(first.time_nanos, 1700000000000000000);
  // The two records of ({10,11}, 64) make one sample: 5 allocated, 2 in use.
  EXPECT_EQ(Samples(first),
            (std::vector<SampleView>{{{"f10", "f11"}, {5, 320, 2, 128}, 64}, {{"f20"}, {5, 160, 0, 0}, 32}}));

  // Nothing allocated since: only what is still in use shows, with zero alloc values.
  const Profile second = ReadProfile(Capture([&](const Writer& w) { (void)heap.Profile(w); }));
  EXPECT_EQ(Samples(second), (std::vector<SampleView>{{{"f10", "f11"}, {0, 0, 2, 128}, 64}}));

  // Two more allocated on one key: the delta, and the in-use count as it is now.
  proc.mem[1].AllocObjects += 2;
  const Profile third = ReadProfile(Capture([&](const Writer& w) { (void)heap.Profile(w); }));
  EXPECT_EQ(Samples(third), (std::vector<SampleView>{{{"f10", "f11"}, {2, 128, 4, 256}, 64}}));

  // Counts that go back are not reported, and leave nothing behind for the next request.
  proc.mem = {Mem({40}, 8, 5, 0)};
  EXPECT_EQ(Samples(ReadProfile(Capture([&](const Writer& w) { (void)heap.Profile(w); }))).size(), 1u);
  proc.mem = {Mem({40}, 8, 3, 0)};
  EXPECT_TRUE(ReadProfile(Capture([&](const Writer& w) { (void)heap.Profile(w); })).samples.empty());
  proc.mem = {Mem({40}, 8, 4, 0)};
  EXPECT_TRUE(ReadProfile(Capture([&](const Writer& w) { (void)heap.Profile(w); })).samples.empty());
  proc.mem = {Mem({40}, 8, 6, 0)};
  EXPECT_EQ(Samples(ReadProfile(Capture([&](const Writer& w) { (void)heap.Profile(w); }))),
            (std::vector<SampleView>{{{"f40"}, {1, 8, 6, 48}, 8}}));
}

TEST(DeltaHeap, ScalesAtTheRateAndDropsTheProfilerOwnFramesAtTheHead) {
  FakeProcess proc;
  proc.rate = 524288;
  proc.symbols[1].Frames = {{"orvane::runtime::SampleAllocation", "alloc.cc", 5, 1, 1}};
  proc.symbols[1].Ok = true;
  proc.symbols[2] = proc.symbols[1];
  proc.mem = {Mem({1, 2, 40}, 1024, 1, 0), Mem({1, 2}, 8, 1, 0)};
  HeapProfiler heap(proc.Source());
  const Profile p = ReadProfile(Capture([&](const Writer& w) { (void)heap.Profile(w); }));
  EXPECT_EQ(p.period, 524288);
  ASSERT_EQ(p.samples.size(), 2u);
  EXPECT_EQ(Samples(p)[0], (SampleView{{"f40"}, {512, 524800, 512, 524800}, 1024}));
  // Nothing but the profiler's own frames: the whole stack is kept.
  EXPECT_EQ(Samples(p)[1].names,
            (std::vector<std::string>{"orvane::runtime::SampleAllocation", "orvane::runtime::SampleAllocation"}));
}

// ---- delta contention -------------------------------------------------------------------------

TEST(DeltaContention, DelayAloneCountsAndDecreasesAreSkipped) {
  FakeProcess proc;
  proc.hz = 2000000000;  // two ticks per nanosecond
  proc.mutex = {{1, 200, {5}}, {4, 4000, {6}}, {2, 100, {7}}};
  BlockProfiler mutex(ContentionSet::Mutex, proc.Source());
  EXPECT_EQ(mutex.Name(), "mutex");
  const Profile first = ReadProfile(Capture([&](const Writer& w) { (void)mutex.Profile(w); }));
  EXPECT_EQ(first.period_type, (testing::PValueType{"contentions", "count"}));
  EXPECT_EQ(first.period, 1);
  ASSERT_EQ(first.sample_types.size(), 2u);
  EXPECT_EQ(first.sample_types[1], (testing::PValueType{"delay", "nanoseconds"}));
  // Largest delay first.
  EXPECT_EQ(Samples(first),
            (std::vector<SampleView>{{{"f6"}, {4, 2000}, 0}, {{"f5"}, {1, 100}, 0}, {{"f7"}, {2, 50}, 0}}));

  proc.mutex[0].Cycles = 600;  // only the delay grew
  proc.mutex[1].Count = 3;     // went back: skipped, and the new value becomes the base
  const Profile second = ReadProfile(Capture([&](const Writer& w) { (void)mutex.Profile(w); }));
  EXPECT_EQ(Samples(second), (std::vector<SampleView>{{{"f5"}, {0, 200}, 0}}));

  proc.mutex[1].Count = 4;
  proc.mutex[1].Cycles = 4002;
  const Profile third = ReadProfile(Capture([&](const Writer& w) { (void)mutex.Profile(w); }));
  EXPECT_EQ(Samples(third), (std::vector<SampleView>{{{"f6"}, {1, 1}, 0}}));

  // The blocking set is another profiler with its own state.
  proc.block = {{1, 10, {5}}};
  BlockProfiler block(ContentionSet::Blocking, proc.Source());
  EXPECT_EQ(Samples(ReadProfile(Capture([&](const Writer& w) { (void)block.Profile(w); }))),
            (std::vector<SampleView>{{{"f5"}, {1, 5}, 0}}));
}

TEST(ResponseHeaders, NameTheProfileFile) {
  // The name of the profiler becomes the name of the file, so "mutex" gives mutex.pprof.gz.
  const auto h = ResponseHeaders(ProcessMutexProfiler().Name());
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], std::make_pair(std::string("X-Content-Type-Options"), std::string("nosniff")));
  EXPECT_EQ(h[1], std::make_pair(std::string("Content-Type"), std::string("application/octet-stream")));
  EXPECT_EQ(h[2],
            std::make_pair(std::string("Content-Disposition"), std::string("attachment; filename=\"mutex.pprof.gz\"")));
  EXPECT_EQ(ResponseHeaders(ProcessBlockProfiler().Name())[2].second, "attachment; filename=\"block.pprof.gz\"");
}

// The whole text has to be a number: "1x" is refused although it begins with one, and a leading
// plus sign is accepted.
TEST(WantsCollection, OnlyPositiveIntegers) {
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"+2", true}, {"0", false}, {"-1", false}, {"", false}, {"x", false}, {"1x", false}}) {
    EXPECT_EQ(WantsCollection(text), want) << text;
  }
}

// ---- the builder ------------------------------------------------------------------------------

TEST(ProfileBuilder, NoMappingsGiveOneFakeMappingThatEveryLocationUses) {
  FakeProcess proc;  // ReadMappings gives nothing
  proc.block = {{1, 1, {1, 2}}, {1, 2, {3}}};
  const Profile p =
      ReadProfile(Capture([&](const Writer& w) { WriteContentionProfile(w, proc.Source(), proc.block); }));
  ASSERT_EQ(p.mappings.size(), 1u);
  EXPECT_EQ(p.mappings[0].id, 1u);
  EXPECT_EQ(p.mappings[0].start, 0u);
  EXPECT_EQ(p.mappings[0].filename, "");
  ASSERT_EQ(p.locations.size(), 3u);
  for (const auto& l : p.locations) EXPECT_EQ(l.mapping_id, 1u);
}

TEST(ProfileBuilder, MappingsLocationsFunctionsAndInlineChains) {
  FakeProcess proc;
  proc.mappings = {{0x1000, 0x2000, 0, "/bin/plugin", "abcd", false}, {0x5000, 0x6000, 0x100, "/lib/x.so", "", false}};
  // 0x1100 holds an inlined call: two frames. 0x1200 and 0x1300 are one chain of inlined calls
  // split over two addresses (the outer frame of the first is inlined into the function of the
  // second). 0x1400 lies in that function too, but as a function of its own: no chain. 0x1500 and
  // 0x1600 are two inlined functions under one short name, in different files.
  proc.symbols[0x1100] = {0x10ff, {{"inner", "a.cc", 10, 9, 0x1000, true}, {"outer", "a.cc", 20, 19, 0x1000}}, true};
  proc.symbols[0x1200] = {0x11ff, {{"leaf", "b.cc", 30, 29, 0x1180, true}}, true};
  proc.symbols[0x1300] = {0x12ff, {{"caller", "b.cc", 40, 39, 0x1180}}, true};
  proc.symbols[0x1400] = {0x13ff, {{"other", "b.cc", 45, 44, 0x1180}}, true};
  proc.symbols[0x1500] = {0x14ff, {{"operator()", "c.cc", 5, 0, 0x1480, true}, {"c()", "c.cc", 9, 8, 0x1480}}, true};
  proc.symbols[0x1600] = {0x15ff, {{"operator()", "d.cc", 7, 0, 0x1580, true}, {"d()", "d.cc", 9, 8, 0x1580}}, true};
  proc.symbols[0x5010] = {0x500f, {}, false};  // unknown
  proc.symbols[0x9000] = {0x8fff, {{"start_thread", "", 0, 0, 0x9000}}, true};
  RecordSource src = proc.Source();
  GzipCompressor gz;
  ProfileBuilderOptions opts;
  std::string out;
  Writer w = [&out](std::string_view b) { out.append(b); };
  const ValueType types[] = {{"samples", "count"}};
  auto b = NewProfileBuilder(w, gz, opts, src, "cpu", "nanoseconds", 10, types, "samples");
  const int64_t one[] = {1};
  const std::vector<uint64_t> first = b->LocsForStack(std::vector<uintptr_t>{0x1100, 0x1200, 0x1300, 0x9000, 0x7777});
  b->Sample(one, first, 0);
  const std::vector<uint64_t> second = b->LocsForStack(std::vector<uintptr_t>{0x5010, 0x1200, 0x1300});
  b->Sample(one, second, 0);
  const std::vector<uint64_t> third = b->LocsForStack(std::vector<uintptr_t>{0x1500, 0x1600, 0x1400, 0x1300});
  b->Sample(one, third, 0);
  b->Build();
  EXPECT_EQ(first, (std::vector<uint64_t>{1, 2}));        // the task exit and what lies beyond it are gone
  EXPECT_EQ(second, (std::vector<uint64_t>{3, 2}));       // 0x1200 reused with the address it covers
  EXPECT_EQ(third, (std::vector<uint64_t>{4, 5, 6, 7}));  // nothing gathered
  const Profile p = ReadProfile(out);
  EXPECT_EQ(p.default_sample_type, "samples");
  ASSERT_EQ(p.locations.size(), 7u);
  ASSERT_EQ(p.locations[3].lines.size(), 2u);
  ASSERT_EQ(p.locations[4].lines.size(), 2u);
  EXPECT_NE(p.locations[3].lines[0].function_id, p.locations[4].lines[0].function_id);
  EXPECT_EQ(p.Fn(p.locations[4].lines[0].function_id).filename, "d.cc");
  EXPECT_EQ(p.locations[5].lines.size(), 1u);
  EXPECT_EQ(p.locations[0].address, 0x10ffu);
  ASSERT_EQ(p.locations[0].lines.size(), 2u);
  EXPECT_EQ(p.Fn(p.locations[0].lines[0].function_id).name, "inner");
  EXPECT_EQ(p.locations[0].lines[1].line, 20);
  ASSERT_EQ(p.locations[1].lines.size(), 2u);  // gathered
  EXPECT_EQ(p.Fn(p.locations[1].lines[1].function_id).name, "caller");
  EXPECT_EQ(p.locations[2].mapping_id, 2u);
  EXPECT_TRUE(p.locations[2].lines.empty());
  ASSERT_EQ(p.functions.size(), 9u);
  EXPECT_EQ(p.functions[0].system_name, "inner");
  EXPECT_EQ(p.functions[0].filename, "a.cc");
  EXPECT_EQ(p.functions[0].start_line, 9);
  ASSERT_EQ(p.mappings.size(), 2u);
  EXPECT_EQ(p.mappings[0].build_id, "abcd");
  EXPECT_EQ(p.mappings[0].filename, "/bin/plugin");
  EXPECT_EQ(p.mappings[0].limit, 0x2000u);
  EXPECT_TRUE(p.mappings[0].has_functions);
  EXPECT_FALSE(p.mappings[1].has_functions);  // a lookup in it failed
  EXPECT_EQ(p.mappings[1].offset, 0x100u);
  EXPECT_EQ(p.strings[0], "");
}

TEST(ProfileBuilder, LargeProfilesStreamAndTheCompressorIsReused) {
  FakeProcess proc;
  proc.mappings = {{0x1000, 0x2000, 0, "/bin/plugin", "", false}};
  for (uintptr_t i = 0; i < 5000; ++i)
    proc.mutex.push_back({1, static_cast<int64_t>(5000 - i), {0x1000 + i % 4096, i + 10}});
  BlockProfiler mutex(ContentionSet::Mutex, proc.Source());
  size_t pieces = 0;
  std::string out;
  Writer w = [&](std::string_view b) {
    ++pieces;
    out.append(b);
  };
  (void)mutex.Profile(w);
  EXPECT_GT(pieces, 1u);  // handed on while being built, not as one piece at the end
  const Profile p = ReadProfile(out);
  EXPECT_EQ(p.samples.size(), 5000u);
  EXPECT_EQ(p.Names(p.samples[4999]), (std::vector<std::string>{F(0x1000 + 4999 % 4096), "f5009"}));
  // Again on the same profiler: a complete new stream, nothing to report, mappings read once.
  out.clear();
  (void)mutex.Profile(w);
  EXPECT_TRUE(ReadProfile(out).samples.empty());
  EXPECT_EQ(proc.mapping_reads, 1);
}

TEST(StandardProfiles, ThreadsCpuAndCumulativeHeap) {
  FakeProcess proc;
  const std::vector<runtime::ThreadStack> threads = {{11, "main", {1, 2}, {}}, {12, "worker", {3}, {4, 5}}};
  const Profile tasks =
      ReadProfile(Capture([&](const Writer& w) { WriteThreadProfile(w, proc.Source(), threads, false); }));
  ASSERT_EQ(tasks.samples.size(), 2u);
  EXPECT_EQ(tasks.samples[0].labels[0].str, "main");
  EXPECT_EQ(tasks.Names(tasks.samples[1]), (std::vector<std::string>{"f3"}));
  const Profile created =
      ReadProfile(Capture([&](const Writer& w) { WriteThreadProfile(w, proc.Source(), threads, true); }));
  ASSERT_EQ(created.samples.size(), 1u);
  EXPECT_EQ(created.Names(created.samples[0]), (std::vector<std::string>{"f4", "f5"}));

  runtime::CpuProfileResult cpu{{{{1, 2}, 3, 30000000}}, 10000000, 1600000000000000000, 2000000000, 0};
  const Profile p = ReadProfile(Capture([&](const Writer& w) { WriteCpuProfile(w, proc.Source(), cpu); }));
  EXPECT_EQ(p.period_type, (testing::PValueType{"cpu", "nanoseconds"}));
  EXPECT_EQ(p.period, 10000000);
  EXPECT_EQ(p.sample_types[0], (testing::PValueType{"samples", "count"}));
  EXPECT_EQ(p.time_nanos, 1600000000000000000);
  EXPECT_EQ(p.duration_nanos, 2000000000);
  EXPECT_EQ(Samples(p), (std::vector<SampleView>{{{"f1", "f2"}, {3, 30000000}, 0}}));

  proc.mem = {Mem({1}, 8, 4, 1)};
  for (int i = 0; i < 2; ++i) {  // cumulative: the same on every request
    const Profile heap = ReadProfile(Capture([&](const Writer& w) { WriteHeapProfile(w, proc.Source(), true); }));
    EXPECT_EQ(heap.default_sample_type, "alloc_space");
    EXPECT_EQ(Samples(heap), (std::vector<SampleView>{{{"f1"}, {4, 32, 3, 24}, 8}}));
  }
}

}  // namespace
}  // namespace orvane::deltaprof
