#include "backend/grpcplugin/socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "backend/grpcplugin/handshake.h"
#include "base/strings.h"

namespace orvane::backend::grpcplugin {

namespace {

// A group file larger than this is not a group database; reading stops with an error.
constexpr std::streamsize kMaxGroupFileBytes = 64 << 20;

// A decimal group id: digits only, within gid_t and not the all-ones value, which chown reads as
// "leave unchanged".
bool ParseGid(std::string_view text, gid_t& out) {
  const base::Result<gid_t> value = base::ParseInt<gid_t>(text);
  if (!value.ok() || *value == std::numeric_limits<gid_t>::max()) return false;
  out = *value;
  return true;
}

}  // namespace

// An explicit directory wins over the temporary one. Whether it exists is not checked here;
// ReserveSocketPath finds out when it opens a file.
std::string SocketDirectory(std::string_view socket_dir, std::string_view tmpdir) {
  if (!socket_dir.empty()) return std::string(socket_dir);
  if (!tmpdir.empty()) return std::string(tmpdir);
  return "/tmp";
}

base::Result<std::string> ReserveSocketPath(const std::string& dir) {
  if (dir.find_first_of("|\n\r") != std::string::npos) {
    return base::Errorf("socket directory %s can not be announced to the host", base::Quote(dir).c_str());
  }
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  prefix += "plugin";
  // The longest name this can give ("plugin" and ten digits) must fit a socket address.
  constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;
  if (prefix.size() + 10 > kMaxPath) {
    return base::Errorf("socket path %s... is longer than %zu bytes", base::Quote(prefix).c_str(), kMaxPath);
  }
  std::random_device seed;
  std::mt19937 rng(seed());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = prefix + std::to_string(rng());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::OsErrorFromErrno("open", path, errno);
    }
    ::close(fd);
    if (::unlink(path.c_str()) != 0) return base::OsErrorFromErrno("remove", path, errno);
    return path;
  }
  return base::Errorf("open %splugin*: too many existing files", prefix.c_str());
}

base::Result<gid_t> LookupGroupId(std::string_view group, const std::string& group_file) {
  gid_t gid = 0;
  if (ParseGid(group, gid)) return gid;

  const std::string quoted = base::Quote(group);
  std::ifstream in(group_file, std::ios::binary);
  if (!in) {
    return base::Wrap(base::OsErrorFromErrno("open", group_file, errno), "failed to find gid from " + quoted);
  }
  std::ostringstream contents;
  char buf[8192];
  std::streamsize total = 0;
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    total += in.gcount();
    if (total > kMaxGroupFileBytes) {
      return base::Wrap(base::Errorf("%s is too large", group_file.c_str()), "failed to find gid from " + quoted);
    }
    contents.write(buf, in.gcount());
  }
  // Lines are "name:password:gid:members"; comments and lines of other forms are skipped.
  std::istringstream lines(contents.str());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string_view rest(line);
    size_t first = rest.find(':');
    if (first == std::string_view::npos || rest.substr(0, first) != group) continue;
    size_t second = rest.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    size_t third = rest.find(':', second + 1);
    if (third == std::string_view::npos) continue;
    std::string_view id = rest.substr(second + 1, third - second - 1);
    if (!ParseGid(id, gid)) {
      return base::Wrap(base::Errorf("invalid group id %s", base::Quote(id).c_str()),
                        "failed to parse " + quoted + " group's gid as an integer");
    }
    return gid;
  }
  return base::Wrap(base::New("group: unknown group " + std::string(group)), "failed to find gid from " + quoted);
}

base::Error SetSocketGroup(const std::string& path, gid_t gid) {
  int rc;
  do {
    // A uid of -1 leaves the owner unchanged.
    rc = ::chown(path.c_str(), static_cast<uid_t>(-1), gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::OsErrorFromErrno("chown", path, errno);
  // Comes after chown, so that group access opens only once the group is the intended one.
  if (::chmod(path.c_str(), 0660) != 0) return base::OsErrorFromErrno("chmod", path, errno);
  return nullptr;
}

base::Error RemoveSocket(const std::string& path) {
  struct stat st;
  // lstat looks at a symbolic link itself, so a link to some other socket is not taken for ours.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return nullptr;
    return base::OsErrorFromErrno("lstat", path, errno);
  }
  // Only the socket itself is ours to delete; anything else put in its place is left alone.
  if (!S_ISSOCK(st.st_mode)) return nullptr;
  // A socket that vanished since the lstat counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::OsErrorFromErrno("remove", path, errno);
  }
  return nullptr;
}

}  // namespace orvane::backend::grpcplugin
