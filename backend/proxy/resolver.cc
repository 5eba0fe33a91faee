#include "backend/proxy/resolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>

#include "backend/proxy/conn.h"

namespace orvane::backend::proxy {
namespace {

// The library's global state, made once (before the first channel, as c-ares asks).
void InitLibrary() {
  static const int kInit = ares_library_init(ARES_LIB_INIT_ALL);
  (void)kInit;
}

// c-ares' own sockets, opened close-on-exec so that a child the plugin starts inherits none.
ares_socket_t OpenSocket(int domain, int type, int protocol, void*) {
  return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int CloseSocket(ares_socket_t fd, void*) { return ::close(fd); }
int ConnectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
  return ::connect(fd, addr, len);
}
ares_ssize_t RecvFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* from_len,
                      void*) {
  return ::recvfrom(fd, buf, len, flags, from, from_len);
}
ares_ssize_t SendV(ares_socket_t fd, const iovec* iov, int n, void*) { return ::writev(fd, iov, n); }
constexpr ares_socket_functions kSocketFunctions = {OpenSocket, CloseSocket, ConnectSocket, RecvFrom, SendV};

struct ChannelFree {
  void operator()(ares_channel c) const { ares_destroy(c); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelFree>;

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<ResolvedAddress> addresses;
};

void OnResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_addr == nullptr || n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress a;
    std::memcpy(&a.addr, n->ai_addr, n->ai_addrlen);
    a.len = n->ai_addrlen;
    lookup->addresses.push_back(a);
  }
  ares_freeaddrinfo(result);
}

// A literal address, which needs no resolver: true when `host` is one (of either family).
bool Literal(const std::string& host, uint16_t port, ResolvedAddress& out) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::string Reason(int status) {
  if (status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_ENONAME) return "no such host";
  return ares_strerror(status);
}

}  // namespace

base::Result<std::vector<ResolvedAddress>> LookupHost(const base::Context& ctx, const std::string& host, uint16_t port,
                                                      int family, const ResolverConfig& config) {
  auto fail = [&](base::Error err) { return base::MakeError<DNSError>(host, std::move(err)); };
  ResolvedAddress literal;
  if (Literal(host.empty() ? (family == AF_INET6 ? "::1" : "127.0.0.1") : host, port, literal)) {
    if (family != AF_UNSPEC && literal.addr.ss_family != family) return fail(base::New("no suitable address"));
    return std::vector<ResolvedAddress>{literal};
  }
  if (base::Error err = ctx.Err()) return fail(ContextWaitError(err));

  InitLibrary();
  ares_options options{};
  int mask = ARES_OPT_RESOLVCONF;
  std::string resolv_conf = config.resolv_conf;
  options.resolvconf_path = resolv_conf.data();
  if (config.dns_port != 0) {
    options.udp_port = config.dns_port;
    options.tcp_port = config.dns_port;
    mask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
  }
  // Declared before the channel: destroying the channel completes the lookup (ARES_EDESTRUCTION).
  Lookup lookup;
  ares_channel raw = nullptr;
  if (int rc = ares_init_options(&raw, &options, mask); rc != ARES_SUCCESS) {
    return fail(base::New(std::string("resolver: ") + ares_strerror(rc)));
  }
  Channel channel(raw);
  ares_set_socket_functions(channel.get(), &kSocketFunctions, nullptr);

  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, OnResult, &lookup);

  while (!lookup.done) {
    if (base::Error err = ctx.Err()) return fail(ContextWaitError(err));
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[n++] = pollfd{socks[i], events, 0};
    }
    // Sleep until c-ares' next time-out, the context's deadline or the end of the slice.
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now() +
                                                                        std::chrono::microseconds(999));
      slice = std::clamp(left, std::chrono::milliseconds(0), slice);
    }
    timeval max_wait{0, static_cast<suseconds_t>(std::chrono::microseconds(slice).count())};
    timeval wait_buf{};
    const timeval* wait = ares_timeout(channel.get(), &max_wait, &wait_buf);
    const int wait_ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    const int rc = ::poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) return fail(base::OsErrorFromErrno("poll", "", errno));
    if (rc <= 0) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (nfds_t i = 0; i < n && !lookup.done; ++i) {
      if (fds[i].revents == 0) continue;
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel.get(), readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  if (lookup.status == ARES_ETIMEOUT) return fail(base::ErrIOTimeout());
  if (lookup.status != ARES_SUCCESS) return fail(base::New(Reason(lookup.status)));
  if (lookup.addresses.empty()) return fail(base::New("no such host"));
  for (ResolvedAddress& a : lookup.addresses) {
    if (a.addr.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(port);
    } else if (a.addr.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(port);
    }
  }
  return std::move(lookup.addresses);
}

}  // namespace orvane::backend::proxy
