// Fuzzes the plugin's side of the multiplexed session: the input is what the host sends on its
// connection, written into a socket pair whose other end a Session (accepting side) reads; the
// streams it accepts connect to a local listening socket that never answers, as a busy server.
//
// Checks, beyond "no crash, no hang, no sanitizer report": the session ends once the input has
// ended; everything it wrote is whole frames of version 0 and a known type, data frames only on
// stream ids the host opened (odd), and a go away, if any, is the last frame it sent.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/grpcplugin/mux/session.h"
#include "fuzz/check.h"

namespace {

using namespace orvane;
namespace mux = orvane::backend::grpcplugin::mux;
using orvane::fuzz::Check;

// The local server: a socket that queues connections and never reads them.
struct LocalServer {
  std::string dir, path;
  base::UniqueFd listener;
};

LocalServer& Server() {
  static LocalServer* server = [] {
    auto* s = new LocalServer();
    char templ[] = "/tmp/mux-fuzz-XXXXXX";
    Check(::mkdtemp(templ) != nullptr, "mkdtemp");
    s->dir = templ;
    s->path = s->dir + "/s";
    base::Result<base::UniqueFd> l = mux::ListenUnix(s->path, 512);
    Check(l.ok(), "listen");
    s->listener = std::move(*l);
    std::atexit([] {
      ::unlink(Server().path.c_str());
      ::rmdir(Server().dir.c_str());
    });
    return s;
  }();
  return *server;
}

uint32_t U32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LocalServer& server = Server();
  int pair[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
  base::UniqueFd host(pair[0]);
  std::string out;
  {
    mux::SessionOptions options;
    options.local_path = server.path;
    mux::Session session(base::UniqueFd(pair[1]), std::move(options));
    session.Start();
    // Write the input while reading what comes back, so that neither side can block the other.
    size_t written = 0;
    bool open = true;
    char buf[65536];
    while (true) {
      pollfd p{host.get(), static_cast<short>(POLLIN | (open ? POLLOUT : 0)), 0};
      const int ready = ::poll(&p, 1, 10'000);
      if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer
      Check(ready == 1, "the session neither reads nor ends");
      if (p.revents & POLLIN || p.revents & POLLHUP) {
        const ssize_t n = ::read(host.get(), buf, sizeof buf);
        if (n <= 0) break;  // the session has ended
        out.append(buf, static_cast<size_t>(n));
      }
      if (open && (p.revents & POLLOUT)) {
        const ssize_t n = ::send(host.get(), data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) written = size;  // the session ended on a fault
        if (written == size) {
          ::shutdown(host.get(), SHUT_WR);
          open = false;
        }
      }
    }
    session.Wait();
  }
  // Let the local server forget the streams' connections.
  while (true) {
    base::UniqueFd conn(::accept4(server.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn.valid()) break;
  }

  size_t pos = 0;
  bool went_away = false;
  while (pos + mux::kHeaderSize <= out.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(out.data() + pos);
    Check(!went_away, "a frame after the go away");
    Check(h[0] == mux::kVersion, "frame version");
    Check(h[1] <= 3, "frame type");
    const uint32_t id = U32(h + 4);
    const uint32_t length = U32(h + 8);
    pos += mux::kHeaderSize;
    if (h[1] == static_cast<uint8_t>(mux::FrameType::kData)) {
      Check(id % 2 == 1, "data on a stream the host did not open");
      Check(length <= 262144, "a data frame larger than a window");
      Check(pos + length <= out.size(), "a data frame cut short");
      pos += length;
    }
    if (h[1] == static_cast<uint8_t>(mux::FrameType::kGoAway)) {
      Check(length <= 2, "go-away code");
      went_away = true;
    }
  }
  Check(pos == out.size(), "output ends inside a frame header");
  return 0;
}
