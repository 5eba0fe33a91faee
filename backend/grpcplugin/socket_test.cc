/*
 * Checks the socket helpers against a real file system: temporary directories, a written group
 * file and listening sockets bound by Listen. The helpers are called directly, with no server
 * running. Failures are told apart by their message text, so the wording of the errors is part of
 * what is tested.
 */
#include "backend/grpcplugin/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "backend/grpcplugin/test_util.h"
#include "base/unique_fd.h"

namespace orvane::backend::grpcplugin {
namespace {

using testing::TempDir;

TEST(SocketDirectory, PrefersTheHostsDirectoryThenTmpdirThenTmp) {
  EXPECT_EQ(SocketDirectory("/run/host", "/var/tmp"), "/run/host");
  EXPECT_EQ(SocketDirectory("", "/var/tmp"), "/var/tmp");
  EXPECT_EQ(SocketDirectory("", ""), "/tmp");
}

TEST(ReserveSocketPath, GivesAFreshPluginPathAndLeavesNoFile) {
  TempDir dir;
  base::Result<std::string> a = ReserveSocketPath(dir.path());
  // The slash must not be doubled in the result: IsPluginSocketPath expects dir.path() +
  // "/plugin", which "//plugin" would not match.
  base::Result<std::string> b = ReserveSocketPath(dir.path() + "/");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_TRUE(testing::IsPluginSocketPath(*a, dir.path())) << *a;
  EXPECT_TRUE(testing::IsPluginSocketPath(*b, dir.path())) << *b;
  EXPECT_NE(*a, *b);
  EXPECT_NE(::access(a->c_str(), F_OK), 0);  // reserved, not left behind
}

TEST(ReserveSocketPath, RefusesUnusableDirectories) {
  TempDir dir;
  base::Result<std::string> missing = ReserveSocketPath(dir.path() + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos)
      << missing.error().Message();

  // This directory does not exist either, yet the bar must be what is reported.
  base::Result<std::string> bar = ReserveSocketPath(dir.path() + "/a|b");
  ASSERT_FALSE(bar.ok());
  EXPECT_NE(bar.error().Message().find("can not be announced to the host"), std::string::npos);

  // The directory takes 5 + 100 = 105 bytes and "/plugin" adds 7, so the path passes 107 before
  // any digit is added.
  base::Result<std::string> long_dir = ReserveSocketPath("/tmp/" + std::string(100, 'd'));
  ASSERT_FALSE(long_dir.ok());
  EXPECT_NE(long_dir.error().Message().find("is longer than 107 bytes"), std::string::npos)
      << long_dir.error().Message();
}

class GroupFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/group";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before a test reads it.
    std::ofstream(path_) << "# comment line\n"
                            "root:x:0:\n"
                            "broken line\n"
                            "plugins:x:4242:alice,bob\n"
                            "weird:x:notanumber:\n"
                            "short:x\n";
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(GroupFile, ResolvesNumbersAndNames) {
  struct Case {
    std::string group;
    gid_t gid;
  };
  // "0" and "1234" are no names in the file, so they can only resolve as numbers; the names take
  // the third field of their lines.
  for (const Case& c : {Case{"0", 0}, Case{"1234", 1234}, Case{"root", 0}, Case{"plugins", 4242}}) {
    base::Result<gid_t> got = LookupGroupId(c.group, path_);
    ASSERT_TRUE(got.ok()) << c.group << ": " << got.error().Message();
    EXPECT_EQ(*got, c.gid) << c.group;
  }
}

TEST_F(GroupFile, ReportsUnknownGroupsAndBadIds) {
  struct Case {
    std::string group, message;
  };
  // An entry without an id field counts as no entry, so "short" is unknown, while "weird" is found
  // and fails later, at parsing its id. Numbers refused as ids end as unknown group names.
  const Case cases[] = {
      {"nobody-here", "failed to find gid from \"nobody-here\": group: unknown group nobody-here"},
      {"short", "failed to find gid from \"short\": group: unknown group short"},
      // Not a valid id: negative, or the all-ones value that chown reads as "unchanged".
      {"-5", "failed to find gid from \"-5\": group: unknown group -5"},
      {"4294967295", "failed to find gid from \"4294967295\": group: unknown group 4294967295"},
      {"weird", "failed to parse \"weird\" group's gid as an integer: invalid group id \"notanumber\""},
  };
  for (const auto& c : cases) {
    base::Result<gid_t> got = LookupGroupId(c.group, path_);
    ASSERT_FALSE(got.ok()) << c.group;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  base::Result<gid_t> no_file = LookupGroupId("root", dir_.path() + "/none");
  ASSERT_FALSE(no_file.ok());
  EXPECT_NE(no_file.error().Message().find("failed to find gid from \"root\": open "), std::string::npos)
      << no_file.error().Message();
}

// A listening Unix socket at `path`.
base::UniqueFd Listen(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and at most size - 1 bytes are copied, so the path stays null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  return fd;
}

TEST(SetSocketGroup, GivesTheGroupAndMode0660) {
  TempDir dir;
  const std::string path = dir.path() + "/plugin1";
  base::UniqueFd fd = Listen(path);
  ASSERT_TRUE(SetSocketGroup(path, 0).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // The error must name chown, because the group is set before the mode.
  base::Error missing = SetSocketGroup(dir.path() + "/gone", 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.Message().find("chown "), std::string::npos) << missing.Message();
}

TEST(RemoveSocket, DeletesOnlyASocket) {
  TempDir dir;
  const std::string sock = dir.path() + "/plugin1";
  const std::string file = dir.path() + "/plugin2";
  base::UniqueFd fd = Listen(sock);
  std::ofstream(file) << "not a socket";
  // RemoveSocket reports success in all three cases, so the access checks below are what show that
  // the regular file was left alone.
  EXPECT_TRUE(RemoveSocket(sock).ok());
  EXPECT_TRUE(RemoveSocket(file).ok());
  EXPECT_TRUE(RemoveSocket(dir.path() + "/plugin3").ok());
  EXPECT_NE(::access(sock.c_str(), F_OK), 0);
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace orvane::backend::grpcplugin
