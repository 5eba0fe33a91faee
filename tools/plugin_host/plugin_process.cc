#include "tools/plugin_host/plugin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/strings.h"

extern char** environ;

namespace orvane::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHandshakeLine = 65536;
constexpr size_t kStderrKeep = 64 * 1024;

// The variables that the host decides itself; inherited values are dropped.
const std::set<std::string, std::less<>>& HostVariables() {
  // The transparent std::less<> lets a string_view be looked up without building a std::string.
  // PLUGIN_CLIENT_CERT is listed although it is set only with a certificate, so that an inherited
  // one is dropped in either case.
  static const std::set<std::string, std::less<>> kNames = {"orvane_plugin_type", "PLUGIN_PROTOCOL_VERSIONS",
                                                            "PLUGIN_UNIX_SOCKET_DIR", "PLUGIN_CLIENT_CERT",
                                                            "PLUGIN_MULTIPLEX_GRPC"};
  return kNames;
}

std::string Seconds(base::Duration d) { return base::StrFormat("%gs", std::chrono::duration<double>(d).count()); }

// Both ends are close-on-exec, so a started plugin keeps just the copies made with dup2. On
// failure errno is left for the caller.
bool MakePipe(base::UniqueFd& read_end, base::UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// Resolves a name without "/" through PATH, as a shell would; in the parent, because the child of
// a multi-threaded process may only make async-signal-safe calls before exec.
std::string ResolveExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    // An empty entry means the current directory: with "/bin::/usr/bin" the second candidate is
    // "./name".
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.append(1, '/').append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Repeats after short writes and EINTR. Another failure drops the rest of the data, and the caller
// is not told.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

}  // namespace

std::string ExitStatus::String() const {
  if (exited) return base::StrFormat("exit status %d", code);
  const char* name = ::strsignal(signal);
  return base::StrFormat("killed by signal %d (%s)", signal, name ? name : "unknown");
}

std::vector<std::string> PluginEnvironment(char** parent_env, const PluginStartOptions& options,
                                           const std::string& socket_dir) {
  std::vector<std::pair<std::string, std::string>> vars;
  // Replaces in place, so a name occurs once and the order of the calls below decides which value
  // wins.
  auto set = [&](std::string_view key, std::string_view value) {
    for (auto& [k, v] : vars) {
      if (k == key) {
        v = std::string(value);
        return;
      }
    }
    vars.emplace_back(std::string(key), std::string(value));
  };
  for (char** e = parent_env; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    // Splits at the first '=': "A=b=c" gives the name "A" and the value "b=c". An entry without
    // '=' is skipped.
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    if (HostVariables().count(kv.substr(0, eq)) != 0) continue;
    set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  set("orvane_plugin_type", "datasource");
  set("PLUGIN_PROTOCOL_VERSIONS", "2");
  set("PLUGIN_UNIX_SOCKET_DIR", socket_dir);
  if (!options.client_cert_pem.empty()) set("PLUGIN_CLIENT_CERT", options.client_cert_pem);
  for (const auto& [k, v] : options.env) set(k, v);
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) {
    std::string kv;
    kv.reserve(k.size() + 1 + v.size());
    kv.append(k).append(1, '=').append(v);
    out.push_back(std::move(kv));
  }
  return out;
}

