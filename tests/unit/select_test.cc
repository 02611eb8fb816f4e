// SelectDB as a host sees it: the files it moves, the buffer it rewrites, and its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "engine/errors.h"
#include "engine/local/local_session.h"
#include "library/library_env.h"
#include "library/quilbrexAds.h"
#include "library/texts.h"
#include "os/os.h"
#include "tests/unit/data_check.h"
#include "tests/unit/file_op_env.h"
#include "tests/unit/test_support.h"
#include "xbase/dbf_reader.h"

namespace qbx {
namespace {

using test::Exists;
using test::TempDir;

// Fails every move whose target ends in the suffix given (none, at first) with "disk full".
class FailMovesTo : public test::FileOpEnv {
 public:
  // A null or empty suffix turns the failures off, because OnFileOp lets every operation through
  // while suffix_ is empty.
  void Fail(const char* suffix) { suffix_ = suffix != nullptr ? suffix : ""; }
  uint32_t OnFileOp(test::FileOp op, const std::string&, const std::string& to) override {
    // The length test has to come before compare: with a target shorter than the suffix, the
    // unsigned subtraction would wrap and compare would throw. For the suffix "R.FPT" and a target
    // "/x/R.FPT" of 8 characters, the comparison starts at position 3 and matches.
    const bool hit = !suffix_.empty() && op == test::FileOp::kMove && to.size() >= suffix_.size() &&
                     to.compare(to.size() - suffix_.size(), suffix_.size(), suffix_) == 0;
    // The code returned here is what the move reports, so a hit shows up in the caller's -98 text
    // as error 112.
    return hit ? os::kErrorDiskFull : os::kErrorSuccess;
  }

 private:
  std::string suffix_;
};

// Each test gets a fresh data directory with table t, an open library session on it and an empty
// destination directory. Row 1 of t has a memo and row 2 has NULL, so selecting * gives a result
// with a memo file, while selecting only id or name gives one without.
class SelectTest : public ::testing::Test {
 protected:
  // The file-operation hook goes in before InitDB, so the session is opened with it in place. A
  // successful InitDB returns 103 here, whereas ExecDB returns 1.
  void SetUp() override {
    CloseDB();
    SetLibraryEnvForTesting(&moves_);
    SetAllServerTypes(1);
    ASSERT_EQ(InitDB(data_.path().c_str(), 0), 103);
    ASSERT_EQ(ExecDB(0, "CREATE TABLE t (id INTEGER, name CHAR(10), notes MEMO)"), 1);
    ASSERT_EQ(ExecDB(0, "INSERT INTO t VALUES (1, 'one', 'first memo'), (2, 'two', NULL)"), 1);
  }
  // The library holds a plain pointer to moves_, which dies with the fixture. The session is
  // closed first, while the hook still exists, and then the pointer is taken back.
  void TearDown() override {
    CloseDB();
    SetLibraryEnvForTesting(nullptr);
  }

  // Runs SelectDB with `name` in a writable buffer; leaves the buffer's text in name_after.
  int Select(const std::string& sql, const std::string& dest, const std::string& name) {
    // strncpy fills the rest of its 511 bytes with zeros, so a short name leaves no tail of an
    // earlier, longer one. The last byte is outside its reach and stays zero from the initialiser,
    // which keeps the text terminated.
    std::strncpy(buffer_, name.c_str(), sizeof buffer_ - 1);
    const int result = SelectDB(0, sql.c_str(), dest.c_str(), buffer_);
    // Copied after failures too, so that tests can check that a refused call left the buffer as it
    // was.
    name_after = buffer_;
    return result;
  }

