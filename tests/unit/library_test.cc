// The exports' state machine, result codes and texts, driven as a host drives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/quilbrexAds.h"
#include "library/texts.h"
#include "tests/unit/test_support.h"
#include "xbase/dbf_reader.h"

namespace qbx {
namespace {

using test::MessageLog;
using test::TempDir;

// A char array, so that it can be compared with the std::string that LastError returns.
constexpr char kClosed[] = QBX_TEXT_ALREADY_CLOSED;

// The exports keep one state for the whole process: the open database, the server type switch and
// the last error text. Each test therefore starts from a closed database with the switch at remote
// only, and closes again at its end.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Closing is allowed when nothing is open, so this needs no check of what an earlier test left
    // behind.
    CloseDB();
    InitDll(0);
    // Empties the log, so that a test which compares it with an exact text sees its own messages
    // alone.
    log_.Take();
  }
  // Runs before the fixture's members are destroyed, so the database is closed while its directory
  // still exists.
  void TearDown() override { CloseDB(); }

  // The switch must be set before InitDB, which reads it when opening; with remote only and no
  // server, the connect would fail. The results seen in these tests are 103 for opened, -2 for an
  // unusable directory and -1 for a database that is already open.
  int OpenAll(const std::string& dir) {
    SetAllServerTypes(1);
    return InitDB(dir.c_str(), 0);
  }
  // Returns a std::string copy, so a text kept from one call can be compared after later calls.
  std::string LastError() { return getLastErrorDB(); }

  MessageLog log_;
  TempDir data_;
};

TEST_F(LibraryTest, ClosedStateAnswersMinus99AndTouchesNothing) {
  char buffer[] = "RESULT.DBF";
  // The first argument has no influence: each value gives the same answer.
  for (int reserved : {0, -1, 12345}) {
    SCOPED_TRACE(reserved);
    EXPECT_EQ(SelectDB(reserved, "SELECT 1", data_.path().c_str(), buffer), -99);
    // The file name buffer is an in-out argument of the host, so a refused call must leave it as
    // it was.
    EXPECT_STREQ(buffer, "RESULT.DBF");
    EXPECT_EQ(ExecDB(reserved, "CREATE TABLE t (a INTEGER)"), -99);
    EXPECT_EQ(CopyDB(reserved, "t", data_.path().c_str(), "c.qdt"), -99);
    EXPECT_EQ(LastError(), kClosed);
  }
  EXPECT_FALSE(test::Exists(data_ / "t.qdt"));
  EXPECT_EQ(CloseDB(), 1);
  EXPECT_EQ(CloseDB(), 1);
  // The -99 answers show no message box; their text is found through getLastErrorDB alone.
  EXPECT_EQ(log_.Take(), "");
}

TEST_F(LibraryTest, SwitchAnswersOneForEveryValue) {
  for (int value : {1, 0, 2, -1}) EXPECT_EQ(SetAllServerTypes(value), 1) << value;
  for (int reserved : {0, -1, 7}) EXPECT_EQ(InitDll(reserved), 1) << reserved;
}

TEST_F(LibraryTest, MissingDirectoryOrFileRefusedWithMinus2) {
  test::WriteFile(data_ / "plain.txt", "x");
  // A path that does not exist, one that names a file instead of a directory, and an empty one all
  // take the same route.
  const std::string cases[] = {data_ / "missing", data_ / "plain.txt", ""};
  for (const std::string& dir : cases) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(OpenAll(dir), -2);
    EXPECT_EQ(log_.Take(), QBX_TEXT_DIRECTORY_BEFORE + dir + QBX_TEXT_DIRECTORY_AFTER "\n");
    EXPECT_EQ(LastError(), kClosed);
    // A refused directory leaves the state closed, hence -99. A failed connect differs: it leaves
    // the database open but not connected.
    EXPECT_EQ(ExecDB(0, "SELECT 1"), -99);
  }
}

TEST_F(LibraryTest, OpenThenSecondOpenRefusedThenClose) {
  ASSERT_EQ(OpenAll(data_.path()), 103);
  // After an opening the error text is not empty: it holds this fixed text until a call fails.
  EXPECT_EQ(LastError(), QBX_TEXT_EDIT);
  EXPECT_EQ(OpenAll(data_.path()), -1);
  EXPECT_EQ(log_.Take(), QBX_TEXT_INIT_ALREADY_DONE "\n");
  EXPECT_EQ(ExecDB(0, "CREATE TABLE t (a INTEGER)"), 1);  // the first opening still works
  EXPECT_EQ(CloseDB(), 1);
  EXPECT_EQ(LastError(), kClosed);
  char buffer[] = "R.DBF";
  EXPECT_EQ(SelectDB(0, "SELECT * FROM t", data_.path().c_str(), buffer), -99);
  EXPECT_EQ(log_.Take(), "");
}

