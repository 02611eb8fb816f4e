// The ground as the rest of the system relies on it: moves that never replace and report Windows
// error codes, also across file systems, scratch files and temporary folders that leave nothing,
// failures as a Status that names the file, and an EnvWrapper through which every call passes.
#include "os/os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/file_op_env.h"
#include "tests/unit/test_support.h"

namespace qbx::os {
namespace {

using test::Exists;
using test::FileOp;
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

// Sets the host's code page for the life of the object (POSIX reads it from the setting).
class CodePageSetting {
 public:
  explicit CodePageSetting(const char* code_page) { setenv(kCodePageSetting, code_page, 1); }
  ~CodePageSetting() { unsetenv(kCodePageSetting); }
};

TEST(Os, LeadBytesOfTheDoubleByteCodePages) {
  struct Case {
    uint16_t code_page;
    unsigned char byte;
    bool lead;
  } cases[] = {
      {932, 0x80, false}, {932, 0x81, true},  {932, 0x9F, true},   {932, 0xA0, false},
      {932, 0xB1, false}, {932, 0xDF, false}, {932, 0xE0, true},   {932, 0xFC, true},
      {932, 0xFD, false}, {936, 0x80, false}, {936, 0x81, true},   {936, 0xFE, true},
      {936, 0xFF, false}, {949, 0x81, true},  {949, 0xFE, true},   {950, 0x81, true},
      {950, 0xFE, true},  {950, 0x5C, false}, {1252, 0x81, false}, {1252, 0xE0, false},
      {437, 0x95, false}, {0, 0x95, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLeadByte(c.code_page, c.byte), c.lead) << c.code_page << " " << int{c.byte};
  }
}

// Every path function steps over the double-byte characters of the host's code page: a trail byte
// 0x5C is no backslash there, and the same bytes in a single-byte code page are separators.
TEST(Os, PathPartsStepOverDoubleByteCharacters) {
  struct Case {
    const char* code_page;
    const char* path;
    const char* directory;
    const char* name;
    const char* extension;
    bool ends_with_separator;
    const char* native;  // NativePath: only a backslash that is a character becomes '/'
  } cases[] = {
      // cp932: 表 95 5C, ソ 83 5C, 能 94 5C, 予 97 5C
      {"932", "D:\\\x95\x5C\\R.DBF", "D:\\\x95\x5C", "R.DBF", ".DBF", false, "D:/\x95\x5C/R.DBF"},
      {"932", "data\x95\x5C", ".", "data\x95\x5C", "", false, "data\x95\x5C"},
      {"932", "data\x95\x5C\\", "data\x95\x5C", "", "", true, "data\x95\x5C/"},
      {"932", "out\\a\x83\x5C.DBF", "out", "a\x83\x5C.DBF", ".DBF", false, "out/a\x83\x5C.DBF"},
      {"932", "x\x94\x5C\\y\x97\x5C", "x\x94\x5C", "y\x97\x5C", "", false, "x\x94\x5C/y\x97\x5C"},
      {"932", "\x83\x5C.\x94\x5C", ".", "\x83\x5C.\x94\x5C", ".\x94\x5C", false,
       "\x83\x5C.\x94\x5C"},
      // A half-width katakana (0xA0-0xDF) is a single byte: the backslash after it is one.
      {"932", "\xB1\\R", "\xB1", "R", "", false, "\xB1/R"},
      // A lead byte as the last byte has no trail: the text is taken as it is.
      {"932", "d\\\x95", "d", "\x95", "", false, "d/\x95"},
      // cp936, cp949, cp950: every byte 0x81-0xFE leads, 0x5C is a trail byte after one.
      {"936", "\xC4\x5C\\T.DBF", "\xC4\x5C", "T.DBF", ".DBF", false, "\xC4\x5C/T.DBF"},
      {"949", "\xB0\x5C\\\xB0\x5C.DBF", "\xB0\x5C", "\xB0\x5C.DBF", ".DBF", false,
       "\xB0\x5C/\xB0\x5C.DBF"},
      {"950", "\xA5\x5C\\", "\xA5\x5C", "", "", true, "\xA5\x5C/"},
      {"950", "d\\\xA5\x5C", "d", "\xA5\x5C", "", false, "d/\xA5\x5C"},
      // cp1252: the same bytes are two characters, 0x5C a backslash.
      {"1252", "data\x95\x5C", "data\x95", "", "", true, "data\x95/"},
      {"1252", "out\\a\x83\x5C.DBF", "out\\a\x83", ".DBF", ".DBF", false, "out/a\x83/.DBF"},
  };
  for (const Case& c : cases) {
    const CodePageSetting setting(c.code_page);
    const std::string path = c.path;
    const std::string where = std::string(c.code_page) + " " + c.path;
    EXPECT_EQ(DirectoryOf(path), c.directory) << where;
    EXPECT_EQ(path.substr(FileNameStart(path)), c.name) << where;
    EXPECT_EQ(path.substr(ExtensionStart(path)), c.extension) << where;
    EXPECT_EQ(EndsWithSeparator(path), c.ends_with_separator) << where;
    EXPECT_EQ(NativePath(path), c.native) << where;
  }
}

TEST(Os, PlainFileNamesMayHoldDoubleByteCharacters) {
  struct Case {
    const char* code_page;
    const char* name;
    bool plain;
    bool has_separator;
  } cases[] = {
      {"932", "R\x83\x5C.DBF", true, false},
      {"932", "\x95\x5C", true, false},
      {"932", "\x94\x5C\\R", false, true},
      {"932", "\xB1\x5C", false, true},
      {"936", "\xC4\x5C.DBF", true, false},
      {"949", "\xB0\x5C.DBF", true, false},
      {"950", "\xA5\x5C.DBF", true, false},
      {"1252", "R\x83\x5C.DBF", false, true},
      {"932", "", false, false},
      {"932", ".", false, false},
      {"932", "..", false, false},
      {"932", "C:R.DBF", false, false},
      {"932", "a/b", false, true},
      {"1252", "R.DBF", true, false},
  };
  for (const Case& c : cases) {
    const CodePageSetting setting(c.code_page);
    EXPECT_EQ(IsPlainFileName(c.name), c.plain) << c.code_page << " " << c.name;
    EXPECT_EQ(HasSeparator(c.name), c.has_separator) << c.code_page << " " << c.name;
  }
}

// A temporary name puts its tag in place of whole characters of the target's name: in 932 a
// name of double-byte characters that begin on even bytes or on odd ones keeps no half character
// (whose trail byte 0x5C would be a backslash), and is still known as the target's.
TEST(Os, TemporaryNamesKeepDoubleByteCharactersWhole) {
  const CodePageSetting setting("932");
  std::string hyou;  // 表 95 5C, ten times
  for (int i = 0; i < 10; ++i) hyou += "\x95\x5C";
  for (const std::string& target : {hyou + ".qdt", "n" + hyou + ".qdt", "nn" + hyou}) {
    TemporaryFile file(Env::Default(), "d\\" + target);
    const std::string name = file.path().substr(2);
    EXPECT_EQ(DirectoryOf(file.path()), "d") << file.path();
    EXPECT_TRUE(IsPlainFileName(name)) << name;
    EXPECT_TRUE(IsTemporaryNameFor(name, target)) << name;
    EXPECT_LE(name.size(), target.size() + 1) << name;
    file.Keep();  // nothing was made
  }
}

TEST(Os, StatusCarriesTheCodeAndWhatFailedWhere) {
  const Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.code(), kErrorSuccess);
  EXPECT_EQ(ok.message(), "");
  const Status full = FileError("write file", "D:\\OUT\\R.DBF", kErrorDiskFull);
  EXPECT_FALSE(full.ok());
  EXPECT_EQ(full.code(), kErrorDiskFull);
  EXPECT_EQ(full.message(),
            "cannot write file \"D:\\OUT\\R.DBF\": There is not enough space on the disk. "
            "(error 112)");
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
  for (const Case& c : cases) {
    const Status moved = MoveWithoutReplace(Env::Default(), c.from, c.to);
    EXPECT_EQ(moved.code(), c.code) << c.id;
    if (!moved.ok()) {
      EXPECT_NE(moved.message().find(c.from), std::string::npos) << c.id;
    }
  }
  EXPECT_EQ(ReadFile(dir / "b"), "B");
  EXPECT_EQ(ReadFile(dir / "c"), "A");
  EXPECT_FALSE(Exists(dir / "a"));
}

// Fails the n-th file operation (never, for 0) and counts them.
class FailNth : public test::FileOpEnv {
 public:
  explicit FailNth(int n) : n_(n) {}
  uint32_t OnFileOp(FileOp, const std::string&, const std::string&) override {
    return ++calls == n_ ? kErrorDiskFull : kErrorSuccess;
  }
  int calls = 0;

