// Fakes for tests of the backend layer's adapters. Internal: linked by tests only.
#pragma once

#include <vector>

#include "backend/wire/plugin_kinds.h"
#include "base/context.h"
#include "base/error.h"
#include "genproto/pluginv2/backend.pb.h"

namespace orvane::backend::testing {

// A server stream that keeps the messages it is sent. Once `fail_after` messages are kept (never
// while it is negative, the default), every send gives `failure` instead and keeps nothing.
template <class Message>
class RecordingStream final : public ServerStreamSender<Message> {
 public:
  RecordingStream() = default;
  // A stream whose every send fails with `failure`.
  explicit RecordingStream(base::Error failure) : fail_after(0), failure(std::move(failure)) {}

  const base::Context& Context() const override { return ctx_; }
  base::Error Send(const Message& message) override {
    if (fail_after >= 0 && sent.size() >= static_cast<size_t>(fail_after)) return failure;
    sent.push_back(message);
    return nullptr;
  }

  std::vector<Message> sent;
  int fail_after = -1;
  base::Error failure = base::New("stream broken");

 private:
  base::Context ctx_;
};

// The streams the kit serves, built once in the library rather than in every test.
extern template class RecordingStream<pluginv2::CallResourceResponse>;
extern template class RecordingStream<pluginv2::StreamPacket>;
extern template class RecordingStream<pluginv2::QueryChunkedDataResponse>;

}  // namespace orvane::backend::testing