TEST_F(LibraryTest, DataDirectoryWithTrailingSeparatorOpens) {
  EXPECT_EQ(OpenAll(data_.path() + "/"), 103);
  EXPECT_EQ(ExecDB(0, "CREATE TABLE t (a INTEGER)"), 1);
  // The table file lands directly in the directory, so the extra separator did not change where
  // data is stored.
  EXPECT_TRUE(test::Exists(data_ / "t.qdt"));
}

TEST_F(LibraryTest, RemoteOnlyConnectFailsAndLeavesOpenNotConnected) {
  setenv("QUILBREX_SERVER", "127.0.0.1:1", 1);
  // Called directly rather than through OpenAll, so the switch is still at remote only from SetUp
  // and the local engine cannot step in.
  EXPECT_EQ(InitDB(data_.path().c_str(), 0), -1);
  const std::string box = log_.Take();
  // rfind with position 0 can match at the start alone, so this checks that the text begins with
  // the prefix.
  EXPECT_EQ(box.rfind(QBX_TEXT_INIT_DB_ERROR "Error 5003: ", 0), 0u) << box;
  EXPECT_NE(box.find("127.0.0.1:1"), std::string::npos) << box;
  EXPECT_EQ(LastError(), QBX_TEXT_EDIT);  // the connect failure went to the box, not the holder
  // OpenAll now allows the local engine, yet the call is refused: the failed connect still counts
  // as an opening until CloseDB.
  EXPECT_EQ(OpenAll(data_.path()), -1);
  EXPECT_EQ(log_.Take(), QBX_TEXT_INIT_ALREADY_DONE "\n");
  // A dataset connects on demand; the connection's failure carries no component prefix.
  EXPECT_EQ(ExecDB(0, "SELECT 1"), -1);
  EXPECT_EQ(LastError().rfind("Error 5003: ", 0), 0u) << LastError();
  EXPECT_EQ(CloseDB(), 1);
  EXPECT_EQ(LastError(), kClosed);
  unsetenv("QUILBREX_SERVER");
}

TEST_F(LibraryTest, SwitchIsReadOnlyWhenOpening) {
  // With the remote address refusing connections, a statement can succeed only through another
  // server type, which makes the effect of the switch visible.
  setenv("QUILBREX_SERVER", "127.0.0.1:1", 1);
  ASSERT_EQ(OpenAll(data_.path()), 103);
  InitDll(0);  // the open database keeps its server types
  EXPECT_EQ(ExecDB(0, "CREATE TABLE t (a INTEGER)"), 1);
  EXPECT_EQ(CloseDB(), 1);
  EXPECT_EQ(InitDB(data_.path().c_str(), 0), -1);  // the next opening uses remote only
  log_.Take();
  unsetenv("QUILBREX_SERVER");
}

TEST_F(LibraryTest, FailureTextStaysAfterLaterSuccess) {
  ASSERT_EQ(OpenAll(data_.path()), 103);
  EXPECT_EQ(ExecDB(0, "SELEC 1"), -1);
  const std::string failure = LastError();
  EXPECT_EQ(failure.rfind("DbQuery1: Error 6001: ", 0), 0u) << failure;
  EXPECT_EQ(ExecDB(0, "SELECT 1"), 1);
  // Success does not clear the text, so a host has to judge a call by its result code; the text
  // may belong to an earlier failure. The next failure replaces it.
  EXPECT_EQ(LastError(), failure);
  EXPECT_EQ(ExecDB(0, "SELECT 1 FROM no_such_table"), -1);
  EXPECT_EQ(LastError().rfind("DbQuery1: Error 6002: table \"no_such_table\"", 0), 0u)
      << LastError();
}

