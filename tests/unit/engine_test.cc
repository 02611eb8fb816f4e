// The local engine through engine::LocalSession: table files, declared types and the values they
// refuse, the dialect, transactions, table lookup and the structure copy, and the engine's error
// codes.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <string>
#include <vector>

#include "engine/client.h"
#include "engine/convert/convert.h"
#include "engine/errors.h"
#include "engine/local/attached_tables.h"
#include "engine/local/cursor.h"
#include "engine/local/functions.h"
#include "engine/local/local_session.h"
#include "engine/local/sqlite_vfs.h"
#include "os/os.h"
#include "tests/unit/data_check.h"
#include "tests/unit/file_op_env.h"
#include "tests/unit/test_support.h"

namespace qbx::engine {
namespace {

using test::Exists;
using test::TempDir;

// One value as the tests read it: NULL, integers and texts as they are, reals in the shortest form
// that reads back, blobs as x'..'.
std::string ValueText(const Value& v) {
  char buffer[64];
  switch (v.kind) {
    case ValueKind::kNull:
      return "NULL";
    case ValueKind::kInteger:
      return std::to_string(v.integer);
    case ValueKind::kReal:
      // The fewest digits that read back to the same double win, so 12.5 appears as "12.5" and not
      // with 17 digits. Seventeen significant digits are enough for any double, so the loop ends
      // with a faithful text.
      for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(buffer, sizeof buffer, "%.*g", digits, v.real);
        if (std::stod(buffer) == v.real) break;
      }
      // A whole real gets ".0" so that the expected texts tell it from an integer: FLOOR(2.7)
      // reads "2.0" but FLOOR(3) reads "3". A text with an exponent, such as "1e+300", is plain
      // enough already.
      return std::string(buffer) +
             (std::string(buffer).find_first_of(".e") == std::string::npos ? ".0" : "");
    case ValueKind::kText:
      return std::string(v.data, v.size);
    case ValueKind::kBlob: {
      std::string hex = "x'";
      for (size_t i = 0; i < v.size; ++i) {
        // Without the cast a byte such as 0xff would be sign-extended where char is signed and
        // print as eight digits instead of two.
        std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(v.data[i]));
        hex += buffer;
      }
      return hex + "'";
    }
  }
  return "?";
}

// The names of the files in `directory`, sorted, space-separated.
std::string FilesIn(const std::string& directory) {
  // Files that belong to an open session are left out, since the fixture's own session lives in
  // the same directory. The sort is needed because directory iteration has no defined order.
  // Subdirectories are neither listed nor entered.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !test::IsSessionFile(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : " ") + name;
  return list;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : session_(dir_.path()) {}

  // Runs `sql` (with the line break the components add) and returns its rows as "a|b|c", one row
  // a line; "" for no rows or no result set; "ERROR <code>" when the engine refuses it.
  std::string Query(const std::string& sql) { return Query(session_, sql); }
  // Tests with a second session call this overload directly. The cursor is null when the text
  // yields no result set, which reads the same as an empty result. The row loop is inside the try,
  // so an error raised while stepping becomes a code just as one raised on opening does.
  static std::string Query(LocalSession& session, const std::string& sql) {
    try {
      std::unique_ptr<Cursor> cursor = session.OpenCursor(sql + "\n");
      std::string rows;
      while (cursor != nullptr && cursor->Next()) {
        if (!rows.empty()) rows += "\n";
        for (size_t i = 0; i < cursor->Columns().size(); ++i) {
          rows += (i == 0 ? "" : "|") + ValueText(cursor->Get(static_cast<int>(i)));
        }
      }
      return rows;
    } catch (const EngineError& e) {
      return "ERROR " + std::to_string(e.code());
    }
  }

  // The engine's message for `sql`, or "" when it succeeds.
  std::string ErrorOf(const std::string& sql) {
    // The statement is executed rather than opened as a cursor, and the full message is returned
    // for tests that look at its wording. An empty string means success, so a check on the
    // message's start also fails when nothing was refused.
    try {
      session_.Execute(sql + "\n");
      return "";
    } catch (const EngineError& e) {
      return e.what();
    }
  }

  // An engine error is not caught here: it leaves the test body and fails the test, which is what
  // setup steps need.
  void Exec(const std::string& sql) { session_.Execute(sql + "\n"); }

  // The declared types of a result's columns, "|"-separated.
  std::string Types(const std::string& sql) {
    // The columns are known before the first row is read, so this works on empty tables too. It
    // needs a statement with a result set. A column without a declared type adds an empty part, as
    // in "CHAR(5)||" for one typed column and two expressions.
    std::unique_ptr<Cursor> cursor = session_.OpenCursor(sql + "\n");
    std::string types;
    for (size_t i = 0; i < cursor->Columns().size(); ++i) {
      types += (i == 0 ? "" : "|") + cursor->Columns()[i].Declared();
    }
    return types;
  }

  // The directory must stay declared before the session: members are built in this order and
  // destroyed in reverse, so the session is gone before its directory is.
  TempDir dir_;
  LocalSession session_;
};

struct Case {
  const char* sql;
  const char* expected;
};

// The cases run in order on one session, so a later case sees the rows earlier ones stored and the
// lists cannot be reordered freely. The parameter's type picks the overload of Query that takes
// just the text.
void RunCases(EngineTest* test, std::string (EngineTest::*query)(const std::string&),
              const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ((test->*query)(c.sql), c.expected) << c.sql;
}

// --- Table files ---------------------------------------------------------------------------------

// A data directory where no file can be made (here the session's main file is refused, as a
// read-only folder refuses it) still opens, and its tables are read.
TEST_F(EngineTest, ASessionOpensWhereItsMainFileCannotBeMade) {
  // The table is made by the fixture's own session, which has no such restriction, so the
  // restricted session below has something to read.
  Exec("CREATE TABLE a (x INTEGER)");
  Exec("INSERT INTO a VALUES (1)");
  struct RefuseMainFile : test::FileOpEnv {
    uint32_t OnFileOp(test::FileOp op, const std::string& path, const std::string&) override {
      // Only opening a session file is refused. Opening table files goes through, so the test
      // shows that the session does without its main file and not without its tables.
      const bool main_file =
          op == test::FileOp::kOpen && test::IsSessionFile(path.substr(os::FileNameStart(path)));
      return main_file ? os::kErrorAccessDenied : os::kErrorSuccess;
    }
  } env;
  LocalSession session(dir_.path(), &env);
  EXPECT_EQ(Query(session, "SELECT x FROM a"), "1");
  EXPECT_EQ(FilesIn(dir_.path()), "a.qdt");
}

TEST_F(EngineTest, CreateAndDropTableMakeAndRemoveTheFile) {
  Exec("CREATE TABLE People (id INTEGER, name CHAR(10))");
  // The file keeps the letter case of the CREATE statement, while lookups ignore case. That is why
  // the second CREATE, in capitals, collides with it instead of making a second file.
  EXPECT_TRUE(Exists(dir_ / "People.qdt"));
  Exec("INSERT INTO people VALUES (1, 'Bob')");  // any letter case names the table
  EXPECT_EQ(Query("SELECT name FROM PEOPLE"), "Bob");
  EXPECT_EQ(Query("CREATE TABLE PEOPLE (x INTEGER)"), "ERROR 6003");
  Exec("CREATE TABLE IF NOT EXISTS people (x INTEGER)");
  Exec("DROP TABLE people");
  EXPECT_FALSE(Exists(dir_ / "People.qdt"));
  EXPECT_EQ(Query("DROP TABLE people"), "ERROR 6002");
  Exec("DROP TABLE IF EXISTS people");
  EXPECT_EQ(Query("SELECT * FROM people"), "ERROR 6002");
  Exec("CREATE TABLE a (x INTEGER)");
  EXPECT_EQ(FilesIn(dir_.path()), "a.qdt");  // no temporary or journal file is left
}

TEST_F(EngineTest, ATableFromAnotherSessionIsSeen) {
  // Both sessions are open from the start and take turns, so a table list read once and kept would
  // go stale. Each statement has to find the tables as they are on disk at that moment.
  LocalSession other(dir_.path());
  Exec("CREATE TABLE t (n INTEGER)");
  other.Execute("INSERT INTO t VALUES (7)\n");
  EXPECT_EQ(Query("SELECT n FROM t"), "7");
  other.Execute("DROP TABLE t\n");
  EXPECT_EQ(Query("SELECT n FROM t"), "ERROR 6002");
  other.Execute("CREATE TABLE t (n INTEGER)\n");
  EXPECT_EQ(Query("SELECT count(*) FROM t"), "0");
  // Dropped and made again between two statements of this session: the new file is used.
  other.Execute("DROP TABLE t; CREATE TABLE t (c CHAR(3)); INSERT INTO t VALUES ('new')\n");
  EXPECT_EQ(Query("SELECT * FROM t"), "new");
  Exec("INSERT INTO t VALUES ('two')");
  EXPECT_EQ(Query(other, "SELECT count(*) FROM t"), "2");
}

TEST_F(EngineTest, BadTableNamesAndDefinitionsAreRefused) {
  // Two codes are kept apart: 6001 for names and syntax the engine does not take, 6006 for a type
  // that is unknown, lacks its length or is out of range. NUMERIC(3,4) fails because it has more
  // decimals than digits.
  RunCases(this, &EngineTest::Query,
           {
               {"CREATE TABLE qbx_columns (x INTEGER)", "ERROR 6001"},
               {"CREATE TABLE sqlite_x (x INTEGER)", "ERROR 6001"},
               {"CREATE TABLE main (x INTEGER)", "ERROR 6001"},
               {"CREATE TABLE \"a b\" (x INTEGER)", "ERROR 6001"},
               {"CREATE TABLE \"..\\x\" (x INTEGER)", "ERROR 6001"},
               {"CREATE TABLE t (x)", "ERROR 6006"},
               {"CREATE TABLE t (x TEXT)", "ERROR 6006"},
               {"CREATE TABLE t (x CHAR)", "ERROR 6006"},
               {"CREATE TABLE t (x CHAR(0))", "ERROR 6006"},
               {"CREATE TABLE t (x NUMERIC(3,4))", "ERROR 6006"},
               {"CREATE TABLE t (x NUMERIC(25,20))",
                "ERROR 6006"},  // more decimals than a DBF field holds
               {"CREATE TABLE t (x NUMERIC(16,16))", "ERROR 6006"},  // readers accept at most 15
               {"CREATE TABLE t (x NUMERIC(31,2))", "ERROR 6006"},
               {"CREATE TABLE t (x INTEGER(4))", "ERROR 6006"},
               {"CREATE TABLE t (x AUTOINC PRIMARY KEY)", "ERROR 6006"},
               {"CREATE TABLE t (x INTEGER, x CHAR(2))", "ERROR 6001"},
               {"CREATE TABLE t AS SELECT 1", "ERROR 6001"},
               {"CREATE TABLE t (x INTEGER", "ERROR 6001"},
               {"CREATE TABLE t (x INTEGER) extra", "ERROR 6001"},
               {"CREATE TABLE t (PRIMARY KEY (x))", "ERROR 6001"},
           });
  // A refused CREATE must leave no file behind. These are the names the cases above could have
  // left in the directory.
  for (const char* file : {"t.qdt", "qbx_columns.qdt", "main.qdt", "sqlite_x.qdt"}) {
    EXPECT_FALSE(Exists(dir_ / file)) << file;
  }
}

