#include "backend/proxy/testing/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Handed to posix_spawn so that children inherit this process's environment.
extern char** environ;

namespace orvane::backend::proxy::testing {
namespace {

base::UniqueFd ListenLoopback(int& port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays zero, which makes the kernel pick a free port; getsockname below reads back
  // which one.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket call is caught here too, since bind fails on an invalid descriptor.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 128) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Accepts until `stop`, polling so that the destructor can end the loop.
void AcceptLoop(int listen_fd, const std::atomic<bool>& stop, const std::function<void(base::UniqueFd)>& on) {
  while (!stop.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    // Timeouts and poll errors both go back to the stop check, so a stop is noticed within about
    // 20 ms.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) on(base::UniqueFd(fd));
  }
}

// Goes through the shell, so arguments must not contain a single quote. The result is zero only
// when the command succeeded.
int Run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += ">/dev/null 2>&1";
  return std::system(cmd.c_str());
}

}  // namespace

std::string FindBinary(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Adds the system directories because daemons often live in sbin, which a user's PATH may lack.
  // Entries from PATH still win, as the first match is returned.
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string full = dir + "/" + name;
    if (!dir.empty() && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/orvane-proxy-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
TempDir::~TempDir() {
  // With an error_code, remove_all reports failures through it and does not throw a filesystem
  // error out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // One check covers a failed open as well, because the stream stays in its failed state through
  // the write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

int FreePort() {
  int port = 0;
  // The returned descriptor is a temporary and closes at the end of this statement, which frees
  // the port for the caller. Nothing reserves it afterwards, so bind it soon.
  ListenLoopback(port);
  return port;
}

bool WaitForPort(int port, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt takes a new socket, since the state of a socket after a failed connect is not
    // portable.
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
    ::usleep(10000);
  }
  return false;
}

// argv is taken by value so that the pointers in args stay valid and writable during the spawn.
// Its first element must be a path, because posix_spawn does not search PATH.
Process::Process(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A failed spawn is recorded only as pid_ -1, so callers have to find out by other means, as
  // ProxyChain does by waiting for the port.
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Process::~Process() {
  // This guard is vital: kill with -1 would signal every process the user is allowed to signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows about 2 seconds (200 rounds of 10 ms) for a normal exit. waitpid also reaps the child,
  // so a return from here leaves no zombie.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Returns an empty string on success, else the reason. The path fields are assigned only at the
// end, so a failed run leaves them untouched.
std::string Certs::Make(const TempDir& dir) {
  const std::string openssl = FindBinary("openssl");
  if (openssl.empty()) return "openssl not installed";
  auto f = [&](const std::string& n) { return dir.File(n); };
  // The alternative names let clients verify the server both as proxy.test and by its loopback IP.
  WriteFileOrDie(f("server.ext"), "subjectAltName=DNS:proxy.test,IP:127.0.0.1\n");
  WriteFileOrDie(f("client.ext"), "extendedKeyUsage=clientAuth\n");
  auto ca = [&](const std::string& name) {
    return Run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                "2", "-subj", "/CN=" + name, "-keyout", f(name + ".key"), "-out", f(name + ".pem")});
  };
  // Two steps: create a key and signing request, then sign it with the issuer's key. The issuer's
  // files must therefore exist, which is why both CAs are made first.
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& issuer, const std::string& ext) {
    if (Run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
             "/CN=" + cn, "-keyout", f(name + ".key"), "-out", f(name + ".csr")}) != 0) {
      return 1;
    }
    return Run({openssl, "x509", "-req", "-in", f(name + ".csr"), "-CA", f(issuer + ".pem"), "-CAkey",
                f(issuer + ".key"), "-CAcreateserial", "-days", "2", "-extfile", f(ext), "-out", f(name + ".pem")});
  };
  if (ca("test-ca") != 0 || ca("other-ca") != 0) return "openssl could not make the CAs";
  // client and other-client carry the same subject and differ in their issuer, so a server that
  // trusts only test-ca must tell them apart by the chain.
  if (leaf("server", "proxy.test", "test-ca", "server.ext") != 0 ||
      leaf("client", "client", "test-ca", "client.ext") != 0 ||
      leaf("other-client", "client", "other-ca", "client.ext") != 0) {
    return "openssl could not make the certificates";
  }
  ca_cert = f("test-ca.pem");
  server_cert = f("server.pem");
  server_key = f("server.key");
  client_cert = f("client.pem");
  client_key = f("client.key");
  other_client_cert = f("other-client.pem");
  other_client_key = f("other-client.key");
  return "";
}

HttpBackend::HttpBackend() {
  listen_ = ListenLoopback(port_);
  accept_ = std::thread([this] {
    AcceptLoop(listen_.get(), stop_, [this](base::UniqueFd fd) {
      // Counts connections, not requests: several requests on one kept-alive connection add 1.
      ++connections_;
      workers_.emplace_back(
          [this, fd = std::make_shared<base::UniqueFd>(std::move(fd))]() mutable { Serve(std::move(*fd)); });
    });
  });
}

HttpBackend::~HttpBackend() {
  stop_ = true;
  // The accept thread must end first, because it is the one that appends to workers_.
  accept_.join();
  for (auto& w : workers_) w.join();
}

