#include "backend/grpcplugin/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/grpcplugin/auto_tls.h"
#include "backend/grpcplugin/handshake.h"
#include "backend/grpcplugin/host_watch.h"
#include "backend/grpcplugin/inline_calls.h"
#include "backend/grpcplugin/interrupts.h"
#include "backend/grpcplugin/mux/session.h"
#include "backend/grpcplugin/socket.h"
#include "backend/grpcplugin/stdio.h"
#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"
#include "base/scope_exit.h"

namespace orvane::backend::grpcplugin {

namespace {

std::string_view Env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// Writes all of `text` to `fd`, repeating after interruptions and partial writes.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Ends the process at once with `status`. Threads made earlier (the profiling server, for one)
// may still run, so exit-time destructors are skipped; buffered C output is flushed first.
[[noreturn]] void ExitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

struct Pipe {
  base::UniqueFd read, write;
};

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::OsErrorFromErrno("pipe", "", errno);
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// The serving routine: returns when serving has ended, or after a logged failure to open the
// socket or to set up the server.
void ServeRoutine(const ServeConfig& config) {
  // Only a process started by the host may run.
  if (!MagicCookieAccepted(std::getenv(std::string(kMagicCookieKey).c_str()))) {
    WriteAll(STDERR_FILENO, kRefusalMessage);
    ExitProcess(1);
  }

  // Version 2 is served whatever the host lists; pieces that are not numbers are reported.
  for (const std::string& piece : ParseProtocolVersions(Env(kEnvProtocolVersions)).invalid) {
    WriteAll(STDERR_FILENO, InvalidVersionMessage(piece));
  }

  // The routine's own log, Trace entries included, on the initial standard error.
  std::shared_ptr<log::Logger> logger = log::NewStderrLogger(log::Level::Trace);

  // The socket's path and group.
  const std::string dir = SocketDirectory(Env(kEnvUnixSocketDir), Env("TMPDIR"));
  base::Result<std::string> path = ReserveSocketPath(dir);
  if (!path.ok()) {
    logger->Error("plugin init error", "error", path.error());
    return;
  }
  std::optional<gid_t> gid;
  if (std::string_view group = Env(kEnvUnixSocketGroup); !group.empty()) {
    base::Result<gid_t> found = LookupGroupId(group);
    if (!found.ok()) {
      logger->Error("plugin init error", "error", found.error());
      return;
    }
    gid = *found;
  }

  // Automatic mutual TLS.
  std::shared_ptr<grpc::ServerCredentials> credentials;
  std::string server_cert_base64;
  if (std::string_view client_cert = Env(kEnvClientCert); !client_cert.empty()) {
    logger->Debug("configuring server automatic mTLS");
    CertPool pool = ParseCertPool(client_cert);
    if (pool.count == 0) {
      logger->Error("client cert provided but failed to parse", "cert", client_cert);
    }
    base::Result<ServerCertificate> cert = MakeServerCertificate();
    if (!cert.ok()) {
      logger->Error("failed to generate server certificate", "error", cert.error());
      ExitProcess(2);
    }
    if (base::Error err = ParseCertificateDer(cert->cert_der)) {
      logger->Error("failed to parse server certificate", "error", err);
      ExitProcess(2);
    }
    auto creds = MutualTLSCredentials(*cert, pool);
    if (!creds.ok()) {
      logger->Error("failed to generate server certificate", "error", creds.error());
      ExitProcess(2);
    }
    credentials = *creds;
    server_cert_base64 = Base64NoPadding(cert->cert_der);
  }

  // The pipes of the standard-stream forwarding.
  base::Result<Pipe> out_pipe = MakePipe();
  base::Result<Pipe> err_pipe = out_pipe.ok() ? MakePipe() : base::Result<Pipe>(out_pipe.error());
  if (!err_pipe.ok()) {
    WriteAll(STDERR_FILENO, "Error preparing plugin: " + err_pipe.error().Message() + "\n");
    ExitProcess(1);
  }

  // Multiplexed mode: the host's one connection to the socket carries a session whose streams are
  // each bridged to a connection of the gRPC server, which then listens on a private socket of
  // its own (in a directory only this user can enter). TLS stays the server's, per stream.
  const std::string_view multiplex_env = Env(kEnvMultiplexGRPC);
  const bool multiplex = ParseTrue(multiplex_env);
  std::string private_dir;
  std::string server_path = *path;
  if (multiplex) {
    // Beside the announced socket, unless that would make the server's path longer than a socket
    // address holds.
    const std::string_view private_parent =
        dir.size() + sizeof("/pluginmuxXXXXXX/grpc") <= sizeof(sockaddr_un::sun_path) ? std::string_view(dir)
                                                                                      : std::string_view("/tmp");
    std::string templ = std::string(private_parent) + "/pluginmuxXXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      logger->Error("plugin init error", "error", base::OsErrorFromErrno("mkdtemp", templ, errno));
      return;
    }
    private_dir = templ;
    server_path = private_dir + "/grpc";
  }
  base::ScopeExit remove_private_dir([&private_dir, &server_path] {
    if (private_dir.empty()) return;
    RemoveSocket(server_path).IgnoreError();
    ::rmdir(private_dir.c_str());
  });