base::Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(const PluginStartOptions& options) {
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  p->forward_output_ = options.forward_output;
  p->on_stderr_ = options.on_stderr;

  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/plugin-host-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    return base::Wrap(base::OsErrorFromErrno(templ.c_str(), "", errno), "cannot make socket directory");
  }
  p->socket_dir_ = templ;

  const std::string exe = ResolveExecutable(options.executable);
  const std::vector<std::string> env = PluginEnvironment(environ, options, p->socket_dir_);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};

  base::UniqueFd out_r, out_w, err_r, err_w, exec_r, exec_w;
  if (!MakePipe(out_r, out_w) || !MakePipe(err_r, err_w) || !MakePipe(exec_r, exec_w) ||
      !MakePipe(p->wake_read_, p->wake_write_)) {
    return base::Wrap(base::OsErrorFromErrno("pipe", "", errno), "cannot start plugin " + options.executable);
  }
  // Everything the child needs is prepared above; after fork it makes only async-signal-safe
  // calls. A failed exec reports its errno through the close-on-exec pipe.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0)
    return base::Wrap(base::OsErrorFromErrno("fork", "", errno), "cannot start plugin " + options.executable);
  if (pid == 0) {
    ::setpgid(0, 0);
    // The plugin dies with plugin-host even when plugin-host itself is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(out_w.get(), 1);
    ::dup2(err_w.get(), 2);
    ::execve(exe.c_str(), argv, envp.data());
    const int code = errno;
    [[maybe_unused]] ssize_t n = ::write(exec_w.get(), &code, sizeof code);
    ::_exit(127);
  }
  p->pid_ = pid;
  ::setpgid(pid, pid);  // also here, so that the group exists before we ever signal it
  out_w.reset();
  err_w.reset();
  exec_w.reset();

  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_r.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    p->Stop(base::Duration(0));
    return base::Errorf("cannot start plugin %s: %s", options.executable.c_str(), std::strerror(exec_errno));
  }
  p->stdout_fd_ = std::move(out_r);
  p->StartReader(std::move(err_r), /*is_stderr=*/true, "");
  return p;
}

// pid_ is still -1 when Start failed before the fork. The joins must finish before the members are
// destroyed, since the readers use this object.
PluginProcess::~PluginProcess() {
  if (pid_ > 0) Stop(base::Duration(0));
  // The group is dead, so the pipes reach their end; closing the wake pipe covers a process that
  // left the group and still holds them.
  wake_write_.reset();
  for (std::thread& t : readers_) t.join();
  RemoveSocketDir();
}

void PluginProcess::RemoveSocketDir() {
  runtime::MutexLock lock(mu_);
  if (socket_dir_removed_ || socket_dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(socket_dir_, ec);
  socket_dir_removed_ = true;
}

// `initial` holds bytes already taken from the pipe; they are written before the thread starts, so
// forwarded output keeps its order. The thread owns the descriptor. Output is drained even when it
// is not forwarded, because a full pipe would block the plugin.
void PluginProcess::StartReader(base::UniqueFd fd, bool is_stderr, std::string initial) {
  if (!initial.empty()) {
    if (forward_output_) WriteAll(2, initial);
  }
  const int raw = fd.release();
  readers_.emplace_back([this, raw, is_stderr] {
    base::UniqueFd owned(raw);
    ReaderLoop(owned.get(), is_stderr);
  });
}

void PluginProcess::ReaderLoop(int fd, bool is_stderr) {
  char buf[4096];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents != 0 && (fds[0].revents & POLLIN) == 0)) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    if (forward_output_) WriteAll(2, chunk);
    if (is_stderr) {
      AppendStderr(chunk);
      if (on_stderr_) on_stderr_(chunk);
    }
  }
  if (is_stderr) {
    runtime::MutexLock lock(out_mu_);
    stderr_eof_ = true;
    out_cv_.notify_all();
  }
}

void PluginProcess::AppendStderr(std::string_view chunk) {
  runtime::MutexLock lock(out_mu_);
  stderr_tail_.append(chunk);
  // Trim in large steps so that appending stays amortised O(1).
  if (stderr_tail_.size() > 2 * kStderrKeep) stderr_tail_.erase(0, stderr_tail_.size() - kStderrKeep);
}

