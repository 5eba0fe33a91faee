#include "backend/grpcplugin/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "backend/grpcplugin/socket.h"

namespace orvane::backend::grpcplugin::testing {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  // poll takes a negative timeout as an endless wait, so a passed deadline must give 0. Fractions
  // are cut: 1.9 ms left gives 1.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // Short paths: a socket address holds at most 107 bytes.
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/gpt.XXXXXX";
  // mkdtemp overwrites the six X in place. Under "/tmp" the directory name has 15 bytes, and
  // "/plugin1" brings it to 23.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a file system failure instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::shared_ptr<grpc::Channel> InsecureChannel(const std::string& path) {
  return grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
}

std::shared_ptr<grpc::Channel> TLSChannel(const std::string& path, const std::string& server_cert_pem,
                                          const ServerCertificate* client) {
  grpc::SslCredentialsOptions options;
  // The given certificate is the sole root, so a server whose certificate does not chain to it is
  // refused.
  options.pem_root_certs = server_cert_pem;
  if (client != nullptr) {
    options.pem_private_key = client->key_pem;
    options.pem_cert_chain = client->cert_pem;
  }
  grpc::ChannelArguments args;
  // The address is a socket path and not a host name, so the certificate's name is checked against
  // "localhost".
  args.SetSslTargetNameOverride("localhost");
  // Each test channel gets its own connection, so a refused one is not reused by the next.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + path, grpc::SslCredentials(options), args);
}

bool Connects(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds timeout) {
  // WaitForConnected also starts connecting when the channel is idle.
  return channel->WaitForConnected(std::chrono::system_clock::now() + timeout);
}

// --- InProcessServer ----------------------------------------------------------------------------

InProcessServer::InProcessServer(Options options)
    : path_(dir_.path() + "/plugin1"), sink_(std::make_shared<log::MemorySink>()) {
  server_ = std::make_unique<PluginServer>(log::NewJSONLogger(sink_, log::Level::Trace), std::move(options.stdout_read),
                                           std::move(options.stderr_read));
  if (base::Error err = server_->Register(options.plugins, options.grpc_server)) {
    throw std::runtime_error("register: " + err.Message());
  }
  if (base::Error err = server_->Start(path_, options.credentials)) {
    throw std::runtime_error("start: " + err.Message());
  }
  waiter_ = std::thread([this] {
    server_->Wait();
    runtime::MutexLock lock(mu_);
    stopped_ = true;
  });
}

InProcessServer::~InProcessServer() {
  // The stop request lets Wait return and the waiter finish. The server is freed after the join,
  // because the waiter still uses it.
  server_->RequestStop();
  waiter_.join();
  server_.reset();
}

bool InProcessServer::WaitStopped() {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    {
      runtime::MutexLock lock(mu_);
      if (stopped_) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// --- ChildPlugin --------------------------------------------------------------------------------

ChildPlugin::ChildPlugin(std::map<std::string, std::string> env) {
  const char* binary = std::getenv("ORVANE_GRPCPLUGIN_TESTPLUGIN");
  if (binary == nullptr) throw std::runtime_error("ORVANE_GRPCPLUGIN_TESTPLUGIN is not set");
  // Sanitizer settings reach the child too, so that it is checked the same way.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name); v != nullptr && env.find(name) == env.end()) env[name] = v;
  }
  if (env.find("TMPDIR") == env.end()) {
    const char* tmp = std::getenv("TMPDIR");
    env["TMPDIR"] = tmp != nullptr ? tmp : "/tmp";
  }
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with the default signal dispositions and an empty mask, as under the host.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(binary), const_cast<char*>("ignored-argument"), nullptr};
  int rc = ::posix_spawn(&pid_, binary, &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  stdout_.reset(out[0]);
  stderr_.reset(err[0]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  stderr_reader_ = std::thread([this] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(stderr_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      runtime::MutexLock lock(mu_);
      stderr_text_.append(buf, static_cast<size_t>(n));
    }
  });
}

ChildPlugin::~ChildPlugin() {
  // A reaped pid may already belong to another process, so it is not signalled again. Otherwise
  // the kill comes before the join, because the reader ends when the child's write end closes.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

std::optional<std::string> ChildPlugin::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // One read may bring more than a line: from "a\nbc" this returns "a" and keeps "bc". On
    // timeout or end of file a partial line stays in the buffer.
    if (size_t nl = stdout_buf_.find('\n'); nl != std::string::npos) {
      std::string line = stdout_buf_.substr(0, nl);
      stdout_buf_.erase(0, nl + 1);
      return line;
    }
    pollfd p{stdout_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[4096];
    ssize_t got = ::read(stdout_.get(), buf, sizeof buf);
    if (got <= 0) return std::nullopt;
    stdout_buf_.append(buf, static_cast<size_t>(got));
  }
}

std::string ChildPlugin::ReadStdoutToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Starts with what ReadLine read past its last line. Timeout and end of file both return what
  // has come so far.
  std::string out = std::move(stdout_buf_);
  stdout_buf_.clear();
  while (true) {
    pollfd p{stdout_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    char buf[4096];
    ssize_t got = ::read(stdout_.get(), buf, sizeof buf);
    if (got <= 0) return out;
    out.append(buf, static_cast<size_t>(got));
  }
}

std::string ChildPlugin::Stderr() const {
  runtime::MutexLock lock(mu_);
  return stderr_text_;
}

bool ChildPlugin::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Tested before the deadline, so even a timeout of 0 looks once.
    if (Stderr().find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> ChildPlugin::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Joined first, so that Stderr holds what the reader collected up to end of file when the
      // exit code is returned. Death by a signal gives nullopt, as a timeout does.
      if (stderr_reader_.joinable()) stderr_reader_.join();
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// --- Text helpers -------------------------------------------------------------------------------

bool IsPluginSocketPath(const std::string& path, const std::string& dir) {
  const std::string prefix = dir + "/plugin";
  // At least one digit must follow the prefix: with dir "/t", "/t/plugin" fails and "/t/plugin12"
  // passes.
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return false;
  }
  return true;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t bar = line.find('|', start);
    // Empty fields are kept: "a||b" gives "a", "" and "b", and an empty line gives one empty
    // field.
    out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

std::optional<std::string> DecodeBase64(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    // Each character adds 6 bits, and a byte leaves once 8 are there. For "TWE=", 12 bits give 'M'
    // with 4 left, then 10 give 'a' with 2 left, which are dropped at "=". Used bits shift out at
    // the top of acc.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::vector<std::string> LinesWith(const std::string& text, const std::vector<std::string>& needles) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    bool all = true;
    // An empty list of needles matches every line.
    for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
    if (all) out.push_back(line);
    if (nl == std::string::npos) break;
    // After a final newline start equals the size and the loop ends, so no empty last line is
    // tested.
    start = nl + 1;
  }
  return out;
}

}  // namespace orvane::backend::grpcplugin::testing
