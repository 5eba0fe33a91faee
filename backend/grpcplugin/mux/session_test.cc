#include "backend/grpcplugin/mux/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/threads.h"

namespace orvane::backend::grpcplugin::mux {
namespace {

using std::chrono::milliseconds;

struct Dir {
  Dir() {
    char templ[] = "/tmp/mux-test-XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~Dir() { std::system(("rm -rf " + path).c_str()); }
  std::string path;
};

base::UniqueFd Dial(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  // A stalled stream fails the test instead of hanging it.
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

void WriteAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Both sides of a session over a socket pair, the accepting side's streams going to an echo
// server: what a client writes to the dialing side's listener comes back through two sessions.
TEST(Session, ManyWindowsOfDataCrossBothSidesIntactAndStreamsStayApart) {
  Dir dir;
  const std::string echo_path = dir.path + "/echo", dial_path = dir.path + "/dial";
  base::Result<base::UniqueFd> echo_listener = ListenUnix(echo_path, 16);
  ASSERT_TRUE(echo_listener.ok());
  // The echo server: blocking, one thread per connection, two connections.
  std::vector<std::jthread> echoes;
  std::jthread echo_acceptor = runtime::StartThread("echo", [&] {
    for (int i = 0; i < 2; ++i) {
      pollfd p{echo_listener->get(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) return;
      int fd = ::accept4(echo_listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      echoes.push_back(runtime::StartThread("echo-conn", [fd] {
        base::UniqueFd conn(fd);
        char buf[32768];
        while (true) {
          const ssize_t n = ::read(conn.get(), buf, sizeof buf);
          if (n <= 0) break;
          for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(conn.get(), buf + off, static_cast<size_t>(n - off));
            if (w <= 0) return;
            off += w;
          }
        }
        ::shutdown(conn.get(), SHUT_WR);
      }));
    }
  });

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  SessionOptions accepting;
  accepting.local_path = echo_path;
  Session plugin_side{base::UniqueFd(pair[0]), std::move(accepting)};
  base::Result<base::UniqueFd> dial_listener = ListenUnix(dial_path, 16);
  ASSERT_TRUE(dial_listener.ok());
  SessionOptions dialing;
  dialing.role = Role::kDialing;
  dialing.local_listener = std::move(*dial_listener);
  Session host_side{base::UniqueFd(pair[1]), std::move(dialing)};
  plugin_side.Start();
  host_side.Start();

  // Two streams at once, each several windows long, with a different pattern each; a window
  // overrun on either side would end the session and cut both short.
  auto run_client = [&](char seed, std::string* got) {
    base::UniqueFd conn = Dial(dial_path);
    ASSERT_TRUE(conn.valid());
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(seed + i * 7 % 251);
    std::jthread writer([&] {
      WriteAll(conn.get(), data);
      ::shutdown(conn.get(), SHUT_WR);
    });
    *got = ReadToEnd(conn.get());
    writer.join();
    EXPECT_TRUE(*got == data) << "stream of seed " << int{seed} << " came back with " << got->size() << " bytes";
  };
  std::string a, b;
  std::jthread first([&] { run_client(1, &a); });
  std::jthread second([&] { run_client(2, &b); });
  first.join();
  second.join();
  EXPECT_EQ(a.size(), size_t{3} << 20);
  EXPECT_EQ(b.size(), size_t{3} << 20);
  host_side.Stop();
  host_side.Wait();
  plugin_side.Wait();  // the host's go away and close end the plugin's side too
}

// Reads frames from the raw peer until `want` is seen or the time is up.
bool SawFrame(int fd, std::string& seen, FrameType type, uint16_t flags, uint32_t id, milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    for (size_t pos = 0; pos + kHeaderSize <= seen.size(); pos += kHeaderSize) {
      const auto* h = reinterpret_cast<const unsigned char*>(seen.data() + pos);
      const uint16_t f = static_cast<uint16_t>(h[2] << 8 | h[3]);
      const uint32_t i = uint32_t{h[4]} << 24 | uint32_t{h[5]} << 16 | uint32_t{h[6]} << 8 | h[7];
      if (h[1] == static_cast<uint8_t>(type) && (f & flags) == flags && i == id) return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) == 1) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
  }
  return false;
}

TEST(Session, AnOpenThePeerNeverAcknowledgesIsResetAfterTheOpenTimeout) {
  Dir dir;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd peer(pair[0]);
  const std::string dial_path = dir.path + "/dial";
  base::Result<base::UniqueFd> listener = ListenUnix(dial_path, 4);
  ASSERT_TRUE(listener.ok());
  SessionOptions options;
  options.role = Role::kDialing;
  options.local_listener = std::move(*listener);
  options.settings.stream_open_timeout = milliseconds(100);
  Session session{base::UniqueFd(pair[1]), std::move(options)};
  session.Start();

  base::UniqueFd conn = Dial(dial_path);
  ASSERT_TRUE(conn.valid());
  std::string seen;
  ASSERT_TRUE(SawFrame(peer.get(), seen, FrameType::kWindowUpdate, kFlagSyn, 1, milliseconds(5000)));
  ASSERT_TRUE(SawFrame(peer.get(), seen, FrameType::kWindowUpdate, kFlagRst, 1, milliseconds(5000)));
  // The local connection is closed with the stream; the session itself goes on.
  EXPECT_EQ(ReadToEnd(conn.get()), "");
  base::UniqueFd next = Dial(dial_path);
  ASSERT_TRUE(next.valid());
  EXPECT_TRUE(SawFrame(peer.get(), seen, FrameType::kWindowUpdate, kFlagSyn, 3, milliseconds(5000)));
}

}  // namespace
}  // namespace orvane::backend::grpcplugin::mux