TEST_F(LibraryTest, ExecDbRunsSelectAndDiscardsIt) {
  ASSERT_EQ(OpenAll(data_.path()), 103);
  EXPECT_EQ(ExecDB(0, "CREATE TABLE t (a INTEGER)"), 1);
  EXPECT_EQ(ExecDB(0, "INSERT INTO t VALUES (1)"), 1);
  // The result is 1 for success, not a row count, and the row that was read is not handed back.
  EXPECT_EQ(ExecDB(0, "SELECT * FROM t"), 1);
  EXPECT_EQ(LastError(), QBX_TEXT_EDIT);
}

// The library binds no values: a :name parameter is NULL wherever it stands, in a statement that
// is executed and in a query that is exported.
TEST_F(LibraryTest, ParametersAreNull) {
  ASSERT_EQ(OpenAll(data_.path()), 103);
  EXPECT_EQ(ExecDB(0, "CREATE TABLE t (a INTEGER, b CHAR(5))"), 1);
  // One call runs both statements, separated by a semicolon. Row 1 gets NULL in b through the
  // parameter, row 2 gets 'x'.
  EXPECT_EQ(ExecDB(0, "INSERT INTO t VALUES (1, :b); INSERT INTO t VALUES (2, 'x')"), 1);
  // :p IS NULL is true because nothing is bound, so row 2 changes from 'x' to 'set'. Had :p held a
  // value, no row would match.
  EXPECT_EQ(ExecDB(0, "UPDATE t SET b = 'set' WHERE :p IS NULL AND a = 2"), 1);
  TempDir out;
  char name[] = "P.DBF";
  // Both rows qualify, row 1 by its NULL and row 2 by 'set', and the ordering fixes which one the
  // reader meets first.
  ASSERT_EQ(SelectDB(0, "SELECT a, b, :q AS c FROM t WHERE b IS NULL OR b = 'set' ORDER BY a",
                     out.path().c_str(), name),
            1)
      << LastError();
  xbase::DbfReader reader(out / "P.DBF");
  std::vector<xbase::DbfCell> row;
  ASSERT_TRUE(reader.Next(&row));
  EXPECT_EQ(row[0].text, "1");
  // NULL in a CHAR column arrives in the exported file as a blank cell.
  EXPECT_TRUE(row[1].blank);
  ASSERT_TRUE(reader.Next(&row));
  EXPECT_EQ(row[1].text, "set");
  EXPECT_FALSE(reader.Next(&row));
}

TEST_F(LibraryTest, SelectOfStatementWithoutResultSetRunsItThenFails) {
  ASSERT_EQ(OpenAll(data_.path()), 103);
  ASSERT_EQ(ExecDB(0, "CREATE TABLE t (a INTEGER)"), 1);
  TempDir out;
  char buffer[] = "R.DBF";
  // The answer is -1 although the statement has already run, so a host that repeats the call after
  // this failure would insert a second row.
  EXPECT_EQ(SelectDB(0, "INSERT INTO t VALUES (5)", out.path().c_str(), buffer), -1);
  EXPECT_EQ(
      LastError(),
      "DbQuery1: The SQL statement did not generate a cursor handle.  Use TDbQuery.ExecSQL to "
      "execute SQL statements that are not SELECT statements");
  EXPECT_STREQ(buffer, "R.DBF");
  // No result file may appear, neither in the requested directory nor in the data directory.
  EXPECT_FALSE(test::Exists(out / "R.DBF"));
  EXPECT_FALSE(test::Exists(data_ / "R.DBF"));
  // The insert took effect.
  char count_name[] = "N.DBF";
  // A count of 1 proves that the insert ran exactly once.
  ASSERT_EQ(SelectDB(0, "SELECT COUNT(*) AS n FROM t WHERE a = 5", out.path().c_str(), count_name),
            1);
  xbase::DbfReader count(out / "N.DBF");
  std::vector<xbase::DbfCell> cells;
  ASSERT_TRUE(count.Next(&cells));
  EXPECT_EQ(cells[0].text, "1");
}

