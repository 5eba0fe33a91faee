#include "backend/grpcplugin/mux/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "runtime/threads.h"

namespace orvane::backend::grpcplugin::mux {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 64 << 10;
constexpr int kMaxReadsPerTurn = 16;
// The largest data frame we send: big enough that a large message costs few frames.
constexpr uint32_t kMaxDataFrame = 64 << 10;
// How long the last frames (a go away) may take to leave when the session ends.
constexpr std::chrono::milliseconds kFinalFlush{1000};

void PutU16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
uint16_t GetU16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
uint32_t GetU32(const char* p) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(p[3]));
}

void WriteHeader(char* p, FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  p[0] = static_cast<char>(kVersion);
  p[1] = static_cast<char>(type);
  PutU16(p + 2, flags);
  PutU32(p + 4, id);
  PutU32(p + 8, length);
}

// A fault that ends the session, with the go-away code that tells the peer why.
struct Fault {
  GoAwayCode code;
  base::Error error;
};

// Bytes queued in order: added at the back, taken from the front. Room is made without filling
// it, so a read lands in the queue straight away (a std::string would zero-fill the 64 KiB asked
// for on every read, however few bytes came), and the storage is kept once it has emptied.
class ByteQueue {
 public:
  size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  const char* data() const { return buf_.get() + begin_; }

