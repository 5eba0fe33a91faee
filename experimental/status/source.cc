#include "experimental/status/source.h"

namespace orvane::experimental::status {

namespace {

constexpr int kGrpcCanceled = 1;

// A network error is a kind that answers both the timeout and the temporary-failure query (the
// call context's deadline error is one). Only the first such link in the chain is asked.
bool IsHTTPTimeoutError(const base::Error& err) {
  bool timeout = false;
  bool found_net = base::WalkChain(err, [&](const base::Error& e) {
    std::optional<bool> t = e->Timeout();
    if (!t || !e->Temporary()) return false;
    timeout = *t;
    return true;
  });
  if (found_net && timeout) return true;
  return base::Is(err, base::ErrIOTimeout());
}

}  // namespace

bool ErrorWithSource::Is(const base::Error& target) const {
  const auto* other = dynamic_cast<const ErrorWithSource*>(target.get());
  return other != nullptr && other->source_ == source_;
}

base::Error NewErrorWithSource(base::Error err, Source source) {
  if (!err) return nullptr;
  return base::MakeError<ErrorWithSource>(std::move(source), std::move(err));
}

base::Error DownstreamError(base::Error err) { return NewErrorWithSource(std::move(err), kSourceDownstream); }
base::Error PluginError(base::Error err) { return NewErrorWithSource(std::move(err), kSourcePlugin); }

bool HasSource(const base::Error& err, const Source& source) {
  if (!err) return false;
  // Asked through the chain's Is rule, so a plugin's own kind may also answer for a source.
  base::Error target = base::MakeError<ErrorWithSource>(source, nullptr);
  return base::Is(err, target);
}

bool IsCancelledError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::Canceled())) return true;
  const base::GrpcStatus* st = base::FindGrpcStatus(err);
  return st != nullptr && st->code == kGrpcCanceled;
}

bool IsDownstreamError(const base::Error& err) {
  if (!err) return false;
  return HasSource(err, kSourceDownstream) || IsHTTPTimeoutError(err) || IsCancelledError(err);
}

}  // namespace orvane::experimental::status
