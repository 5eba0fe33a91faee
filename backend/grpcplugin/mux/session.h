// Session: one side of the host's stream-multiplexing session over one connected socket. Each
// logical stream of the session is bridged to one local Unix-socket connection, so whatever speaks
// on the local end (a gRPC server or channel, with or without TLS) sees an ordinary connection.
//
//   Accepting side (the plugin): every stream the peer opens is connected to `local_path` (the
//   gRPC server's private socket); the peer opens streams with odd ids.
//   Dialing side (plugin-host): every connection accepted on `local_listener` opens a stream to
//   the peer, with odd ids; the peer acknowledges it within the open time-out or it is reset.
//
// Frames: a 12-byte header (version 0, type, flags, stream id, length; big-endian), data frames
// followed by `length` payload bytes. Flow control is per stream and direction: a sender never has
// more than its window (at most Settings::max_window bytes) unacknowledged, so a stream whose local
// end does not read only stops that stream. A protocol fault of the peer (unknown version or type,
// a data frame past the stream's window, a bad stream id) sends go away with code 1 and ends the
// session; a peer that does not take our bytes for the write time-out, or does not answer a
// keep-alive ping within it, ends it with code 2; Stop ends it with code 0.
//
// Bounds: at most Settings::accept_backlog streams open at once (a stream opened past it is reset;
// on the dialing side the local connection is closed); per stream at most max_window bytes
// buffered towards the local end; towards the peer at most kMaxOutBuffer bytes of frames before the
// session stops reading its local ends, and twice that before it stops reading the peer. One
// thread per session (the loop), no thread per stream.
//
// Thread-safety: Start once; Stop and Wait from any thread; `on_end` runs once on the session's
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "runtime/mutex.h"

namespace orvane::backend::grpcplugin::mux {

// Frame types and flags of the session protocol.
inline constexpr uint8_t kVersion = 0;
enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
inline constexpr uint16_t kFlagSyn = 0x1;
inline constexpr uint16_t kFlagAck = 0x2;
inline constexpr uint16_t kFlagFin = 0x4;
inline constexpr uint16_t kFlagRst = 0x8;
inline constexpr size_t kHeaderSize = 12;
enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

// Bytes of frames queued towards the peer before the session stops reading its local ends.
inline constexpr size_t kMaxOutBuffer = 1 << 20;

struct Settings {
  int accept_backlog = 256;
  std::chrono::milliseconds keep_alive_interval{30'000};
  std::chrono::milliseconds write_timeout{10'000};
  uint32_t max_window = 262144;
  std::chrono::milliseconds stream_open_timeout{75'000};
  std::chrono::milliseconds stream_close_timeout{300'000};
  // How long the accepting side waits for the peer's connection (AcceptSession).
  std::chrono::milliseconds session_wait_timeout{5'000};
  // The longest look for events without sleeping before the loop sleeps in poll (0: none). Waking
  // a sleeping thread is most of a hop's latency on a virtual machine, and every call crosses the
  // loop twice; the look grows while events follow closely and shrinks to nothing when they don't.
  std::chrono::nanoseconds poll_window{0};
};

enum class Role { kAccepting, kDialing };

struct SessionOptions {
  Role role = Role::kAccepting;
  Settings settings;
  // Accepting side: where each stream the peer opens is connected.
  std::string local_path;
  // Dialing side: a listening socket; each connection accepted on it opens a stream.
  base::UniqueFd local_listener;
  // Runs once on the session's thread when the session has ended: null after Stop or a normal end
  // by the peer (its go away 0, or the connection closed), else the fault.
  std::function<void(base::Error)> on_end;
};

class Session {
 public:
  // Takes over `conn`, a connected stream socket (made non-blocking). Nothing runs before Start.
  Session(base::UniqueFd conn, SessionOptions options);
  // Stops the session and waits for its thread.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the session's thread.
  void Start();
  // Ends the session: a go away 0 is sent (given at most the write time-out to leave), every
  // stream's local end is closed. Returns at once; Wait waits for the end.
  void Stop();
  // Blocks until the session has ended (returns at once when it never started).
  void Wait();

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
  std::jthread thread_;
};

// The settings above, with the time-outs that an operator (or a test) may shorten through
// ORVANE_PLUGIN_MUX_KEEPALIVE_MS, ORVANE_PLUGIN_MUX_WRITE_TIMEOUT_MS and
// ORVANE_PLUGIN_MUX_SESSION_WAIT_MS (positive decimal milliseconds; anything else is ignored).
Settings SettingsFromEnvironment();

// Waits up to `timeout` for the first connection on `listener` and gives it (non-blocking, close
// on exec). Fails with "timed out waiting for connection to be established" after the time-out.
base::Result<base::UniqueFd> AcceptSession(int listener, std::chrono::milliseconds timeout);

// A listening Unix stream socket at `path` (non-blocking, close on exec).
base::Result<base::UniqueFd> ListenUnix(const std::string& path, int backlog);

}  // namespace orvane::backend::grpcplugin::mux
