/*
 * Exercises project creation against a real temporary directory and argument parsing without
 * touching the disk. The fixture gives each writing test an empty directory, below which the tests
 * name a subdirectory that WriteNewProject has to create itself.
 */
#include "tools/plugin_host/new_project.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::tools {
namespace {

namespace fs = std::filesystem;

// The process id in the path keeps concurrent test processes apart. SetUp removes the directory
// before creating it, since an aborted run with the same id may have left files that would trip
// the empty-directory check.
class NewProject : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-new-project-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(NewProject, WritesTheThreeFilesWithTheNameFilledIn) {
  // A base::Error that converts to false means success, hence ASSERT_FALSE here and ASSERT_TRUE
  // for the refusal below.
  ASSERT_FALSE(WriteNewProject({.name = "my-plugin", .dir = (dir_ / "p").string()}));
  for (const char* f : {"CMakeLists.txt", "main.cc", "README.md"}) {
    std::ifstream in(dir_ / "p" / f);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checks both halves of the substitution: no placeholder is left, and the name did arrive in
    // each file.
    EXPECT_EQ(text.find("@NAME@"), std::string::npos) << f;
    EXPECT_NE(text.find("my-plugin"), std::string::npos) << f;
  }
  // A directory that now holds files is not written over.
  base::Error again = WriteNewProject({.name = "my-plugin", .dir = (dir_ / "p").string()});
  ASSERT_TRUE(again);
  EXPECT_NE(again.Message().find("is not an empty directory"), std::string::npos);
}

TEST_F(NewProject, RefusesNamesThatAreNotPlainFileAndTargetNames) {
  // The first two break the rules on length and first letter; the others each hold a character
  // outside the permitted set, such as '/', ';' or '$'.
  for (const char* name : {"", "1abc", "a/b", "../x", "a b", "a;b", "$(x)"}) {
    base::Error err = WriteNewProject({.name = name, .dir = (dir_ / "q").string()});
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.Message().find("invalid project name"), std::string::npos) << name;
  }
  // Holds only while the name is checked before any directory is created.
  EXPECT_FALSE(fs::exists(dir_ / "q"));
}

TEST(NewProjectArgs, ReadsNameAndDir) {
  base::Result<NewProjectOptions> o = ParseNewProjectArgs({"x", "--dir", "d"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->name, "x");
  EXPECT_EQ(o->dir, "d");
  // One case for each error the parser can return; the messages are compared whole, so rewording
  // one means changing it here as well.
  EXPECT_EQ(ParseNewProjectArgs({}).error().Message(), "missing NAME");
  EXPECT_EQ(ParseNewProjectArgs({"x", "--dir"}).error().Message(), "--dir needs a value");
  EXPECT_EQ(ParseNewProjectArgs({"x", "--force"}).error().Message(), "unknown option --force");
  EXPECT_EQ(ParseNewProjectArgs({"x", "y"}).error().Message(), "unexpected argument \"y\"");
}

}  // namespace
}  // namespace orvane::tools