std::string PluginProcess::StderrTail(size_t max_lines, base::Duration wait) {
  runtime::UniqueLock lock(out_mu_);
  if (wait > base::Duration(0)) {
    out_cv_.wait_for(lock, wait, [&]() ORVANE_REQUIRES(out_mu_) { return stderr_eof_; });
  }
  std::string_view text = stderr_tail_;
  if (text.size() > kStderrKeep) text.remove_prefix(text.size() - kStderrKeep);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Walk back over `max_lines` line ends; what follows the last one passed is the tail.
  size_t start = text.size();
  for (size_t lines = 0; lines < max_lines && start > 0; ++lines) {
    const size_t nl = text.rfind('\n', start - 1);
    start = nl == std::string_view::npos ? 0 : nl;
  }
  if (start < text.size() && text[start] == '\n') ++start;
  return std::string(text.substr(start));
}

base::Result<std::string> PluginProcess::ReadHandshakeLine(base::Duration timeout) {
  if (!stdout_fd_.valid()) return base::New("the handshake line was already read");
  const auto deadline = Clock::now() + timeout;
  std::string buf;
  char chunk[4096];
  while (true) {
    const size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      StartReader(std::move(stdout_fd_), /*is_stderr=*/false, buf.substr(nl + 1));
      return line;
    }
    if (buf.size() > kMaxHandshakeLine) {
      return base::Errorf("plugin's first line on standard output is longer than %zu bytes", kMaxHandshakeLine);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return base::Errorf("timed out after %s waiting for the plugin's handshake line", Seconds(timeout).c_str());
    }
    pollfd pfd = {stdout_fd_.get(), POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::OsErrorFromErrno("poll plugin output", "", errno);
    if (r == 0) {
      // A process the plugin started may hold its standard output open after the plugin itself
      // has exited, so the end of the stream alone does not tell.
      if (std::optional<ExitStatus> st = PollExit()) {
        return base::Errorf("plugin exited before the handshake (%s)", st->String().c_str());
      }
      continue;
    }
    const ssize_t n = ::read(stdout_fd_.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::OsErrorFromErrno("read plugin output", "", errno);
    if (n == 0) {
      // The plugin closed its output: it most likely exited, so tell how.
      if (std::optional<ExitStatus> st = WaitExit(std::chrono::seconds(2))) {
        return base::Errorf("plugin exited before the handshake (%s)", st->String().c_str());
      }
      return base::New("plugin closed its standard output before the handshake");
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<ExitStatus> PluginProcess::PollExitLocked() {
  // Once reaped, the id may belong to another process, so the stored status is returned without
  // using pid_ again.
  if (status_ || pid_ <= 0) return status_;
  // When the child is still running, waitid succeeds with si_pid 0, which the comparison below
  // turns into nullopt.
  siginfo_t info{};
  // WNOWAIT keeps the exited leader a zombie, so its process group id cannot be reused while the
  // rest of the group is killed.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) {
    return std::nullopt;
  }
  ::kill(-pid_, SIGKILL);
  // The leader has already exited, so this reaps it without a long wait and releases its id; the
  // group kill must come before.
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  status_ = FromWaitStatus(wstatus);
  return status_;
}

std::optional<ExitStatus> PluginProcess::PollExit() {
  runtime::MutexLock lock(mu_);
  return PollExitLocked();
}

// Polls before looking at the clock, so a zero timeout still checks once. mu_ is free during the
// sleep, so Terminate can act while another thread waits.
std::optional<ExitStatus> PluginProcess::WaitExit(base::Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (std::optional<ExitStatus> st = PollExit()) return st;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PluginProcess::Terminate() {
  runtime::MutexLock lock(mu_);
  if (!status_ && pid_ > 0) ::kill(-pid_, SIGTERM);
}

ExitStatus PluginProcess::Stop(base::Duration grace) {
  if (std::optional<ExitStatus> st = WaitExit(grace)) return *st;
  runtime::MutexLock lock(mu_);
  if (status_) return *status_;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case the child had not yet joined its own group
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  status_ = FromWaitStatus(wstatus);
  return *status_;
}

}  // namespace orvane::tools
