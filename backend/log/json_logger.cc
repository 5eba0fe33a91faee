#include "backend/log/json_logger.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/no_destructor.h"
#include "json/any.h"
#include "json/writer.h"
#include "runtime/mutex.h"

namespace orvane::backend::log {

namespace {

constexpr std::string_view kExtraKey = "EXTRA_VALUE_AT_END";
constexpr std::string_view kWarnKey = "@warn";
constexpr std::string_view kWarnText = "logging contained values that don't serialize to json";

// A line longer than this leaves the shared buffer grown; drop the excess after writing it so that
// one huge entry does not pin its memory for the life of the process.
constexpr size_t kMaxKeptBuffer = 64 * 1024;

// --- Output ---------------------------------------------------------------------------------

// The timestamp of the latest entry as a JSON string. Entries come many to a second, so the date,
// time and zone are formatted once per second and zone, and only the microseconds are rewritten.
class TimestampCache {
 public:
  std::string_view Format(const base::Time& t) {
    if (t.Unix() != sec_ || !(t.location() == loc_)) {
      text_.assign(1, '"');
      base::Time::Unix(t.Unix()).In(t.location()).AppendRFC3339Micro(text_);
      text_ += '"';
      frac_at_ = text_.find('.') + 1;
      sec_ = t.Unix();
      loc_ = t.location();
    }
    uint32_t micros = static_cast<uint32_t>(t.Nanosecond()) / 1000;
    for (size_t i = 6; i-- > 0; micros /= 10) text_[frac_at_ + i] = static_cast<char>('0' + micros % 10);
    return text_;
  }

 private:
  int64_t sec_ = INT64_MIN;
  base::Location loc_ = base::Location::UTC();
  std::string text_;
  size_t frac_at_ = 0;
};

// The output of a family: the lock and the buffer in front of the sink.
struct Output {
  explicit Output(std::shared_ptr<Sink> s) : sink(std::move(s)) {}
  runtime::Mutex mu;
  std::string buffer ORVANE_GUARDED_BY(mu);  // empty between entries
  TimestampCache timestamps ORVANE_GUARDED_BY(mu);
  const std::shared_ptr<Sink> sink;
};

// Writes all of `data` to `fd`, repeating after interruptions and partial writes; any other failure
// ends the attempt. Keeps the caller's errno.
void WriteAll(int fd, std::string_view data) {
  const int saved_errno = errno;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  errno = saved_errno;
}

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  explicit FdSink(base::UniqueFd fd) : fd_(fd.get()), owned_(std::move(fd)) {}
  void Write(std::string_view line) override { WriteAll(fd_, line); }