TEST_F(LibraryTest, CopyDbFailuresAndTheOpenTableRefusal) {
  ASSERT_EQ(OpenAll(data_.path()), 103);
  ASSERT_EQ(ExecDB(0, "CREATE TABLE t (a INTEGER, b CHAR(3))"), 1);
  ASSERT_EQ(ExecDB(0, "CREATE TABLE u (c DATE)"), 1);
  TempDir out;
  // A missing table fails while opening and leaves the table component closed.
  EXPECT_EQ(CopyDB(0, "nope", out.path().c_str(), "x.qdt"), -1);
  EXPECT_EQ(LastError().rfind("DbTable1: Error 6002: ", 0), 0u) << LastError();
  // The table was created as t, so this also shows that its name is matched without regard to
  // case. It succeeds because the failed opening before it left the component closed.
  EXPECT_EQ(CopyDB(0, "T", out.path().c_str(), "copy.qdt"), 1);
  EXPECT_TRUE(test::Exists(out / "copy.qdt"));
  // An existing target fails in the copy: the table stays open, so the next name change is refused.
  EXPECT_EQ(CopyDB(0, "t", out.path().c_str(), "copy.qdt"), -1);
  EXPECT_EQ(LastError().rfind("DbTable1: Error 7001: ", 0), 0u) << LastError();
  // Table u exists and the target is new; the refusal comes from t still being open, not from
  // these arguments.
  EXPECT_EQ(CopyDB(0, "u", out.path().c_str(), "other.qdt"), -1);
  EXPECT_EQ(LastError(), "DbTable1: Cannot perform this operation on an open dataset");
  // Closing the database also closes the stuck table, so the same copy of u succeeds after the
  // next opening.
  EXPECT_EQ(CloseDB(), 1);
  ASSERT_EQ(OpenAll(data_.path()), 103);
  EXPECT_EQ(CopyDB(0, "u", out.path().c_str(), "other.qdt"), 1);
}

TEST_F(LibraryTest, CopyDbRefusesLongPathInsteadOfCuttingIt) {
  ASSERT_EQ(OpenAll(data_.path()), 103);
  ASSERT_EQ(ExecDB(0, "CREATE TABLE t (a INTEGER)"), 1);
  TempDir out;
  // The loop adds 20 characters at a time, so the path ends up between 300 and 319 characters
  // long. The directories are never created.
  std::string dest = out.path();
  while (dest.size() < 300) dest += "/long_directory_name";
  // The engine refuses the long path rather than writing under a cut one.
  EXPECT_EQ(CopyDB(0, "t", dest.c_str(), "c.qdt"), -1);
  EXPECT_EQ(LastError().rfind("DbTable1: Error 7002: ", 0), 0u) << LastError();
}

// The engine through the exports: statements across calls, and the query component's wording
// of the engine's errors.
TEST(EngineThroughExports, StatementsAcrossCallsAndTheQueryComponentsWording) {
  test::MessageLog log;
  test::TempDir dir;
  // This test does not use the LibraryTest fixture, so it brings the shared state to the same
  // starting point itself.
  CloseDB();
  InitDll(0);
  SetAllServerTypes(1);
  ASSERT_EQ(InitDB(dir.path().c_str(), 0), 103);
  EXPECT_EQ(ExecDB(0, "CREATE TABLE t (c CHAR(2), n INTEGER)"), 1);
  // The transaction stays open from one ExecDB call to the next, so the insert and the rollback
  // below act on the same session.
  EXPECT_EQ(ExecDB(0, "BEGIN TRANSACTION"), 1);
  EXPECT_EQ(ExecDB(0, "INSERT INTO t VALUES ('a', :n)"), 1);  // :n is bound as NULL
  EXPECT_EQ(ExecDB(0, "ROLLBACK"), 1);
  // Three characters do not fit CHAR(2). The value is refused as a whole, not cut to 'ab'.
  EXPECT_EQ(ExecDB(0, "INSERT INTO t VALUES ('abc', 1)"), -1);
  EXPECT_EQ(
      std::string(getLastErrorDB()),
      "DbQuery1: Error 6004: a value does not fit column \"c\" (CHAR(2)) of table \"t\": it was "
      "refused, nothing was stored");
  // Two characters fill the column exactly and are accepted, which also shows that the earlier
  // refusal does not block later statements.
  EXPECT_EQ(ExecDB(0, "INSERT INTO t VALUES ('ab', :n)"), 1);
  EXPECT_EQ(ExecDB(0, "SELEC 1"), -1);
  EXPECT_EQ(std::string(getLastErrorDB()),
            "DbQuery1: Error 6001: near \"SELEC\": syntax error at position 1 of: SELEC 1");
  EXPECT_EQ(CloseDB(), 1);
  // Failed statements report through getLastErrorDB, so the message log stays empty despite the
  // two errors above.
  EXPECT_EQ(log.Take(), "");
}

}  // namespace
}  // namespace qbx