TEST_F(EngineTest, APrefixBeforeATableNameIsRefusedInEveryKindOfStatement) {
  // Table u exists so that some of the prefixes below name a real table. "u.t" must be refused
  // just like "nowhere.t", although u is a name the engine knows.
  Exec("CREATE TABLE t (a INTEGER); CREATE TABLE u (a INTEGER); INSERT INTO t VALUES (1)");
  for (const char* sql : {
           "CREATE TABLE temp.tt (a INTEGER)",
           "CREATE TABLE main.tt (a INTEGER)",
           "CREATE TABLE t.tt (a INTEGER)",
           "CREATE TABLE IF NOT EXISTS temp.tt (a INTEGER)",
           "DROP TABLE main.t",
           "DROP TABLE IF EXISTS u.t",
           "ALTER TABLE temp.t ADD b INTEGER",
           "CREATE INDEX i ON main.t (a)",
           "INSERT INTO main.t VALUES (2)",
           "INSERT INTO u.t VALUES (2)",
           "UPDATE temp.t SET a = 2",
           "DELETE FROM main.t",
           "SELECT * FROM u.t",
           "SELECT * FROM nowhere.t",
       }) {
    // Each statement runs twice, once for the code and once for the wording. That is harmless
    // because a refused statement changes nothing, as the file list and the single row checked
    // after the loop confirm.
    EXPECT_EQ(Query(sql), "ERROR 6001") << sql;
    EXPECT_NE(test::Failure([&] { Exec(sql); }).find("a table is named without a prefix"),
              std::string::npos)
        << sql;
  }
  EXPECT_EQ(FilesIn(dir_.path()), "t.qdt u.qdt");
  EXPECT_EQ(Query("SELECT a FROM t"), "1");
  // A table's own name before it names the table's own file: it means what it says.
  EXPECT_EQ(Query("SELECT a FROM t.t"), "1");
  // The structure copy finds a table by its name alone.
  EXPECT_NE(test::Failure([&] { session_.FindTable("main.t"); }).find("Error 6002"),
            std::string::npos);
}

TEST_F(EngineTest, IndexesAndAddedColumnsLiveInTheTableFile) {
  Exec("CREATE TABLE t (a INTEGER, b CHAR(5))");
  Exec("CREATE UNIQUE INDEX t_a ON t (a)");
  Exec("CREATE INDEX IF NOT EXISTS t_b ON T (b)");
  Exec("INSERT INTO t VALUES (1, 'x')");
  // The unique index refuses the second 1; once it is dropped, the same insert goes through.
  // Dropping it again is an error because the name is gone.
  EXPECT_EQ(Query("INSERT INTO t VALUES (1, 'y')"), "ERROR 6009");
  Exec("DROP INDEX t_a");
  Exec("INSERT INTO t VALUES (1, 'y')");
  EXPECT_EQ(Query("DROP INDEX t_a"), "ERROR 6001");
  EXPECT_EQ(Query("CREATE INDEX i ON missing (a)"), "ERROR 6002");

  Exec("ALTER TABLE t ADD COLUMN c NUMERIC(5,2)");
  Exec("ALTER TABLE t ADD d DATE");
  Exec("UPDATE t SET c = 12.5, d = '2024-02-29' WHERE b = 'x'");
  EXPECT_EQ(Query("SELECT a, b, c, d FROM t ORDER BY b"), "1|x|12.5|2024-02-29\n1|y|NULL|NULL");
  EXPECT_EQ(Types("SELECT * FROM t"), "INTEGER|CHAR(5)|NUMERIC(5,2)|DATE");
  // NUMERIC(5,2) leaves three digits before the point, so 1000 is one too many. The column was
  // added later by ALTER TABLE, which shows that added columns are held to their types like those
  // of the CREATE.
  EXPECT_EQ(Query("UPDATE t SET c = 1000"), "ERROR 6004");
  EXPECT_EQ(Query("ALTER TABLE t ADD e BOGUS"), "ERROR 6006");
  EXPECT_EQ(Query("ALTER TABLE t ADD e NUMERIC(20,16)"), "ERROR 6006");
  // The default would be given to the rows already in the table, and three characters do not fit
  // CHAR(2).
  EXPECT_EQ(Query("ALTER TABLE t ADD e CHAR(2) DEFAULT 'abc'"), "ERROR 6004");  // rows are there
  EXPECT_EQ(Query("ALTER TABLE t ADD a INTEGER"), "ERROR 6001");
  EXPECT_EQ(Query("ALTER TABLE t DROP COLUMN a"), "ERROR 6001");
  EXPECT_EQ(Query("ALTER TABLE missing ADD x INTEGER"), "ERROR 6002");
  // The refused changes above must leave no trace in the recorded columns, so the list is the same
  // as before them.
  EXPECT_EQ(Types("SELECT * FROM t"), "INTEGER|CHAR(5)|NUMERIC(5,2)|DATE");
  // A second session reads the new column's declared type from the file.
  LocalSession other(dir_.path());
  std::unique_ptr<Cursor> cursor = other.OpenCursor("SELECT d FROM t\n");
  EXPECT_EQ(cursor->Columns()[0].Declared(), "DATE");
}

// A comment that ends a column's definition or a table constraint is no part of what the engine
// builds from it: a line comment there would run over the check that follows.
TEST_F(EngineTest, CommentsAfterDefinitionsLeaveTheChecksInPlace) {
  // The comments stand at each place where text is taken over: after a column, before a comma,
  // after a constraint and before the closing parenthesis. The line breaks in the literal are
  // needed to end the "--" comments.
  Exec(
      "CREATE TABLE t (a CHAR(2) -- the code\n, b NUMERIC(3,1) /* amount */, n SMALLINT -- n\n,"
      " PRIMARY KEY (a) -- the key\n)");
  Exec("ALTER TABLE t ADD c CHAR(1) -- added");
  Exec("ALTER TABLE t ADD COLUMN d SMALLINT /* added */");
  // One refusal for each column and one for the key shows that no check was swallowed. The last
  // insert then proves that fitting values still pass, so the checks are not merely refusing
  // everything.
  RunCases(this, &EngineTest::Query,
           {{"INSERT INTO t (a) VALUES ('abc')", "ERROR 6004"},
            {"INSERT INTO t (a, b) VALUES ('x', 123.4)", "ERROR 6004"},
            {"INSERT INTO t (a, n) VALUES ('x', 100000)", "ERROR 6004"},
            {"INSERT INTO t (a, c) VALUES ('x', 'ab')", "ERROR 6004"},
            {"INSERT INTO t (a, d) VALUES ('x', 100000)", "ERROR 6004"},
            {"INSERT INTO t (b) VALUES (1)", "ERROR 6009"},
            {"INSERT INTO t VALUES ('x', 12.5, 7, 'y', 8)", ""},
            {"SELECT * FROM t", "x|12.5|7|y|8"}});
  EXPECT_EQ(Types("SELECT * FROM t"), "CHAR(2)|NUMERIC(3,1)|SMALLINT|CHAR(1)|SMALLINT");
  // The same rule seen one level down: the parser's element text stops before the comment, and the
  // table constraint comes back as an element of its own, marked as such.
  const std::vector<ColumnListElement> list =
      ParseColumnList("t", "a CHAR(2) -- the code\n, PRIMARY KEY (a) /* key */");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, "a CHAR(2)");
  EXPECT_EQ(list[0].type, "CHAR(2)");
  EXPECT_EQ(list[1].text, "PRIMARY KEY (a)");
  EXPECT_TRUE(list[1].constraint);
}

// --- Declared types
// --------------------------------------------------------------------------------

class TypesTest : public EngineTest {
 protected:
  // The base class is built first, so the session is open by the time the tables are made. Table v
  // has one column for each declared type, and inserts name just the columns they are about; the
  // others stay NULL.
  TypesTest() {
    Exec(
        "CREATE TABLE v (c CHAR(5), vc VARCHAR(3), m MEMO, n NUMERIC(5,2), d DECIMAL(4), "
        "si SMALLINT, i INTEGER, bi BIGINT, db DOUBLE, mo MONEY, dt DATE, tm TIME, ts TIMESTAMP, "
        "l LOGICAL, b BLOB)");
    Exec("CREATE TABLE a (id AUTOINC, x INTEGER)");
  }
};

TEST_F(TypesTest, TypesAreKeptAsDeclared) {
  // DECIMAL(4) comes back as DECIMAL(4,0), with its scale filled in. In the next query an alias
  // does not hide the column's type, while a sum and a function result have none.
  EXPECT_EQ(
      Types("SELECT * FROM v"),
      "CHAR(5)|VARCHAR(3)|MEMO|NUMERIC(5,2)|DECIMAL(4,0)|SMALLINT|INTEGER|BIGINT|DOUBLE|MONEY|"
      "DATE|TIME|TIMESTAMP|LOGICAL|BLOB");
  EXPECT_EQ(Types("SELECT x.c AS alias, 1 + 1, upper(c) FROM v x"), "CHAR(5)||");
  EXPECT_EQ(Types("SELECT * FROM a"), "AUTOINC|INTEGER");
}

TEST_F(TypesTest, ValuesThatFitAreStoredExactly) {
  // Most inserts fill one group of columns, so the queries pick their row by a column that is not
  // NULL. A numeric text such as '12.5' is stored as a number and found by comparing with 12.5,
  // and 12.0 in an INTEGER column reads back as 12.
  RunCases(
      this, &EngineTest::Query,
      {
          {"INSERT INTO v (c, vc, m) VALUES ('abcde', 'abc', 'a long memo text')", ""},
          {"INSERT INTO v (n, d, mo) VALUES (-999.99, 9999, 99999999999.9999)", ""},
          {"INSERT INTO v (n) VALUES ('12.5')", ""},
          {"INSERT INTO v (si, i, bi) VALUES (-32768, 2147483647, 9223372036854775807)", ""},
          {"INSERT INTO v (i, db) VALUES (12.0, 1e300)", ""},
          {"INSERT INTO v (dt, tm, ts) VALUES ('2024-02-29', '23:59:59', '2024-12-31 00:00:00')",
           ""},
          {"INSERT INTO v (l, b) VALUES (1, x'00ff')", ""},
          {"INSERT INTO v (l) VALUES (FALSE)", ""},
          {"INSERT INTO v (c) VALUES (NULL)", ""},
          {"SELECT c, vc, m FROM v WHERE c IS NOT NULL", "abcde|abc|a long memo text"},
          {"SELECT n, d, mo FROM v WHERE d IS NOT NULL", "-999.99|9999|99999999999.9999"},
          {"SELECT n FROM v WHERE n = 12.5", "12.5"},
          {"SELECT si, i, bi FROM v WHERE si IS NOT NULL", "-32768|2147483647|9223372036854775807"},
          {"SELECT i, db FROM v WHERE db IS NOT NULL", "12|1e+300"},
          {"SELECT dt, tm, ts FROM v WHERE dt IS NOT NULL",
           "2024-02-29|23:59:59|2024-12-31 00:00:00"},
          {"SELECT l, b FROM v WHERE b IS NOT NULL", "1|x'00ff'"},
          {"SELECT count(*) FROM v WHERE l = 0", "1"},
      });
}