  // Room for `n` bytes at the back; Commit keeps the first of them.
  char* Reserve(size_t n) {
    if (cap_ - end_ < n) MakeRoom(n);
    return buf_.get() + end_;
  }
  void Commit(size_t n) { end_ += n; }
  void Append(const char* p, size_t n) {
    if (n == 0) return;  // an empty queue may have no storage yet
    std::memcpy(Reserve(n), p, n);
    Commit(n);
  }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  void MakeRoom(size_t n) {
    const size_t used = size();
    if (used + n <= cap_ && begin_ >= used) {
      // Half or more of the storage is taken bytes: move the rest to the front.
      std::memcpy(buf_.get(), data(), used);
    } else {
      const size_t cap = std::max({cap_ * 2, used + n, size_t{4096}});
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (used > 0) std::memcpy(grown.get(), data(), used);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = used;
  }

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace

class Session::Loop {
 public:
  Loop(base::UniqueFd conn, SessionOptions options)
      : conn_(std::move(conn)), options_(std::move(options)), settings_(options_.settings) {
    // The loop never blocks but in poll.
    ::fcntl(conn_.get(), F_SETFL, ::fcntl(conn_.get(), F_GETFL) | O_NONBLOCK);
    if (options_.local_listener.valid()) {
      ::fcntl(options_.local_listener.get(), F_SETFL, ::fcntl(options_.local_listener.get(), F_GETFL) | O_NONBLOCK);
    }
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) epoll_errno_ = errno;
    read_buf_.resize(kReadBuffer);
    next_local_id_ = 1;
  }

  void Run();

  void RequestStop() {
    stop_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void Wait() {
    runtime::UniqueLock lock(mu_);
    done_cv_.wait(lock, [this]() ORVANE_REQUIRES(mu_) { return done_; });
  }

 private:
  struct Stream {
    uint32_t id = 0;
    base::UniqueFd fd;
    ByteQueue in;              // payload from the peer not yet written to the local end
    uint32_t recv_window = 0;  // bytes the peer may still send
    uint32_t unacked = 0;      // written to the local end, not yet returned to the peer's window
    uint32_t send_window = 0;  // bytes we may still send
    bool acked = true;         // false while our open awaits the peer's ACK
    bool sent_fin = false;
    bool peer_fin = false;
    bool write_shut = false;
    bool watched = false;  // added to the epoll set, for `events`
    uint32_t events = 0;
    Clock::time_point deadline = Clock::time_point::max();  // open or close time-out
  };

  // Output that was empty starts its write time-out now.
  void WillQueue() {
    if (OutPending() == 0) out_since_ = now_;
  }
  void QueueFrame(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
    WillQueue();
    WriteHeader(out_.Reserve(kHeaderSize), type, flags, id, length);
    out_.Commit(kHeaderSize);
  }
  size_t OutPending() const { return out_.size(); }

  // Epoll tags: a stream's id (32 bits), or one of these.
  static constexpr uint64_t kWakeTag = uint64_t{1} << 32;
  static constexpr uint64_t kConnTag = kWakeTag + 1;
  static constexpr uint64_t kListenerTag = kWakeTag + 2;
  static constexpr int kMaxEvents = 64;

  int Poll(epoll_event* events, int timeout_ms);
  void Watch(int fd, uint64_t tag, uint32_t events);
  void Rewatch(int fd, uint64_t tag, uint32_t events);
  void UpdateInterest();
  void ReadPeer();
  void HandleHeader(const char* h);
  void HandleStreamFrame(FrameType type, uint16_t flags, uint32_t id, uint32_t length);
  Stream* OpenAccepted(uint32_t id);
  void AcceptLocal();
  void DeliverPayload(const char* data, size_t n);
  void WriteLocal(Stream& s);
  bool SendLocal(Stream& s, const char* data, size_t n, size_t* sent);
  void AfterLocalWrite(Stream& s);
  void ReadLocal(Stream& s);
  void PeerFin(Stream& s);
  void ResetStream(Stream& s);
  void EraseStream(Stream& s);
  void RemoveIfDone(Stream& s);
  void Flush();
  void CheckTimers();
  Clock::time_point NextTimer() const;
  void Fail(GoAwayCode code, base::Error err) {
    if (!fault_) fault_ = Fault{code, std::move(err)};
  }
  void End();

  base::UniqueFd conn_;
  SessionOptions options_;
  const Settings settings_;
  base::UniqueFd wake_;
  base::UniqueFd epoll_;
  int epoll_errno_ = 0;
  bool conn_watched_ = false;
  uint32_t conn_events_ = 0;
  std::atomic<bool> stop_{false};

  std::unordered_map<uint32_t, Stream> streams_;
  uint32_t last_peer_id_ = 0;
  uint32_t next_local_id_;
  bool peer_went_away_ = false;
  bool peer_closed_ = false;
  std::optional<Fault> fault_;

  // Input: a header, then `payload_left_` payload bytes of a data frame for `payload_id_`.
  std::vector<char> read_buf_;
  size_t read_len_ = 0;
  uint32_t payload_id_ = 0;
  uint32_t payload_left_ = 0;
  bool payload_fin_ = false;

  // Output: frames queued towards the peer.
  ByteQueue out_;
  Clock::time_point out_since_;  // last progress while output was pending

  int64_t poll_window_ns_ = 0;  // the current look before sleeping; at most settings_.poll_window

  Clock::time_point now_;
  Clock::time_point next_ping_;
  bool ping_outstanding_ = false;
  uint32_t ping_value_ = 0;
  Clock::time_point ping_deadline_;

  runtime::Mutex mu_;
  runtime::CondVar done_cv_;
  bool done_ ORVANE_GUARDED_BY(mu_) = false;
};

void Session::Loop::Run() {
  now_ = Clock::now();
  next_ping_ = now_ + settings_.keep_alive_interval;
  if (!epoll_.valid()) {
    Fail(GoAwayCode::kInternalError, base::OsErrorFromErrno("epoll_create1", "", epoll_errno_));
  } else {
    Watch(wake_.get(), kWakeTag, EPOLLIN);
    if (options_.role == Role::kDialing) Watch(options_.local_listener.get(), kListenerTag, EPOLLIN);
  }
  epoll_event events[kMaxEvents];
  std::vector<std::pair<uint32_t, uint32_t>> ready;  // stream id, events
  while (!fault_ && !peer_closed_ && !stop_.load(std::memory_order_acquire)) {
    UpdateInterest();
    const auto next = NextTimer();
    int timeout_ms = -1;
    if (next != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(wait, 0, 60'000));
    }
    const int n = Poll(events, timeout_ms);
    now_ = Clock::now();
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(GoAwayCode::kInternalError, base::OsErrorFromErrno("epoll_wait", "", errno));
      break;
    }
    // The peer first, then new local connections, then the streams' local ends.
    bool peer = false, listener = false;
    ready.clear();
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      const uint32_t got = events[i].events;
      if (tag == kWakeTag) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
      } else if (tag == kConnTag) {
        peer = (got & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
      } else if (tag == kListenerTag) {
        listener = (got & EPOLLIN) != 0;
      } else {
        ready.emplace_back(static_cast<uint32_t>(tag), got);
      }
    }
    if (peer) ReadPeer();
    if (listener) AcceptLocal();
    for (const auto& [id, revents] : ready) {
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      if (revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) WriteLocal(it->second);
      it = streams_.find(id);
      if (it == streams_.end()) continue;
      if (revents & (EPOLLIN | EPOLLERR | EPOLLHUP)) ReadLocal(it->second);
    }
    Flush();
    CheckTimers();
  }
  End();
}

void Session::Loop::Watch(int fd, uint64_t tag, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    Fail(GoAwayCode::kInternalError, base::OsErrorFromErrno("epoll_ctl", "", errno));
  }
}

