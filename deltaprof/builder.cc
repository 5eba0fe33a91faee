#include "deltaprof/builder.h"

#include <unordered_map>

namespace orvane::deltaprof {

namespace {

constexpr size_t kFlushBytes = 4096;

// profile.proto field numbers.
namespace pb {
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5, kStringTable = 6,
              kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12, kDefaultSampleType = 14;
constexpr int kValueTypeType = 1, kValueTypeUnit = 2;
constexpr int kSampleLocationId = 1, kSampleValue = 2, kSampleLabel = 3;
constexpr int kLabelKey = 1, kLabelStr = 2, kLabelNum = 3;
constexpr int kMappingId = 1, kMappingStart = 2, kMappingLimit = 3, kMappingOffset = 4, kMappingFilename = 5,
              kMappingBuildId = 6, kMappingHasFunctions = 7;
constexpr int kLocationId = 1, kLocationMappingId = 2, kLocationAddress = 3, kLocationLine = 4;
constexpr int kLineFunctionId = 1, kLineLine = 2;
constexpr int kFunctionId = 1, kFunctionName = 2, kFunctionSystemName = 3, kFunctionFilename = 4,
              kFunctionStartLine = 5;
}  // namespace pb

// Appends protobuf wire format to one buffer. Embedded messages are written in place: their
// content goes first and the length is inserted before it when the message ends.
class ProtoWriter {
 public:
  std::string& buf() { return buf_; }
  bool InMessage() const { return depth_ > 0; }