TEST_F(TypesTest, ValuesThatDoNotFitAreRefusedWhole) {
  // The values lie just past a limit where there is one, such as 32768 for SMALLINT. Unquoted,
  // 2024-01-05 is a subtraction giving 2018, not a date. The two-row insert has a good first row
  // and a bad second; the count of 0 after it shows that the statement was undone whole. The
  // failed UPDATE likewise leaves 'ok' in place.
  RunCases(
      this, &EngineTest::Query,
      {
          {"INSERT INTO v (c) VALUES ('abcdef')", "ERROR 6004"},
          {"INSERT INTO v (vc) VALUES ('abcd')", "ERROR 6004"},
          {"INSERT INTO v (c) VALUES (123456)", "ERROR 6004"},
          {"INSERT INTO v (n) VALUES (1000)", "ERROR 6004"},
          {"INSERT INTO v (n) VALUES (-1000)", "ERROR 6004"},
          {"INSERT INTO v (n) VALUES (1.005)", "ERROR 6004"},
          {"INSERT INTO v (n) VALUES (999.994)", "ERROR 6004"},
          {"INSERT INTO v (mo) VALUES (12345678901.55555)", "ERROR 6004"},
          {"INSERT INTO v (mo) VALUES (123456789012345.6789)", "ERROR 6004"},
          {"INSERT INTO v (mo) VALUES (1e15)", "ERROR 6004"},
          {"INSERT INTO v (mo) VALUES (-100000000000000)", "ERROR 6004"},  // 15 digits: no DBF room
          {"INSERT INTO v (dt) VALUES ('0000-01-01')", "ERROR 6004"},
          {"INSERT INTO v (ts) VALUES ('0000-01-01 00:00:00')", "ERROR 6004"},
          {"INSERT INTO v (n) VALUES ('12a')", "ERROR 6004"},
          {"INSERT INTO v (d) VALUES (10000)", "ERROR 6004"},
          {"INSERT INTO v (d) VALUES (1.5)", "ERROR 6004"},
          {"INSERT INTO v (mo) VALUES (0.00001)", "ERROR 6004"},
          {"INSERT INTO v (si) VALUES (32768)", "ERROR 6004"},
          {"INSERT INTO v (i) VALUES (2147483648)", "ERROR 6004"},
          {"INSERT INTO v (i) VALUES (1.5)", "ERROR 6004"},
          {"INSERT INTO v (i) VALUES ('one')", "ERROR 6004"},
          {"INSERT INTO v (bi) VALUES (1e30)", "ERROR 6004"},
          {"INSERT INTO v (db) VALUES ('x')", "ERROR 6004"},
          {"INSERT INTO v (dt) VALUES ('2023-02-29')", "ERROR 6004"},
          {"INSERT INTO v (dt) VALUES ('2024-1-5')", "ERROR 6004"},
          {"INSERT INTO v (dt) VALUES ('2024-01-05 10:00:00')", "ERROR 6004"},
          {"INSERT INTO v (dt) VALUES (2024-01-05)", "ERROR 6004"},
          {"INSERT INTO v (tm) VALUES ('24:00:00')", "ERROR 6004"},
          {"INSERT INTO v (ts) VALUES ('2024-13-01 00:00:00')", "ERROR 6004"},
          {"INSERT INTO v (l) VALUES (2)", "ERROR 6004"},
          {"INSERT INTO v (c, i) VALUES ('ok', 1), ('ok', 1.5)", "ERROR 6004"},
          {"SELECT count(*) FROM v", "0"},
          {"INSERT INTO v (c) VALUES ('ok')", ""},
          {"UPDATE v SET c = c || 'toolong'", "ERROR 6004"},
          {"SELECT c FROM v", "ok"},
      });
}

TEST_F(TypesTest, RefusalNamesTheColumnAndTable) {
  const std::string message = ErrorOf("INSERT INTO v (vc) VALUES ('abcd')");
  EXPECT_NE(message.find("Error 6004"), std::string::npos) << message;
  EXPECT_NE(message.find("\"vc\""), std::string::npos) << message;
  EXPECT_NE(message.find("VARCHAR(3)"), std::string::npos) << message;
  EXPECT_NE(message.find("\"v\""), std::string::npos) << message;
  // The table written is named, even when a table read has a column of the same name.
  Exec("CREATE TABLE w (x CHAR(1))");
  const std::string copy = ErrorOf("INSERT INTO w (x) SELECT 'long' FROM a WHERE x IS NULL OR 1");
  Exec("INSERT INTO a (x) VALUES (5)");
  // Both tables have a column x, and only w's is CHAR(1). The value built from a's 5 is "5zz",
  // three characters, so the refusal must speak of w.
  const std::string into_w = ErrorOf("INSERT INTO w (x) SELECT CAST(x AS TEXT) || 'zz' FROM a");
  EXPECT_NE(into_w.find("\"w\""), std::string::npos) << into_w;
  EXPECT_NE(into_w.find("CHAR(1)"), std::string::npos) << into_w;
}

TEST_F(TypesTest, CharComparesWithoutTrailingSpaces) {
  // In the CHAR column the two values count as equal, so both are found with or without trailing
  // spaces and DISTINCT sees one. VARCHAR keeps the space significant: 'ab ' does not match 'ab'.
  Exec("INSERT INTO v (c, vc) VALUES ('ab', 'ab'), ('ab  ', 'ab ')");
  RunCases(this, &EngineTest::Query,
           {
               {"SELECT count(*) FROM v WHERE c = 'ab'", "2"},
               {"SELECT count(*) FROM v WHERE c = 'ab     '", "2"},
               {"SELECT count(DISTINCT c) FROM v", "1"},
               {"SELECT count(*) FROM v WHERE vc = 'ab'", "1"},
           });
}

TEST_F(EngineTest, NumbersAreHeldExactlyOrRefused) {
  // The scales decide how a value is held. Eighteen nines fit p as an integer, while
  // 1000000000000000000 has a 19th digit and is refused although 64 bits could hold it. Values
  // with decimals are limited by what a double gives back exactly.
  Exec("CREATE TABLE big (p NUMERIC(18,0), q DECIMAL(17,2), r NUMERIC(30,10))");
  Exec("CREATE TABLE tiny (f NUMERIC(15,15))");
  RunCases(
      this, &EngineTest::Query,
      {
          {"INSERT INTO big VALUES (999999999999999999, 123456789012.5, 0.0000000001)", ""},
          {"INSERT INTO big VALUES (-999999999999999999, -999999999999.99, 12345.6789012345)", ""},
          {"SELECT p, q, r FROM big ORDER BY p",
           "-999999999999999999|-999999999999.99|12345.6789012345\n999999999999999999|123456789012."
           "5|1e-10"},
          {"INSERT INTO big (p) VALUES (1000000000000000000)", "ERROR 6004"},
          {"INSERT INTO big (p) VALUES (12345678901234567890)", "ERROR 6004"},  // beyond 64 bits
          {"INSERT INTO big (q) VALUES (12345678901234.56)", "ERROR 6004"},     // 16 digits
          {"INSERT INTO big (r) VALUES (0.00000000001)", "ERROR 6004"},
          {"INSERT INTO big (r) VALUES (1e300)", "ERROR 6004"},
          {"SELECT count(*) FROM big", "2"},
          {"INSERT INTO tiny VALUES (0.000000000000001)", ""},
          {"INSERT INTO tiny VALUES (0.0000000000000001)", "ERROR 6004"},  // 16 decimals
      });
}

// A number with a fraction is held to 15 significant digits: below that every value comes back as
// written, at and above it a value is refused, never given back changed.
TEST_F(EngineTest, DecimalsKeepFifteenDigitsExactlyAndRefuseMore) {
  Exec("CREATE TABLE d (n NUMERIC(18,2), m MONEY, s NUMERIC(6,4))");
  // 1234567890123.45 has 15 digits and is kept; 12345678901234.56 has 16 and is refused. Results
  // of arithmetic get a little tolerance: 0.1 + 0.2 leaves 0.30000000000000004, which counts as
  // 0.3. Dividing 1234567890123.45 by ten leaves a real third decimal and is refused, so the final
  // count still finds the old value.
  RunCases(
      this, &EngineTest::Query,
      {
          {"INSERT INTO d (n) VALUES (99999999999999.99)", "ERROR 6004"},  // was stored as .98
          {"INSERT INTO d (n) VALUES (12345678901234.56)", "ERROR 6004"},
          {"INSERT INTO d (n) VALUES ('99999999999999.99')", "ERROR 6004"},
          {"INSERT INTO d (m) VALUES (999999999999.9999)", "ERROR 6004"},
          {"INSERT INTO d (m) VALUES (0.00001)", "ERROR 6004"},
          {"INSERT INTO d (n) VALUES (1234567890123.45), (-9999999999999.99), (0.01)", ""},
          {"INSERT INTO d (n) VALUES (9999999999999999)", ""},  // whole: held as an integer
          {"INSERT INTO d (m) VALUES (99999999999.9999), (-12345678901.2345), (0.0001)", ""},
          {"INSERT INTO d (s) VALUES (12.5 * 1.1), (0.1 + 0.2)", ""},  // leftovers of arithmetic
          {"SELECT n FROM d WHERE n IS NOT NULL ORDER BY n",
           "-9999999999999.99\n0.01\n1234567890123.45\n9999999999999999"},
          {"SELECT m FROM d WHERE m IS NOT NULL ORDER BY m",
           "-12345678901.2345\n0.0001\n99999999999.9999"},
          {"SELECT count(*) FROM d WHERE n = 1234567890123.45 OR m = 99999999999.9999", "2"},
          {"SELECT sum(n) FROM d WHERE n < 1e14", "-8765432109876.53"},
          {"UPDATE d SET n = n * 10 + 0.01 WHERE n = 1234567890123.45", "ERROR 6004"},  // 16 digits
          {"UPDATE d SET n = n / 10 WHERE n = 1234567890123.45", "ERROR 6004"},  // 3 decimals
          {"SELECT count(*) FROM d WHERE n = 1234567890123.45", "1"},
      });
}

// The test of a real against a decimal column answers as formatting the real at the column's
// decimals and reading the text back does, for every kind of value: decimals and their
// neighbours a few bits away, halves of the last place (where the rounding of the scaled real
// and of its exact value may part), reals of every size, and zeros of either sign.
TEST(EngineFunctions, ARealFitsADecimalAsItsTextReadBackSays) {
  auto by_text = [](double v, int precision, int scale) {
    if (!std::isfinite(v) || std::fabs(v) >= 1e17) return false;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", scale, v);
    const char* p = text + (text[0] == '-' ? 1 : 0);
    while (*p == '0') ++p;
    int integer_digits = 0;
    while (*p >= '0' && *p <= '9') ++p, ++integer_digits;
    std::string fraction = *p == '.' ? p + 1 : "";
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    int significant = integer_digits + static_cast<int>(fraction.size());
    if (integer_digits == 0)
      significant = static_cast<int>(fraction.size() -
                                     std::min(fraction.find_first_not_of('0'), fraction.size()));
    if (significant > 15 || integer_digits > precision - scale) return false;
    const double decimal = std::strtod(text, nullptr);
    return std::fabs(v - decimal) <= 4 * DBL_EPSILON * std::fabs(decimal);
  };
  std::vector<double> values = {0.0,
                                -0.0,
                                0.005,
                                0.015,
                                0.125,
                                2.5,
                                1e-300,
                                12.5 * 1.1,
                                0.1 + 0.2,
                                99999999999999.99,
                                281474976710655.5,
                                281474976710656.5,
                                1234567890123.45,
                                9999999999999999.0,
                                1e16,
                                1e17};
  uint64_t state = 88172645463325252u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    const int scale = static_cast<int>(next() % 8);
    const double unit = std::pow(10.0, -scale);
    const double whole =
        static_cast<double>(next() % 100000000000000u) / std::pow(10.0, next() % 15);
    const double decimal = std::nearbyint(whole / unit) * unit;
    for (const double v :
         {decimal, decimal + unit / 2, decimal - unit / 2, std::nextafter(decimal, 1e300),
          std::nextafter(decimal, -1e300), -decimal,
          static_cast<double>(next() >> 11) * std::pow(2.0, -static_cast<int>(next() % 80))}) {
      values.push_back(v);
      values.push_back(std::nextafter(std::nextafter(v, 1e300), 1e300));
    }
  }
  int fitting = 0;
  for (const double v : values) {
    for (const auto& [precision, scale] : std::vector<std::pair<int, int>>{
             {12, 2}, {18, 2}, {15, 4}, {6, 4}, {30, 0}, {20, 7}, {30, 15}, {30, 16}}) {
      const bool expected = by_text(v, precision, scale);
      fitting += expected ? 1 : 0;
      ASSERT_EQ(RealFitsDecimal(v, precision, scale), expected)
          << std::hexfloat << v << std::defaultfloat << std::setprecision(17) << " " << v
          << " NUMERIC(" << precision << "," << scale << ")";
    }
  }
  EXPECT_GT(fitting, 10000);  // the cases are not all refusals
  // Sixteen digits without decimals, right after a text with a point at that place: only the
  // text of this value counts, not what the buffer held after it.
  EXPECT_FALSE(RealFitsDecimal(1234567890123456.0, 30, 2));
  EXPECT_FALSE(RealFitsDecimal(6573231650943144.0, 30, 0));
}