void Session::Loop::Rewatch(int fd, uint64_t tag, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0) {
    Fail(GoAwayCode::kInternalError, base::OsErrorFromErrno("epoll_ctl", "", errno));
  }
}

// What each descriptor is watched for follows the session's state; the kernel is told only of a
// change, which is rare (a window closing, output backing up), so a turn costs one wait.
void Session::Loop::UpdateInterest() {
  uint32_t conn = 0;
  // Reading the peer stops while a peer that sends but does not read has made us queue too much.
  if (OutPending() < 2 * kMaxOutBuffer) conn |= EPOLLIN;
  if (OutPending() > 0) conn |= EPOLLOUT;
  if (!conn_watched_) {
    Watch(conn_.get(), kConnTag, conn);
    conn_watched_ = true;
    conn_events_ = conn;
  } else if (conn != conn_events_) {
    Rewatch(conn_.get(), kConnTag, conn);
    conn_events_ = conn;
  }
  const bool may_send = OutPending() < kMaxOutBuffer;
  for (auto& [id, s] : streams_) {
    uint32_t events = 0;
    if (!s.sent_fin && s.send_window > 0 && may_send) events |= EPOLLIN;
    if (!s.in.empty()) events |= EPOLLOUT;
    if (!s.watched) {
      Watch(s.fd.get(), id, events);
      s.watched = true;
      s.events = events;
    } else if (events != s.events) {
      Rewatch(s.fd.get(), id, events);
      s.events = events;
    }
  }
}

int Session::Loop::Poll(epoll_event* events, int timeout_ms) {
  const int64_t most = settings_.poll_window.count();
  if (most <= 0) return ::epoll_wait(epoll_.get(), events, kMaxEvents, timeout_ms);
  const auto start = Clock::now();
  int n = 0;
  if (poll_window_ns_ > 0) {
    const auto until = start + std::chrono::nanoseconds(poll_window_ns_);
    do {
      n = ::epoll_wait(epoll_.get(), events, kMaxEvents, 0);
    } while (n == 0 && Clock::now() < until);
  }
  if (n == 0) n = ::epoll_wait(epoll_.get(), events, kMaxEvents, timeout_ms);
  // Events that came within the longest look widen it (from an eighth of the longest up); a longer
  // sleep halves it, down to nothing.
  const int64_t waited = (Clock::now() - start).count();
  const int64_t least = most / 8;
  if (waited <= most) {
    poll_window_ns_ = std::min(most, std::max(poll_window_ns_ * 2, least));
  } else {
    poll_window_ns_ /= 2;
    if (poll_window_ns_ < least) poll_window_ns_ = 0;
  }
  return n;
}