 private:
  int n_;
};

// A ground whose temporary folder is on the file system of `directory`.
class TemporaryFolderIn : public EnvWrapper {
 public:
  explicit TemporaryFolderIn(std::string directory)
      : EnvWrapper(Env::Default()), directory_(std::move(directory)) {}
  std::string TemporaryDirectoryPath() override { return directory_; }

 private:
  std::string directory_;
};

// A move to another file system copies, and still never replaces; a copy that fails at any file
// operation leaves the source as it was and nothing at the target or beside it.
TEST(Os, MoveAcrossFileSystems) {
  struct stat here, there;
  TempDir dir;
  if (stat(dir.path().c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system to move to";
  }
  TemporaryFolderIn shm("/dev/shm");
  TemporaryDirectory other;
  ASSERT_TRUE(other.Create(&shm).ok());
  const std::string content(200000, 'x');
  WriteFile(dir / "a", content);
  WriteFile(other.path() + "/taken", "keep");
  EXPECT_EQ(MoveWithoutReplace(Env::Default(), dir / "a", other.path() + "/taken").code(),
            kErrorAlreadyExists);
  EXPECT_EQ(ReadFile(other.path() + "/taken"), "keep");
  for (int n = 1;; ++n) {
    FailNth faults(n);
    const Status moved = MoveWithoutReplace(&faults, dir / "a", other.path() + "/a");
    if (faults.calls < n) {
      EXPECT_TRUE(moved.ok()) << moved.message();
      EXPECT_GT(n, 3);  // the rename, the copy's creation, writes, flush and move, the removal
      break;
    }
    EXPECT_EQ(moved.code(), kErrorDiskFull) << n;
    EXPECT_EQ(ReadFile(dir / "a"), content) << n;
    EXPECT_EQ(test::ListFiles(other.path()), std::vector<std::string>{"taken"}) << n;
    ASSERT_LT(n, 50);
  }
  EXPECT_EQ(ReadFile(other.path() + "/a"), content);
  EXPECT_FALSE(Exists(dir / "a"));
}

TEST(Os, ScratchFileLeavesNothingInItsFolder) {
  TempDir dir;
  {
    std::unique_ptr<ScratchFile> scratch;
    ASSERT_TRUE(ScratchFile::Create(Env::Default(), dir.path(), &scratch).ok());
    EXPECT_EQ(test::ListFiles(dir.path()), std::vector<std::string>());
    EXPECT_TRUE(scratch->Append("hello", 5).ok());
    EXPECT_TRUE(scratch->Rewind().ok());
    char back[5];
    bool complete = false;
    ASSERT_TRUE(scratch->Read(back, 5, &complete).ok());
    EXPECT_TRUE(complete);
    EXPECT_EQ(std::string(back, 5), "hello");
    ASSERT_TRUE(scratch->Read(back, 1, &complete).ok());
    EXPECT_FALSE(complete);
  }
  EXPECT_EQ(test::ListFiles(dir.path()), std::vector<std::string>());
}

// Each failing call of the ground surfaces from the buffered file as a Status naming the file and
// the step, with the ground's code: with the bytes handed over where they are gathered, and on the
// writer thread of a file past its first buffer (the way of Windows), where the next call or Close
// reports it. After a failure nothing more is written, and the file is closed all the same.
TEST(Os, OutputFileReportsEachFailedCall) {
  struct Case {
    int n;  // the failing operation: create, write (at Close's flush), flush to disk
    const char* text;
  } cases[] = {{1, "cannot create file"}, {2, "cannot write file"}, {3, "cannot flush file"}};
  for (const bool own_thread : {false, true}) {
    for (const Case& c : cases) {
      TempDir dir;
      FailNth faults(c.n);
      std::unique_ptr<OutputFile> file;
      Status status = OutputFile::CreateNew(&faults, dir / "R.DBF", own_thread, &file);
      if (status.ok()) status = file->Append("abc", 3);
      if (status.ok()) status = file->Close();
      EXPECT_EQ(status.code(), kErrorDiskFull) << c.text;
      EXPECT_EQ(status.message().rfind(std::string(c.text) + " \"" + (dir / "R.DBF") + "\"", 0), 0u)
          << status.message();
    }
  }
  // A large file: every write, writeback and flush failing in turn.
  const std::string content(9u << 20, 'x');
  for (const bool own_thread : {false, true}) {
    for (int n = 2;; ++n) {
      TempDir dir;
      FailNth faults(n);
      std::unique_ptr<OutputFile> file;
      ASSERT_TRUE(OutputFile::CreateNew(&faults, dir / "R.FPT", own_thread, &file).ok());
      Status status;
      for (size_t at = 0; status.ok() && at < content.size(); at += 50000) {
        status = file->Append(content.data() + at, std::min<size_t>(50000, content.size() - at));
      }
      if (status.ok()) status = file->Close();
      if (faults.calls < n) {
        EXPECT_TRUE(status.ok()) << status.message();
        EXPECT_EQ(ReadFile(dir / "R.FPT"), content);
        EXPECT_GT(n, 10);  // the creation, ten writes, the flush
        break;
      }
      EXPECT_EQ(status.code(), kErrorDiskFull) << n;
      EXPECT_EQ(status.message().find("cannot "), 0u) << status.message();
      EXPECT_NE(status.message().find(dir / "R.FPT"), std::string::npos) << status.message();
      file.reset();
      EXPECT_LE(faults.calls, n + 2) << n;  // then only the close, and the destructor's write
      ASSERT_LT(n, 40);
    }
  }
}

// A growing file has its writeback started a few MiB at a time, over consecutive ranges of what was
// written, with the bytes unchanged (bytes rewritten in place too); a failure of that start is the
// file's failure. The same with the writer thread.
TEST(Os, OutputFileStartsItsWritebackAsItGrows) {
  class Writeback : public EnvWrapper {
   public:
    Writeback() : EnvWrapper(Env::Default()) {}
    Status StartWriteback(const FileHandle& file, uint64_t offset, uint64_t size) override {
      ranges.emplace_back(offset, size);
      if (fail) return FileError("flush file", file.path, kErrorDiskFull);
      return EnvWrapper::StartWriteback(file, offset, size);
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    bool fail = false;
  };
  std::string content;
  for (int i = 0; content.size() < (11u << 20); ++i) content += std::to_string(i) + ",";
  for (const bool own_thread : {false, true}) {
    TempDir dir;
    Writeback env;
    std::unique_ptr<OutputFile> file;
    ASSERT_TRUE(OutputFile::CreateNew(&env, dir / "R.FPT", own_thread, &file).ok());
    for (size_t at = 0; at < content.size(); at += 70000) {
      ASSERT_TRUE(
          file->Append(content.data() + at, std::min<size_t>(70000, content.size() - at)).ok());
    }
    ASSERT_TRUE(file->WriteAt(3, "head", 4).ok());
    ASSERT_TRUE(file->Append("tail", 4).ok());
    ASSERT_TRUE(file->Append(content.data(), 3u << 20).ok());  // more than a buffer at once
    ASSERT_TRUE(file->Close().ok());
    std::string expected = content + "tail" + content.substr(0, 3u << 20);
    expected.replace(3, 4, "head");
    EXPECT_EQ(ReadFile(dir / "R.FPT"), expected) << own_thread;
    ASSERT_GE(env.ranges.size(), 2u);
    uint64_t next = 0;
    for (const auto& [offset, size] : env.ranges) {
      EXPECT_EQ(offset, next);
      EXPECT_GE(size, 4u << 20);
      next = offset + size;
    }

    // Bytes written in place go where appended ones would, across the buffers' ends; what is
    // not written in place is the fill.
    ASSERT_TRUE(OutputFile::CreateNew(&env, dir / "T.FPT", own_thread, &file).ok());
    std::string in_place;
    for (size_t at = 0, size = 1; at < (5u << 20); at += size, size = size * 7 % 65521 + 1) {
      const size_t part = std::min<size_t>(size, content.size() - at);
      if (part % 2 == 0) {
        ASSERT_TRUE(file->Append(content.data() + at, part).ok());
        in_place.append(content, at, part);
        continue;
      }
      char* room = nullptr;
      ASSERT_TRUE(file->AppendInPlace(part, '.', &room).ok());
      std::memcpy(room, content.data() + at, part / 2);
      in_place.append(content, at, part / 2).append(part - part / 2, '.');
    }
    ASSERT_TRUE(file->Close().ok());
    EXPECT_EQ(ReadFile(dir / "T.FPT"), in_place) << own_thread;

    env.fail = true;
    ASSERT_TRUE(OutputFile::CreateNew(&env, dir / "S.FPT", own_thread, &file).ok());
    Status status;
    for (size_t at = 0; status.ok() && at < content.size(); at += 70000) {
      status = file->Append(content.data() + at, std::min<size_t>(70000, content.size() - at));
    }
    if (status.ok()) status = file->Close();
    EXPECT_EQ(status.code(), kErrorDiskFull);
    EXPECT_EQ(status.message().rfind("cannot flush file \"" + (dir / "S.FPT") + "\"", 0), 0u)
        << status.message();
  }
}

TEST(Os, TemporaryDirectoryIsPrivateAndGoesWithItsContents) {
  std::string path;
  {
    TemporaryDirectory dir;
    EXPECT_FALSE(dir.created());
    ASSERT_TRUE(dir.Create().ok());
    path = dir.path();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    WriteFile(path + "/f", "x");
    ASSERT_EQ(mkdir((path + "/sub").c_str(), 0700), 0);
    WriteFile(path + "/sub/g", "y");
  }
  EXPECT_FALSE(Exists(path));
  TemporaryFolderIn nowhere("/nonexistent-folder");
  TemporaryDirectory dir;
  const Status made = dir.Create(&nowhere);
  EXPECT_EQ(made.code(), kErrorPathNotFound);
  EXPECT_NE(made.message().find("/nonexistent-folder"), std::string::npos) << made.message();
  EXPECT_FALSE(dir.created());
}

}  // namespace
}  // namespace qbx::os