 private:
  int fd_;
  base::UniqueFd owned_;
};

// The output of every logger made by NewStderrLogger: descriptor 2 itself, never closed.
const std::shared_ptr<Output>& StderrOutput() {
  static const base::NoDestructor<std::shared_ptr<Output>> output(
      std::make_shared<Output>(std::make_shared<FdSink>(STDERR_FILENO)));
  return *output;
}

// --- Families and line writers --------------------------------------------------------------

struct Family {
  Family(Level l, std::shared_ptr<Output> o, std::string n, base::Time (*c)())
      : level(static_cast<int32_t>(l)), output(std::move(o)), name(std::move(n)), clock(c) {}
  std::atomic<int32_t> level;
  const std::shared_ptr<Output> output;
  const std::string name;
  base::Time (*const clock)();
};

// Keys in ascending byte order, each at most once, possibly followed by one "EXTRA_VALUE_AT_END".
using BoundPairs = std::vector<std::pair<std::string, base::Any>>;

struct LineWriter {
  std::shared_ptr<Family> family;
  BoundPairs bound;
};

// The text of a key that is not a text: its JSON form without quotes where it has one.
std::string KeyText(const base::Any& key) {
  if (const std::string* s = key.Get<std::string>()) return *s;
  if (!key.has_value()) return "<nil>";
  if (const base::Error* e = key.Get<base::Error>()) return e->ok() ? "<nil>" : e->Message();
  std::string text;
  json::Writer w(text, json::Escape::kNone);
  if (!json::WriteAny(w, key)) {
    text.assign(1, '<');
    text += key.TypeName();
    text += '>';
    return text;
  }
  if (text.size() >= 2 && text.front() == '"' && text.find('\\') == std::string::npos) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// The JSON form of a pair value: an error with a JSON form of its own uses it, other errors their
// message (json::WriteAny), everything else its own form.
bool WriteValue(json::Writer& w, const base::Any& value) {
  if (const base::Error* e = value.Get<base::Error>()) {
    if (const auto* m = dynamic_cast<const base::JsonMarshaler*>(e->get())) {
      return m->MarshalJSON(w);
    }
  }
  return json::WriteAny(w, value);
}

// One member of an entry before sorting. Trivial on purpose: the array of them on the stack costs
// nothing to set up.
enum class Member : uint8_t { kValue, kText, kLevel, kMessage, kTimestamp, kModule };
struct Slot {
  const char* key_data;
  size_t key_size;
  const void* data;  // kValue: the base::Any; kText: the characters
  size_t size;       // kText: the number of characters
  Member member;

  std::string_view key() const { return {key_data, key_size}; }
  std::string_view text() const { return {static_cast<const char*>(data), size}; }
  const base::Any& value() const { return *static_cast<const base::Any*>(data); }
};

Slot MakeSlot(std::string_view key, Member member, const void* data = nullptr, size_t size = 0) {
  Slot s;
  s.key_data = key.data();
  s.key_size = key.size();
  s.data = data;
  s.size = size;
  s.member = member;
  return s;
}

// Sorts the indices `order` of `slots` by key, keeping the order of equal keys, so that the last
// of a run of equal keys is the latest member.
void SortByKey(const Slot* slots, uint32_t* order, size_t n) {
  auto less = [slots](uint32_t a, uint32_t b) { return slots[a].key() < slots[b].key(); };
  if (n > 32) {
    std::stable_sort(order, order + n, less);
    return;
  }
  for (size_t i = 1; i < n; ++i) {
    const uint32_t v = order[i];
    size_t j = i;
    for (; j > 0 && less(v, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = v;
  }
}

// LevelName as a JSON string.
std::string_view QuotedLevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "\"trace\"";
    case Level::Debug:
      return "\"debug\"";
    case Level::Info:
      return "\"info\"";
    case Level::Warn:
      return "\"warn\"";
    case Level::Error:
      return "\"error\"";
    default:
      return "\"all\"";
  }
}

std::string_view FixedKey(Member m) {
  switch (m) {
    case Member::kLevel:
      return "@level";
    case Member::kMessage:
      return "@message";
    case Member::kTimestamp:
      return "@timestamp";
    case Member::kModule:
      return "@module";
    default:
      return {};
  }
}

struct Entry {
  Level level;
  std::string_view message;
  std::string_view timestamp;  // JSON string, quotes included
  std::string_view name;
};

void WriteMember(json::Writer& w, const Slot& slot, const Entry& e, bool& ok) {
  switch (slot.member) {
    case Member::kValue:
      ok = WriteValue(w, slot.value());
      break;
    case Member::kText:
      w.String(slot.text());
      break;
    case Member::kLevel:
      w.Raw(QuotedLevelName(e.level));
      break;
    case Member::kMessage:
      w.String(e.message);
      break;
    case Member::kTimestamp:
      w.Raw(e.timestamp);
      break;
    case Member::kModule:
      w.String(e.name);
      break;
  }
}

// Appends the line of the members in the sorted `order`; false when a value has no JSON form.
bool EncodeLine(std::string& out, const Slot* slots, const uint32_t* order, size_t n, const Entry& e) {
  json::Writer w(out, json::Escape::kHTML);
  w.BeginObject();
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    const Slot& slot = slots[order[i]];
    // A later member with the same key replaces this one.
    if (i + 1 < n && slots[order[i + 1]].key() == slot.key()) continue;
    if (slot.member == Member::kValue || slot.member == Member::kText) {
      w.Key(slot.key());
    } else {
      w.RawKey(slot.key());
    }
    WriteMember(w, slot, e, ok);
  }
  if (!ok) return false;
  w.EndObject();
  out += '\n';
  return true;
}

// The line of an entry whose pairs could not be encoded: the fixed members and "@warn".
void EncodeWarnLine(std::string& out, const Entry& e) {
  json::Writer w(out, json::Escape::kHTML);
  bool ok = true;
  w.BeginObject();
  for (Member m : {Member::kLevel, Member::kMessage, Member::kModule, Member::kTimestamp}) {
    if (m == Member::kModule && e.name.empty()) continue;
    const Slot slot = MakeSlot(FixedKey(m), m);
    w.RawKey(slot.key());
    WriteMember(w, slot, e, ok);
  }
  w.RawKey(kWarnKey);
  w.String(kWarnText);
  w.EndObject();
  out += '\n';
}

class jsonLogger final : public Logger {
 public:
  explicit jsonLogger(std::shared_ptr<const LineWriter> writer)
      : Logger(writer->family->level), writer_(std::move(writer)) {}