  // The server, its services and the plugin's kinds.
  PluginServer server(logger, std::move(out_pipe->read), std::move(err_pipe->read), config.recovery);
  if (base::Error err = server.Register(config.plugins, config.grpc_server)) {
    logger->Error("protocol init", "error", err);
    return;
  }
  if (base::Error err = server.Start(server_path, credentials)) {
    logger->Error("plugin init error", "error", err);
    RemoveSocket(server_path).IgnoreError();
    return;
  }
  base::UniqueFd mux_listener;
  if (multiplex) {
    base::Result<base::UniqueFd> listener = mux::ListenUnix(*path, 16);
    if (!listener.ok()) {
      logger->Error("plugin init error", "error", listener.error());
      server.RequestStop();
      server.Wait();
      RemoveSocket(*path).IgnoreError();
      return;
    }
    mux_listener = std::move(*listener);
  }
  if (gid) {
    if (base::Error err = SetSocketGroup(*path, *gid)) {
      logger->Error("plugin init error", "error", err);
      server.RequestStop();
      server.Wait();
      RemoveSocket(*path).IgnoreError();
      return;
    }
  }

  // Interrupts are counted, never obeyed. The handler is in place before the host learns the
  // address, so that no interrupt sent once it has the line can end the plugin.
  if (base::Error err = StartInterruptCounter(logger)) {
    logger->Warn("failed to handle interrupt signals", "error", err);
  }

  // The log goes to the host's pipe on standard error. Once the host is gone a write there must
  // fail with EPIPE (the logger drops the entry) rather than end the plugin by SIGPIPE before it
  // has stopped and removed its socket.
  ::signal(SIGPIPE, SIG_IGN);

  // Tell the host where to connect. The host may call as soon as it has read the line, so
  // ordinary printing is redirected to the forwarding service first and the line goes out through
  // a copy of the original standard output: otherwise a call served before the redirection could
  // print onto the host's handshake pipe.
  logger->Debug("plugin address", "network", "unix", "address", *path);
  HandshakeInfo info;
  info.address = *path;
  info.server_cert = server_cert_base64;
  info.multiplex_field = !multiplex_env.empty();
  std::fflush(stdout);
  base::UniqueFd handshake_out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  // Without a spare descriptor the line goes out first, as the only way left.
  if (!handshake_out.valid()) WriteAll(STDOUT_FILENO, FormatHandshakeLine(info));
  if (base::Error err = RedirectStdStreams(std::move(out_pipe->write), std::move(err_pipe->write))) {
    logger->Warn("failed to redirect standard streams", "error", err);
  }
  if (handshake_out.valid()) {
    WriteAll(handshake_out.get(), FormatHandshakeLine(info));
    handshake_out.reset();
  }

  // Serve until the host's Shutdown, or until the host is gone without one (killed): an orphaned
  // plugin would otherwise hold its socket and threads for good. Then the socket file goes.
  {
    HostWatch host_watch([&server, &logger] {
      logger->Info("host process is gone, stopping plugin");
      server.RequestStop();
    });
    // In multiplexed mode the session is the host's only way in: when it ends, so does the plugin.
    std::unique_ptr<mux::Session> session;
    std::atomic<bool> stopping{false};
    if (multiplex) {
      mux::Settings settings = mux::SettingsFromEnvironment();
      settings.poll_window = PollWindow::Configured();
      base::Result<base::UniqueFd> conn = mux::AcceptSession(mux_listener.get(), settings.session_wait_timeout);
      mux_listener.reset();  // one session per plugin: later connections are refused
      if (!conn.ok()) {
        logger->Error("multiplexed session failed", "error", conn.error());
        server.RequestStop();
      } else {
        mux::SessionOptions options;
        options.settings = settings;
        options.local_path = server_path;
        options.on_end = [&server, &logger, &stopping](base::Error err) {
          if (err) {
            logger->Error("multiplexed session failed", "error", err);
          } else if (!stopping.load()) {
            logger->Info("multiplexed session ended, stopping plugin");
          }
          server.RequestStop();
        };
        session = std::make_unique<mux::Session>(std::move(*conn), std::move(options));
        session->Start();
      }
    }
    server.Wait();
    stopping.store(true);
    session.reset();
  }
  if (base::Error err = RemoveSocket(*path)) {
    logger->Warn("failed to remove plugin socket", "error", err);
  }
}

}  // namespace

base::Error Serve(const ServeConfig& config) {
  std::vector<std::string> kinds;
  kinds.reserve(config.plugins.size());
  for (const auto& [name, kind] : config.plugins) kinds.push_back(name);
  log::DefaultLogger().Debug("Serving plugin", "plugins", kinds);
  ServeRoutine(config);
  log::DefaultLogger().Debug("Plugin server exited");
  return nullptr;
}

}  // namespace orvane::backend::grpcplugin
