#include "backend/profiling/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace orvane::backend {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

base::UniqueFd Connect(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  return fd;
}

void Send(int fd, std::string_view raw) { ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL); }

// Everything the server sends until it closes, or until `limit` (then `closed` is false).
struct Received {
  std::string text;
  bool closed = false;
  int Status() const { return text.starts_with("HTTP/1.1 ") ? std::stoi(text.substr(9, 3)) : 0; }
};
Received ReadUntilClosed(int fd, milliseconds limit) {
  Received r;
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.text.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// Threads of this process with `name` (the kernel's 15-byte copy).
int ThreadsNamed(const std::string& name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) {
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(in, comm);
    n += comm == name;
  }
  ::closedir(dir);
  return n;
}

class RecordingLogger final : public log::Logger {
 public:
  std::shared_ptr<log::Logger> FromContext(const base::Context&) const override { return nullptr; }
  log::Level Level() const override { return log::Level::Debug; }
  std::shared_ptr<log::Logger> With(std::span<const base::Any>) const override { return nullptr; }
  int Errors() const { return errors_.load(); }

 protected:
  void Write(log::Level level, std::string_view, std::span<const log::PairArg>) const override {
    if (level == log::Level::Error) errors_.fetch_add(1);
  }

 private:
  mutable std::atomic<int> errors_{0};
};

// A server with one route, "/ok", served on a free loopback port for the test's lifetime.
class BoundedServer {
 public:
  explicit BoundedServer(HttpServerOptions options) : server_(std::move(options)) {
    server_.Handle("/ok",
                   [](const HttpRequest& req, HttpResponse& res) { res.Set(200, "text/plain", "ok " + req.body); });
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    serving_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~BoundedServer() { Stop(); }
  void Stop() {
    server_.Shutdown();
    if (serving_.valid()) {
      EXPECT_FALSE(serving_.get());
    }
  }
  int Port() const { return server_.Port(); }

 private:
  HttpServer server_;
  std::future<base::Error> serving_;
};

// Requests that stop half-way (the blank line never comes, the body is short) are given up at the
// read time-out whatever their line endings; complete ones with bare LF endings are served.
TEST(HttpServerBounds, HalfSentRequestsEndAtTheReadTimeout) {
  BoundedServer server({.read_timeout = milliseconds(300)});
  const struct {
    const char* name;
    std::string raw;
    int status;  // 0: closed without an answer
  } cases[] = {
      {"nothing sent", "", 0},
      {"head without its blank line", "GET /ok HTTP/1.1\r\nHost: a\r\n", 408},
      {"bare LF head without its blank line", "GET /ok HTTP/1.1\nHost: a\n", 408},
      {"body shorter than its length", "POST /ok HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 408},
      {"bare LF head, body shorter than its length", "POST /ok HTTP/1.1\nContent-Length: 10\n\nabc", 408},
      {"complete, bare LF", "POST /ok HTTP/1.1\nContent-Length: 3\n\nabc", 200},
      {"complete, mixed endings", "GET /ok HTTP/1.1\r\nHost: a\n\r\n", 200},
  };
  std::vector<base::UniqueFd> fds;
  const auto start = Clock::now();
  for (const auto& c : cases) {
    fds.push_back(Connect(server.Port()));
    ASSERT_TRUE(fds.back().valid());
    Send(fds.back().get(), c.raw);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Received r = ReadUntilClosed(fds[i].get(), milliseconds(5000));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.Status(), cases[i].status) << r.text;
    if (cases[i].status == 200) {
      EXPECT_TRUE(r.text.ends_with(cases[i].raw.ends_with("abc") ? "ok abc" : "ok ")) << r.text;
    }
  }
  EXPECT_LT(Clock::now() - start, milliseconds(4000));  // far below "until the client leaves"
}

// Beyond the cap, connections wait in the listen backlog: idle clients hold at most `cap`
// threads, and a real request is served once they have timed out.
TEST(HttpServerBounds, ConnectionsBeyondTheCapWaitInTheBacklog) {
  constexpr int kCap = 3;
  BoundedServer server({.max_connections = kCap, .read_timeout = milliseconds(200)});
  const int before = ThreadsNamed("pprof-http");
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(Connect(server.Port()));
    ASSERT_TRUE(idle.back().valid());
  }
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_LE(ThreadsNamed("pprof-http") - before, kCap);
  base::UniqueFd real = Connect(server.Port());
  Send(real.get(), "GET /ok HTTP/1.1\r\n\r\n");
  // 12 idle ones ahead of it, at most 3 at a time, each given up after 0.2 s: about 0.8 s.
  const Received r = ReadUntilClosed(real.get(), milliseconds(15000));
  EXPECT_EQ(r.Status(), 200) << r.text;
  EXPECT_LE(ThreadsNamed("pprof-http") - before, kCap);
}

