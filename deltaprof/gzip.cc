/*
 * Feeds bytes through one long-lived zlib deflate state and hands the compressed output to a
 * writer callback in pieces of at most 16 KiB. Write and Close only set the input and pick a flush
 * mode; Pump does the work for both. Each stream takes a Reset, then its Write calls, then Close,
 * which makes zlib emit the gzip trailer.
 */
#include "deltaprof/gzip.h"

#include "base/usage_fault.h"

namespace orvane::deltaprof {

namespace {
constexpr size_t kChunk = 16384;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
}  // namespace

GzipCompressor::GzipCompressor() : chunk_(kChunk) {
  if (deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    base::ThrowUsageFault("gzip: deflateInit2 failed");
  }
}

GzipCompressor::~GzipCompressor() { deflateEnd(&zs_); }

void GzipCompressor::Reset(const Writer& out) {
  // The constructor's deflateInit2 already leaves a fresh state, so the first Reset has nothing to
  // rewind.
  if (started_) deflateReset(&zs_);
  started_ = true;
  out_ = &out;
}

void GzipCompressor::Write(std::string_view data) {
  if (data.empty()) return;
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  Pump(Z_NO_FLUSH);
}

void GzipCompressor::Close() {
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  Pump(Z_FINISH);
}

void GzipCompressor::Pump(int flush) {
  for (;;) {
    zs_.next_out = chunk_.data();
    zs_.avail_out = static_cast<uInt>(chunk_.size());
    const int rc = deflate(&zs_, flush);
    const size_t produced = chunk_.size() - zs_.avail_out;
    if (produced > 0 && out_ != nullptr && *out_) {
      (*out_)(std::string_view(reinterpret_cast<const char*>(chunk_.data()), produced));
    }
    // Under Z_FINISH, Z_OK means the chunk filled up before the trailer was out, so the loop goes
    // on until Z_STREAM_END.
    if (rc == Z_STREAM_END || rc == Z_STREAM_ERROR) return;
    // Without Z_FINISH, deflate is done once it leaves output space unused and input is consumed.
    if (flush != Z_FINISH && zs_.avail_out != 0 && zs_.avail_in == 0) return;
  }
}

}  // namespace orvane::deltaprof
