// PluginProcess: a plugin executable started the way the host starts it, as a child process in a
// process group of its own with the host's handshake environment, and everything needed to end
// it for sure: exit polling, termination of the whole group, and removal of its socket directory.
//
//   auto proc = PluginProcess::Start(options);          // fork + exec, stderr collected
//   auto line = (*proc)->ReadHandshakeLine(timeout);    // first line of its standard output
//   ... talk to it ...
//   ExitStatus st = (*proc)->Stop(grace);               // waits, then SIGKILLs the group
//
// The plugin's standard error (its JSON log) is read by a task of its own: it is forwarded to this
// process's standard error when `forward_output` is set, and its last 64 KiB are always kept for
// error reports (StderrTail). After the handshake its standard output is drained the same way.
//
// Thread-safety: Stop, Terminate, PollExit and StderrTail may be called from any thread, also at
// once (plugin-host's signal task ends the plugin while the main task talks to it);
// ReadHandshakeLine is for one task. The destructor stops the plugin if nobody did.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "runtime/mutex.h"

namespace orvane::tools {

// How a child process ended.
struct ExitStatus {
  bool exited = false;  // by exit(), with `code`
  int code = 0;
  int signal = 0;  // killed by this signal when !exited

  bool Success() const { return exited && code == 0; }
  // "exit status 0", "killed by signal 9 (Killed)".
  std::string String() const;
};

struct PluginStartOptions {
  std::string executable;  // a path, or a name looked up in PATH
  // Extra variables, set last (they override the handshake variables too).
  std::vector<std::pair<std::string, std::string>> env;
  std::string client_cert_pem;  // non-empty: passed in PLUGIN_CLIENT_CERT
  bool forward_output = false;  // copy the plugin's stderr (and later stdout) to our stderr
  // Called on the reader task with each piece of the plugin's stderr as it is read.
  std::function<void(std::string_view)> on_stderr;
};

// The environment of the child: this process's environment without the variables the host sets
// itself, then the magic cookie, "PLUGIN_PROTOCOL_VERSIONS"=2, "PLUGIN_UNIX_SOCKET_DIR",
// "PLUGIN_CLIENT_CERT" (only with a certificate), then `options.env`, each "K=V", a later
// definition of a name replacing an earlier one.
std::vector<std::string> PluginEnvironment(char** parent_env, const PluginStartOptions& options,
                                           const std::string& socket_dir);

class PluginProcess {
 public:
  // Makes a fresh socket directory, starts the executable with PluginEnvironment and starts the
  // stderr reader. Fails with "cannot start plugin %s: <reason>" when the executable cannot be
  // found or executed.
  static base::Result<std::unique_ptr<PluginProcess>> Start(const PluginStartOptions& options);

  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& socket_dir() const { return socket_dir_; }

  // The first line of the plugin's standard output, without its line end. Fails with
  //   "timed out after %s waiting for the plugin's handshake line"
  //   "plugin exited before the handshake (exit status 1)"
  //   "plugin closed its standard output before the handshake"
  //   "plugin's first line on standard output is longer than 65536 bytes"
  // Whatever follows the line is drained from then on.
  base::Result<std::string> ReadHandshakeLine(base::Duration timeout);

  // The exit status once the plugin has ended (and then reaps it), else nullopt. Once the leader
  // has exited, what is left of its process group is killed before the leader is reaped, so no
  // process of the group survives it.
  std::optional<ExitStatus> PollExit();
  // Waits up to `timeout` for the plugin to end on its own.
  std::optional<ExitStatus> WaitExit(base::Duration timeout);
  // Sends SIGTERM to the plugin's process group (nothing once it has been reaped).
  void Terminate();
  // Waits up to `grace` for the plugin to end, then kills its process group with SIGKILL and
  // reaps it. Gives the exit status; repeated calls give the same.
  ExitStatus Stop(base::Duration grace);

  // Removes the socket directory and what is left in it; done by the destructor too, but the
  // signal task calls it before it ends the process without unwinding.
  void RemoveSocketDir();

  // The last `max_lines` lines of the plugin's standard error, after waiting up to `wait` for the
  // reader to reach the end of the stream once the plugin has ended.
  std::string StderrTail(size_t max_lines, base::Duration wait = base::Duration(0));

 private:
  PluginProcess() = default;
  void StartReader(base::UniqueFd fd, bool is_stderr, std::string initial);
  void ReaderLoop(int fd, bool is_stderr);
  void AppendStderr(std::string_view chunk);
  std::optional<ExitStatus> PollExitLocked() ORVANE_REQUIRES(mu_);

  pid_t pid_ = -1;
  std::string socket_dir_;  // kept for socket_dir(); removal is tracked by socket_dir_removed_
  bool forward_output_ = false;
  std::function<void(std::string_view)> on_stderr_;
  base::UniqueFd stdout_fd_;
  base::UniqueFd wake_read_, wake_write_;  // closed write end wakes the readers at destruction

  runtime::Mutex mu_;  // the reaping state and the socket directory's removal
  std::optional<ExitStatus> status_ ORVANE_GUARDED_BY(mu_);
  bool socket_dir_removed_ ORVANE_GUARDED_BY(mu_) = false;

  runtime::Mutex out_mu_;  // the stderr tail
  runtime::CondVar out_cv_;
  std::string stderr_tail_ ORVANE_GUARDED_BY(out_mu_);
  bool stderr_eof_ ORVANE_GUARDED_BY(out_mu_) = false;

  std::vector<std::thread> readers_;
  std::string stdout_rest_;  // bytes after the handshake line
};

}  // namespace orvane::tools
