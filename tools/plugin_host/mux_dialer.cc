#include "tools/plugin_host/mux_dialer.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace orvane::tools {

namespace mux = backend::grpcplugin::mux;

base::Result<std::unique_ptr<MuxDialer>> MuxDialer::Start(const std::string& plugin_socket) {
  sockaddr_un addr{};
  if (plugin_socket.size() >= sizeof(addr.sun_path)) {
    return base::Errorf("dial unix %s: path too long", plugin_socket.c_str());
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, plugin_socket.data(), plugin_socket.size());
  base::UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn.valid()) return base::OsErrorFromErrno("socket", plugin_socket, errno);
  if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::OsErrorFromErrno("dial", plugin_socket, errno);
  }
  std::unique_ptr<MuxDialer> d(new MuxDialer());
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/plugin-host-mux-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return base::OsErrorFromErrno("mkdtemp", templ, errno);
  d->dir_ = templ;
  d->path_ = d->dir_ + "/s";
  ORVANE_ASSIGN_OR_RETURN(base::UniqueFd listener, mux::ListenUnix(d->path_, 64));
  mux::SessionOptions options;
  options.role = mux::Role::kDialing;
  // As the plugin's side does: look for the next event a while before sleeping, where there are
  // processors to spare; ORVANE_PLUGIN_POLL_WINDOW_US in our own environment sets the longest look.
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 4) {
    options.settings.poll_window = std::chrono::microseconds(200);
  }
  if (const char* v = std::getenv("ORVANE_PLUGIN_POLL_WINDOW_US"); v != nullptr && *v != '\0') {
    const int64_t us = base::ParseInt<int64_t>(v, {.plus_sign = true}).value_or(-1);
    if (us >= 0) options.settings.poll_window = std::chrono::microseconds(std::min<int64_t>(us, 10'000));
  }
  options.local_listener = std::move(listener);
  d->session_ = std::make_unique<mux::Session>(std::move(conn), std::move(options));
  d->session_->Start();
  return d;
}

MuxDialer::~MuxDialer() {
  session_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

}  // namespace orvane::tools
