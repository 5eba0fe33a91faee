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

namespace orvane::backend::grpcplugin {

// One StreamStdio call. It is either waiting (filed in the forwarder's waiting list), writing a
// chunk, or finished; the state changes under the forwarder's lock, while the library is called
// outside it. Deletes itself when the call is done.
class StdioForwarder::Call final : public grpc::ServerWriteReactor<plugin::StdioData> {
 public:
  enum class State { kWaiting, kWriting, kFinished };

  explicit Call(StdioForwarder* owner) : owner_(owner) { owner_->Ready(this); }

  // Under the forwarder's lock: the state, whether the call was cancelled, and the message being
  // written.
  State state = State::kWaiting;
  bool cancelled = false;
  plugin::StdioData message;

  // Called by the forwarder after it moved this call to kWriting, outside its lock.
  void Write() { StartWrite(&message); }
  // Called after the forwarder moved this call to kFinished, outside its lock.
  void End(grpc::Status status) { Finish(std::move(status)); }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      {
        std::lock_guard<std::mutex> lock(owner_->mu_);
        state = State::kFinished;
      }
      // The send failed: the call ends with that failure (usually because it was cancelled).
      End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send stdio data"));
      return;
    }
    owner_->Ready(this);
  }

  void OnCancel() override {
    // A call that is writing ends when its write is done (see Ready).
    if (owner_->Cancel(this)) End(grpc::Status::OK);
  }

  void OnDone() override { delete this; }

 private:
  StdioForwarder* const owner_;
};

StdioForwarder::StdioForwarder(base::UniqueFd stdout_read, base::UniqueFd stderr_read,
                               const log::Logger& logger)
    : logger_(logger), stdout_read_(std::move(stdout_read)), stderr_read_(std::move(stderr_read)) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
  }
  if (stdout_read_.valid()) {
    stdout_task_ = std::thread([this] { Copy(stdout_read_.get(), plugin::StdioData::STDOUT); });
  }
  if (stderr_read_.valid()) {
    stderr_task_ = std::thread([this] { Copy(stderr_read_.get(), plugin::StdioData::STDERR); });
  }
}

StdioForwarder::~StdioForwarder() {
  Close();
  if (stdout_task_.joinable()) stdout_task_.join();
  if (stderr_task_.joinable()) stderr_task_.join();
}

void StdioForwarder::Close() {
  std::deque<Call*> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    waiting.swap(waiting_);
    for (Call* call : waiting) call->state = Call::State::kFinished;
    taken_.notify_all();
  }
  if (wake_write_.valid()) {
    char byte = 0;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  for (Call* call : waiting) call->End(grpc::Status::OK);
}

void StdioForwarder::Ready(Call* call) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_ || call->cancelled) {
    call->state = Call::State::kFinished;
    lock.unlock();
    call->End(grpc::Status::OK);
    return;
  }
  if (offered_.empty()) {
    call->state = Call::State::kWaiting;
    waiting_.push_back(call);
    return;
  }
  call->message = std::move(offered_.front());
  offered_.pop_front();
  call->state = Call::State::kWriting;
  taken_.notify_all();
  lock.unlock();
  call->Write();
}

bool StdioForwarder::Cancel(Call* call) {
  std::lock_guard<std::mutex> lock(mu_);
  call->cancelled = true;
  if (call->state != Call::State::kWaiting) return false;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (*it == call) {
      waiting_.erase(it);
      break;
    }
  }
  call->state = Call::State::kFinished;
  return true;
}

void StdioForwarder::Copy(int fd, plugin::StdioData::Channel channel) {
  // Reads of at most 1024 bytes, so that one chunk never exceeds it.
  char buf[1024];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int n = ::poll(fds, wake_read_.valid() ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger_.Warn("error copying stdio data, stopping copy", "err",
                   base::OsErrorFromErrno("poll", "", errno));
      return;
    }
    if (fds[1].revents != 0) return;  // closed
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logger_.Warn("error copying stdio data, stopping copy", "err",
                   base::OsErrorFromErrno("read", "", errno));
      return;
    }
    if (got == 0) {
      logger_.Debug("stdio EOF, exiting copy loop");
      return;
    }

    plugin::StdioData chunk;
    chunk.set_channel(channel);
    chunk.set_data(buf, static_cast<size_t>(got));
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return;
    if (!waiting_.empty()) {
      Call* call = waiting_.front();
      waiting_.pop_front();
      call->message = std::move(chunk);
      call->state = Call::State::kWriting;
      lock.unlock();
      call->Write();
      continue;
    }
    // No call is waiting: offer the chunk and wait until a call takes it.
    offered_.push_back(std::move(chunk));
    taken_.wait(lock, [this, channel] {
      if (closed_) return true;
      for (const auto& c : offered_) {
        if (c.channel() == channel) return false;
      }
      return true;
    });
    if (closed_) return;
  }
}

grpc::ServerWriteReactor<plugin::StdioData>* StdioForwarder::StreamStdio(
    grpc::CallbackServerContext* context, const google::protobuf::Empty* request) {
  return new Call(this);
}

// --- Redirection of the process's printing ----------------------------------------------------

namespace {

// An unbuffered stream buffer writing straight to a descriptor, for std::cerr and std::clog.
class FdStreambuf final : public std::streambuf {
 public:
  explicit FdStreambuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type ch) override {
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
  if (redirected.exchange(true)) return base::New("standard streams are already redirected");
  std::fflush(stdout);
  std::cout.flush();
  if (::dup2(stdout_write.get(), STDOUT_FILENO) < 0) {
    return base::OsErrorFromErrno("dup2", "", errno);
  }
  stdout_write.reset();

  FILE* err = ::fdopen(stderr_write.get(), "w");
  if (err == nullptr) return base::OsErrorFromErrno("fdopen", "", errno);
  const int err_fd = stderr_write.release();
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