void Session::Loop::ReadPeer() {
  int reads = 0;
  while (!fault_) {
    const size_t space = read_buf_.size() - read_len_;
    const ssize_t n = ::read(conn_.get(), read_buf_.data() + read_len_, space);
    if (n == 0) {
      peer_closed_ = true;
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      if (errno == ECONNRESET) {
        peer_closed_ = true;
      } else {
        Fail(GoAwayCode::kInternalError, base::OsErrorFromErrno("read", "", errno));
      }
      return;
    }
    read_len_ += static_cast<size_t>(n);
    size_t pos = 0;
    while (!fault_) {
      if (payload_left_ > 0) {
        const size_t take = std::min<size_t>(payload_left_, read_len_ - pos);
        if (take == 0) break;
        payload_left_ -= static_cast<uint32_t>(take);
        DeliverPayload(read_buf_.data() + pos, take);
        pos += take;
        continue;
      }
      if (read_len_ - pos < kHeaderSize) break;
      HandleHeader(read_buf_.data() + pos);
      pos += kHeaderSize;
    }
    std::memmove(read_buf_.data(), read_buf_.data() + pos, read_len_ - pos);
    read_len_ -= pos;
    // A short read drained the socket for now (poll tells when there is more). A peer that floods
    // us gets its turn bounded, so that the local ends are served too.
    if (static_cast<size_t>(n) < space || OutPending() >= 2 * kMaxOutBuffer || ++reads >= kMaxReadsPerTurn) return;
  }
}

void Session::Loop::HandleHeader(const char* h) {
  const uint8_t version = static_cast<uint8_t>(h[0]);
  const uint8_t type = static_cast<uint8_t>(h[1]);
  const uint16_t flags = GetU16(h + 2);
  const uint32_t id = GetU32(h + 4);
  const uint32_t length = GetU32(h + 8);
  if (version != kVersion) {
    Fail(GoAwayCode::kProtocolError, base::Errorf("unsupported frame version %u", version));
    return;
  }
  switch (static_cast<FrameType>(type)) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      HandleStreamFrame(static_cast<FrameType>(type), flags, id, length);
      return;
    case FrameType::kPing:
      if (flags & kFlagSyn) {
        QueueFrame(FrameType::kPing, kFlagAck, 0, length);
      } else if ((flags & kFlagAck) && ping_outstanding_ && length == ping_value_) {
        ping_outstanding_ = false;
      }
      return;
    case FrameType::kGoAway:
      // The peer opens and accepts no new streams; the ones open go on until the connection ends.
      peer_went_away_ = true;
      return;
  }
  Fail(GoAwayCode::kProtocolError, base::Errorf("unknown frame type %u", type));
}

void Session::Loop::HandleStreamFrame(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  const bool data = type == FrameType::kData;
  if (id == 0) {
    Fail(GoAwayCode::kProtocolError, base::New("stream frame on the session's id 0"));
    return;
  }
  Stream* s = nullptr;
  if (auto it = streams_.find(id); it != streams_.end()) s = &it->second;
  if (flags & kFlagSyn) {
    if (s != nullptr) {
      Fail(GoAwayCode::kProtocolError, base::Errorf("stream %u opened twice", id));
      return;
    }
    s = OpenAccepted(id);
    if (fault_) return;
  }
  if (s == nullptr || (flags & kFlagRst)) {
    // A closed, unknown or reset stream: its data is read and dropped.
    if (s != nullptr) {
      EraseStream(*s);
    }
    if (data) {
      payload_id_ = 0;
      payload_left_ = length;
      payload_fin_ = false;
    }
    return;
  }
  if ((flags & kFlagAck) && !s->acked) {
    s->acked = true;
    s->deadline = Clock::time_point::max();
  }
  if (data) {
    if (length > s->recv_window) {
      Fail(GoAwayCode::kProtocolError,
           base::Errorf("stream %u: %u data bytes past a window of %u", id, length, s->recv_window));
      return;
    }
    s->recv_window -= length;
    payload_id_ = id;
    payload_left_ = length;
    payload_fin_ = (flags & kFlagFin) != 0;
    if (length == 0 && payload_fin_) PeerFin(*s);
    return;
  }
  // A window update: the peer's reader took `length` bytes. The window never grows past its maximum.
  s->send_window =
      static_cast<uint32_t>(std::min<uint64_t>(settings_.max_window, static_cast<uint64_t>(s->send_window) + length));
  if (flags & kFlagFin) PeerFin(*s);
}