// Shutdown closes connections that wait for a request instead of waiting for their time-out.
TEST(HttpServerBounds, ShutdownIsNotHeldByIdleClients) {
  auto server = std::make_unique<BoundedServer>(HttpServerOptions{.read_timeout = milliseconds(60000)});
  std::vector<base::UniqueFd> fds;
  for (const char* raw : {"", "GET /ok HTTP/1.1\r\n", "POST /ok HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"}) {
    fds.push_back(Connect(server->Port()));
    Send(fds.back().get(), raw);
  }
  std::this_thread::sleep_for(milliseconds(100));
  const auto start = Clock::now();
  server->Stop();
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  for (auto& fd : fds) EXPECT_TRUE(ReadUntilClosed(fd.get(), milliseconds(2000)).closed);
}

// A thread that cannot be started (a task limit) closes its connection and logs one Error entry
// for the whole run of failures; the server goes on, and serves once threads start again.
TEST(HttpServerBounds, AThreadThatCannotStartClosesItsConnection) {
  RecordingLogger logger;
  std::atomic<int> refusals{3};
  BoundedServer server({.logger = &logger, .start_thread = [&](std::function<void()> serve) {
                          if (refusals.fetch_sub(1) > 0) {
                            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                    "thread");
                          }
                          std::thread(std::move(serve)).detach();
                        }});
  for (int i = 0; i < 3; ++i) {
    base::UniqueFd fd = Connect(server.Port());
    Send(fd.get(), "GET /ok HTTP/1.1\r\n\r\n");
    const Received r = ReadUntilClosed(fd.get(), milliseconds(3000));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.Status(), 0);
  }
  EXPECT_EQ(logger.Errors(), 1);
  base::UniqueFd fd = Connect(server.Port());
  Send(fd.get(), "GET /ok HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadUntilClosed(fd.get(), milliseconds(3000)).Status(), 200);
  EXPECT_EQ(logger.Errors(), 1);
}

// An answer the client never reads is dropped at the write time-out, and the thread is free again.
TEST(HttpServerBounds, AnAnswerNobodyReadsIsDroppedAtTheWriteTimeout) {
  HttpServer server({.max_connections = 1, .write_timeout = milliseconds(300)});
  server.Handle("/big",
                [](const HttpRequest&, HttpResponse& res) { res.Set(200, "text/plain", std::string(64 << 20, 'x')); });
  server.Handle("/ok", [](const HttpRequest&, HttpResponse& res) { res.Set(200, "text/plain", "ok"); });
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  base::UniqueFd reader_that_never_reads = Connect(server.Port());
  const int small = 4096;
  ::setsockopt(reader_that_never_reads.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Send(reader_that_never_reads.get(), "GET /big HTTP/1.1\r\n\r\n");
  base::UniqueFd next = Connect(server.Port());  // waits behind the cap of one
  Send(next.get(), "GET /ok HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadUntilClosed(next.get(), milliseconds(5000)).Status(), 200);
  server.Shutdown();
  EXPECT_FALSE(serving.get());
}

}  // namespace
}  // namespace orvane::backend
