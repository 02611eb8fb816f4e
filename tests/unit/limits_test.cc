// The bounds on one session's statements: the time limit and the memory limit (a statement past
// one fails with its own error and the session goes on), the longest SQL text, and error texts
// that quote only a short part of a long statement.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "engine/client.h"
#include "engine/errors.h"
#include "engine/local/cursor.h"
#include "engine/local/local_session.h"
#include "tests/unit/test_support.h"

namespace qbx::engine {
namespace {

using test::Failure;
using test::TempDir;

// A query that never ends by itself, and one that writes for ever.
constexpr char kEndless[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";
// The count gives its single row only once the recursion has ended, so this statement never yields
// a row, while kEndless yields its first at once.
constexpr char kEndlessCount[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
// Rows may already be in the table when this is stopped, so a later count of t shows whether they
// were undone.
constexpr char kEndlessInsert[] =
    "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
    "SELECT x FROM c";

// Ends at the semicolon because what follows differs: outside a transaction "nothing it changed is
// kept", inside one what became of the transaction. The 8 MiB must agree with the limits set by
// the tests that compare against it.
constexpr char kOverLimit[] =
    "Error 6014: the statement needed more memory than the session's limit of 8 MiB and was "
    "stopped; ";

// The table name goes into the SQL unquoted, so it must be a plain identifier. The count is itself
// a statement under the session's limits, so it also shows that the session still answers after a
// failure.
int64_t Count(LocalSession& session, const std::string& table) {
  auto cursor = session.OpenCursor("SELECT count(*) FROM " + table);
  EXPECT_TRUE(cursor->Next());
  return cursor->Get(0).integer;
}

// A session with a 200 ms time limit on an empty table t. The folder is declared before the
// session because members are built in order and destroyed in reverse: the session needs the path
// when it starts and must be gone before the folder is.
class LimitsTest : public ::testing::Test {
 protected:
  LimitsTest() : session_(dir_.path(), os::Env::Default(), {}, SessionLimits{200}) {
    session_.Execute("CREATE TABLE t (x INTEGER)");
  }
  TempDir dir_;
  LocalSession session_;
};

TEST_F(LimitsTest, AStatementPastTheTimeLimitStopsAndTheSessionGoesOn) {
  for (const char* sql : {kEndlessCount, kEndlessInsert}) {
    const std::string failure = Failure([&] { session_.Execute(sql); });
    // rfind with position 0 can match only at the start, so a result of 0 means the failure begins
    // with this text; otherwise it is npos and the whole failure is printed.
    EXPECT_EQ(failure.rfind("Error 6013: the statement ran longer than the session's limit of "
                            "200 ms and was stopped; nothing it changed is kept",
                            0),
              0u)
        << failure;
    // Zero rows after the endless insert means its partial work was undone. That this count runs
    // at all means the used-up 200 ms do not carry over to the next statement.
    EXPECT_EQ(Count(session_, "t"), 0);
  }
  session_.Execute("INSERT INTO t VALUES (1)");
  EXPECT_EQ(Count(session_, "t"), 1);
}

TEST_F(LimitsTest, ATransactionOutlivesAStoppedReadAndIsRolledBackWithAStoppedWrite) {
  session_.Execute("BEGIN");
  session_.Execute("INSERT INTO t VALUES (1)");
  EXPECT_NE(Failure([&] { session_.Execute(kEndlessCount); })
                .find("Error 6013: the statement ran longer than the session's limit of 200 ms and "
                      "was stopped; nothing it changed is kept; the transaction goes on"),
            std::string::npos);
  // An assertion rather than an expectation, since the COMMIT and the counts below make sense only
  // while the transaction is still open.
  ASSERT_TRUE(session_.InTransaction());
  session_.Execute("COMMIT");
  EXPECT_EQ(Count(session_, "t"), 1);

  session_.Execute("BEGIN");
  session_.Execute("INSERT INTO t VALUES (2)");
  EXPECT_NE(Failure([&] {
              session_.Execute(kEndlessInsert);
            }).find("the transaction it ran in was rolled back, nothing of it is kept"),
            std::string::npos);
  EXPECT_FALSE(session_.InTransaction());
  // The one row is the 1 committed above; the 2 went with the rolled-back transaction, although
  // its own INSERT had succeeded.
  EXPECT_EQ(Count(session_, "t"), 1);
}

TEST_F(LimitsTest, TheTimeLimitCountsWhileAResultIsReadAndConverted) {
  // Each row comes at once; the statement as a whole runs past the limit.
  auto cursor = session_.OpenCursor(kEndless);
  // The empty loop body leaves only the Next calls to use up time. A limit measured afresh for
  // each call would never be reached, and the loop would not end.
  std::string failure = Failure([&] {
    while (cursor->Next()) {
    }
  });
  EXPECT_EQ(failure.rfind("Error 6013", 0), 0u) << failure;
  cursor = session_.OpenCursor(kEndless);
  failure = Failure([&] { session_.ConvertTable(*cursor, dir_ / "R.DBF"); });
  EXPECT_EQ(failure.rfind("Error 6013", 0), 0u) << failure;
  // Releases the stopped statement before the folder is listed, so what is seen is what remains
  // after the conversion and its cursor are both finished.
  cursor.reset();
  for (const std::string& name : test::ListFiles(dir_.path())) {
    EXPECT_EQ(name.find(".DBF"), std::string::npos) << name;
  }
  EXPECT_EQ(Count(session_, "t"), 0);
}

TEST(SessionLimitsTest, TheLocalTypeReadsItsMemoryLimitFromTheSettings) {
  TempDir dir;
  SessionLimits limits;
  std::string why;
  // The variable may be set in the environment the tests run in; without this the default checked
  // below would not be the one read.
  unsetenv(kMemoryLimitVariable);
  ASSERT_TRUE(LimitsFromSettings(&limits, &why));
  EXPECT_EQ(limits.memory_bytes, int64_t{256} << 20);
  setenv(kMemoryLimitVariable, "8", 1);
  {
    // 20000000 bytes exceed the 8 MiB (8388608 bytes) and 2000000 do not, so the same session
    // fails the first statement and must run the second.
    auto session = DbConnect(dir.path(), kServerLocal);
    EXPECT_EQ(Failure([&] {
                session->Execute("SELECT length(randomblob(20000000))");
              }).rfind(kOverLimit, 0),
              0u);
    session->Execute("SELECT length(randomblob(2000000))");
  }
  // 1048577 is one past the highest value allowed. Zero is refused here, whereas for the time
  // limit it means no limit.
  for (const char* bad : {"0", "-1", "1.5", "lots", "1048577"}) {
    setenv(kMemoryLimitVariable, bad, 1);
    EXPECT_EQ(Failure([&] { DbConnect(dir.path(), kServerLocal); }),
              "Error 5003: no database server answered for \"" + dir.path() +
                  "\" (local server: not tried, QUILBREX_MEMORY_LIMIT is \"" + bad +
                  "\", not a whole number of MiB from 1 to 1048576)");
  }
  // The environment belongs to the whole process: left at the last bad value, it would make later
  // local connections fail.
  unsetenv(kMemoryLimitVariable);
}

TEST(SessionLimitsTest, TheLocalTypeReadsItsTimeLimitFromTheSettings) {
  TempDir dir;
  SessionLimits limits;
  std::string why;
  unsetenv(kStatementTimeoutVariable);
  ASSERT_TRUE(LimitsFromSettings(&limits, &why));
  EXPECT_EQ(limits.statement_timeout_ms, 0);  // none unless set
  setenv(kStatementTimeoutVariable, "1", 1);
  ASSERT_TRUE(LimitsFromSettings(&limits, &why));
  // The setting is in whole seconds and the field in milliseconds, so 1 becomes 1000.
  EXPECT_EQ(limits.statement_timeout_ms, 1000);
  {
    auto session = DbConnect(dir.path(), kServerLocal);
    session->Execute("CREATE TABLE t (x INTEGER)");
    EXPECT_EQ(Failure([&] { session->Execute(kEndlessCount); })
                  .rfind("Error 6013: the statement ran longer than the session's limit of 1 "
                         "second",
                         0),
              0u);
    session->Execute("INSERT INTO t VALUES (1)");
  }
  // 604800 seconds are seven days, and 604801 is the first value past them. Zero is not in the
  // list because it is valid.
  for (const char* bad : {"-1", "1.5", "ten", "604801"}) {
    setenv(kStatementTimeoutVariable, bad, 1);
    EXPECT_EQ(Failure([&] { DbConnect(dir.path(), kServerLocal); }),
              "Error 5003: no database server answered for \"" + dir.path() +
                  "\" (local server: not tried, QUILBREX_STATEMENT_TIMEOUT is \"" + bad +
                  "\", not a whole number of seconds from 0 (no limit) to 604800)");
  }
  unsetenv(kStatementTimeoutVariable);
}

// A session whose statements may hold at most 8 MiB.
class MemoryLimitTest : public ::testing::Test {
 protected:
  // The first limit is the time in milliseconds, the second the memory in bytes. Zero switches the
  // time limit off, so slow statements here cannot fail with 6013 instead of 6014.
  MemoryLimitTest() : session_(dir_.path(), os::Env::Default(), {}, SessionLimits{0, 8 << 20}) {
    session_.Execute("CREATE TABLE t (x INTEGER, s MEMO)");
  }
  TempDir dir_;
  LocalSession session_;
};

TEST_F(MemoryLimitTest, AStatementPastTheMemoryLimitFailsAndTheSessionGoesOn) {
  // Three ways past the limit: one large value, a text that grows row by row to about 200 MB
  // (100000 rows of 2000 hex digits), and a large value on its way into the table.
  for (const char* sql : {
           "SELECT length(randomblob(20000000))",
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
           "SELECT length(group_concat(hex(randomblob(1000)))) FROM c",
           "INSERT INTO t VALUES (1, randomblob(20000000))",
       }) {
    const std::string failure = Failure([&] { session_.Execute(sql); });
    EXPECT_EQ(failure.rfind(std::string(kOverLimit) + "nothing it changed is kept: ", 0), 0u)
        << failure;
    EXPECT_EQ(Count(session_, "t"), 0);
  }
  // Inside a transaction the text says what became of it.
  session_.Execute("BEGIN");
  session_.Execute("INSERT INTO t VALUES (1, 'kept?')");
  const std::string failure =
      Failure([&] { session_.Execute("UPDATE t SET s = randomblob(20000000)"); });
  EXPECT_EQ(failure.rfind(kOverLimit, 0), 0u) << failure;
  // Either fate of the transaction is accepted, but the error text, InTransaction and the row
  // count must agree: one row if it goes on and is committed, none if it was rolled back.
  if (session_.InTransaction()) {
    EXPECT_NE(failure.find("the transaction goes on"), std::string::npos) << failure;
    session_.Execute("COMMIT");
    EXPECT_EQ(Count(session_, "t"), 1);
  } else {
    EXPECT_NE(failure.find("the transaction it ran in was rolled back"), std::string::npos)
        << failure;
    EXPECT_EQ(Count(session_, "t"), 0);
  }
  session_.Execute("INSERT INTO t VALUES (2, 'after')");
}

TEST_F(MemoryLimitTest, SortingMoreThanTheLimitSpillsToFilesAndStaysWithinIt) {
  // 12 MB of texts, more than the session may hold.
  session_.Execute(
      "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE "
      "x < 100000) SELECT x, hex(randomblob(60)) FROM c");
  // Each text is 120 hex digits of 60 random bytes, so duplicates are practically impossible and
  // DISTINCT and GROUP BY must also return all 100000 rows.
  for (const char* sql : {"SELECT s FROM t ORDER BY s", "SELECT DISTINCT s FROM t",
                          "SELECT s, count(*) FROM t GROUP BY s"}) {
    auto cursor = session_.OpenCursor(sql);
    int64_t rows = 0;
    const std::string failure = Failure([&] {
      while (cursor->Next()) ++rows;
    });
    EXPECT_EQ(failure, "") << sql;
    EXPECT_EQ(rows, 100000) << sql;
  }
  // The time limit stops a sort that never ends; the memory limit never has to.
  LocalSession timed(dir_.path(), os::Env::Default(), {}, SessionLimits{1000, 8 << 20});
  // The sort must take in its endless input before the count can finish. Failing with 6013 after
  // one second, not 6014, shows that memory stayed within 8 MiB meanwhile.
  const std::string failure = Failure([&] {
    timed.Execute(
        "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
        "SELECT hex(randomblob(60)) AS h FROM c ORDER BY h)");
  });
  EXPECT_EQ(failure.rfind("Error 6013", 0), 0u) << failure;
}

TEST_F(LimitsTest, AnOverlongStatementIsRefusedBeforeItIsRead) {
  // The nine bytes taken off are the eight of SELECT, space and opening quote, plus the closing
  // quote, which makes the text exactly as long as the maximum.
  std::string sql = "SELECT '" + std::string(kMaxStatementLength - 9, 'x') + "'";
  ASSERT_EQ(sql.size(), kMaxStatementLength);
  EXPECT_EQ(Failure([&] { session_.Execute(sql); }), "");  // the longest there may be
  // One trailing space changes nothing in the meaning but brings the length to 16777212, so the
  // check is on raw bytes.
  sql += " ";
  const std::string failure = Failure([&] { session_.Execute(sql); });
  EXPECT_EQ(failure.rfind("Error 6012: the SQL text is 16777212 bytes long, longer than the "
                          "16777211 bytes a statement may have; it was not run: SELECT 'xxx",
                          0),
            0u)
      << failure.substr(0, 200);
  EXPECT_LT(failure.size(), 500u);
}

TEST_F(LimitsTest, ErrorTextsQuoteAShortPartOfALongStatement) {
  // 5 MiB is well under the longest statement allowed, so these cases get past the length check
  // and reach the errors they are meant to cause.
  const std::string many(5 << 20, 'x');
  // Each case puts the long run in a different place, so that different errors have to shorten it.
  // Positions count from 1: in "SELECT 1 SELECT" the second SELECT starts at 10.
  const struct {
    const char* id;
    std::string sql;
    std::string expected;  // a part of the failure
  } cases[] = {
      {"syntax error at the end", "SELECT '" + many + "' +", "incomplete input"},
      {"syntax error at the start", "SELEC '" + many + "'", "near \"SELEC\": syntax error"},
      {"unterminated text", "SELECT 1, '" + many, "unrecognized token"},
      {"unknown column", "SELECT " + many + " FROM t", "no such column: xxx"},
      {"unknown table", "SELECT * FROM " + many, "Error 6002: table \"xxx"},
      {"table named with a prefix", "SELECT * FROM " + many + ".t", "without a prefix"},
      {"not admitted", "VACUUM INTO '" + many + "'", "statement not admitted: VACUUM INTO 'xxx"},
      {"more than one statement", "SELECT 1 SELECT '" + many + "'",
       "near \"SELECT\": syntax error at position 10 of: SELECT 1 SELECT 'xxx"},
      {"bad table name", "CREATE TABLE " + many + " (a INTEGER)", "cannot be a table name"},
      {"bad column type", "CREATE TABLE u (" + many + " NOSUCHTYPE)", "column \"xxx"},
  };
  for (const auto& c : cases) {
    const std::string failure = Failure([&] { session_.Execute(c.sql); });
    EXPECT_NE(failure.find(c.expected), std::string::npos)
        << c.id << ": " << failure.substr(0, 400);
    EXPECT_LT(failure.size(), 1000u) << c.id << ": " << failure.substr(0, 400);
  }
  // The part around the fault is the one quoted.
  const std::string failure =
      Failure([&] { session_.Execute("SELECT '" + many + "' + + FROM t"); });
  // The fault lies after more than 5 MiB of text, so a quote taken from the start would show only
  // x's. The leading dots mark that the beginning was cut.
  EXPECT_NE(failure.find("xxx' + + FROM t"), std::string::npos) << failure;
  EXPECT_NE(failure.find(" of: ...xxx"), std::string::npos) << failure;
}

}  // namespace
}  // namespace qbx::engine
