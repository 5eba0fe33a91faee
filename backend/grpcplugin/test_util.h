// Helpers of the serving layer's tests: temporary directories, gRPC client channels to a plugin
// socket, an in-process PluginServer on a fresh socket, and a plugin child process
// (grpcplugin_testplugin) whose standard output and error the test reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "backend/grpcplugin/auto_tls.h"
#include "backend/grpcplugin/server.h"
#include "backend/log/json_logger.h"
#include "base/unique_fd.h"
#include "runtime/mutex.h"

namespace orvane::backend::grpcplugin::testing {

// A fresh directory, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A plaintext channel to the socket at `path`.
std::shared_ptr<grpc::Channel> InsecureChannel(const std::string& path);
// A TLS channel to the socket at `path` that trusts `server_cert_pem` and, when `client` is set,
// presents that certificate.
std::shared_ptr<grpc::Channel> TLSChannel(const std::string& path, const std::string& server_cert_pem,
                                          const ServerCertificate* client);
// Whether `channel` connects within `timeout`.
bool Connects(const std::shared_ptr<grpc::Channel>& channel,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));

// An in-process PluginServer on a fresh socket in a temporary directory, waited for by a task of
// its own. Its log goes to `sink`.
class InProcessServer {
 public:
  struct Options {
    PluginSet plugins;
    ServerOptions grpc_server;
    std::shared_ptr<grpc::ServerCredentials> credentials;  // null: plaintext
    base::UniqueFd stdout_read, stderr_read;
  };
  explicit InProcessServer(Options options);
  ~InProcessServer();  // stops the server if it still runs

  PluginServer& server() { return *server_; }
  const std::string& socket_path() const { return path_; }
  log::MemorySink& sink() { return *sink_; }
  std::shared_ptr<grpc::Channel> Channel() const { return InsecureChannel(path_); }
  // Waits (up to 10 seconds) for the serving task to end; true when it did.
  bool WaitStopped();

 private:
  TempDir dir_;
  std::string path_;
  std::shared_ptr<log::MemorySink> sink_;
  std::unique_ptr<PluginServer> server_;
  std::thread waiter_;
  runtime::Mutex mu_;
  bool stopped_ ORVANE_GUARDED_BY(mu_) = false;
};

// A plugin child process: grpcplugin_testplugin started with exactly `env` (plus TMPDIR and the
// sanitizer option variables of this process when not given) and stdin from /dev/null.
class ChildPlugin {
 public:
  explicit ChildPlugin(std::map<std::string, std::string> env);
  ~ChildPlugin();  // kills the process if it still runs

  pid_t pid() const { return pid_; }
  // The first line on standard output, without its line feed; nullopt when standard output
  // ended or nothing came within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything read from standard output (after a ReadLine: the rest since) until it ends.
  std::string ReadStdoutToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything written on standard error so far.
  std::string Stderr() const;
  // Waits until standard error holds `needle` (up to `timeout`); gives whether it does.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits for the process to end; gives its exit status, or nullopt when it did not exit normally
  // within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  base::UniqueFd stdout_;
  std::string stdout_buf_;
  base::UniqueFd stderr_;
  mutable runtime::Mutex mu_;
  std::string stderr_text_ ORVANE_GUARDED_BY(mu_);
  std::thread stderr_reader_;
};

// Whether `path` is "<dir>/plugin" followed by one or more decimal digits.
bool IsPluginSocketPath(const std::string& path, const std::string& dir);

// The fields of a "|"-separated handshake line.
std::vector<std::string> SplitFields(const std::string& line);
// Decodes standard base64, with or without padding; nullopt on a bad character.
std::optional<std::string> DecodeBase64(const std::string& text);

// Lines of `text` that contain every one of `needles`.
std::vector<std::string> LinesWith(const std::string& text, const std::vector<std::string>& needles);

}  // namespace orvane::backend::grpcplugin::testing
