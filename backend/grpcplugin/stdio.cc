#include "backend/grpcplugin/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>

#include "base/no_destructor.h"
#include "runtime/mutex.h"
#include "runtime/threads.h"

namespace orvane::backend::grpcplugin {

StdioForwarder::StdioForwarder(base::UniqueFd stdout_read, base::UniqueFd stderr_read, const log::Logger& logger,
                               RecoveryHandler recovery)
    : logger_(logger),
      recovery_(std::move(recovery)),
      stdout_read_(std::move(stdout_read)),
      stderr_read_(std::move(stderr_read)) {
  // The wake pipe must be set up before the tasks start, as Copy uses wake_read_ without a lock.
  // If it cannot be made, Copy polls its own pipe alone.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
  }
  if (stdout_read_.valid()) {
    stdout_task_ =
        runtime::StartThread("plugin-stdout", [this] { Copy(stdout_read_.get(), plugin::StdioData::STDOUT); });
  }
  if (stderr_read_.valid()) {
    stderr_task_ =
        runtime::StartThread("plugin-stderr", [this] { Copy(stderr_read_.get(), plugin::StdioData::STDERR); });
  }
}

StdioForwarder::~StdioForwarder() {
  Close();
  if (stdout_task_.joinable()) stdout_task_.join();
  if (stderr_task_.joinable()) stderr_task_.join();
}

void StdioForwarder::Close() {
  {
    runtime::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    taken_.notify_all();
    offered_cv_.notify_all();
  }
  if (wake_write_.valid()) {
    char byte = 0;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
}

void StdioForwarder::Copy(int fd, plugin::StdioData::Channel channel) {
  // Reads of at most 1024 bytes, so that one chunk never exceeds it.
  char buf[1024];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int n = ::poll(fds, wake_read_.valid() ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger_.Warn("error copying stdio data, stopping copy", "err", base::OsErrorFromErrno("poll", "", errno));
      return;
    }
    if (fds[1].revents != 0) return;  // closed
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logger_.Warn("error copying stdio data, stopping copy", "err", base::OsErrorFromErrno("read", "", errno));
      return;
    }
    if (got == 0) {
      logger_.Debug("stdio EOF, exiting copy loop");
      return;
    }

    plugin::StdioData chunk;
    chunk.set_channel(channel);
    chunk.set_data(buf, static_cast<size_t>(got));
    runtime::UniqueLock lock(mu_);
    if (closed_) return;
    // Offer the chunk to the calls and wait until one takes it.
    offered_.push_back(std::move(chunk));
    offered_cv_.notify_one();
    taken_.wait(lock, [this, channel]() ORVANE_REQUIRES(mu_) {
      if (closed_) return true;
      for (const auto& c : offered_) {
        if (c.channel() == channel) return false;
      }
      return true;
    });
    if (closed_) return;
  }
}

grpc::Status StdioForwarder::StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                         grpc::ServerWriter<plugin::StdioData>* writer) {
  return Recovered(recovery_, [&] { return StreamCall(context, writer); });
}

grpc::Status StdioForwarder::StreamCall(grpc::ServerContext* context, grpc::ServerWriter<plugin::StdioData>* writer) {
  while (true) {
    plugin::StdioData chunk;
    {
      runtime::UniqueLock lock(mu_);
      offered_cv_.wait_for(lock, kCancelPoll, [this]() ORVANE_REQUIRES(mu_) { return closed_ || !offered_.empty(); });
      if (closed_ || context->IsCancelled()) return grpc::Status::OK;
      if (offered_.empty()) continue;
      chunk = std::move(offered_.front());
      offered_.pop_front();
      taken_.notify_all();
    }
    // The send failed: the call ends with that failure (usually because it was cancelled).
    if (!writer->Write(chunk)) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send stdio data");
    }
  }
}

// --- Redirection of the process's printing ----------------------------------------------------

namespace {

// An unbuffered stream buffer writing straight to a descriptor, for std::cerr and std::clog.
class FdStreambuf final : public std::streambuf {
 public:
  explicit FdStreambuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type ch) override {
    // eof carries no character to write, and returning it would signal failure.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    return WriteAll(&c, 1) ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return WriteAll(s, static_cast<size_t>(n)) ? n : 0;
  }

 private:
  bool WriteAll(const char* s, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, s, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // A write may take fewer bytes than asked: 4 of 10 leave 6 to go from s + 4.
      s += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  int fd_;
};

}  // namespace

base::Error RedirectStdStreams(base::UniqueFd stdout_write, base::UniqueFd stderr_write) {
  static std::atomic<bool> redirected{false};
  // exchange lets one caller through even when two race.
  if (redirected.exchange(true)) return base::New("standard streams are already redirected");
  // Text buffered so far must go to the old descriptor 1; after dup2 it would end up in the pipe.
  std::fflush(stdout);
  std::cout.flush();
  if (::dup2(stdout_write.get(), STDOUT_FILENO) < 0) {
    return base::OsErrorFromErrno("dup2", "", errno);
  }
  stdout_write.reset();

  FILE* err = ::fdopen(stderr_write.get(), "w");
  if (err == nullptr) return base::OsErrorFromErrno("fdopen", "", errno);
  // The FILE owns the descriptor from here. Until fdopen has succeeded stderr_write keeps it, and
  // closes it on the error return.
  const int err_fd = stderr_write.release();
  // Unbuffered, so that the C handle and err_buf, which write to the same descriptor, keep the
  // order of their output.
  std::setvbuf(err, nullptr, _IONBF, 0);
  std::fflush(stderr);
  std::cerr.flush();
  std::clog.flush();
  // The handles stay in use until the process ends, from any thread, so they are never freed.
  static base::NoDestructor<FdStreambuf> err_buf(err_fd);
  stderr = err;
  std::cerr.rdbuf(err_buf.get());
  std::clog.rdbuf(err_buf.get());
  return nullptr;
}

}  // namespace orvane::backend::grpcplugin