Session::Loop::Stream* Session::Loop::OpenAccepted(uint32_t id) {
  // The peer opens odd ids on our accepting side and even ones on our dialing side; ids only grow.
  const bool want_odd = options_.role == Role::kAccepting;
  if (((id & 1) == 1) != want_odd || id <= last_peer_id_) {
    Fail(GoAwayCode::kProtocolError, base::Errorf("stream %u opened out of order or by the wrong side", id));
    return nullptr;
  }
  last_peer_id_ = id;
  const bool full = streams_.size() >= static_cast<size_t>(settings_.accept_backlog);
  if (full || peer_went_away_ || options_.role != Role::kAccepting) {
    QueueFrame(FrameType::kWindowUpdate, kFlagRst, id, 0);
    return nullptr;
  }
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, options_.local_path.data(),
              std::min(options_.local_path.size(), sizeof(addr.sun_path) - 1));
  if (!fd.valid() ||
      (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
    // The local server cannot take the connection (gone, or its queue full): the stream is refused.
    QueueFrame(FrameType::kWindowUpdate, kFlagRst, id, 0);
    return nullptr;
  }
  Stream& s = streams_[id];
  s.id = id;
  s.fd = std::move(fd);
  s.recv_window = settings_.max_window;
  s.send_window = settings_.max_window;
  QueueFrame(FrameType::kWindowUpdate, kFlagAck, id, 0);
  return &s;
}

