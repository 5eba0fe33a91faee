/*
 * Holds the non-template side of logging: level names, the path for pairs collected at run time,
 * and the attributes a call context carries as one flat list.
 */
#include "backend/log/log.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace orvane::backend::log {

namespace {

// The call-context key of the contextual attributes (alternating keys and values).
using loggerParamsCtxKeyType = base::ContextKey<std::vector<base::Any>>;
const loggerParamsCtxKeyType kLoggerParamsCtxKey;

// The level setting of loggers that filter nothing themselves.
const std::atomic<int32_t> kPassAll{INT32_MIN};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    default:
      return "all";
  }
}

// Every level is at or above INT32_MIN, so Enabled then rejects NoLevel alone.
Logger::Logger() : threshold_(&kPassAll) {}

void Logger::LogPairs(log::Level level, std::string_view msg, std::span<const base::Any> pairs) const {
  if (!Enabled(level)) return;
  // Up to 16 elements stay on the stack; 17 need the vector. Each PairArg merely points at its
  // Any, so `pairs` must stay alive until Write returns.
  PairArg stack_args[16];
  std::vector<PairArg> heap_args;
  PairArg* args = stack_args;
  if (pairs.size() > std::size(stack_args)) {
    heap_args.assign(pairs.begin(), pairs.end());
    args = heap_args.data();
  } else {
    std::copy(pairs.begin(), pairs.end(), args);
  }
  Write(level, msg, std::span<const PairArg>(args, pairs.size()));
}

base::Context WithContextualAttributes(const base::Context& ctx, std::vector<base::Any> pairs) {
  std::span<const base::Any> existing = ContextualAttributes(ctx);
  // Older attributes go in front: a, 1 stored before b, "x" gives a, 1, b, "x".
  if (!existing.empty()) pairs.insert(pairs.begin(), existing.begin(), existing.end());
  return ctx.WithValue(kLoggerParamsCtxKey, std::move(pairs));
}

std::span<const base::Any> ContextualAttributes(const base::Context& ctx) {
  const std::vector<base::Any>* pairs = ctx.Value(kLoggerParamsCtxKey);
  // Null when no list was ever stored.
  if (pairs == nullptr) return {};
  return *pairs;
}

}  // namespace orvane::backend::log
