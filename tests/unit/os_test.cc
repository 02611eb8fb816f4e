// The POSIX file functions as the rest of the system relies on them: moves that never replace and
// report Windows error codes, also across file systems, and scratch files that leave nothing.
#include "os/os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/unit/test_support.h"

namespace qbx::os {
namespace {

using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(Os, HostPathParts) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
    const char* extension;
  } cases[] = {
      {"D:\\DATA\\RESULT.DBF", "D:\\DATA", "RESULT.DBF", ".DBF"},
      {"/out/ABCDE", "/out", "ABCDE", ""},
      {"dir.v2\\file", "dir.v2", "file", ""},
      {"R.DBF", ".", "R.DBF", ".DBF"},
      {"/R.DBF", "/", "R.DBF", ".DBF"},
  };
  for (const Case& c : cases) {
    const std::string path = c.path;
    EXPECT_EQ(DirectoryOf(path), c.directory) << c.path;
    EXPECT_EQ(path.substr(FileNameStart(path)), c.name) << c.path;
    EXPECT_EQ(path.substr(ExtensionStart(path)), c.extension) << c.path;
  }
  EXPECT_EQ(JoinPath("D:\\DATA\\", "R.DBF"), "D:\\DATA\\\\R.DBF");  // used as it is
}

TEST(Os, MoveNeverReplacesAndReportsWindowsCodes) {
  TempDir dir;
  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  struct Case {
    const char* id;
    std::string from, to;
    uint32_t code;
  } cases[] = {
      {"target exists", dir / "a", dir / "b", kErrorAlreadyExists},
      {"source missing", dir / "none", dir / "c", kErrorFileNotFound},
      {"target folder missing", dir / "a", dir / "no/c", kErrorPathNotFound},
      {"backslashes separate", dir.path() + "\\a", dir.path() + "\\c", kErrorSuccess},
  };
  for (const Case& c : cases) EXPECT_EQ(MoveWithoutReplace(c.from, c.to), c.code) << c.id;
  EXPECT_EQ(ReadFile(dir / "b"), "B");
  EXPECT_EQ(ReadFile(dir / "c"), "A");
  EXPECT_FALSE(Exists(dir / "a"));
}

// A move to another file system copies, and still never replaces.
TEST(Os, MoveAcrossFileSystems) {
  struct stat here, there;
  TempDir dir;
  if (stat(dir.path().c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system to move to";
  }
  char pattern[] = "/dev/shm/qbx-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string other = pattern;
  WriteFile(dir / "a", std::string(200000, 'x'));
  WriteFile(other + "/taken", "keep");
  EXPECT_EQ(MoveWithoutReplace(dir / "a", other + "/taken"), kErrorAlreadyExists);
  EXPECT_EQ(ReadFile(other + "/taken"), "keep");
  EXPECT_EQ(MoveWithoutReplace(dir / "a", other + "/a"), kErrorSuccess);
  EXPECT_EQ(ReadFile(other + "/a"), std::string(200000, 'x'));
  EXPECT_FALSE(Exists(dir / "a"));
  RemoveFile(other + "/a");
  RemoveFile(other + "/taken");
  rmdir(other.c_str());
}

TEST(Os, ScratchFileLeavesNothingInItsFolder) {
  TempDir dir;
  {
    ScratchFile scratch(dir.path());
    EXPECT_EQ(ListFiles(dir.path()), std::vector<std::string>());
    scratch.Append("hello", 5);
    scratch.Rewind();
    char back[5];
    ASSERT_TRUE(scratch.Read(back, 5));
    EXPECT_EQ(std::string(back, 5), "hello");
    EXPECT_FALSE(scratch.Read(back, 1));
  }
  EXPECT_EQ(ListFiles(dir.path()), std::vector<std::string>());
}

}  // namespace
}  // namespace qbx::os