  FailMovesTo moves_;
  TempDir data_;
  TempDir out_;
  char buffer_[512] = {};
  std::string name_after;
};

TEST_F(SelectTest, MovesTableAndMemoAndRewritesBuffer) {
  EXPECT_EQ(Select("SELECT * FROM t ORDER BY id", out_.path(), "RESULT.DBF"), 1);
  // The buffer's last three characters are replaced by FPT, which here happens to give the memo
  // file's real name.
  EXPECT_EQ(name_after, "RESULT.FPT");
  EXPECT_TRUE(Exists(out_ / "RESULT.DBF"));
  EXPECT_TRUE(Exists(out_ / "RESULT.FPT"));
  EXPECT_FALSE(Exists(data_ / "RESULT.DBF"));
  EXPECT_FALSE(Exists(data_ / "RESULT.FPT"));
  // Making one side a std::string compares the texts rather than two pointers.
  EXPECT_EQ(getLastErrorDB(), std::string(QBX_TEXT_EDIT));
}

TEST_F(SelectTest, ResultWithoutMemoStillEndsInFpt) {
  EXPECT_EQ(Select("SELECT id, name FROM t", out_.path(), "NOMEMO.DBF"), 1);
  // The rewrite depends on the name alone, not on whether a memo file exists, so the buffer now
  // names a file that was not made.
  EXPECT_EQ(name_after, "NOMEMO.FPT");
  EXPECT_TRUE(Exists(out_ / "NOMEMO.DBF"));
  EXPECT_FALSE(Exists(out_ / "NOMEMO.FPT"));
}

TEST_F(SelectTest, FileNamesOfOtherShapes) {
  struct Case {
    const char* name;
    // Three characters are overwritten whether or not they are an extension: "ABCDE" loses "CDE"
    // and becomes "ABFPT". "AB" is too short and stays as it is.
    const char* after;
  } cases[] = {{"ABCDE", "ABFPT"}, {"AB", "AB"}, {"x.dbf", "x.FPT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Select("SELECT id FROM t", out_.path(), c.name), 1);
    EXPECT_EQ(name_after, c.after);
    // The table arrives under the name that was passed in, not the one the buffer holds
    // afterwards.
    EXPECT_TRUE(Exists(out_ / c.name));
  }
}

TEST_F(SelectTest, ExistingDestinationFileGivesMinus98AndChangesNothing) {
  test::WriteFile(out_ / "RESULT.DBF", "keep me");
  EXPECT_EQ(Select("SELECT * FROM t", out_.path(), "RESULT.DBF"), -98);
  EXPECT_EQ(name_after, "RESULT.DBF");
  EXPECT_EQ(test::ReadFile(out_ / "RESULT.DBF"), "keep me");
  EXPECT_FALSE(Exists(out_ / "RESULT.FPT"));
  EXPECT_FALSE(Exists(data_ / "RESULT.DBF"));
  EXPECT_FALSE(Exists(data_ / "RESULT.FPT"));  // the memo goes with the table
  // The text gives the error number, then the source and target paths, separated by carriage
  // returns. Both paths are joined with a backslash, whatever separator the host system uses.
  EXPECT_EQ(std::string(getLastErrorDB()), QBX_TEXT_RENAME_ERROR "183 !\r" + data_.path() +
                                               "\\RESULT.DBF\r" + out_.path() + "\\RESULT.DBF");
}

// The data directory holds nothing but the table files after a SelectDB, whatever its outcome.
void ExpectOnlyTables(const TempDir& data) {
  for (const std::string& name : test::ListFiles(data.path())) {
    // The fixture's session is still open at this point, so its own files may lie beside the
    // tables.
    if (test::IsSessionFile(name)) continue;
    EXPECT_EQ(name.substr(name.size() - 4), ".qdt") << name;
  }
}

// The table and the memo file the conversion wrote arrive together, the memo under the name
// readers look for beside its table, or neither arrives.
TEST_F(SelectTest, TheMemoFollowsItsTable) {
  struct Case {
    const char* id;
    const char* name;
    // This is not the buffer's rewritten text: for "ABCDE" the memo file is ABCDE.FPT, while the
    // buffer would read ABFPT.
    const char* memo;          // the memo's name beside it
    const char* existing;      // a file already in the destination
    const char* failing_move;  // the target suffix whose move fails, with code 112
    int result;
    const char* failing_name;  // the name in the -98 text
    int code;
  } cases[] = {
      {"memo target exists", "R.DBF", "R.FPT", "R.FPT", nullptr, -98, "R.FPT", 183},
      {"no room for the memo", "R.DBF", "R.FPT", nullptr, "R.FPT", -98, "R.FPT", 112},
      {"no room for the table", "R.DBF", "R.FPT", nullptr, "R.DBF", -98, "R.DBF", 112},
      {"name without extension", "ABCDE", "ABCDE.FPT", nullptr, nullptr, 1, nullptr, 0},
      {"name without extension, memo target exists", "RESULT", "RESULT.FPT", "RESULT.FPT", nullptr,
       -98, "RESULT.FPT", 183},
      {"several dots: the last extension goes", "R.TAR.DBF", "R.TAR.FPT", nullptr, nullptr, 1,
       nullptr, 0},
      {"lower case: the rest keeps its case", "r.dbf", "r.FPT", nullptr, nullptr, 1, nullptr, 0},
      {"a dot at the start", ".DBF", ".FPT", nullptr, nullptr, 1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Several cases use the name R.DBF, so each needs an empty destination; a table left by an
    // earlier case would cause error 183.
    TempDir out;
    if (c.existing != nullptr) test::WriteFile(out / c.existing, "keep me");
    moves_.Fail(c.failing_move);
    EXPECT_EQ(Select("SELECT * FROM t ORDER BY id", out.path(), c.name), c.result);
    moves_.Fail(nullptr);
    ExpectOnlyTables(data_);
    if (c.result == 1) {
      EXPECT_TRUE(Exists(out / c.memo));
      // The reader gets only the table's path, so reading the memo text proves that the memo file
      // has the name a reader derives from it. ORDER BY id makes the first record row 1, whose
      // third cell is the notes column.
      xbase::DbfReader reader(out / c.name);  // finds its memo file beside it
      std::vector<xbase::DbfCell> cells;
      ASSERT_TRUE(reader.Next(&cells));
      EXPECT_EQ(cells[2].text, "first memo");
      continue;
    }
    EXPECT_EQ(name_after, c.name);
    // The text names the file whose move failed, which may be the memo: in the first case both
    // paths end in R.FPT although the caller asked for R.DBF.
    EXPECT_EQ(std::string(getLastErrorDB()), "RenameFile error " + std::to_string(c.code) + " !\r" +
                                                 data_.path() + "\\" + c.failing_name + "\r" +
                                                 out.path() + "\\" + c.failing_name);
    // This holds even when only the memo could not be moved, so a caller does not find a table
    // without its memo.
    EXPECT_FALSE(Exists(out / c.name));
    if (c.existing != nullptr) {
      EXPECT_EQ(test::ReadFile(out / c.existing), "keep me");
    } else {
      EXPECT_FALSE(Exists(out / c.memo));
    }
  }
}

// Files of the result's name in the data directory (another host's, or left behind) are neither
// moved nor in the way.
TEST_F(SelectTest, FilesOfTheSameNameInTheDataDirectoryAreNotTouched) {
  test::WriteFile(data_ / "R.DBF", "another table");
  test::WriteFile(data_ / "R.FPT", "another memo");
  EXPECT_EQ(Select("SELECT id FROM t", out_.path(), "R.DBF"), 1);
  EXPECT_TRUE(Exists(out_ / "R.DBF"));
  EXPECT_FALSE(Exists(out_ / "R.FPT"));  // the result has no memo fields
  EXPECT_EQ(test::ReadFile(data_ / "R.DBF"), "another table");
  EXPECT_EQ(test::ReadFile(data_ / "R.FPT"), "another memo");
}

TEST_F(SelectTest, PathsThatLeaveTheirDirectoriesAreRefused) {
  // "OUT" stands for the fixture's destination directory, whose path is known only at run time.
  // The other destinations are passed as written.
  struct Case {
    const char* destination;  // null: NULL
    const char* name;         // null: NULL
    const char* text;
  } cases[] = {
      {nullptr, "R.DBF", "Destination directory not given !"},
      {"", "R.DBF", "Destination directory not given !"},
      {"OUT", "..\\R.DBF", "File name \"..\\R.DBF\" is not a plain file name !"},
      {"OUT", "sub/R.DBF", "File name \"sub/R.DBF\" is not a plain file name !"},
      {"OUT", "C:R.DBF", "File name \"C:R.DBF\" is not a plain file name !"},
      {"OUT", "..", "File name \"..\" is not a plain file name !"},
      {"OUT", "", "File name \"\" is not a plain file name !"},
      {"OUT", nullptr, "File name \"\" is not a plain file name !"},
  };
  // With sub present, "sub/R.DBF" is a path that could be written, so the refusal must come from
  // the check of the name and not from a missing directory.
  ASSERT_EQ(mkdir((out_ / "sub").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string dest = c.destination == nullptr              ? ""
                             : std::string(c.destination) == "OUT" ? out_.path()
                                                                   : c.destination;
    // A std::string cannot hold a null pointer, so the NULL destination is passed separately from
    // the empty one; both must give the same text.
    const char* dest_arg = c.destination == nullptr ? nullptr : dest.c_str();
    char buffer[64] = {};
    if (c.name != nullptr) std::strncpy(buffer, c.name, sizeof buffer - 1);
    EXPECT_EQ(SelectDB(0, "SELECT * FROM t", dest_arg, c.name == nullptr ? nullptr : buffer), -1);
    EXPECT_EQ(std::string(getLastErrorDB()), c.text);
    // CopyDB must refuse the same arguments with the same result and text as SelectDB.
    EXPECT_EQ(CopyDB(0, "t", dest_arg, c.name), -1);
    EXPECT_EQ(std::string(getLastErrorDB()), c.text);
    if (c.name != nullptr) {
      EXPECT_EQ(std::string(buffer), c.name);
    }
    EXPECT_TRUE(test::ListFiles(out_.path()).empty());
    EXPECT_TRUE(test::ListFiles(out_ / "sub").empty());
    ExpectOnlyTables(data_);
  }
  EXPECT_EQ(Select("SELECT id FROM t", out_.path(), "R.DBF"), 1);  // still usable
}

TEST_F(SelectTest, RefusedMoveDeletesTheMemoTheConversionWrote) {
  // Without a three-letter extension the engine's memo name (ABCDE.FPT) is not the buffer's.
  test::WriteFile(out_ / "ABCDE", "keep me");
  // ABFPT is what the buffer's rewrite would make of ABCDE. A cleanup that used that name would
  // delete this unrelated file and leave ABCDE.FPT behind.
  test::WriteFile(data_ / "ABFPT", "not the conversion's");
  EXPECT_EQ(Select("SELECT * FROM t", out_.path(), "ABCDE"), -98);
  EXPECT_EQ(name_after, "ABCDE");
  EXPECT_FALSE(Exists(data_ / "ABCDE"));
  EXPECT_FALSE(Exists(data_ / "ABCDE.FPT"));
  EXPECT_EQ(test::ReadFile(data_ / "ABFPT"), "not the conversion's");
  EXPECT_EQ(test::ReadFile(out_ / "ABCDE"), "keep me");
}

TEST_F(SelectTest, SecondCallWithSameNameIsRefusedButChangedBufferWorks) {
  EXPECT_EQ(Select("SELECT id FROM t", out_.path(), "R.DBF"), 1);
  EXPECT_EQ(Select("SELECT id FROM t", out_.path(), "R.DBF"), -98);
  // The buffer as the first call left it names the next result table.
  EXPECT_EQ(Select("SELECT id FROM t", out_.path(), "R.FPT"), 1);
  EXPECT_EQ(name_after, "R.FPT");
  EXPECT_TRUE(Exists(out_ / "R.FPT"));
}

TEST_F(SelectTest, TableNamedLikeItsOwnMemoIsRefusedWhenThereAreMemos) {
  // The memo name derived from "R.FPT" is "R.FPT" again, so table and memo would be one file. The
  // result is -1 rather than -98, as no move is reached. Without memo fields the same name is
  // accepted.
  EXPECT_EQ(Select("SELECT * FROM t", out_.path(), "R.FPT"), -1);
  EXPECT_NE(std::string(getLastErrorDB()).find("its own memo file"), std::string::npos)
      << getLastErrorDB();
  EXPECT_FALSE(Exists(data_ / "R.FPT"));
  EXPECT_FALSE(Exists(out_ / "R.FPT"));
}

TEST_F(SelectTest, MissingDestinationDirectoryGivesMinus98WithError3) {
  EXPECT_EQ(Select("SELECT id FROM t", out_ / "missing", "R.DBF"), -98);
  // rfind with position 0 matches only at the start, so this checks the beginning of the text and
  // leaves the paths after it open.
  EXPECT_EQ(std::string(getLastErrorDB()).rfind(QBX_TEXT_RENAME_ERROR "3 !\r", 0), 0u);
  EXPECT_FALSE(Exists(data_ / "R.DBF"));
}

TEST_F(SelectTest, DataDirectoryWithTrailingSeparator) {
  // The fixture's session was opened on the path without a separator, so it is closed and the same
  // directory opened again with one.
  CloseDB();
  ASSERT_EQ(InitDB((data_.path() + "\\").c_str(), 0), 103);
  EXPECT_EQ(Select("SELECT * FROM t", out_.path(), "R.DBF"), 1);
  EXPECT_TRUE(Exists(out_ / "R.DBF"));
  EXPECT_TRUE(Exists(out_ / "R.FPT"));
}

TEST_F(SelectTest, LongDestinationDirectoryIsUsedWhole) {
  std::string dest = out_.path();
  // mkdir makes only the last component, so the path is built one level at a time. Each step adds
  // 29 characters: from 20 it grows to 281 and then ends at 310.
  while (dest.size() < 300) {
    dest += "/a_rather_long_directory_name";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  }
  EXPECT_EQ(Select("SELECT * FROM t", dest, "R.DBF"), 1);
  EXPECT_TRUE(Exists(dest + "/R.DBF"));
  EXPECT_TRUE(Exists(dest + "/R.FPT"));
}

TEST_F(SelectTest, TooLongDataPathIsRefusedAndLeavesNothing) {
  // The name's length makes up for that of the temporary directory: directory, separator and name
  // come to 270 + 1 + 4 = 275 characters on any machine. With a directory path of 20 characters
  // the name has 254, which still fits the buffer.
  const std::string name = std::string(270 - data_.path().size(), 'N') + ".DBF";
  EXPECT_EQ(Select("SELECT id FROM t", out_.path(), name), -1);
  EXPECT_NE(std::string(getLastErrorDB()).find("Error 7002"), std::string::npos)
      << getLastErrorDB();
  EXPECT_EQ(name_after, name);
  EXPECT_FALSE(Exists(out_ / name));
}

TEST_F(SelectTest, FailureThenSuccessKeepsFailureText) {
  EXPECT_EQ(Select("SELECT nope FROM t", out_.path(), "R.DBF"), -1);
  // The text is copied before the next call, so the later comparison does not depend on what the
  // library does with its own storage.
  const std::string failure = getLastErrorDB();
  EXPECT_EQ(failure.rfind("DbQuery1: Error 6001: ", 0), 0u) << failure;
  EXPECT_EQ(name_after, "R.DBF");
  EXPECT_EQ(Select("SELECT id FROM t", out_.path(), "R.DBF"), 1);
  // A success does not clear the last error, so callers must go by the return value and not by
  // this text.
  EXPECT_EQ(getLastErrorDB(), failure);
}

TEST_F(SelectTest, CloseWithOpenResultSetThenTheTableIsWritableAgain) {
  EXPECT_EQ(Select("SELECT * FROM t", out_.path(), "R.DBF"), 1);
  EXPECT_EQ(CloseDB(), 1);
  ASSERT_EQ(InitDB(data_.path().c_str(), 0), 103);
  // The DELETE would fail if CloseDB had left the earlier result set holding the table.
  EXPECT_EQ(ExecDB(0, "DELETE FROM t"), 1);
}

TEST_F(SelectTest, ConversionStoppedPartWayLetsOthersWrite) {
  ASSERT_EQ(ExecDB(0, "CREATE TABLE w (n NUMERIC(30,2))"), 1);
  // The first value converts and the second does not, so the conversion fails after it has begun,
  // with one row still unread.
  ASSERT_EQ(ExecDB(0, "INSERT INTO w VALUES (1), (999999999999999999), (2)"), 1);
  EXPECT_EQ(Select("SELECT n FROM w", out_.path(), "W.DBF"), -1);
  EXPECT_NE(std::string(getLastErrorDB()).find("Error 7004"), std::string::npos)
      << getLastErrorDB();
  EXPECT_FALSE(Exists(data_ / "W.DBF"));
  // The query stays open, but another session writes the table at once instead of waiting.
  engine::LocalSession other(data_.path());
  EXPECT_NO_THROW(other.Execute("UPDATE w SET n = 3 WHERE n = 2"));
}

}  // namespace
}  // namespace qbx