TEST_F(EngineTest, KeyColumnsRefuseNull) {
  // Plain SQLite would number a missing INTEGER PRIMARY KEY by itself and would let NULL into the
  // other kind of key, so both forms are tested. In k2 the key ('x  ', 1) repeats ('x', 1), since
  // CHAR ignores trailing spaces.
  Exec("CREATE TABLE k1 (id INTEGER PRIMARY KEY, name CHAR(5))");
  Exec("CREATE TABLE k2 (a CHAR(3), b SMALLINT, note MEMO, PRIMARY KEY (a, b DESC))");
  RunCases(this, &EngineTest::Query,
           {
               {"INSERT INTO k1 (name) VALUES ('x')", "ERROR 6009"},
               {"INSERT INTO k1 VALUES (5, 'x')", ""},
               {"INSERT INTO k1 VALUES (5, 'y')", "ERROR 6009"},
               {"INSERT INTO k2 (a, b) VALUES ('x', NULL)", "ERROR 6009"},
               {"INSERT INTO k2 (a, b) VALUES (NULL, 1)", "ERROR 6009"},
               {"INSERT INTO k2 (a, b) VALUES ('x', 1), ('x', 2)", ""},
               {"INSERT INTO k2 (a, b) VALUES ('x  ', 1)", "ERROR 6009"},
               {"SELECT id, name FROM k1", "5|x"},
           });
}

TEST_F(TypesTest, AutoincNumbersRows) {
  // The row with 20 had number 2. After it is deleted the next row gets 3, so a number once given
  // is not used again. A number may be written explicitly, but not a negative one or one already
  // taken.
  RunCases(this, &EngineTest::Query,
           {
               {"INSERT INTO a (x) VALUES (10), (20)", ""},
               {"DELETE FROM a WHERE x = 20", ""},
               {"INSERT INTO a (x) VALUES (30)", ""},
               {"SELECT id, x FROM a ORDER BY id", "1|10\n3|30"},
               {"INSERT INTO a (id, x) VALUES (-1, 0)", "ERROR 6004"},
               {"INSERT INTO a (id, x) VALUES (1, 0)", "ERROR 6009"},
           });
}

TEST_F(TypesTest, TextsAreBytesOfTheHostCodePage) {
  // "Müller" in an 8-bit code page: one byte per letter, not valid UTF-8.
  const std::string name = "M\xfcller";
  // Five bytes fit CHAR(5) and the full six do not, so the length is counted in bytes. Counting
  // them as UTF-8 would go wrong, because 0xfc does not start a valid sequence.
  Exec("INSERT INTO v (c, vc) VALUES ('" + name.substr(0, 5) + "', '\xe4\xf6\xfc')");
  EXPECT_EQ(Query("INSERT INTO v (c) VALUES ('" + name + "')"), "ERROR 6004");
  RunCases(this, &EngineTest::Query,
           {
               {"SELECT c, char_length(c), length(vc) FROM v", "M\xfclle|5|3"},
               {"SELECT substring(vc, 2, 1), left(c, 2), right(vc, 1) FROM v", "\xf6|M\xfc|\xfc"},
               {"INSERT INTO v (vc) VALUES ('\xe4\xf6\xfc\xdf')", "ERROR 6004"},
           });
}

// --- Statements
// ------------------------------------------------------------------------------------

class QueryTest : public EngineTest {
 protected:
  // The gaps in the data are deliberate: Dee has no department, pay or hiring date, and the
  // department 'Empty' has no employee. The outer join, grouping and NULL cases rest on them.
  QueryTest() {
    Exec(
        "CREATE TABLE emp (id INTEGER PRIMARY KEY, name CHAR(10), dept INTEGER, pay NUMERIC(8,2), "
        "hired DATE)");
    Exec("CREATE TABLE dept (id INTEGER, title VARCHAR(20))");
    Exec(
        "INSERT INTO emp VALUES (1, 'Bob', 1, 12.5, '2020-01-15'), (2, 'Ann', 1, 30, "
        "'2019-06-01'), "
        "(3, 'Cid', 2, 20.25, '2021-11-30'), (4, 'Dee', NULL, NULL, NULL)");
    Exec("INSERT INTO dept VALUES (1, 'Sales'), (2, 'Support'), (3, 'Empty')");
  }
};

TEST_F(QueryTest, Selects) {
  // A parameter that is given no value is NULL, so "name = :name" finds nothing while ":a IS NULL"
  // holds for all four rows. NULL sorts first, which makes it the result of DISTINCT TOP 1. Of
  // several statements in one text, the last one's rows come back, and a semicolon inside a string
  // does not split it.
  RunCases(
      this, &EngineTest::Query,
      {
          {"SELECT id, name, pay FROM emp WHERE id = 1", "1|Bob|12.5"},
          {"SELECT e.name, d.title FROM emp e JOIN dept d ON d.id = e.dept ORDER BY e.name",
           "Ann|Sales\nBob|Sales\nCid|Support"},
          {"SELECT d.title, count(e.id) FROM dept d LEFT JOIN emp e ON e.dept = d.id GROUP BY "
           "d.title "
           "ORDER BY d.title",
           "Empty|0\nSales|2\nSupport|1"},
          {"SELECT dept, sum(pay) FROM emp GROUP BY dept HAVING sum(pay) > 25 ORDER BY dept",
           "1|42.5"},
          {"SELECT DISTINCT dept FROM emp WHERE dept IS NOT NULL ORDER BY dept DESC", "2\n1"},
          {"SELECT name FROM emp WHERE dept IN (SELECT id FROM dept WHERE title LIKE 'Sup%')",
           "Cid"},
          {"SELECT (SELECT max(pay) FROM emp) - (SELECT min(pay) FROM emp)", "17.5"},
          {"SELECT name FROM emp WHERE id = 1 UNION SELECT title FROM dept WHERE id = 3 ORDER BY 1",
           "Bob\nEmpty"},
          {"SELECT name FROM emp UNION ALL SELECT name FROM emp WHERE id = 1 ORDER BY 1 LIMIT 2",
           "Ann\nBob"},
          {"SELECT TOP 2 name FROM emp ORDER BY pay DESC", "Ann\nCid"},
          {"SELECT DISTINCT TOP 1 dept FROM emp ORDER BY dept", "NULL"},
          {"SELECT name FROM emp WHERE id IN (SELECT TOP 1 id FROM emp ORDER BY id DESC)", "Dee"},
          {"select top 1 name from emp order by name; ", "Ann"},
          {"SELECT name FROM emp WHERE name = :name", ""},
          {"SELECT count(*), :missing IS NULL FROM emp WHERE :a IS NULL", "4|1"},
          {"SELECT name FROM emp WHERE hired > '2020-01-01' ORDER BY hired", "Bob\nCid"},
          {"SELECT 'a;b', name FROM emp WHERE id = 1", "a;b|Bob"},
          {"SELECT name FROM emp WHERE id = 1 -- a comment", "Bob"},
          {"SELECT 1; SELECT 2", "2"},
      });
}

