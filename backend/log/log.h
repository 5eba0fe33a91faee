// Logging interface of the kit: log levels, the `Logger` interface and the contextual attributes
// that plugins store in a call context.
//
// Every part of the kit logs structured entries: a level, a constant message text and key-value
// pairs given as alternating arguments:
//
//   log::DefaultLogger().Info("Profiling enabled", "port", port, "blockProfileRate", rate);
//   auto l = logger.With({"endpoint", "queryData"});   // bound pairs, carried by every entry
//   l->Debug("Datasource instance created");
//
// The entry fronts (Debug, Info, Warn, Error, Log) are inline templates: they test the level first
// and only then turn the pair arguments into a pair list (texts as views, other values as
// `base::Any`), so an entry below the level costs one atomic load and a compare, and a written one
// copies no text. Implementations of `Logger` provide the four virtual operations (Write,
// FromContext, Level, With); one that overrides With adds `using Logger::With;` to keep the
// initializer-list form visible on its own type.
//
// Thread-safety: loggers are immutable once made and may be used from any thread; `With` and
// `FromContext` make new loggers and never change the receiver.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/context.h"

namespace orvane::backend::log {

// A log level. Entries below a logger's level are dropped; `NoLevel` entries are never written.
enum class Level : int32_t {
  NoLevel = 0,
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
};

// The name of a level in a log line ("trace", "debug", "info", "warn", "error"); "all" for any
// value outside Trace..Error.
std::string_view LevelName(Level level);

// One element of an entry's pair list as the entry fronts hand it on: a text (a key, or a text
// value) viewed without a copy, or a value of any other type. Valid during the call only.
class PairArg {
 public:
  PairArg() = default;                                 // the empty text
  PairArg(std::string_view text) : text_(text) {}      // NOLINT: implicit by design
  PairArg(const base::Any& value) : value_(&value) {}  // NOLINT
  bool is_text() const { return value_ == nullptr; }
  std::string_view text() const { return text_; }
  // The value when it is not a text, else null.
  const base::Any* value() const { return value_; }
  // An owning copy (a text becomes a std::string).
  base::Any ToAny() const { return value_ != nullptr ? *value_ : base::Any(text_); }

 private:
  std::string_view text_;
  const base::Any* value_ = nullptr;
};

namespace internal {
// Turns one argument of an entry front into a PairArg, keeping non-texts in `slot`.
template <class T>
PairArg ToPairArg(base::Any& slot, T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, base::Any>) {
    return PairArg(static_cast<const base::Any&>(v));
  } else if constexpr (std::is_pointer_v<std::remove_reference_t<T>> &&
                       (std::is_same_v<D, const char*> || std::is_same_v<D, char*>)) {
    if (v == nullptr) return PairArg(slot);  // the untyped null
    return PairArg(std::string_view(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return PairArg(std::string_view(v));
  } else {
    slot = base::Any(std::forward<T>(v));
    return PairArg(static_cast<const base::Any&>(slot));
  }
}
}  // namespace internal

class Logger {
 public:
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One entry at the named level. `pairs` alternate keys (texts) and values of any type; a lone
  // last value is written under the key "EXTRA_VALUE_AT_END".
  template <class... P>
  void Debug(std::string_view msg, P&&... pairs) const {
    Log(log::Level::Debug, msg, std::forward<P>(pairs)...);
  }
  template <class... P>
  void Error(std::string_view msg, P&&... pairs) const {
    Log(log::Level::Error, msg, std::forward<P>(pairs)...);
  }
  // A new logger whose entries also carry the contextual attributes stored in `ctx` (see
  // WithContextualAttributes); with none, its lines are those of this logger.
  virtual std::shared_ptr<Logger> FromContext(const base::Context& ctx) const = 0;
  template <class... P>
  void Info(std::string_view msg, P&&... pairs) const {
    Log(log::Level::Info, msg, std::forward<P>(pairs)...);
  }
  // The most detailed of Debug, Info, Warn and Error whose entries pass (Debug also for a logger
  // set to Trace), or NoLevel when none passes.
  virtual log::Level Level() const = 0;
  template <class... P>
  void Warn(std::string_view msg, P&&... pairs) const {
    Log(log::Level::Warn, msg, std::forward<P>(pairs)...);
  }
  // A new logger whose entries carry `pairs` besides this logger's bound pairs (a key given again
  // takes the new value).
  virtual std::shared_ptr<Logger> With(std::span<const base::Any> pairs) const = 0;
  std::shared_ptr<Logger> With(std::initializer_list<base::Any> pairs) const {
    return With(std::span<const base::Any>(pairs.begin(), pairs.size()));
  }

  // Whether an entry at `level` would be written. Costs one relaxed atomic load.
  bool Enabled(log::Level level) const {
    return level != log::Level::NoLevel && static_cast<int32_t>(level) >= threshold_->load(std::memory_order_relaxed);
  }
  // One entry at any level, Trace included (see Trace below).
  template <class... P>
  void Log(log::Level level, std::string_view msg, P&&... pairs) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(P) == 0) {
      Write(level, msg, {});
    } else {
      // Texts are passed as views; only other values are copied into an Any (in this frame).
      base::Any values[sizeof...(P)];
      size_t i = 0;
      const PairArg list[] = {internal::ToPairArg(values[i++], std::forward<P>(pairs))...};
      Write(level, msg, std::span<const PairArg>(list));
    }
  }
  // One entry whose pairs were collected at run time.
  void LogPairs(log::Level level, std::string_view msg, std::span<const base::Any> pairs) const;
  // One entry from a pair list as Write receives it (for loggers that forward to another one).
  void LogPairs(log::Level level, std::string_view msg, std::span<const PairArg> pairs) const {
    if (Enabled(level)) Write(level, msg, pairs);
  }

 protected:
  // An implementation without a level setting of its own: every entry reaches Write.
  Logger();
  // An implementation whose level setting is `threshold` (a Level value, read atomically); the
  // atomic must outlive this object.
  explicit Logger(const std::atomic<int32_t>& threshold) : threshold_(&threshold) {}

  // Writes one entry that passed the level test. Must not throw.
  virtual void Write(log::Level level, std::string_view msg, std::span<const PairArg> pairs) const = 0;

 private:
  const std::atomic<int32_t>* threshold_;
};

// A Trace entry: only the plugin-serving layer's own log writes these.
template <class... P>
void Trace(const Logger& logger, std::string_view msg, P&&... pairs) {
  logger.Log(Level::Trace, msg, std::forward<P>(pairs)...);
}

// --- Contextual attributes ----------------------------------------------------------------------
//
// A plugin may store alternating keys and values in a call context; `Logger::FromContext` binds
// them to the loggers it makes. The kit itself stores none.

// A child of `ctx` whose contextual attributes are those of `ctx` followed by `pairs`.
base::Context WithContextualAttributes(const base::Context& ctx, std::vector<base::Any> pairs);
// The contextual attributes stored in `ctx` (empty when none); valid while `ctx` lives.
std::span<const base::Any> ContextualAttributes(const base::Context& ctx);

}  // namespace orvane::backend::log
