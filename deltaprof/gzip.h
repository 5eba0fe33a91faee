#pragma once
// A gzip (RFC 1952) compressor at zlib's fastest level that is made once and reused: `Reset`
// starts a new stream with deflateReset instead of a fresh deflateInit2, so a profiler pays for
// its compressor's tables once per process. Not thread-safe: one owner uses it at a time.

#include <zlib.h>

#include <functional>
#include <string_view>
#include <vector>

namespace orvane::deltaprof {

// Receives the bytes of an answer, piece by piece. Write failures are the writer's own business.
using Writer = std::function<void(std::string_view)>;

class GzipCompressor {
 public:
  GzipCompressor();
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // Starts a new gzip stream whose output goes to `out` (which must outlive the stream).
  void Reset(const Writer& out);
  // Compresses `data` onto the stream.
  void Write(std::string_view data);
  // Ends the stream and hands out what is left.
  void Close();

 private:
  void Pump(int flush);

  z_stream zs_{};
  bool started_ = false;  // a stream was begun since the last Reset
  const Writer* out_ = nullptr;
  std::vector<unsigned char> chunk_;
};

}  // namespace orvane::deltaprof