void HttpBackend::Serve(base::UniqueFd fd) {
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  char chunk[16384];
  while (!stop_.load()) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, 20);
      if (stop_.load()) return;
      if (rc <= 0) continue;
      ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, head_end);
    size_t body_len = 0;
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
      body_len = std::stoul(lower.substr(cl + 17));
    }
    while (buf.size() < head_end + 4 + body_len) {
      ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string body_in = buf.substr(head_end + 4, body_len);
    buf.erase(0, head_end + 4 + body_len);
    std::string line = head.substr(0, head.find("\r\n"));
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    int status = 200;
    std::string body = "ok";
    if (path == "/1k") {
      body.assign(1024, 'x');
    } else if (path == "/1m") {
      body.assign(1 << 20, 'x');
    } else if (path.rfind("/status/", 0) == 0) {
      status = std::stoi(path.substr(8));
      body = "status";
    } else if (path.rfind("/query?refId=", 0) == 0) {
      body = "[1,2.5,3]";
    } else if (path == "/echo") {
      body = head + "\r\n\r\n" + body_in;
    } else if (path == "/split") {
      // The head and the body in separate segments, as many servers send them.
      const std::string split_head = "HTTP/1.1 200 X\r\nContent-Length: 5\r\n\r\n";
      if (!WriteAll(fd.get(), split_head)) return;
      ::usleep(20000);
      if (!WriteAll(fd.get(), "split")) return;
      continue;
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) +
                      " X\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
    if (!WriteAll(fd.get(), out)) return;
  }
}

ScriptedServer::ScriptedServer(std::function<void(int fd)> script) : script_(std::move(script)) {
  listen_ = ListenLoopback(port_);
  accept_ = std::thread([this] {
    AcceptLoop(listen_.get(), stop_, [this](base::UniqueFd fd) {
      // The closure owns the descriptor and the script only borrows it, so a script must not close
      // it. With several connections the same script runs on several threads at once.
      workers_.emplace_back([this, fd = std::make_shared<base::UniqueFd>(std::move(fd))] { script_(fd->get()); });
    });
  });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  accept_.join();
  // stop_ does not interrupt a running script, so each one has to return by itself, usually
  // because its client has closed.
  for (auto& w : workers_) w.join();
}

bool ReadN(int fd, void* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    pollfd p{fd, POLLIN, 0};
    // The 5 seconds apply to each wait, not to the whole read. A timeout, an error and an early
    // close all give false, and buf may then be partly filled.
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t got = ::recv(fd, static_cast<char*>(buf) + have, n - have, 0);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would kill
    // the test process. send may take only part of the data, hence the loop.
    ssize_t put = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Clients speak TLS to stunnel on tls_port, which forwards the plain stream to microsocks on
// socks_port.
ProxyChain::ProxyChain(const TempDir& dir, const Certs& certs, const std::string& user, const std::string& password) {
  const std::string microsocks = FindBinary("microsocks");
  const std::string stunnel = FindBinary("stunnel4").empty() ? FindBinary("stunnel") : FindBinary("stunnel4");
  if (microsocks.empty()) {
    skip_reason = "microsocks not installed";
    return;
  }
  if (stunnel.empty()) {
    skip_reason = "stunnel4 not installed";
    return;
  }
  socks_port = FreePort();
  socks_ = std::make_unique<Process>(std::vector<std::string>{microsocks, "-i", "127.0.0.1", "-p",
                                                              std::to_string(socks_port), "-u", user, "-P", password});
  tls_port = FreePort();
  const std::string conf = dir.File("stunnel.conf");
  // Running in the foreground keeps stunnel as the spawned child, so Process can stop it by its
  // pid. The verify settings demand a client certificate that chains to ca_cert.
  WriteFileOrDie(conf, "foreground = yes\npid =\n[socks]\naccept = 127.0.0.1:" + std::to_string(tls_port) +
                           "\nconnect = 127.0.0.1:" + std::to_string(socks_port) + "\ncert = " + certs.server_cert +
                           "\nkey = " + certs.server_key + "\nCAfile = " + certs.ca_cert +
                           "\nverifyChain = yes\nrequireCert = yes\nsslVersionMin = TLSv1.3\n");
  tunnel_ = std::make_unique<Process>(std::vector<std::string>{stunnel, conf});
  // Both children start asynchronously, so the ports are probed before a test may use them. If
  // neither comes up, the stunnel text replaces this one.
  if (!WaitForPort(socks_port, 5000)) skip_reason = "microsocks did not start";
  if (!WaitForPort(tls_port, 5000)) skip_reason = "stunnel did not start";
}

NameServer::NameServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind name server");
  socklen_t len = sizeof a;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

NameServer::~NameServer() {
  stop_ = true;
  thread_.join();
}

void NameServer::Serve() {
  while (!stop_) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    unsigned char buf[512];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 12) continue;
    ++queries_;
    // The question: labels from byte 12, then type and class.
    std::string name;
    size_t i = 12;
    while (i < static_cast<size_t>(n) && buf[i] != 0) {
      const size_t len = buf[i];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(buf + i + 1), std::min(len, static_cast<size_t>(n) - i - 1));
      i += len + 1;
    }
    const size_t question_end = i + 5;
    if (question_end > static_cast<size_t>(n) || name.find("blackhole.test") != std::string::npos) continue;
    const bool known = name.ends_with(".answer.test");
    const bool type_a = known && buf[i + 1] == 0 && buf[i + 2] == 1;
    unsigned char reply[512];
    std::memcpy(reply, buf, question_end);
    size_t size = question_end;
    reply[2] = 0x81;                 // a response, recursion desired
    reply[3] = known ? 0x80 : 0x83;  // recursion available; no error, or no such name
    reply[6] = 0;
    reply[7] = type_a ? 1 : 0;  // one answer for A, none for AAAA
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (type_a && size + 16 <= sizeof reply) {
      const unsigned char answer[16] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 7};
      std::memcpy(reply + size, answer, sizeof answer);
      size += sizeof answer;
    }
    ::sendto(fd_.get(), reply, size, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

}  // namespace orvane::backend::proxy::testing