TEST_F(QueryTest, ResultColumnsCarryTheirTablesDeclaredTypes) {
  // A type is passed on only where the values surely come from one column. A subquery keeps it,
  // and so does a query that has a UNION merely in its condition, but a UNION in the result itself
  // loses it.
  const struct {
    const char* sql;
    const char* types;
  } cases[] = {
      {"SELECT e.name AS who, d.title, pay, hired FROM emp e JOIN dept d ON d.id = e.dept",
       "CHAR(10)|VARCHAR(20)|NUMERIC(8,2)|DATE"},
      {"SELECT x.name FROM (SELECT name FROM emp) x", "CHAR(10)"},
      {"SELECT name || '', count(*), max(pay) FROM emp GROUP BY name", "||"},
      // A compound's values may come from other columns than its first branch's.
      {"SELECT name FROM emp UNION SELECT title FROM dept", ""},
      {"SELECT x.name FROM (SELECT name FROM emp UNION ALL SELECT title FROM dept) x", ""},
      {"SELECT name FROM emp WHERE id IN (SELECT id FROM emp UNION SELECT id FROM dept)",
       "CHAR(10)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Types(c.sql), c.types) << c.sql;
}

TEST_F(QueryTest, Changes) {
  // The steps build on each other. Doubling 12.5 and 30 gives 25 and 60, the sum of 85, and that
  // 25 is what the later factor of 1.1 is applied to. Deleting the employee without a department
  // leaves the three rows counted at the end.
  RunCases(
      this, &EngineTest::Query,
      {
          {"UPDATE emp SET pay = pay * 2 WHERE dept = 1", ""},
          {"SELECT sum(pay) FROM emp WHERE dept = 1", "85"},
          // 20.25 * 1.1 is 22.275 as a decimal: a third decimal is refused, but the noise that
          // arithmetic on doubles leaves (25 * 1.1 = 27.500000000000004) is not.
          {"UPDATE emp SET pay = pay * 1.1 WHERE id = 3", "ERROR 6004"},
          {"UPDATE emp SET pay = pay * 1.1 WHERE id = 1", ""},
          {"SELECT round(pay, 2) FROM emp WHERE id = 1", "27.5"},
          {"DELETE FROM emp WHERE dept IS NULL", ""},
          {"INSERT INTO dept (id, title) SELECT id + 10, upper(name) FROM emp WHERE dept = 1", ""},
          {"SELECT id, title FROM dept WHERE id > 10 ORDER BY id", "11|BOB\n12|ANN"},
          {"INSERT INTO emp (id, name) VALUES (:id, 'Eve')", "ERROR 6009"},  // a key is never NULL
          {"SELECT count(*) FROM emp", "3"},
      });
}

TEST_F(QueryTest, Functions) {
  // These pin the dialect where it differs from what one might expect: CONCAT skips NULL, ROUND
  // goes away from zero so -2.5 becomes -3, FLOOR and CEILING leave an integer an integer, MOD
  // takes the sign of its first argument and gives NULL for a zero divisor, and a text that is no
  // date has no month.
  RunCases(
      this, &EngineTest::Query,
      {
          {"SELECT IIF(pay > 20, 'high', 'low'), IFNULL(dept, -1), COALESCE(NULL, pay, 0) FROM emp "
           "WHERE id = 1",
           "low|1|12.5"},
          {"SELECT UPPER('abC'), LOWER('AbC'), TRIM('  x  '), LTRIM('  x'), RTRIM('x  ') || '|'",
           "ABC|abc|x|x|x|"},
          {"SELECT SUBSTRING('abcdef', 2, 3), SUBSTRING('abcdef', 5), LEFT('abcdef', 2), "
           "RIGHT('abcdef', 2), LEFT('ab', 5), RIGHT('ab', 0)",
           "bcd|ef|ab|ef|ab|"},
          {"SELECT CHAR_LENGTH('abc'), CHAR_LENGTH(''), CHAR_LENGTH(NULL)", "3|0|NULL"},
          {"SELECT CONCAT('a', NULL, 'b', 1, 2.5)", "ab12.5"},
          {"SELECT CAST('12' AS INTEGER) + 1, CAST(12 AS CHAR(5)) || 'x', CAST(7 AS DOUBLE) / 2",
           "13|12x|3.5"},
          {"SELECT ROUND(12.345, 2), ROUND(-2.5), ROUND(12.5, 0), ABS(-3), ABS(-2.5)",
           "12.35|-3.0|13.0|3|2.5"},
          {"SELECT FLOOR(2.7), FLOOR(-2.5), CEILING(2.1), CEILING(-2.5), FLOOR(3), CEILING(3)",
           "2.0|-3.0|3.0|-2.0|3|3"},
          {"SELECT MOD(7, 3), MOD(-7, 3), MOD(7.5, 2), MOD(7, 0)", "1|-1|1.5|NULL"},
          {"SELECT YEAR(hired), MONTH(hired), DAYOFMONTH(hired) FROM emp WHERE id = 3",
           "2021|11|30"},
          {"SELECT YEAR('2024-05-06 10:11:12'), YEAR(NULL), MONTH('junk')", "2024|NULL|NULL"},
          {"SELECT length(CURDATE()), length(CURTIME()), length(NOW())", "10|8|19"},
          {"SELECT CURDATE() = date('now', 'localtime'), substr(NOW(), 1, 10) = CURDATE()", "1|1"},
          {"SELECT name FROM emp e LEFT JOIN dept d ON d.id = e.dept WHERE LEFT(name, 1) = 'A'",
           "Ann"},
      });
}

TEST_F(QueryTest, AFunctionStoredInADeclaredColumnMustFitIt) {
  Exec("CREATE TABLE log (d DATE, t TIME, ts TIMESTAMP)");
  // Function results pass through the same checks as literals, so the clock functions must yield
  // exactly the text forms that DATE, TIME and TIMESTAMP columns accept.
  Exec("INSERT INTO log VALUES (CURDATE(), CURTIME(), NOW())");
  EXPECT_EQ(Query("SELECT count(*) FROM log WHERE d = CURDATE()"), "1");
}

TEST_F(EngineTest, JoinsOfManyTables) {
  std::string select = "SELECT t0.n";
  std::string from = " FROM t0";
  // Fourteen tables are more than the ten databases SQLite attaches by default. Each holds one row
  // with its own number, so the cross join has a single row, and the sum of 0 to 13 is 91; a table
  // missing or taken twice would change it.
  for (int i = 0; i < 14; ++i) {
    const std::string t = "t" + std::to_string(i);
    Exec("CREATE TABLE " + t + " (n INTEGER)");
    Exec("INSERT INTO " + t + " VALUES (" + std::to_string(i) + ")");
    if (i > 0) {
      select += " + " + t + ".n";
      from += " CROSS JOIN " + t;
    }
  }
  EXPECT_EQ(Query(select + from), "91");
}

TEST_F(EngineTest, MoreTablesThanCanBeAttachedAtOnce) {
  // Tables are attached as statements name them and let go of when least recently used.
  for (int i = 0; i < 130; ++i) {
    const std::string t = "t" + std::to_string(i);
    Exec("CREATE TABLE " + t + " (n INTEGER); INSERT INTO " + t + " VALUES (" + std::to_string(i) +
         ")");
  }
  EXPECT_EQ(Query("SELECT n FROM t0"), "0");
  EXPECT_EQ(Query("SELECT n FROM t129"), "129");
  EXPECT_EQ(Query("SELECT count(*) FROM t5, t128"), "1");
}

// --- Transactions
// ----------------------------------------------------------------------------------

TEST_F(EngineTest, TransactionsSpanCalls) {
  Exec("CREATE TABLE t (n INTEGER)");
  Exec("CREATE TABLE u (n INTEGER)");
  // The rollback must undo the inserts in both files, so two tables are written. The second
  // transaction then shows that refusals inside it, of table changes and of a bad value, neither
  // end it nor undo the work done before them.
  Exec("BEGIN TRANSACTION");
  Exec("INSERT INTO t VALUES (1)");
  Exec("INSERT INTO u VALUES (1)");
  Exec("ROLLBACK");
  EXPECT_EQ(Query("SELECT (SELECT count(*) FROM t) + (SELECT count(*) FROM u)"), "0");
  Exec("BEGIN TRANSACTION");
  Exec("INSERT INTO t VALUES (2)");
  EXPECT_EQ(Query("CREATE TABLE w (n INTEGER)"), "ERROR 6008");
  EXPECT_EQ(Query("DROP TABLE u"), "ERROR 6008");
  EXPECT_EQ(Query("INSERT INTO t VALUES ('x')"), "ERROR 6004");  // the transaction goes on
  Exec("INSERT INTO u VALUES (2)");
  Exec("COMMIT");
  EXPECT_EQ(Query("SELECT t.n, u.n FROM t, u"), "2|2");
  EXPECT_FALSE(Exists(dir_ / "w.qdt"));
  // The transaction is over by now, so a further COMMIT has nothing to end and is an error.
  EXPECT_EQ(Query("COMMIT"), "ERROR 6001");
}

TEST_F(EngineTest, TablesJoinATransactionAsItsStatementsNameThem) {
  LocalSession other(dir_.path());
  Exec("CREATE TABLE t (n INTEGER)");
  Exec("BEGIN");
  Exec("INSERT INTO t VALUES (1)");
  // The other session makes the table while this one is in the middle of its transaction. The
  // rollback must cover the row added to it, so joining late has to mean joining fully.
  other.Execute("CREATE TABLE late (n INTEGER)\n");
  Exec("INSERT INTO late VALUES (1)");  // made after the transaction began, it joins all the same
  Exec("ROLLBACK");
  EXPECT_EQ(Query("SELECT (SELECT count(*) FROM t) + (SELECT count(*) FROM late)"), "0");
}

TEST_F(EngineTest, FilesThatAreNoTablesAreSkippedAndNamedWhenUsed) {
  Exec("CREATE TABLE t (n INTEGER)");
  // Three kinds of unusable file lie beside the good table: arbitrary bytes, an empty file and a
  // genuine database without the engine's own table. The transaction on t must work in spite of
  // them.
  test::WriteFile(dir_ / "junk.qdt", "not a table at all");
  test::WriteFile(dir_ / "empty.qdt", "");
  {
    sqlite3* db = nullptr;  // an SQLite database without the engine's columns table
    sqlite3_open((dir_ / "plain.qdt").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE plain (n)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  Exec("BEGIN TRANSACTION");
  Exec("INSERT INTO t VALUES (1)");
  Exec("COMMIT");
  EXPECT_EQ(Query("SELECT count(*) FROM t"), "1");
  for (const char* name : {"junk", "empty", "plain"}) {
    const std::string message = ErrorOf(std::string("SELECT * FROM ") + name);
    // Searching backwards from position 0 can match only at the start, so this checks the
    // message's beginning. The file name is wanted as well, since it tells the user which file is
    // at fault.
    EXPECT_EQ(message.rfind("Error 6010", 0), 0u) << message;
    EXPECT_NE(message.find(std::string(name) + ".qdt"), std::string::npos) << message;
  }
  // A column of that name is no use of the file.
  Exec("CREATE TABLE u (junk INTEGER)");
  EXPECT_EQ(Query("SELECT junk FROM u"), "");
}

TEST_F(EngineTest, ATransactionUsesTheTablesItNamesUpToTheLimit) {
  // There are ten more tables than may be attached, so they cannot all be held at once and the
  // transaction must pick up those it names.
  for (size_t i = 0; i < kMaxAttached + 10; ++i) {
    Exec("CREATE TABLE t" + std::to_string(i) + " (n INTEGER)");
  }
  Exec("BEGIN TRANSACTION");
  // Tables far apart in the directory's order, more of them than fit at once over the
  // transaction's life only when each is used once.
  Exec("INSERT INTO t0 VALUES (1)");
  Exec("INSERT INTO t" + std::to_string(kMaxAttached + 9) + " VALUES (1)");
  Exec("INSERT INTO t77 VALUES (1)");
  Exec("COMMIT");
  EXPECT_EQ(Query("SELECT count(*) FROM t0, t77, t" + std::to_string(kMaxAttached + 9)), "1");

  Exec("BEGIN TRANSACTION");
  // This loop uses up the limit exactly, so the next table is one too many. No table already in
  // the transaction can be let go to make room, which is why the statement is refused.
  for (size_t i = 0; i < kMaxAttached; ++i) {
    Exec("INSERT INTO t" + std::to_string(i) + " VALUES (2)");
  }
  const std::string message =
      ErrorOf("INSERT INTO t" + std::to_string(kMaxAttached) + " VALUES (2)");
  EXPECT_EQ(message.rfind("Error 6007", 0), 0u) << message;
  EXPECT_NE(message.find("transaction may use at most " + std::to_string(kMaxAttached)),
            std::string::npos)
      << message;
  Exec("ROLLBACK");  // the transaction goes on after the refusal, and rolls back whole
  // The 2 written to t5 is gone, so the refusal did not spoil the transaction's ability to undo
  // its earlier statements.
  EXPECT_EQ(Query("SELECT count(*) FROM t5"), "0");
}

// --- Statements the engine admits
// -------------------------------------------------------------------------

TEST_F(EngineTest, OnlyAdmittedStatementsAndPragmasRun) {
  Exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (7)");
  // The path lies in the test's own directory, so the check below can tell whether a refused
  // VACUUM INTO wrote a copy.
  const std::string copy = dir_ / "copy.db";
  for (const std::string& sql : std::vector<std::string>{
           "VACUUM", "VACUUM INTO '" + copy + "'", "vacuum t INTO '" + copy + "'",
           "PRAGMA writable_schema = 1", "PRAGMA t.writable_schema = ON",
           "PRAGMA journal_mode = OFF", "PRAGMA t.table_info(t)", "PRAGMA table_info = 1",
           "CREATE TEMP TABLE x (a)", "CREATE VIEW v AS SELECT 1",
           "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t; END",
           "CREATE VIRTUAL TABLE x USING fts4(a)", "ANALYZE", "REINDEX", "EXPLAIN SELECT 1",
           "DETACH t",
           // The second fence, inside SQLite: what the text's first words do not show.
           "WITH x AS (SELECT 1) INSERT INTO t.qbx_columns VALUES ('a', 'INTEGER')",
           "UPDATE t.qbx_columns SET type = 'BLOB'", "DELETE FROM t.qbx_columns",
           "SELECT * FROM t.sqlite_schema WHERE 0; PRAGMA t.writable_schema = 1"}) {
    // The refusal comes with the same code whether the first words give the statement away or not.
    // The statements that reach for qbx_columns matter most: that table holds the declared types.
    const std::string message = ErrorOf(sql);
    EXPECT_EQ(message.rfind("Error 6001", 0), 0u) << sql << "\n" << message;
  }
  EXPECT_NE(ErrorOf("VACUUM INTO 'x.db'").find("statement not admitted: VACUUM INTO 'x.db'"),
            std::string::npos);
  EXPECT_FALSE(Exists(dir_ / "copy.db"));
  EXPECT_EQ(Query("SELECT n FROM t"), "7");
  // Reading the engine's table of columns is allowed even though writing it is not, and it still
  // says INTEGER after the attempts above.
  EXPECT_EQ(Query("SELECT type FROM t.qbx_columns"), "INTEGER");
  // The declaration in the file itself says INT, while the declared type INTEGER is kept in
  // qbx_columns. The fields are the column's position, name, type, not-null flag, default and
  // place in the key.
  EXPECT_EQ(Query("PRAGMA table_info(t)"), "0|n|INT|0|NULL|0");
  Exec("CREATE INDEX ix ON t (n); DROP INDEX ix");
  EXPECT_EQ(Query("SELEC 1").rfind("ERROR 6001", 0), 0u);  // SQLite's syntax error
}

TEST_F(EngineTest, ATableNameIsTakenInEveryLetterCase) {
  Exec("CREATE TABLE Orders (n INTEGER); INSERT INTO orders VALUES (1)");
  EXPECT_EQ(Query("CREATE TABLE ORDERS (m INTEGER)"), "ERROR 6003");
  // Without an error, and without making a second table: the next query still finds the row of the
  // first one.
  EXPECT_EQ(Query("CREATE TABLE IF NOT EXISTS oRdErS (m INTEGER)"), "");
  EXPECT_EQ(Query("SELECT count(*) FROM ORDERS"), "1");
}

TEST_F(EngineTest, DropIndexFindsTheIndexAmongManyTables) {
  // DROP INDEX names no table, and there are more tables than can be attached at once. The index
  // sits in the last one, so looking at just the attached tables may not be enough to find it.
  for (size_t i = 0; i < kMaxAttached + 5; ++i) {
    Exec("CREATE TABLE t" + std::to_string(i) + " (n INTEGER)");
  }
  Exec("CREATE INDEX far_ix ON t" + std::to_string(kMaxAttached + 4) + " (n)");
  Exec("SELECT count(*) FROM t0");
  Exec("DROP INDEX far_ix");
  // With IF EXISTS a missing index passes quietly; the same statement without it reports the
  // error. Together they show that the first DROP really removed the index.
  EXPECT_EQ(Query("DROP INDEX IF EXISTS far_ix"), "");
  EXPECT_EQ(Query("DROP INDEX far_ix").rfind("ERROR 6001", 0), 0u);
}

// --- Looking tables up ---------------------------------------------------------------------------

// Counts the listings of one directory.
class ListingCounter : public os::EnvWrapper {
 public:
  explicit ListingCounter(std::string directory)
      : EnvWrapper(os::Env::Default()), directory_(std::move(directory)) {}
  os::Status ListFiles(const std::string& directory, std::vector<std::string>* names) override {
    if (directory == directory_) ++listings;
    return EnvWrapper::ListFiles(directory, names);
  }
  int listings = 0;

 private:
  const std::string directory_;
};

// Statements find the tables they name by their names, in any letter case (a double-byte
// character of the code page whose second byte is a letter among them), and never list the data
// directory; a session that opens it again in this process lists it only after another program
// changed it.
TEST_F(EngineTest, StatementsAndSessionsNeedNoListingOfTheDirectory) {
  TempDir dir;
  ListingCounter env(dir.path());
  setenv(os::kCodePageSetting, "932", 1);
  // A katakana letter whose second byte is 'A', then b; the statements name it with a capital B.
  const std::string dbcs =
      "\x83\x41"
      "b";
  const std::string dbcs_upper =
      "\x83\x41"
      "B";
  {
    LocalSession session(dir.path(), &env);
    session.Execute("CREATE TABLE a (n INTEGER); CREATE TABLE b (n INTEGER)\n");
    session.Execute("CREATE TABLE " + dbcs + " (n INTEGER)\n");
    session.Execute("INSERT INTO a VALUES (1); INSERT INTO b VALUES (1)\n");
  }
  for (int i = 0; i < 20; ++i) test::WriteFile(dir / ("t" + std::to_string(i) + ".qdt"), "");
  env.listings = 0;
  {
    LocalSession session(dir.path(), &env);  // another program added files: one listing
    EXPECT_EQ(env.listings, 1);
  }
  env.listings = 0;
  {
    LocalSession session(dir.path(), &env);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"UPDATE A SET n = n + 1", ""},
        {"SELECT a.n, B.n FROM a JOIN b ON a.n > b.n", "2|1"},
        {"SELECT count(*) FROM a.a", "1"},
        {"PRAGMA table_info(b)", "0|n|INT|0|NULL|0"},
        {"INSERT INTO " + dbcs_upper + " VALUES (7)", ""},
        {"SELECT n FROM " + dbcs_upper, "7"},
        {"BEGIN", ""},
        {"INSERT INTO b SELECT n FROM a", ""},
        {"SELECT count(*) FROM b", "2"},
        {"COMMIT", ""},
    };
    for (const auto& [sql, expected] : cases) EXPECT_EQ(Query(session, sql), expected) << sql;
  }
  EXPECT_EQ(env.listings, 0);
  // A file another program adds while a transaction runs, between statements that change no
  // entry of the directory, is not taken for this process's own when the commit removes the
  // journal: the next session looks.
  {
    LocalSession session(dir.path(), &env);
    for (const char* sql : {"BEGIN", "INSERT INTO a VALUES (5)", "INSERT INTO a VALUES (6)"}) {
      EXPECT_EQ(Query(session, sql), "") << sql;
    }
    // Past the tick of the file system's clock in which the journal came.
    os::Env::Default()->SleepForMicroseconds(50000);
    test::WriteFile(dir / "x.qdt", "");
    EXPECT_EQ(Query(session, "INSERT INTO a VALUES (7)"), "");
    EXPECT_EQ(Query(session, "COMMIT"), "");
  }
  EXPECT_EQ(env.listings, 0);
  {
    LocalSession session(dir.path(), &env);
    EXPECT_EQ(env.listings, 1);
  }
  unsetenv(os::kCodePageSetting);
}

// A table file is looked at again before it is attached whenever it is not the very file that
// proved a table before: replaced under its name, or changed in place by another program.
TEST_F(EngineTest, AFileReplacedOrChangedByAnotherProgramIsCheckedAgain) {
  TempDir dir;
  LocalSession session(dir.path());
  session.Execute("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)\n");
  session.Execute("CREATE TABLE u (n INTEGER); INSERT INTO u VALUES (1), (2)\n");
  // The file rests long enough for its identity to be kept (its times are a tick coarse).
  auto settle = [&](const std::string& name) {
    os::FileIdentity identity;
    for (int i = 0; i < 200 && !(os::GetFileIdentity(dir / name, &identity) && identity.settled);
         ++i) {
      os::Env::Default()->SleepForMicroseconds(50000);
    }
    ASSERT_TRUE(identity.settled);
  };
  settle("t.qdt");
  EXPECT_EQ(Query(session, "SELECT count(*) FROM t"), "1");
  EXPECT_EQ(Query(session, "SELECT count(*) FROM t"), "1");
  // Replaced: a file that is no table, then u's file (a table of another name).
  test::WriteFile(dir / "junk", "not a table");
  ASSERT_EQ(std::rename((dir / "junk").c_str(), (dir / "t.qdt").c_str()), 0);
  EXPECT_EQ(Query(session, "SELECT count(*) FROM t"), "ERROR 6010");
  std::filesystem::copy_file(dir / "u.qdt", dir / "copy");
  ASSERT_EQ(std::rename((dir / "copy").c_str(), (dir / "t.qdt").c_str()), 0);
  EXPECT_EQ(Query(session, "SELECT count(*) FROM t"), "ERROR 6010");
  // Changed in place: the table dropped from the file that had proved one.
  settle("u.qdt");
  EXPECT_EQ(Query(session, "SELECT count(*) FROM u"), "2");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "u.qdt").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "DROP TABLE u; CREATE TABLE v (n)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  EXPECT_EQ(Query(session, "SELECT count(*) FROM u"), "ERROR 6010");
}

// --- Errors
// ----------------------------------------------------------------------------------------

TEST_F(QueryTest, ErrorsNameWhatFailed) {
  struct ErrorCase {
    const char* sql;
    const char* expected;  // the start of the message, then a part it must contain
    const char* contains;
  };
  const ErrorCase cases[] = {
      {"SELECT * FORM emp", "Error 6001: near \"FORM\": syntax error",
       "position 10 of: SELECT * FORM emp"},
      {"SELECT nope FROM emp", "Error 6001: no such column: nope", "SELECT nope FROM emp"},
      {"SELECT * FROM missing", "Error 6002: table \"missing\" not found", ""},
      {"INSERT INTO emp (id) VALUES (1)", "Error 6009: UNIQUE constraint failed: emp.id", ""},
      {"INSERT INTO emp (id, pay) VALUES (9, 123456.789)",
       "Error 6004: a value does not fit column \"pay\"", "(NUMERIC(8,2)) of table \"emp\""},
      {"", "Error 6001: the SQL text holds no statement", ""},
      {"ALTER TABLE emp RENAME TO x", "Error 6001: ALTER TABLE emp", ""},
      {"ATTACH DATABASE 'other.db' AS o", "Error 6001: ATTACH and DETACH are not available", ""},
  };
  // The start of each message is compared exactly and the rest by a part it must contain; an empty
  // part matches anything. Positions count from one: in "SELECT * FORM emp" the F is the tenth
  // character.
  for (const ErrorCase& c : cases) {
    const std::string message = ErrorOf(c.sql);
    EXPECT_EQ(message.rfind(c.expected, 0), 0u) << c.sql << "\n" << message;
    EXPECT_NE(message.find(c.contains), std::string::npos) << c.sql << "\n" << message;
  }
}

TEST_F(EngineTest, AMissingOrDamagedDirectoryOrFileIsReported) {
  try {
    // The constructor itself must report the directory; it may not wait for the first statement.
    // The message has to carry the name that was asked for.
    LocalSession missing(dir_ / "nope");
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), kErrDirectory);
    EXPECT_NE(std::string(e.what()).find("nope"), std::string::npos);
  }
  // The content is as long as a typical database page, so the file cannot be told from a table by
  // being too short.
  test::WriteFile(dir_ / "junk.qdt", std::string(4096, 'x'));
  const std::string message = ErrorOf("SELECT * FROM junk");
  EXPECT_EQ(message.rfind("Error 6010", 0), 0u) << message;
  EXPECT_NE(message.find("junk.qdt"), std::string::npos) << message;
  EXPECT_EQ(Query("DROP TABLE junk"), "");  // a damaged table can still be dropped
}