void Session::Loop::AcceptLocal() {
  while (true) {
    base::UniqueFd fd(::accept4(options_.local_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) return;  // EAGAIN, or a connection that went away before we took it
    // Past the backlog, after the peer's go away or when ids run out, the connection is refused.
    if (streams_.size() >= static_cast<size_t>(settings_.accept_backlog) || peer_went_away_ ||
        next_local_id_ > 0xFFFFFFF0u) {
      continue;
    }
    const uint32_t id = next_local_id_;
    next_local_id_ += 2;
    Stream& s = streams_[id];
    s.id = id;
    s.fd = std::move(fd);
    s.recv_window = settings_.max_window;
    s.send_window = settings_.max_window;
    s.acked = false;
    s.deadline = now_ + settings_.stream_open_timeout;
    QueueFrame(FrameType::kWindowUpdate, kFlagSyn, id, 0);
  }
}

void Session::Loop::DeliverPayload(const char* data, size_t n) {
  auto it = payload_id_ == 0 ? streams_.end() : streams_.find(payload_id_);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (s.write_shut) return;  // data after a FIN: dropped
  // Nothing waits before it: the bytes go to the local end from the read buffer, and only what the
  // local end does not take now is kept.
  if (s.in.empty()) {
    size_t sent = 0;
    if (!SendLocal(s, data, n, &sent)) return;  // the stream was reset
    s.in.Append(data + sent, n - sent);
    AfterLocalWrite(s);
  } else {
    s.in.Append(data, n);
  }
  if (payload_left_ == 0 && payload_fin_) {
    auto again = streams_.find(payload_id_);
    if (again != streams_.end()) PeerFin(again->second);
  }
}

// Writes what the local end takes now of `n` bytes; false when the stream was reset (and is gone).
bool Session::Loop::SendLocal(Stream& s, const char* data, size_t n, size_t* sent) {
  size_t off = 0;
  while (off < n) {
    const ssize_t w = ::send(s.fd.get(), data + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      ResetStream(s);
      return false;
    }
    off += static_cast<size_t>(w);
  }
  s.unacked += static_cast<uint32_t>(off);
  *sent = off;
  return true;
}

void Session::Loop::WriteLocal(Stream& s) {
  if (!s.in.empty()) {
    size_t sent = 0;
    if (!SendLocal(s, s.in.data(), s.in.size(), &sent)) return;
    s.in.Consume(sent);
  }
  AfterLocalWrite(s);
}

void Session::Loop::AfterLocalWrite(Stream& s) {
  // The peer's window is given back once half of it has been taken by the local reader.
  if (s.unacked >= settings_.max_window / 2) {
    QueueFrame(FrameType::kWindowUpdate, 0, s.id, s.unacked);
    s.recv_window += s.unacked;
    s.unacked = 0;
  }
  if (s.peer_fin && s.in.empty() && !s.write_shut) {
    ::shutdown(s.fd.get(), SHUT_WR);
    s.write_shut = true;
    RemoveIfDone(s);
  }
}

void Session::Loop::ReadLocal(Stream& s) {
  while (!s.sent_fin && s.send_window > 0 && OutPending() < kMaxOutBuffer) {
    const uint32_t want = std::min(s.send_window, kMaxDataFrame);
    WillQueue();
    char* frame = out_.Reserve(kHeaderSize + want);
    const ssize_t n = ::read(s.fd.get(), frame + kHeaderSize, want);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {
        ResetStream(s);
        return;
      }
      // The local end sends no more.
      QueueFrame(FrameType::kWindowUpdate, kFlagFin, s.id, 0);
      s.sent_fin = true;
      s.deadline = now_ + settings_.stream_close_timeout;
      RemoveIfDone(s);
      return;
    }
    WriteHeader(frame, FrameType::kData, 0, s.id, static_cast<uint32_t>(n));
    out_.Commit(kHeaderSize + static_cast<size_t>(n));
    s.send_window -= static_cast<uint32_t>(n);
    if (static_cast<uint32_t>(n) < want) return;  // the local socket is drained for now
  }
}

void Session::Loop::PeerFin(Stream& s) {
  s.peer_fin = true;
  if (s.in.empty() && !s.write_shut) {
    ::shutdown(s.fd.get(), SHUT_WR);
    s.write_shut = true;
  }
  RemoveIfDone(s);
}

void Session::Loop::RemoveIfDone(Stream& s) {
  if (s.sent_fin && s.peer_fin && s.write_shut) EraseStream(s);
}

void Session::Loop::EraseStream(Stream& s) {
  // Closing the descriptor leaves the epoll set only once no copy of it is left (a child process
  // between fork and exec may hold one), and a stale entry would wake every wait: leave it first.
  if (s.watched) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.fd.get(), nullptr);
  streams_.erase(s.id);
}

void Session::Loop::ResetStream(Stream& s) {
  QueueFrame(FrameType::kWindowUpdate, kFlagRst, s.id, 0);
  EraseStream(s);
}

