// HostWatch: notices that the host process is gone, so that a plugin whose host was killed
// (SIGKILL, a crash) does not live on as an orphan holding its socket.
//
// The host is the plugin's parent. When it ends without the Shutdown call, nothing else tells the
// plugin: its socket stays open, gRPC keeps waiting for connections, and stdin may be /dev/null.
// The kernel then gives the plugin a new parent (init or a subreaper), so the watch samples the
// parent process id and calls `on_gone` once when it differs from the one seen at construction.
// A plugin that was started by init itself (parent 1 from the start) is never reported.
//
//   HostWatch watch([&server] { server.RequestStop(); });
//
// Thread-safety: `on_gone` runs on the watch's own task; the destructor stops the task (waiting at
// most for one `on_gone` in progress) and may be called from any thread but that task.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include "runtime/mutex.h"

namespace orvane::backend::grpcplugin {

class HostWatch {
 public:
  // How often the parent is sampled.
  static constexpr std::chrono::milliseconds kDefaultInterval{250};

  explicit HostWatch(std::function<void()> on_gone, std::chrono::milliseconds interval = kDefaultInterval,
                     std::function<pid_t()> parent = nullptr);
  ~HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

 private:
  void Run(pid_t host, std::chrono::milliseconds interval);

  std::function<void()> on_gone_;
  std::function<pid_t()> parent_;
  runtime::Mutex mu_;
  runtime::CondVar cv_;
  bool stop_ ORVANE_GUARDED_BY(mu_) = false;
  std::jthread task_;
};

}  // namespace orvane::backend::grpcplugin