// --- Table lookup and the structure copy --------------------------------------------------------

class CopyTest : public EngineTest {
 protected:
  // The table carries what a copy could lose: a numbering column, a default, NOT NULL, a unique
  // constraint, a separate index and declared types. It has one row, which must not be copied. The
  // name is in mixed case to test lookup.
  CopyTest() {
    Exec(
        "CREATE TABLE Src (id AUTOINC, name CHAR(10) NOT NULL DEFAULT 'x', pay NUMERIC(8,2), "
        "UNIQUE (name))");
    Exec("CREATE INDEX src_pay ON src (pay)");
    Exec("INSERT INTO src (name, pay) VALUES ('Bob', 1.5)");
  }
  // The lookup is inside the try along with the copy, so a table that cannot be found and a target
  // that cannot be written both come back as a code.
  std::string Copy(const std::string& table, const std::string& target) {
    try {
      session_.CopyTableStructure(session_.FindTable(table), target);
      return "";
    } catch (const EngineError& e) {
      return "ERROR " + std::to_string(e.code());
    }
  }
};

// On a file system that tells letter case apart, SRC.qdt would be a free name. The refusal must
// therefore come from comparing names without case, because two such tables could not be told
// apart in a statement.
TEST_F(CopyTest, RefusesATargetNamedLikeATableInAnotherLetterCase) {
  const std::string message = [&] {
    try {
      session_.CopyTableStructure(session_.FindTable("src"), dir_ / "SRC.qdt");
      return std::string();
    } catch (const EngineError& e) {
      return std::string(e.what());
    }
  }();
  EXPECT_EQ(message.rfind("Error 7001", 0), 0u) << message;
  EXPECT_NE(message.find("Src.qdt"), std::string::npos) << message;
  EXPECT_FALSE(Exists(dir_ / "SRC.qdt"));
  // A name that differs by more than letter case is accepted, even in the same directory as the
  // source.
  EXPECT_EQ(Copy("src", dir_ / "Src2.qdt"), "");
  EXPECT_EQ(Query("SELECT count(*) FROM src"), "1");
}