  // Seven bits to a byte, lowest first; the cast drops the higher bits and the top bit says that
  // more bytes follow. 300 becomes 0xAC 0x02, and 0 still takes one byte.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      buf_ += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    buf_ += static_cast<char>(v);
  }
  // The field number sits above three bits of wire type: 0 for a varint, 2 for bytes with their
  // length in front. kLocation as a message gives 4 << 3 | 2 = 34.
  void Tag(int field, int wire) { Varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
  // Integer fields; zero is the default and is not written.
  void Uint64(int field, uint64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    Varint(v);
  }
  void Int64(int field, int64_t v) { Uint64(field, static_cast<uint64_t>(v)); }
  void Bool(int field, bool v) { Uint64(field, v ? 1 : 0); }
  // Unlike the integer fields, an empty value is written too. The string table depends on it: an
  // entry's index is its position among the kStringTable fields, so leaving out entry 0 would
  // shift the others by one.
  void Bytes(int field, std::string_view v) {
    Tag(field, 2);
    Varint(v.size());
    buf_.append(v);
  }
  // Gives the offset where the content starts, which End needs back. Messages must be ended
  // innermost first, and the buffer must not be cleared in between.
  size_t Begin(int field) {
    Tag(field, 2);
    ++depth_;
    return buf_.size();
  }
  // Inserting the length moves the content up. An enclosing message starts before the inserted
  // bytes, so its offset stays valid and its own length, taken later, includes them. Ten bytes
  // hold the longest 64-bit varint.
  void End(size_t start) {
    const size_t len = buf_.size() - start;
    char tmp[10];
    size_t n = 0;
    uint64_t v = len;
    while (v >= 0x80) {
      tmp[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    tmp[n++] = static_cast<char>(v);
    buf_.insert(start, tmp, n);
    --depth_;
  }
  // Zeros inside the list are written, because a sample's values are matched to the sample types
  // by position. An empty list leaves the field out.
  template <class T>
  void Packed(int field, std::span<const T> values) {
    if (values.empty()) return;
    const size_t at = Begin(field);
    for (T v : values) Varint(static_cast<uint64_t>(v));
    End(at);
  }

 private:
  std::string buf_;
  int depth_ = 0;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class ProtoBuilder final : public ProfileBuilder {
 public:
  ProtoBuilder(const Writer& out, GzipCompressor& gz, ProfileBuilderOptions& opts, const RecordSource& source)
      : gz_(gz), opts_(opts), source_(source) {
    gz_.Reset(out);
    strings_.emplace_back();
    string_index_.emplace(std::string(), 0);
    start_nanos_ = source_.NowUnixNanos ? source_.NowUnixNanos() : 0;
    if (!opts_.mappings || !opts_.LazyMapping) opts_.mappings = ReadMemMaps();
  }

  // The strings met here take the first indexes after 0: cpu/nanoseconds with one sample type
  // samples/count gives 1 to 4, and a default type of samples reuses 3. The order of sample_types
  // fixes the order of the values in later samples.
  void Head(std::string_view period_type, std::string_view period_unit, int64_t period,
            std::span<const ValueType> sample_types, std::string_view default_sample_type) {
    WriteValueType(pb::kPeriodType, period_type, period_unit);
    w_.Int64(pb::kPeriod, period);
    for (const ValueType& t : sample_types) WriteValueType(pb::kSampleType, t.type, t.unit);
    if (!default_sample_type.empty()) w_.Int64(pb::kDefaultSampleType, String(default_sample_type));
  }

  void Sample(std::span<const int64_t> values, std::span<const uint64_t> locs, int64_t object_size) override {
    const size_t at = w_.Begin(pb::kSample);
    w_.Packed(pb::kSampleLocationId, locs);
    w_.Packed(pb::kSampleValue, values);
    if (object_size != 0) {
      const size_t label = w_.Begin(pb::kSampleLabel);
      // String changes the table in memory and not the output buffer, so it may be called while a
      // message is open.
      w_.Int64(pb::kLabelKey, String("bytes"));
      w_.Int64(pb::kLabelNum, object_size);
      w_.End(label);
    }
    w_.End(at);
    MaybeFlush();
  }

  void SampleWithLabels(std::span<const int64_t> values, std::span<const uint64_t> locs,
                        std::span<const StringLabel> labels) override {
    // Indexes first: a string met here for the first time must not land inside the message.
    std::vector<std::pair<int64_t, int64_t>> idx;
    for (const StringLabel& l : labels) idx.emplace_back(String(l.key), String(l.value));
    const size_t at = w_.Begin(pb::kSample);
    w_.Packed(pb::kSampleLocationId, locs);
    w_.Packed(pb::kSampleValue, values);
    for (auto [k, v] : idx) {
      const size_t label = w_.Begin(pb::kSampleLabel);
      w_.Int64(pb::kLabelKey, k);
      w_.Int64(pb::kLabelStr, v);
      w_.End(label);
    }
    w_.End(at);
    MaybeFlush();
  }

  // May return fewer ids than there are addresses, as inlined calls are gathered and the thread's
  // start is dropped. A new address stays pending until the next one shows whether it belongs to
  // the same location. Any other id must be added after close_pending, or the ids would come out
  // of stack order.
  std::vector<uint64_t> LocsForStack(std::span<const uintptr_t> stk) override {
    std::vector<uint64_t> locs;
    auto close_pending = [&] {
      if (uint64_t id = EmitLocation(); id != 0) locs.push_back(id);
    };
    for (size_t i = 0; i < stk.size();) {
      const uintptr_t addr = stk[i];
      // A location is found by its first address alone: one that covers 0x1200 and 0x1300 is not
      // found through 0x1300.
      if (auto it = loc_of_addr_.find(addr); it != loc_of_addr_.end()) {
        close_pending();
        const uint64_t id = it->second.id;
        locs.push_back(id);
        // Skip the further addresses this location covers, where the stack goes on with them.
        size_t skip = 1;
        if (it->second.addresses > 1) {
          const std::vector<uintptr_t>& pcs = loc_pcs_[id - 1];
          while (skip < pcs.size() && i + skip < stk.size() && stk[i + skip] == pcs[skip]) ++skip;
        }
        i += skip;
        continue;
      }
      const runtime::Symbolized& sym = Lookup(addr);
      // A copy, because the frames may be cut and are then moved into the pending location, while
      // the cached result must serve later stacks.
      std::vector<runtime::Frame> frames = sym.Frames;
      const int flags = kFuncsTried | (sym.Ok ? 0 : kFuncsFailed);
      bool task_exit = false;
      for (size_t f = 0; f < frames.size(); ++f) {
        if (source_.IsTaskExitFunction && source_.IsTaskExitFunction(frames[f].Function)) {
          frames.resize(f);
          task_exit = true;
          break;
        }
      }
      if (task_exit) {
        // The thread's start: nothing beyond it is part of the stack.
        close_pending();
        // An exit function at frame 0 leaves nothing of this address, so it gets no location.
        // Otherwise the frames inside the exit function are kept.
        if (!frames.empty()) {
          StartPending(addr, sym.PC, std::move(frames), flags);
          close_pending();
        }
        break;
      }
      if (!TryGather(addr, frames, flags)) {
        close_pending();
        StartPending(addr, sym.PC, std::move(frames), flags);
      }
      ++i;
    }
    close_pending();
    return locs;
  }

  bool IsRuntimeAddress(uintptr_t address) override {
    if (!source_.IsRuntimeFunction) return false;
    // The outermost frame decides, so code inlined into a runtime function counts as runtime. The
    // result comes from the cache that LocsForStack uses, so asking first costs no second
    // symbolization.
    const runtime::Symbolized& sym = Lookup(address);
    return !sym.Frames.empty() && source_.IsRuntimeFunction(sym.Frames.back().Function);
  }

  // Has to be called before Build, which is where both values are written.
  void SetTime(int64_t unix_nanos, int64_t duration_nanos) override {
    start_nanos_ = unix_nanos;
    duration_nanos_ = duration_nanos;
  }

  // Mappings wait until here because EmitLocation keeps adding to their funcs bits. The string
  // table follows them because their file names and build ids may still add entries. After Close
  // no sample or location may be added.
  void Build() override {
    w_.Int64(pb::kTimeNanos, start_nanos_);
    w_.Int64(pb::kDurationNanos, duration_nanos_);
    std::vector<memMap>& maps = *opts_.mappings;
    for (size_t i = 0; i < maps.size(); ++i) {
      const memMap& m = maps[i];
      const int64_t file = String(m.file), build_id = String(m.buildID);
      const size_t at = w_.Begin(pb::kMapping);
      w_.Uint64(pb::kMappingId, i + 1);
      w_.Uint64(pb::kMappingStart, m.start);
      w_.Uint64(pb::kMappingLimit, m.end);
      w_.Uint64(pb::kMappingOffset, m.offset);
      w_.Int64(pb::kMappingFilename, file);
      w_.Int64(pb::kMappingBuildId, build_id);
      // True for funcs 1 only: 0 means that no location fell in the mapping, and 3 that at least
      // one lookup failed.
      w_.Bool(pb::kMappingHasFunctions, m.funcs == kFuncsTried);
      w_.End(at);
    }
    for (const std::string& s : strings_) {
      w_.Bytes(pb::kStringTable, s);
      MaybeFlush();
    }
    gz_.Write(w_.buf());
    w_.buf().clear();
    gz_.Close();
  }

 private:
  // pcs and frames can differ in length, since one address may bring several inlined frames or
  // none.
  struct pending {
    std::vector<uintptr_t> pcs;
    uintptr_t pc = 0;  // the first address's program-counter value, as the symbolizer gives it
    std::vector<runtime::Frame> frames;
    int flags = 0;
    bool empty() const { return pcs.empty(); }
  };

  std::vector<memMap> ReadMemMaps() {
    std::vector<memMap> out;
    if (source_.ReadMappings) {
      for (runtime::Mapping& m : source_.ReadMappings()) {
        out.push_back(memMap{m.Start, m.End, m.Offset, std::move(m.File), std::move(m.BuildID), 0, m.Fake});
      }
    }
    if (out.empty()) {
      memMap fake;
      fake.fake = true;
      out.push_back(std::move(fake));
    }
    return out;
  }

  // Symbolizes an address once per builder and keeps failed results as well. References to the
  // map's values survive later insertions, so callers may hold one across further lookups.
  const runtime::Symbolized& Lookup(uintptr_t addr) {
    auto [it, fresh] = sym_cache_.try_emplace(addr);
    if (fresh) {
      if (source_.Symbolize) {
        it->second = source_.Symbolize(addr);
      } else {
        it->second.PC = addr;
      }
    }
    return it->second;
  }

  void StartPending(uintptr_t addr, uintptr_t pc, std::vector<runtime::Frame> frames, int flags) {
    pending_.pcs.assign(1, addr);
    pending_.pc = pc;
    pending_.frames = std::move(frames);
    pending_.flags = flags;
  }

  // Adds `addr` to the pending location when its frames continue the pending chain of inlined
  // calls: the pending outermost frame is itself inlined, into the same function (by entry
  // address) as this address's innermost one, under another name. An outermost frame that is a
  // function of its own ends the chain, even where the next address lies in that same function.
  bool TryGather(uintptr_t addr, const std::vector<runtime::Frame>& frames, int flags) {
    if (pending_.empty() || pending_.frames.empty() || frames.empty()) return false;
    const runtime::Frame& last = pending_.frames.back();
    const runtime::Frame& first = frames.front();
    if (!last.Inlined) return false;
    if (last.Entry == 0 || last.Entry != first.Entry || last.Function == first.Function) return false;
    pending_.pcs.push_back(addr);
    pending_.frames.insert(pending_.frames.end(), frames.begin(), frames.end());
    pending_.flags |= flags;
    return true;
  }

  // Writes the pending location (and its new functions); gives its id, or 0 when none pends.
  uint64_t EmitLocation() {
    if (pending_.empty()) return 0;
    const uint64_t id = loc_pcs_.size() + 1;
    const uintptr_t addr = pending_.pcs.front();
    uint64_t mapping_id = 0;
    std::vector<memMap>& maps = *opts_.mappings;
    for (size_t i = 0; i < maps.size(); ++i) {
      if (maps[i].fake || (maps[i].start <= addr && addr < maps[i].end)) {
        mapping_id = i + 1;
        maps[i].funcs |= pending_.flags;
        break;
      }
    }
    // Function ids and strings before the message, so nothing lands inside it half-written.
    struct LineRef {
      uint64_t function_id;
      int64_t line;
    };
    std::vector<LineRef> lines;
    lines.reserve(pending_.frames.size());
    struct NewFunction {
      uint64_t id;
      int64_t name, file, start_line;
    };
    std::vector<NewFunction> new_functions;
    std::string key;
    for (const runtime::Frame& f : pending_.frames) {
      // One Function per (name, file, start line): inlined code may carry a short name
      // ("operator()") that many functions share.
      key.assign(f.Function).append(1, '\0').append(f.File).append(1, '\0').append(std::to_string(f.StartLine));
      auto [it, fresh] = function_ids_.try_emplace(key, function_ids_.size() + 1);
      if (fresh) new_functions.push_back({it->second, String(f.Function), String(f.File), f.StartLine});
      lines.push_back({it->second, f.Line});
    }

    const size_t at = w_.Begin(pb::kLocation);
    w_.Uint64(pb::kLocationId, id);
    w_.Uint64(pb::kLocationMappingId, mapping_id);
    w_.Uint64(pb::kLocationAddress, pending_.pc);
    for (const LineRef& l : lines) {
      const size_t line = w_.Begin(pb::kLocationLine);
      w_.Uint64(pb::kLineFunctionId, l.function_id);
      w_.Int64(pb::kLineLine, l.line);
      w_.End(line);
    }
    w_.End(at);
    for (const NewFunction& f : new_functions) {
      const size_t fn = w_.Begin(pb::kFunction);
      w_.Uint64(pb::kFunctionId, f.id);
      w_.Int64(pb::kFunctionName, f.name);
      w_.Int64(pb::kFunctionSystemName, f.name);
      w_.Int64(pb::kFunctionFilename, f.file);
      w_.Int64(pb::kFunctionStartLine, f.start_line);
      w_.End(fn);
    }

    loc_of_addr_.emplace(addr, LocRef{id, pending_.pcs.size()});
    loc_pcs_.push_back(std::move(pending_.pcs));
    pending_ = {};
    MaybeFlush();
    return id;
  }

  // Gives the index of the string and adds it when it is new. The index map holds its own copies,
  // so growth of strings_ cannot invalidate its keys.
  int64_t String(std::string_view s) {
    auto it = string_index_.find(s);
    if (it != string_index_.end()) return it->second;
    const int64_t idx = static_cast<int64_t>(strings_.size());
    strings_.emplace_back(s);
    string_index_.emplace(strings_.back(), idx);
    return idx;
  }

  void WriteValueType(int field, std::string_view type, std::string_view unit) {
    const int64_t t = String(type), u = String(unit);
    const size_t at = w_.Begin(field);
    w_.Int64(pb::kValueTypeType, t);
    w_.Int64(pb::kValueTypeUnit, u);
    w_.End(at);
  }

  // A flush inside a message would invalidate the offset that End needs, hence the depth check. A
  // buffer of exactly 4096 bytes stays; 4097 goes out.
  void MaybeFlush() {
    if (w_.InMessage() || w_.buf().size() <= kFlushBytes) return;
    gz_.Write(w_.buf());
    w_.buf().clear();
  }

  GzipCompressor& gz_;
  ProfileBuilderOptions& opts_;
  const RecordSource& source_;
  ProtoWriter w_;
  int64_t start_nanos_ = 0;
  int64_t duration_nanos_ = 0;
  std::vector<std::string> strings_;
  std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>> string_index_;
  std::unordered_map<uintptr_t, runtime::Symbolized> sym_cache_;
  struct LocRef {
    uint64_t id;
    size_t addresses;  // how many stack addresses the location covers
  };
  std::unordered_map<uintptr_t, LocRef> loc_of_addr_;  // first address of a location -> it
  std::vector<std::vector<uintptr_t>> loc_pcs_;        // by location id - 1: the addresses it covers
  // By name, file and start line, joined by NUL bytes.
  std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>> function_ids_;
  pending pending_;
};

}  // namespace

std::unique_ptr<ProfileBuilder> NewProfileBuilder(const Writer& out, GzipCompressor& gz, ProfileBuilderOptions& opts,
                                                  const RecordSource& source, std::string_view period_type,
                                                  std::string_view period_unit, int64_t period,
                                                  std::span<const ValueType> sample_types,
                                                  std::string_view default_sample_type) {
  auto b = std::make_unique<ProtoBuilder>(out, gz, opts, source);
  b->Head(period_type, period_unit, period, sample_types, default_sample_type);
  return b;
}

}  // namespace orvane::deltaprof