void Session::Loop::Flush() {
  while (OutPending() > 0) {
    const ssize_t n = ::send(conn_.get(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      // A peer that closed its connection has ended the session, as when it goes away.
      if (errno == EPIPE || errno == ECONNRESET) {
        peer_closed_ = true;
      } else {
        Fail(GoAwayCode::kInternalError, base::OsErrorFromErrno("write", "", errno));
      }
      return;
    }
    out_.Consume(static_cast<size_t>(n));
    out_since_ = now_;
  }
}

Clock::time_point Session::Loop::NextTimer() const {
  Clock::time_point next = next_ping_;
  if (ping_outstanding_) next = std::min(next, ping_deadline_);
  if (OutPending() > 0) next = std::min(next, out_since_ + settings_.write_timeout);
  for (const auto& [id, s] : streams_) next = std::min(next, s.deadline);
  return next;
}

void Session::Loop::CheckTimers() {
  if (fault_ || peer_closed_) return;
  if (OutPending() > 0 && now_ - out_since_ >= settings_.write_timeout) {
    Fail(GoAwayCode::kInternalError, base::New("peer took no data for the write time-out"));
    return;
  }
  if (ping_outstanding_ && now_ >= ping_deadline_) {
    Fail(GoAwayCode::kInternalError, base::New("keep-alive ping not answered"));
    return;
  }
  if (!ping_outstanding_ && now_ >= next_ping_) {
    QueueFrame(FrameType::kPing, kFlagSyn, 0, ++ping_value_);
    ping_outstanding_ = true;
    ping_deadline_ = now_ + settings_.write_timeout;
    next_ping_ = now_ + settings_.keep_alive_interval;
    Flush();
  }
  // Streams whose open was not acknowledged, or that the peer did not close after our FIN.
  std::vector<uint32_t> expired;
  for (const auto& [id, s] : streams_) {
    if (now_ >= s.deadline) expired.push_back(id);
  }
  for (uint32_t id : expired) ResetStream(streams_.at(id));
  if (!expired.empty()) Flush();
}

void Session::Loop::End() {
  base::Error result;
  GoAwayCode code = GoAwayCode::kNormal;
  if (fault_) {
    code = fault_->code;
    result = fault_->error;
  }
  streams_.clear();
  if (!peer_closed_) {
    // Tell the peer why, then give the last frames a short while to leave.
    QueueFrame(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(code));
    const auto deadline = Clock::now() + std::min<std::chrono::milliseconds>(kFinalFlush, settings_.write_timeout);
    while (OutPending() > 0) {
      const ssize_t n = ::send(conn_.get(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out_.Consume(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{conn_.get(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }
  ::shutdown(conn_.get(), SHUT_RDWR);
  if (options_.on_end) options_.on_end(result);
  runtime::MutexLock lock(mu_);
  done_ = true;
  done_cv_.notify_all();
}

Session::Session(base::UniqueFd conn, SessionOptions options)
    : loop_(std::make_unique<Loop>(std::move(conn), std::move(options))) {}

Session::~Session() {
  Stop();
  Wait();
  if (thread_.joinable()) thread_.join();
}

void Session::Start() {
  thread_ = runtime::StartThread("mux-session", [this] { loop_->Run(); });
}

void Session::Stop() { loop_->RequestStop(); }

void Session::Wait() {
  if (!thread_.joinable()) return;
  loop_->Wait();
}

namespace {
void OverrideMs(const char* name, std::chrono::milliseconds& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  const int64_t ms = base::ParseInt<int64_t>(text, {.plus_sign = true}).value_or(0);
  if (ms > 0) value = std::chrono::milliseconds(ms);
}
}  // namespace

Settings SettingsFromEnvironment() {
  Settings settings;
  OverrideMs("ORVANE_PLUGIN_MUX_KEEPALIVE_MS", settings.keep_alive_interval);
  OverrideMs("ORVANE_PLUGIN_MUX_WRITE_TIMEOUT_MS", settings.write_timeout);
  OverrideMs("ORVANE_PLUGIN_MUX_SESSION_WAIT_MS", settings.session_wait_timeout);
  return settings;
}

base::Result<base::UniqueFd> AcceptSession(int listener, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    base::UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.valid()) return fd;
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
      return base::OsErrorFromErrno("accept", "", errno);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::New("timed out waiting for connection to be established");
    pollfd p{listener, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

base::Result<base::UniqueFd> ListenUnix(const std::string& path, int backlog) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return base::Errorf("listen unix %s: path too long", path.c_str());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::OsErrorFromErrno("socket", path, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::OsErrorFromErrno("bind", path, errno);
  }
  if (::listen(fd.get(), backlog) != 0) return base::OsErrorFromErrno("listen", path, errno);
  return fd;
}

}  // namespace orvane::backend::grpcplugin::mux