  std::shared_ptr<Logger> FromContext(const base::Context& ctx) const override {
    return With(ContextualAttributes(ctx));
  }

  log::Level Level() const override {
    const int32_t t = writer_->family->level.load(std::memory_order_relaxed);
    for (log::Level l : {log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error}) {
      if (static_cast<int32_t>(l) >= t) return l;
    }
    return log::Level::NoLevel;
  }

  std::shared_ptr<Logger> With(std::span<const base::Any> pairs) const override {
    const BoundPairs& parent = writer_->bound;
    size_t n = pairs.size();
    const base::Any* extra = nullptr;
    if (n % 2 == 1) extra = &pairs[--n];

    BoundPairs bound;
    bound.reserve(parent.size() + n / 2 + 1);
    bound.insert(bound.end(), parent.begin(), parent.end());
    for (size_t i = 0; i < n; i += 2) bound.emplace_back(KeyText(pairs[i]), pairs[i + 1]);
    std::stable_sort(bound.begin(), bound.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Keep the last pair of each run of equal keys.
    size_t kept = 0;
    for (size_t i = 0; i < bound.size(); ++i) {
      if (i + 1 < bound.size() && bound[i + 1].first == bound[i].first) continue;
      if (kept != i) bound[kept] = std::move(bound[i]);
      ++kept;
    }
    bound.resize(kept);
    if (extra != nullptr) bound.emplace_back(std::string(kExtraKey), *extra);

    auto child = std::make_shared<LineWriter>();
    child->family = writer_->family;
    child->bound = std::move(bound);
    return std::make_shared<jsonLogger>(std::move(child));
  }

 protected:
  void Write(log::Level level, std::string_view msg, std::span<const PairArg> pairs) const override {
    const Family& family = *writer_->family;
    // The clock is read before the lock, so the locked section holds only formatting and the write.
    const base::Time now = family.clock();

    // Members: the fixed ones first, then the bound pairs, then the call's pairs, so that after a
    // stable sort the last member of each key is the one that wins.
    const BoundPairs& bound = writer_->bound;
    const size_t call_pairs = (pairs.size() + 1) / 2;
    const size_t max_slots = 4 + bound.size() + call_pairs;
    Slot stack_slots[32];
    uint32_t stack_order[32];
    std::unique_ptr<Slot[]> heap_slots;
    std::unique_ptr<uint32_t[]> heap_order;
    Slot* slots = stack_slots;
    uint32_t* order = stack_order;
    if (max_slots > std::size(stack_slots)) {
      heap_slots = std::make_unique_for_overwrite<Slot[]>(max_slots);
      heap_order = std::make_unique_for_overwrite<uint32_t[]>(max_slots);
      slots = heap_slots.get();
      order = heap_order.get();
    }
    size_t n = 0;
    for (Member m : {Member::kLevel, Member::kMessage, Member::kTimestamp}) {
      slots[n++] = MakeSlot(FixedKey(m), m);
    }
    if (!family.name.empty()) slots[n++] = MakeSlot(FixedKey(Member::kModule), Member::kModule);
    for (const auto& [key, value] : bound) slots[n++] = MakeSlot(key, Member::kValue, &value);

    std::vector<std::string> converted_keys;  // texts of keys that are not texts
    for (size_t i = 0; i < pairs.size(); i += 2) {
      std::string_view key;
      const PairArg* value;
      if (i + 1 == pairs.size()) {
        key = kExtraKey;
        value = &pairs[i];
      } else {
        value = &pairs[i + 1];
        if (pairs[i].is_text()) {
          key = pairs[i].text();
        } else if (const std::string* s = pairs[i].value()->Get<std::string>()) {
          key = *s;
        } else {
          // Reserved once, so the views already taken stay valid.
          if (converted_keys.capacity() == 0) converted_keys.reserve(call_pairs);
          key = converted_keys.emplace_back(KeyText(*pairs[i].value()));
        }
      }
      if (value->is_text()) {
        slots[n++] = MakeSlot(key, Member::kText, value->text().data(), value->text().size());
      } else {
        slots[n++] = MakeSlot(key, Member::kValue, value->value());
      }
    }
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    SortByKey(slots, order, n);

    Output& out = *family.output;
    runtime::MutexLock lock(out.mu);
    const Entry entry{level, msg, out.timestamps.Format(now), family.name};
    out.buffer.clear();
    if (!EncodeLine(out.buffer, slots, order, n, entry)) {
      out.buffer.clear();
      EncodeWarnLine(out.buffer, entry);
    }
    out.sink->Write(out.buffer);
    out.buffer.clear();
    if (out.buffer.capacity() > kMaxKeptBuffer) std::string().swap(out.buffer);
  }

 private:
  std::shared_ptr<const LineWriter> writer_;
};

std::shared_ptr<Logger> NewRoot(std::shared_ptr<Output> output, Level level, std::string name, base::Time (*clock)()) {
  auto writer = std::make_shared<LineWriter>();
  writer->family =
      std::make_shared<Family>(level, std::move(output), std::move(name), clock != nullptr ? clock : &base::Time::Now);
  return std::make_shared<jsonLogger>(std::move(writer));
}

}  // namespace

std::shared_ptr<Sink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }
std::shared_ptr<Sink> NewFdSink(base::UniqueFd fd) { return std::make_shared<FdSink>(std::move(fd)); }