TEST_F(CopyTest, FindsATableByNameFileNameOrPath) {
  const struct {
    std::string lookup;
    std::string expected;
  } cases[] = {
      {"src", "Src"},
      {"SRC", "Src"},
      {"Src.qdt", "Src"},
      {"src.QDT", "Src"},
      {dir_ / "Src.qdt", "Src"},
      {".\\Src.qdt", "Src"},
  };
  // Whatever way the table is looked up, the name given back is the one it was created with. The
  // last case uses a backslash, which must work as a separator on this platform as well.
  for (const auto& c : cases) EXPECT_EQ(session_.FindTable(c.lookup).name, c.expected) << c.lookup;
  EXPECT_EQ(Copy("nope", dir_ / "x.qdt"), "ERROR 6002");
  EXPECT_EQ(Copy(dir_ / "nope.qdt", dir_ / "x.qdt"), "ERROR 6002");
  test::WriteFile(dir_ / "junk.qdt", "not a table");
  EXPECT_EQ(Copy("junk", dir_ / "x.qdt"), "ERROR 6010");
  EXPECT_FALSE(Exists(dir_ / "x.qdt"));
}

TEST_F(CopyTest, CopiesTheStructureWithoutTheRows) {
  TempDir dest;
  ASSERT_EQ(Copy("src", dest / "Copy.qdt"), "");
  // The copy is opened by a session of its own in another directory, so what it shows comes from
  // the copied file and not from anything the first session remembers.
  LocalSession copy_session(dest.path());
  EXPECT_EQ(Query("SELECT count(*) FROM src"), "1");
  EXPECT_EQ(Query(copy_session, "SELECT count(*) FROM copy"), "0");
  // Neither row gives a name, so both take the default 'x' and the second breaks the unique
  // constraint. This one statement shows that default and constraint were copied. It is undone
  // whole, and the next row accepted gets number 1.
  EXPECT_EQ(Query(copy_session, "INSERT INTO copy (pay) VALUES (1.5), (2)"), "ERROR 6009");
  EXPECT_EQ(Query(copy_session, "INSERT INTO copy (name, pay) VALUES ('a', 1.5)"), "");
  EXPECT_EQ(Query(copy_session, "INSERT INTO copy (name, pay) VALUES ('b', 1.555)"), "ERROR 6004");
  EXPECT_EQ(Query(copy_session, "INSERT INTO copy (name) VALUES ('a')"), "ERROR 6009");
  EXPECT_EQ(Query(copy_session, "SELECT id, name, pay FROM copy"), "1|a|1.5");
  std::unique_ptr<Cursor> cursor = copy_session.OpenCursor("SELECT * FROM copy\n");
  std::string types;
  for (const ResultColumn& c : cursor->Columns()) types += c.Declared() + "|";
  EXPECT_EQ(types, "AUTOINC|CHAR(10)|NUMERIC(8,2)|");
  // The cursor was opened but never read, and an unfinished cursor keeps its table file open, so
  // it is let go here.
  cursor.reset();
  EXPECT_EQ(
      Query(copy_session,
            "SELECT count(*) FROM copy.sqlite_schema WHERE type = 'index' AND name = 'src_pay'"),
      "1");
}

TEST_F(CopyTest, RefusesAnExistingTargetAndLongPaths) {
  test::WriteFile(dir_ / "taken.qdt", "keep me");
  EXPECT_EQ(Copy("src", dir_ / "taken.qdt"), "ERROR 7001");
  EXPECT_EQ(test::ReadFile(dir_ / "taken.qdt"), "keep me");
  // The source is its own target here; the query after it shows that the row is still there. A
  // directory as target counts as existing too.
  EXPECT_EQ(Copy("src", dir_ / "Src.qdt"), "ERROR 7001");
  EXPECT_EQ(Query("SELECT count(*) FROM src"), "1");
  EXPECT_EQ(Copy("src", dir_.path()), "ERROR 7001");

  // 260 characters are allowed, 261 are not.
  const std::string deep = dir_.path() + "/" + std::string(260 - dir_.path().size() - 106, 'd');
  std::filesystem::create_directory(deep);
  const std::string at_limit = deep + "/" + std::string(100, 'b') + ".qdt";
  const std::string beyond = deep + "/" + std::string(101, 'c') + ".qdt";
  ASSERT_EQ(at_limit.size(), 260u);
  EXPECT_EQ(Copy("src", at_limit), "");
  EXPECT_EQ(Copy("src", beyond), "ERROR 7002");
  EXPECT_EQ(Copy("src", dir_ / "missing/x.qdt"), "ERROR 7003");
  EXPECT_EQ(Copy("src", dir_ / "bad name.qdt"), "ERROR 6001");
  // The listing covers the top directory alone, so the copy that succeeded in the deep one does
  // not appear.
  EXPECT_EQ(FilesIn(dir_.path()), "Src.qdt taken.qdt");  // nothing half-written is left
}

// A target named with double-byte characters of the host's code page (932 here), trail bytes
// 0x5C among them, is a table name: the copy is made, long names too (their temporary names put
// the tag in place of whole characters, whichever byte a character begins on), and the copy in
// the data directory answers statements by its name. In a single-byte code page the same bytes
// hold a backslash, which no table name has.
TEST_F(CopyTest, TargetsMayBeNamedWithDoubleByteCharacters) {
  struct CodePage {
    explicit CodePage(const char* number) { setenv(os::kCodePageSetting, number, 1); }
    ~CodePage() { unsetenv(os::kCodePageSetting); }
  };
  const std::string kNou = "\x94\x5C";   // 能
  const std::string kYo = "\x97\x5C";    // 予
  const std::string kHyou = "\x95\x5C";  // 表
  const std::string kSo = "\x83\x5C";    // ソ
  std::string even;
  for (int i = 0; i < 10; ++i) even += kHyou;
  const std::string odd = "n" + even;
  TempDir dest;
  {
    const CodePage japanese("932");
    for (const std::string& name : {kNou + kYo, even, odd, kSo}) {
      EXPECT_EQ(Copy("src", dest / (name + ".qdt")), "") << name;
      EXPECT_TRUE(Exists(dest / (name + ".qdt"))) << name;
    }
    EXPECT_EQ(Copy("src", dest / (kSo + ".QDT")), "ERROR 7001");
    EXPECT_EQ(Copy("src", dir_ / (kNou + kYo + ".qdt")), "");
    EXPECT_EQ(Query("INSERT INTO \"" + kNou + kYo + "\" (name) VALUES ('a')"), "");
    EXPECT_EQ(Query("SELECT name FROM \"" + kNou + kYo + "\""), "a");
    EXPECT_EQ(Query("CREATE TABLE \"" + kHyou + kSo + "\" (a INTEGER)"), "");
    EXPECT_TRUE(Exists(dir_ / (kHyou + kSo + ".qdt")));
  }
  EXPECT_EQ(FilesIn(dest.path()).find('~'), std::string::npos) << FilesIn(dest.path());
  const CodePage western("1252");
  EXPECT_EQ(Query("CREATE TABLE \"x" + kHyou + "\" (a INTEGER)"), "ERROR 6001");
}

}  // namespace
}  // namespace qbx::engine

namespace qbx::engine {
namespace {

// How many of this process's open files are table files of `dir`.
int OpenTableFiles(const std::string& dir) {
  // This relies on Linux, where /proc/self/fd has one link for each open file of the process. The
  // session lives in this process, so its open files are among them.
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The overload with an error code is used because a descriptor can be gone by the time its
    // link is read; such an entry is left out instead of raising an exception.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    // The path must start with the directory and end in the table extension, so journals and
    // session files are not counted.
    if (!error && target.rfind(dir, 0) == 0 && target.size() > 4 &&
        target.compare(target.size() - 4, 4, ".qdt") == 0) {
      ++count;
    }
  }
  return count;
}

// An idle session holds no table file open, so other processes may drop or replace its tables
// (on Windows an open file cannot be removed); a transaction or an unfinished cursor keeps them.
TEST_F(EngineTest, IdleSessionHoldsNoTableFileOpen) {
  Exec("CREATE TABLE a (n INTEGER)");
  Exec("CREATE TABLE b (n INTEGER)");
  Exec("INSERT INTO a VALUES (1), (2)");
  // The links under /proc show resolved paths. Without resolving the directory too, a symbolic
  // link in its path would make the count 0 and the checks for closed files pass for no reason.
  const std::string dir = std::filesystem::canonical(dir_.path()).string();
  EXPECT_EQ(Query("SELECT * FROM a, b"), "");
  EXPECT_EQ(OpenTableFiles(dir), 0);

  // No row has been read yet, but opening the cursor already takes the file. Reading the last row
  // gives it back, even though the cursor object lives on to the end of the test.
  std::unique_ptr<Cursor> cursor = session_.OpenCursor("SELECT n FROM a\n");
  EXPECT_EQ(OpenTableFiles(dir), 1);
  while (cursor->Next()) {
  }
  EXPECT_EQ(OpenTableFiles(dir), 0);  // read to its end, though not yet closed

  Exec("BEGIN TRANSACTION");
  Exec("INSERT INTO a VALUES (3)");
  // The count is 1 although b exists too: a transaction holds just the files it has used, and
  // COMMIT releases them.
  EXPECT_EQ(OpenTableFiles(dir), 1);  // only the tables the transaction names
  Exec("COMMIT");
  EXPECT_EQ(OpenTableFiles(dir), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM a"), "3");
}

// A scan reads the table's pages ahead of itself; what it reads is the table as it is: after
// writes of other sessions between its scans, after its own inside a transaction (more than
// SQLite's page cache holds, so that they reach the file before the commit), and to the table's
// last page, which ends within a window.
TEST_F(EngineTest, ScansReadAheadSeeEveryWrite) {
  LocalSession other(dir_.path());
  // 12,001 rows of some 260 bytes: 3 MiB in some 800 pages, not a whole number of windows.
  Exec("CREATE TABLE t (n INTEGER, pad CHAR(250))");
  Exec(
      "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "WHERE x < 12001) SELECT x, printf('%250d', x) FROM c");
  const std::string sum = "SELECT count(*), sum(n), sum(length(pad)) FROM t";
  EXPECT_EQ(Query(sum), "12001|72018001|3000250");
  EXPECT_EQ(Query(other, "UPDATE t SET n = n + 1"), "");
  EXPECT_EQ(Query(sum), "12001|72030002|3000250");
  EXPECT_EQ(Query(other, "DELETE FROM t WHERE n % 2 = 0"), "");
  EXPECT_EQ(Query(sum), "6000|36012000|1500000");
  EXPECT_EQ(Query("BEGIN"), "");
  EXPECT_EQ(Query(sum), "6000|36012000|1500000");
  EXPECT_EQ(Query("UPDATE t SET n = 0 WHERE n > 6000"), "");
  EXPECT_EQ(Query(sum), "6000|8999999|1500000");
  EXPECT_EQ(Query("INSERT INTO t SELECT n + 1, pad FROM t"), "");
  EXPECT_EQ(Query(sum), "12000|18005998|3000000");
  EXPECT_EQ(Query("UPDATE t SET n = n + 1"), "");
  EXPECT_EQ(Query(sum), "12000|18017998|3000000");
  EXPECT_EQ(Query("COMMIT"), "");
  EXPECT_EQ(Query(other, sum), "12000|18017998|3000000");
  EXPECT_EQ(Query(other, "UPDATE t SET n = 1"), "");
  EXPECT_EQ(Query(sum), "12000|12000|3000000");
}

// The same beneath the engine, on a connection of the engine's file layer whose page cache holds
// two pages: each update writes pages the scan read ahead while the transaction runs, and the
// scan that follows reads them back from the file.
TEST(EngineFiles, PagesReadAheadGoWithTheConnectionsOwnWrites) {
  TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "t.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            VfsFor(os::Env::Default())),
            SQLITE_OK);
  auto exec = [&](const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
  };
  auto sum = [&] {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT sum(n) FROM t", -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const sqlite3_int64 total = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return total;
  };
  exec("CREATE TABLE t (n INTEGER, pad TEXT)");
  exec(
      "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "WHERE x < 5000) SELECT x, printf('%250d', x) FROM c");
  exec("PRAGMA cache_size = 2");
  exec("BEGIN");
  sqlite3_int64 expected = 5000 * 5001 / 2;
  EXPECT_EQ(sum(), expected);
  for (int round = 0; round < 3; ++round) {
    exec("UPDATE t SET n = n + 1");
    expected += 5000;
    EXPECT_EQ(sum(), expected) << round;
  }
  exec("COMMIT");
  EXPECT_EQ(sum(), expected);
  sqlite3_close(db);
}

}  // namespace
}  // namespace qbx::engine

