// Test peers for the outbound network code: a small HTTP back end, a scripted SOCKS server,
// child processes (microsocks, stunnel4) and certificates made with the openssl tool. Loopback
// only; every server listens on a free port and stops when its object dies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace orvane::backend::proxy::testing {

// The full path of an executable found on PATH (or in /usr/sbin, /usr/bin), or "".
std::string FindBinary(const std::string& name);

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFileOrDie(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& text);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Waits until something accepts on 127.0.0.1:port; false after `ms`.
bool WaitForPort(int port, int ms);

// A child process, ended (SIGTERM, then SIGKILL) and reaped on destruction.
class Process {
 public:
  explicit Process(std::vector<std::string> argv);
  ~Process();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Certificates made by the openssl tool: CA "test-ca" signing the server "proxy.test" (also valid
// for 127.0.0.1) and a client; an unrelated CA "other-ca" signing a second client.
struct Certs {
  std::string ca_cert, server_cert, server_key, client_cert, client_key;  // file paths
  std::string other_client_cert, other_client_key;
  // Empty on success, else what failed.
  std::string Make(const TempDir& dir);
};

// A threaded HTTP/1.1 server with keep-alive. Paths: "/1k" answers 1024 bytes, "/1m" 1 MiB; "/status/<n>"
// answers status n; "/query?refId=X" answers [1,2.5,3]; "/echo" answers the request head and body; "/split" answers
// "split" with its head and body in separate segments; anything else answers "ok".
class HttpBackend {
 public:
  HttpBackend();
  ~HttpBackend();
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Serve(base::UniqueFd fd);
  base::UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread accept_;
  std::vector<std::thread> workers_;
};

// A SOCKS server whose every connection runs `script` on the accepted socket (blocking).
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int fd)> script);
  ~ScriptedServer();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  base::UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::function<void(int)> script_;
  std::thread accept_;
  std::vector<std::thread> workers_;
};

// Blocking helpers for scripts.
bool ReadN(int fd, void* buf, size_t n);
bool WriteAll(int fd, const std::string& data);

// microsocks behind stunnel (TLS 1.3, client certificate required and verified against the test
// CA). Skips are reported through `skip_reason`.
class ProxyChain {
 public:
  ProxyChain(const TempDir& dir, const Certs& certs, const std::string& user, const std::string& password);
  bool ok() const { return skip_reason.empty(); }
  std::string skip_reason;
  int socks_port = 0;
  int tls_port = 0;

 private:
  std::unique_ptr<Process> socks_, tunnel_;
};

// A name server on 127.0.0.1 and a port of its own (point a ResolverConfig at it through a
// resolv.conf naming 127.0.0.1), counting the queries it receives. It drops queries for names
// under "blackhole.test" (a black hole), answers A queries for "*.answer.test" with 127.0.0.7
// (and others for them with no record), and every other name with "no such name".
class NameServer {
 public:
  NameServer();
  ~NameServer();
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }

 private:
  void Serve();

  base::UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace orvane::backend::proxy::testing