void MemorySink::Write(std::string_view line) {
  runtime::MutexLock lock(mu_);
  data_.append(line);
}

std::string MemorySink::Contents() const {
  runtime::MutexLock lock(mu_);
  return data_;
}

std::vector<std::string> MemorySink::Lines() const {
  runtime::MutexLock lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data_.size()) {
    size_t end = data_.find('\n', start);
    if (end == std::string::npos) end = data_.size();
    lines.emplace_back(data_, start, end - start);
    start = end + 1;
  }
  return lines;
}

void MemorySink::Clear() {
  runtime::MutexLock lock(mu_);
  data_.clear();
}

std::shared_ptr<Logger> NewJSONLogger(std::shared_ptr<Sink> sink, Level level) {
  JSONLoggerOptions options;
  options.level = level;
  return NewJSONLogger(std::move(sink), std::move(options));
}

std::shared_ptr<Logger> NewJSONLogger(std::shared_ptr<Sink> sink, JSONLoggerOptions options) {
  if (sink == nullptr) base::ThrowUsageFault("log sink can not be nil");
  return NewRoot(std::make_shared<Output>(std::move(sink)), options.level, std::move(options.name), options.clock);
}

std::shared_ptr<Logger> NewStderrLogger(Level level, std::string name) {
  return NewRoot(StderrOutput(), level, std::move(name), &base::Time::Now);
}

}  // namespace orvane::backend::log