namespace qbx::engine {
namespace {

// Parameters in SQLite's extended forms end where SQLite ends them, so the statement after them
// is found and run, not dropped.
// SQLite stops reading a statement where the split did not (at a NUL byte): the part it would leave
// unread, here the WHERE of a DELETE, makes the statement refused rather than run without it.
TEST_F(EngineTest, AStatementSQLiteWouldReadOnlyInPartIsRefused) {
  Exec("CREATE TABLE p (x INTEGER)");
  Exec("INSERT INTO p VALUES (1), (2)");
  // The length is given because a string built from the literal alone would end at the NUL and
  // lose the WHERE. SQLite would read the text that way too, and the statement would then delete
  // both rows.
  const std::string cut("DELETE FROM p\0 WHERE x = 1", 27);
  EXPECT_EQ(ErrorOf(cut),
            "Error 6001: a NUL byte ends the statement before its end, in: DELETE FROM p");
  EXPECT_EQ(Query("SELECT x FROM p ORDER BY x"), "1\n2");
  // Here nothing but blank space follows the NUL, so no part of the statement would be lost and it
  // runs.
  EXPECT_EQ(Query(std::string("SELECT x FROM p WHERE x = 2\0", 28)), "2");
}

TEST_F(EngineTest, EveryStatementAfterAnExtendedParameterRuns) {
  Exec("CREATE TABLE p (x INTEGER)");
  Exec("INSERT INTO p VALUES (1), (2)");
  // SQLite takes "$a(()" as one parameter that ends at the first closing parenthesis. A splitter
  // that counted parentheses would wait for a second one and miss the semicolon. The parameter is
  // NULL, so the UPDATE runs without changing anything, and the DELETE leaves the 2.
  Exec("UPDATE p SET x = x WHERE $a(() IS NULL; DELETE FROM p WHERE x = 1");
  EXPECT_EQ(Query("SELECT x FROM p"), "2");
  // Two more forms, "#n" and a name with "::" inside. The UPDATE turns the remaining row into 3
  // and the DELETE removes it, so a count of 0 proves that both statements ran.
  Exec("UPDATE p SET x = 3 WHERE #n IS NULL AND $b::c IS NULL; DELETE FROM p WHERE x = 3");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM p"), "0");
}

}  // namespace
}  // namespace qbx::engine

namespace qbx::engine {
namespace {

// Records the longest source of a move: the temporary name a new file is built under.
class MoveSources : public test::FileOpEnv {
 public:
  // The return value lets the operation go ahead; this class merely watches. The source of a move
  // is what counts, because a finished file is moved from its temporary name to its own.
  uint32_t OnFileOp(test::FileOp op, const std::string& from, const std::string&) override {
    if (op == test::FileOp::kMove) longest = std::max(longest, from.size());
    return os::kErrorSuccess;
  }
  size_t longest = 0;
};

// New table files are built under names no longer than their own (where the name is longer than
// the temporary tag), so a path the platform can
// write is never refused for its temporary name; a path over the limit is refused up front.
TEST(TableFilePaths, TemporaryNamesAreNoLongerThanTheTargetAndLongPathsAreRefused) {
  TempDir dir;
  MoveSources moves;
  LocalSession session(dir.path(), &moves);
  {
    session.Execute("CREATE TABLE customer_orders (n INTEGER)");
    // Without this check the next one would also pass if no move had been seen at all.
    EXPECT_GT(moves.longest, 0u);
    EXPECT_LE(moves.longest, (dir / "customer_orders.qdt").size());
  }
  {
    // The record is cleared so that the second check measures the copy alone and not the table
    // created before it.
    moves.longest = 0;
    const std::string target = dir / "orders_copy_2026.qdt";
    session.CopyTableStructure(session.FindTable("customer_orders"), target);
    EXPECT_GT(moves.longest, 0u);
    EXPECT_LE(moves.longest, target.size());
  }
  // What is left for the name once the directory, one separator and the extension are taken from
  // the limit. A name of this many letters makes a path exactly as long as allowed.
  const size_t room = kMaxFilePath - (dir.path().size() + 1 + std::strlen(".qdt"));
  const std::string longest_name(std::min<size_t>(room, 128), 'a');
  // With a short temporary directory there is room for more than the 128 letters the name is held
  // to, so the path would not reach the limit and this step is left out.
  if (room <= 128) {
    session.Execute("CREATE TABLE " + longest_name + " (n INTEGER)");
    EXPECT_TRUE(Exists(dir / (longest_name + ".qdt")));
  }
  // One letter more than there is room for, so the path is over the limit by one character. The
  // copy must be refused with the code for long paths and leave no file.
  const std::string too_long = dir / (std::string(room + 1, 'b') + ".qdt");
  try {
    session.CopyTableStructure(session.FindTable("customer_orders"), too_long);
    FAIL() << "accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), kErrPathTooLong);
  }
  EXPECT_FALSE(Exists(too_long));
}

}  // namespace
}  // namespace qbx::engine

namespace qbx::engine {
namespace {

// A ground whose local clock stands at one moment.
class StoppedClock : public os::EnvWrapper {
 public:
  // The wrapper is built around the platform's default environment and replaces just the clock, so
  // the session below still works on real files.
  StoppedClock() : EnvWrapper(os::Env::Default()) {}
  // The single-digit values are chosen to show that the functions pad with zeros: month 2 must
  // appear as "02".
  os::LocalTime LocalNow() override { return {2026, 2, 3, 4, 5, 6}; }
};

// The clock functions read the local time of the session's ground, in queries and in what a
// statement writes to a table.
TEST_F(EngineTest, ClockFunctionsReadTheGroundsLocalTime) {
  TempDir dir;
  StoppedClock clock;
  // The session keeps using the clock, which is declared first and so outlives it.
  LocalSession session(dir.path(), &clock);
  EXPECT_EQ(Query(session, "SELECT curdate(), curtime(), now()"),
            "2026-02-03|04:05:06|2026-02-03 04:05:06");
  session.Execute("CREATE TABLE t (n INTEGER, d CHAR(10))\n");
  // The date goes into a CHAR(10) column, which it fills exactly. Reading it back shows that a
  // statement that writes takes its time from the same clock as a query.
  session.Execute("INSERT INTO t VALUES (1, curdate())\n");
  EXPECT_EQ(Query(session, "SELECT d FROM t"), "2026-02-03");
}

}  // namespace
}  // namespace qbx::engine

namespace qbx::engine {
namespace {

// A session that admits one folder opens, by a statement or by SQLite itself, no file that is a
// link out of it, even one swapped in after the engine looked at the path: the open is refused
// (5005, naming the table as the statement did) and the file outside is neither read nor
// written. Each case puts a link in a file's place: the table file between the engine's look
// and SQLite's open, or a journal to be.
TEST_F(EngineTest, ALinkOutOfWhatASessionAdmitsIsNeverOpened) {
  struct Case {
    const char* id;
    bool swap_table;  // else: a link where the table's journal goes
    const char* sql;
  } cases[] = {
      {"table swapped, written", true, "UPDATE t SET v = 'written'"},
      {"table swapped, read", true, "SELECT v FROM t"},
      {"journal linked out", false, "UPDATE t SET v = 'written'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir dir;
    const std::string root = os::CanonicalPath(dir.path());
    const std::string share = root + "/share", outside = root + "/outside";
    mkdir(share.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    for (const std::string& folder : {share, outside}) {
      LocalSession maker(folder);
      maker.Execute("CREATE TABLE t (v CHAR(10))\n");
      maker.Execute("INSERT INTO t VALUES ('" + folder.substr(folder.rfind('/') + 1) + "')\n");
    }
    test::WriteFile(outside + "/victim", "victim");
    if (!c.swap_table) {
      ASSERT_EQ(symlink((outside + "/victim").c_str(), (share + "/t.qdt-journal").c_str()), 0);
    }
    bool swapped = false;
    FileFilter admits = [&](const std::string& real) {
      if (c.swap_table && !swapped && real == share + "/t.qdt") {
        swapped = true;
        unlink(real.c_str());
        symlink((outside + "/t.qdt").c_str(), real.c_str());
        return true;  // the look before the open saw the file in its place
      }
      return real.rfind(share + "/", 0) == 0;
    };
    LocalSession session(share, os::Env::Default(), admits);
    try {
      session.OpenCursor(std::string(c.sql) + "\n");
      ADD_FAILURE() << "opened";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), kErrNotShared) << e.what();
      EXPECT_EQ(std::string(e.what()).find(root), std::string::npos) << e.what();
    }
    EXPECT_EQ(c.swap_table, swapped);
    LocalSession reader(outside);
    EXPECT_EQ(Query(reader, "SELECT v FROM t"), "outside");
    EXPECT_EQ(test::ReadFile(outside + "/victim"), "victim");
  }
}

}  // namespace
}  // namespace qbx::engine

namespace qbx::engine {
namespace {

// A table load's pages are written on a thread of their own: a write that fails there (a full
// disk, early or late in the load, or among the last, which only the commit's flush waits for)
// fails the load with its error, through Add or Finish, and leaves no table; a load that
// succeeds reads back whole.
TEST_F(EngineTest, TableLoadAFailedWriteOnTheWritersThreadFailsTheLoad) {
  struct FullAfter : test::FileOpEnv {
    explicit FullAfter(int writes) : left(writes) {}
    uint32_t OnFileOp(test::FileOp op, const std::string&, const std::string&) override {
      if (op != test::FileOp::kWrite || left.fetch_sub(1) > 0) return os::kErrorSuccess;
      return os::kErrorDiskFull;
    }
    std::atomic<int> left;
  };
  const std::string text(200, 't');
  // 40000 rows are about 8 MiB, many times the page cache; 100 rows are written at the commit.
  const struct {
    uint32_t rows;
    int writes;  // that succeed
  } cases[] = {{100, 0}, {40000, 0}, {40000, 20}, {40000, 100}, {40000, 1 << 30}};
  for (const auto& [row_count, writes] : cases) {
    test::TempDir dir;
    FullAfter env(writes);
    std::string failure;
    {
      LocalSession session(dir.path(), &env);
      try {
        std::unique_ptr<TableLoad> load =
            session.BeginLoad("CREATE TABLE t (id INTEGER, note CHAR(200))");
        LoadRows rows;
        for (uint32_t i = 1; i <= row_count; ++i) {
          rows.AddInteger(i);
          rows.AddText(text);
          rows.EndRow();
          if (rows.rows() == 1000) {
            load->Add(rows);
            rows.Clear();
          }
        }
        load->Finish();
      } catch (const EngineError& e) {
        failure = e.what();
      }
    }
    if (writes == 1 << 30) {
      EXPECT_EQ(failure, "");
      LocalSession session(dir.path());
      EXPECT_EQ(Query(session, "SELECT count(*), sum(id), min(note = '" + text + "') FROM t"),
                std::to_string(row_count) + "|" +
                    std::to_string(uint64_t{row_count} * (row_count + 1) / 2) + "|1");
    } else {
      EXPECT_NE(failure.find("Error 7003"), std::string::npos) << writes << ": " << failure;
      EXPECT_NE(failure.find("disk full"), std::string::npos) << writes << ": " << failure;
      EXPECT_EQ(FilesIn(dir.path()), "") << writes;
    }
  }
}

}  // namespace
}  // namespace qbx::engine
