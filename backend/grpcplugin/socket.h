// The Unix-domain socket that the host connects to: where it is made, under which name, and the
// group and mode it is given when the host asks for a group.
//
// The group database is read from the file itself (default "/etc/group"), not through the C
// library's name services: the plugin is a statically linked executable, and name-service lookups
// there would need shared libraries of the build machine's C library at run time.
//
// Called once by the serving routine (serve.h) before the server starts. Thread-safety: the
// functions keep no state; each may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace orvane::backend::grpcplugin {

// The socket directory: `socket_dir` when non-empty, else `tmpdir` when non-empty, else "/tmp".
std::string SocketDirectory(std::string_view socket_dir, std::string_view tmpdir);

// Reserves a fresh path "<dir>/plugin<decimal digits>": creates an empty file under a unique
// name, closes it and deletes it again, so that the server can bind the socket there. Fails when
// the directory is unusable, or when the path could not be bound or announced (longer than a
// socket address holds, or holding "|" or a line break, which would break the handshake line).
base::Result<std::string> ReserveSocketPath(const std::string& dir);

// The group id for "PLUGIN_UNIX_SOCKET_GROUP": a decimal number as it stands, else a group name
// looked up in `group_file`. Errors: "failed to find gid from %q: %w" when no line of the file
// names the group (or the file cannot be read), "failed to parse %q group's gid as an integer: %w"
// when the group's id field is not a number.
base::Result<gid_t> LookupGroupId(std::string_view group, const std::string& group_file = "/etc/group");

// Gives the socket file at `path` to group `gid` (owner unchanged, repeated while interrupted)
// and then the mode 0660.
base::Error SetSocketGroup(const std::string& path, gid_t gid);

// Deletes the socket file at `path` when it is a socket; a missing file is not an error.
base::Error RemoveSocket(const std::string& path);

}  // namespace orvane::backend::grpcplugin
