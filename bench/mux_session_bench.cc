// What the stream-multiplexing session adds to a round trip: 200 bytes out and 600 back (as a small
// QueryData call) between a client and an echoing thread, once over one Unix socket (the anchor),
// once through both sides of a session (the client's connection becomes a stream of the dialing
// side, the accepting side bridges it to the echoing thread's socket): four more hops per round
// trip. The argument is the sessions' longest poll window in µs (0: they sleep in poll at once).
// The Relay benchmark is the floor of those four hops: the same two threads in between, each only
// copying what one socket gives it to the other (no frames, no flow control), looking for events
// without sleeping as the sessions do with a window.
// The Streams benchmark runs 16 clients at once through one session, each a stream of its own.
//
//   build/release/bin/bench_mux_session
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/grpcplugin/mux/session.h"
#include "base/unique_fd.h"
#include "runtime/threads.h"

namespace {

namespace mux = orvane::backend::grpcplugin::mux;
using orvane::base::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr size_t kRequest = 200, kResponse = 600;

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

UniqueFd Dial(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// A directory with the echoing server's socket: every connection gets a thread that answers each
// request with a response until the connection ends.
class EchoServer {
 public:
  EchoServer() {
    char templ[] = "/tmp/mux-bench-XXXXXX";
    dir_ = ::mkdtemp(templ);
    path_ = dir_ + "/echo";
    listener_ = std::move(*mux::ListenUnix(path_, 64));
    acceptor_ = orvane::runtime::StartThread("echo", [this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        conns_.push_back(orvane::runtime::StartThread("echo-conn", [fd] {
          UniqueFd conn(fd);
          char in[kRequest], out[kResponse] = {};
          while (ReadFull(conn.get(), in, sizeof in) && WriteFull(conn.get(), out, sizeof out)) {
          }
        }));
      }
    });
  }
  ~EchoServer() {
    acceptor_.request_stop();
    acceptor_.join();
    conns_.clear();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  UniqueFd listener_;
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

// Both sides of a session over a socket pair, the accepting side's streams going to `echo`;
// connections to path() become streams.
class SessionPair {
 public:
  SessionPair(const EchoServer& echo, std::chrono::microseconds poll_window) : path_(echo.dir() + "/dial") {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    mux::SessionOptions accepting;
    accepting.local_path = echo.path();
    accepting.settings.poll_window = poll_window;
    plugin_side_ = std::make_unique<mux::Session>(UniqueFd(pair[0]), std::move(accepting));
    mux::SessionOptions dialing;
    dialing.role = mux::Role::kDialing;
    dialing.settings.poll_window = poll_window;
    dialing.local_listener = std::move(*mux::ListenUnix(path_, 64));
    host_side_ = std::make_unique<mux::Session>(UniqueFd(pair[1]), std::move(dialing));
    plugin_side_->Start();
    host_side_->Start();
  }
  ~SessionPair() {
    host_side_.reset();
    plugin_side_.reset();
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<mux::Session> plugin_side_, host_side_;
};

// A thread that copies whatever either of two sockets gives it to the other, polling without
// sleeping while the other side keeps to its part.
class Relay {
 public:
  Relay(UniqueFd a, UniqueFd b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = orvane::runtime::StartThread("relay", [this](std::stop_token stop) { Run(stop); });
  }
  ~Relay() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  void Run(const std::stop_token& stop) {
    UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    for (int fd : {a_.get(), b_.get()}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<char> buf(64 << 10);
    epoll_event events[2];
    while (!stop.stop_requested()) {
      const int n = ::epoll_wait(ep.get(), events, 2, 0);
      for (int i = 0; i < n; ++i) {
        const int from = events[i].data.fd, to = from == a_.get() ? b_.get() : a_.get();
        const ssize_t got = ::read(from, buf.data(), buf.size());
        if (got <= 0 || !WriteFull(to, buf.data(), static_cast<size_t>(got))) return;
      }
    }
  }

  UniqueFd a_, b_;
  std::jthread thread_;
};

// Round trips over `fd` while the benchmark runs, with their p50 and p99.
void RoundTrips(benchmark::State& state, int fd) {
  char req[kRequest] = {}, resp[kResponse];
  for (int i = 0; i < 200; ++i) {
    if (!WriteFull(fd, req, sizeof req) || !ReadFull(fd, resp, sizeof resp)) {
      state.SkipWithError("warm-up round trip failed");
      return;
    }
  }
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!WriteFull(fd, req, sizeof req) || !ReadFull(fd, resp, sizeof resp)) {
      state.SkipWithError("round trip failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectRoundTrip(benchmark::State& state) {
  EchoServer echo;
  UniqueFd conn = Dial(echo.path());
  RoundTrips(state, conn.get());
}
BENCHMARK(BM_DirectRoundTrip)->UseRealTime()->MinTime(1.0);

void BM_RelayRoundTrip(benchmark::State& state) {
  EchoServer echo;
  int client[2], middle[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client);
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, middle);
  UniqueFd mine(client[0]);
  Relay host_side{UniqueFd(client[1]), UniqueFd(middle[0])};
  Relay plugin_side{UniqueFd(middle[1]), Dial(echo.path())};
  RoundTrips(state, mine.get());
}
BENCHMARK(BM_RelayRoundTrip)->UseRealTime()->MinTime(1.0);

void BM_SessionRoundTrip(benchmark::State& state) {
  EchoServer echo;
  SessionPair pair(echo, std::chrono::microseconds(state.range(0)));
  UniqueFd conn = Dial(pair.path());
  RoundTrips(state, conn.get());
}
BENCHMARK(BM_SessionRoundTrip)->Arg(0)->Arg(200)->UseRealTime()->MinTime(1.0);

// 16 clients, each on its own connection (a stream of its own through the session, or a
// connection of its own straight to the echoing server), round trips per second over all.
void Streams(benchmark::State& state, const std::string& path) {
  constexpr int kClients = 16;
  std::vector<UniqueFd> conns;
  for (int i = 0; i < kClients; ++i) conns.push_back(Dial(path));
  int64_t total = 0;
  for (auto _ : state) {
    std::atomic<int64_t> done{0};
    const auto until = Clock::now() + std::chrono::milliseconds(200);
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, fd = conns[static_cast<size_t>(i)].get()] {
          char req[kRequest] = {}, resp[kResponse];
          int64_t n = 0;
          while (Clock::now() < until && WriteFull(fd, req, sizeof req) && ReadFull(fd, resp, sizeof resp)) ++n;
          done += n;
        });
      }
    }
    total += done.load();
    state.SetIterationTime(0.2);
  }
  state.counters["round_trips_per_s"] = static_cast<double>(total) / (0.2 * static_cast<double>(state.iterations()));
}

void BM_DirectStreams(benchmark::State& state) {
  EchoServer echo;
  Streams(state, echo.path());
}
BENCHMARK(BM_DirectStreams)->UseManualTime()->Iterations(5);

void BM_SessionStreams(benchmark::State& state) {
  EchoServer echo;
  SessionPair pair(echo, std::chrono::microseconds(state.range(0)));
  Streams(state, pair.path());
}
BENCHMARK(BM_SessionStreams)->Arg(0)->Arg(200)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
