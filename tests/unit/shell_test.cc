// End-to-end tests of `qbx shell` reading a script through a pipe (statements over several lines,
// result sets as aligned tables, the dot commands, failures that are printed while the shell goes
// on), and of `qbx show` with --limit and --csv.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/unit/test_support.h"

namespace qbx {
namespace {

using test::RunTool;
using test::TempDir;
using test::ToolRun;

// Feeds scripts and arguments to the qbx tool and compares its exit status, output and error text
// with what is expected. Each test makes its own temporary directories, so tables on disk carry
// over between runs only within one test. A failing line in a script makes the status 1 but does
// not stop the lines after it, which is why good statements stand behind bad ones. Setup runs are
// checked with ASSERT where later runs need what they made. The last test leaves the shell and
// covers exec, select and show.
TEST(Shell, RunsAScriptFromAPipe) {
  TempDir dir, out;  // results go elsewhere: SelectDB never moves a file onto itself
  const std::string script =
      "CREATE TABLE people (id INTEGER PRIMARY KEY, name CHAR(20) NOT NULL DEFAULT 'x',\n"
      "  born DATE, notes MEMO);\n"
      "CREATE INDEX by_name ON people (name);\n"
      "INSERT INTO people VALUES (1, 'Ann; B', '1990-01-02', 'hi'),\n"
      "  (2, 'Bob', NULL, NULL); SELECT name\n"
      "  FROM people WHERE id = 2;\n"
      "SELECT nonsense FROM people;\n"
      "   \n"
      "SELECT * FROM people ORDER BY id;\n"
      ".tables\n"
      ".schema people\n"
      ".export \"" +
      (out / "out one.dbf") +
      "\" SELECT id, notes FROM people;\n"
      ".show \"" +
      (out / "out one.dbf") +
      "\" --csv\n"
      ".import copy \"" +
      (out / "out one.dbf") +
      "\"\n"
      ".bogus\n"
      "SELECT COUNT(*) AS n FROM copy";  // the last statement needs no ';'
  const ToolRun run = RunTool({"shell", dir.path()}, script);
  EXPECT_EQ(run.status, 1);  // a script with failures
  // NULL prints as nothing and trailing blanks are dropped, so Bob's row ends after his name. The
  // INTEGER PRIMARY KEY comes back from .schema as NOT NULL plus a separate key clause, and the
  // memo column makes the export write an .FPT beside the .dbf.
  EXPECT_EQ(run.out,
            "NAME\n"
            "----\n"
            "Bob\n"
            "(1 row)\n"
            "ID  NAME    BORN        NOTES\n"
            "--  ------  ----------  -----\n"
            " 1  Ann; B  1990-01-02  hi\n"
            " 2  Bob\n"
            "(2 rows)\n"
            "people\n"
            "CREATE TABLE people (\n"
            "  id INTEGER NOT NULL,\n"
            "  name CHAR(20) NOT NULL DEFAULT 'x',\n"
            "  born DATE,\n"
            "  notes MEMO,\n"
            "  PRIMARY KEY (id)\n"
            ");\n"
            "CREATE INDEX by_name ON people (name);\n"
            "exported 2 rows to \"" +
                (out / "out one.dbf") + "\" and \"" + (out / "out one.FPT") +
                "\"\n"
                "ID,NOTES\r\n"
                "1,hi\r\n"
                "2,\r\n"
                "table: version 0xF5 (FoxPro 2.x with memo file), code page mark 0x03 (Windows "
                "ANSI 1252), 2 records\n"
                "columns: ID INTEGER, NOTES MEMO\n"
                "imported 2 records into table \"copy\"; 0 deleted records skipped\n"
                "N\n"
                "-\n"
                "2\n"
                "(1 row)\n");
  // Messages go to the error stream, so the output above holds results only. Position 8 counts
  // from 1 within the statement: SELECT and its blank take the first 7 characters.
  EXPECT_EQ(run.err,
            "qbx shell: line 7: DbQuery1: Error 6001: no such column: nonsense at position 8 of: "
            "SELECT nonsense FROM people\n"
            "qbx shell: line 15: unknown or malformed dot command \".bogus\"; .help lists them\n");
  // No result file is left in the data directory.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "people.qdt" || name == "copy.qdt") << name;
  }
}

TEST(Shell, QuitEndsTheScriptAndAStatementWithoutResultRunsThroughSelect) {
  TempDir dir;
  // The table nowhere does not exist, so status 0 and an empty error text show that nothing after
  // .quit was run. The WITH statement starts like a query but prints no table; the 5 read back
  // afterwards shows that its INSERT took effect.
  const ToolRun run = RunTool({"shell", dir.path()},
                              "CREATE TABLE t (a INTEGER);\n"
                              "WITH v(x) AS (SELECT 5) INSERT INTO t SELECT x FROM v;\n"
                              "SELECT a FROM t;\n"
                              ".quit\n"
                              "SELECT 1 FROM nowhere;\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "A\n-\n5\n(1 row)\n");
  EXPECT_EQ(run.err, "");
}

// The data directory itself may take an export; a name there that exists, that would pass for a
// table's file or for the library's temporary files is refused with a plain reason, and
// .tables lists tables only.
TEST(Shell, ExportsIntoTheDataDirectoryAndRefusesNamesThatClash) {
  TempDir dir;
  // The leading '~' marks a temporary file of the library, so .tables must leave this one out
  // although it ends in .qdt.
  test::WriteFile(dir / "~1a-x.qdt", "leftover");
  const ToolRun run = RunTool({"shell", dir.path()},
                              "CREATE TABLE t (a INTEGER);\n"
                              "INSERT INTO t VALUES (1);\n"
                              ".export \"" +
                                  (dir / "out.dbf") +
                                  "\" SELECT a FROM t;\n"
                                  ".export \"" +
                                  (dir / "out.dbf") +
                                  "\" SELECT a FROM t;\n"
                                  ".export \"" +
                                  (dir / "u.QDT") +
                                  "\" SELECT a FROM t;\n"
                                  ".export \"" +
                                  (dir / "~u.dbf") +
                                  "\" SELECT a FROM t;\n"
                                  ".tables\n");
  EXPECT_EQ(run.status, 1);
  // Without a memo column the export writes a single file, so no .FPT is named.
  EXPECT_EQ(run.out, "exported 1 row to \"" + (dir / "out.dbf") + "\"\nt\n");
  EXPECT_EQ(run.err, "qbx shell: line 4: \"" + (dir / "out.dbf") +
                         "\" exists already: .export replaces no file\n"
                         "qbx shell: line 5: \"" +
                         (dir / "u.QDT") +
                         "\": an export's name may neither end in .qdt (a table's file) nor "
                         "begin with '~' (the library's temporary files)\n"
                         "qbx shell: line 6: \"" +
                         (dir / "~u.dbf") +
                         "\": an export's name may neither end in .qdt (a table's file) nor "
                         "begin with '~' (the library's temporary files)\n");
  EXPECT_TRUE(test::Exists(dir / "out.dbf"));
}

// Each mode tells NULL from an empty text: table and line print NULL as the .nullvalue text, csv
// leaves it unquoted and quotes an empty text, json writes null.
TEST(Shell, ModesHeadersAndNullValue) {
  TempDir dir;
  // Row 1 holds a comma and quotes to force escaping, row 2 an empty name and row 3 a NULL name,
  // so the NAME values of rows 2 and 3 look different only where a mode tells the two apart.
  const std::string setup =
      "CREATE TABLE t (id INTEGER, name CHAR(10), born DATE, ok LOGICAL);\n"
      "INSERT INTO t VALUES (1, 'a,\"b\"', '1990-01-02', true), (2, '', NULL, NULL),"
      " (3, NULL, NULL, false);\n";
  const char* const query = "SELECT * FROM t ORDER BY id;\n";
  // Column widths follow what is printed: with headers off the ID column shrinks from 2 to 1, as
  // its longest value is one digit. Line mode pads the names to the longest, here 4 characters,
  // and puts a blank line between records but none after the last.
  const struct {
    const char* id;
    std::string commands;
    std::string expected;
  } cases[] = {
      {"table", "",
       "ID  NAME   BORN        OK\n"
       "--  -----  ----------  --\n"
       " 1  a,\"b\"  1990-01-02  T\n"
       " 2\n"
       " 3                     F\n"
       "(3 rows)\n"},
      {"table, no headers, a null text", ".headers off\n.nullvalue NULL\n",
       "1  a,\"b\"  1990-01-02  T\n"
       "2         NULL        NULL\n"
       "3  NULL   NULL        F\n"
       "(3 rows)\n"},
      {"csv", ".mode csv\n",
       "ID,NAME,BORN,OK\r\n"
       "1,\"a,\"\"b\"\"\",1990-01-02,T\r\n"
       "2,\"\",,\r\n"
       "3,,,F\r\n"},
      {"csv, no headers", ".mode csv\n.headers off\n.nullvalue N\n",
       "1,\"a,\"\"b\"\"\",1990-01-02,T\r\n"
       "2,\"\",N,N\r\n"
       "3,N,N,F\r\n"},
      {"json", ".mode json\n",
       "[{\"ID\":1,\"NAME\":\"a,\\\"b\\\"\",\"BORN\":\"1990-01-02\",\"OK\":true},\n"
       "{\"ID\":2,\"NAME\":\"\",\"BORN\":null,\"OK\":null},\n"
       "{\"ID\":3,\"NAME\":null,\"BORN\":null,\"OK\":false}]\n"},
      {"line", ".mode line\n.nullvalue -\n",
       "  ID = 1\nNAME = a,\"b\"\nBORN = 1990-01-02\n  OK = T\n\n"
       "  ID = 2\nNAME = \nBORN = -\n  OK = -\n\n"
       "  ID = 3\nNAME = -\nBORN = -\n  OK = F\n"},
  };
  ASSERT_EQ(RunTool({"shell", dir.path()}, setup).status, 0);
  for (const auto& c : cases) {
    // Each case opens a new shell on the same directory, so a mode or null text set by one case
    // cannot leak into the next.
    const ToolRun run = RunTool({"shell", dir.path()}, c.commands + query);
    EXPECT_EQ(run.status, 0) << c.id << ": " << run.err;
    EXPECT_EQ(run.out, c.expected) << c.id;
  }
  // Both lines are wrong on purpose: the second message shows that the shell went on after the
  // first.
  const ToolRun bad = RunTool({"shell", dir.path()}, ".mode html\n.headers maybe\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("line 1: .mode takes"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("line 2: .headers takes"), std::string::npos) << bad.err;
}

TEST(Shell, ReadOutputAndOnce) {
  TempDir dir, files;
  test::WriteFile(files / "inner.sql",
                  "SELECT 2 AS two;\n.read \"" + (files / "last.sql") + "\"\n");
  test::WriteFile(files / "last.sql", "SELECT nonsense;\nSELECT 3 AS three");  // no ';' at the end
  // .output holds until a bare .output sends results back to standard output, while .once covers a
  // single statement: 'o' lands in once.txt and 's' is printed again.
  const std::string script =
      ".output \"" + (files / "all.txt") + "\"\n" + "SELECT 1 AS one;\n.tables\n.output\n" +
      ".once \"" + (files / "once.txt") + "\"\nSELECT 'o' AS o;\nSELECT 's' AS s;\n" + ".read \"" +
      (files / "inner.sql") + "\"\n" + ".read \"" + (files / "missing.sql") + "\"\n" + ".read \"" +
      (files / "self.sql") + "\"\n";
  // This script reads itself without end, so only the nesting limit lets the run finish.
  test::WriteFile(files / "self.sql", ".read \"" + (files / "self.sql") + "\"\n");
  const ToolRun run = RunTool({"shell", dir.path()}, script);
  EXPECT_EQ(run.status, 1);
  // The data directory has no tables, so .tables adds nothing after the SELECT's result.
  EXPECT_EQ(test::ReadFile(files / "all.txt"), "ONE\n---\n  1\n(1 row)\n");
  EXPECT_EQ(test::ReadFile(files / "once.txt"), "O\n-\no\n(1 row)\n");
  EXPECT_EQ(run.out,
            "S\n-\ns\n(1 row)\n"
            "TWO\n---\n  2\n(1 row)\n"
            "THREE\n-----\n    3\n(1 row)\n");
  // The error names the innermost file and a line counted within that file, not within the outer
  // script.
  EXPECT_NE(run.err.find("last.sql\" line 1: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("missing.sql\" cannot be read"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(".read nests deeper than"), std::string::npos) << run.err;
}

// .schema prints statements that run again, quoting the names that need it.
TEST(Shell, SchemaQuotesNamesThatNeedIt) {
  TempDir dir, other;
  const ToolRun made = RunTool({"shell", dir.path()},
                               "CREATE TABLE \"order\" (\"group\" INTEGER PRIMARY KEY,"
                               " \"my name\" CHAR(5) DEFAULT 'x', plain_1 DATE);\n"
                               ".schema order\n");
  ASSERT_EQ(made.status, 0) << made.err;
  // The words order and group are SQL keywords and my name contains a blank, so these are quoted,
  // while plain_1 stays bare.
  EXPECT_EQ(made.out,
            "CREATE TABLE \"order\" (\n"
            "  \"group\" INTEGER NOT NULL,\n"
            "  \"my name\" CHAR(5) DEFAULT 'x',\n"
            "  plain_1 DATE,\n"
            "  PRIMARY KEY (\"group\")\n"
            ");\n");
  // The printed text is run in an empty directory, where .schema without a name prints what it
  // finds. Equal output means that nothing was lost on the way through.
  const ToolRun again = RunTool({"shell", other.path()}, made.out + ".schema\n");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, made.out);
}

TEST(Show, LimitAndCsv) {
  TempDir data, dir;
  ASSERT_EQ(RunTool({"exec", data.path(), "CREATE TABLE t (n INTEGER, s CHAR(5))",
                     "INSERT INTO t VALUES (1, 'a,b'), (2, 'c'), (3, NULL)"})
                .status,
            0);
  ASSERT_EQ(
      RunTool({"select", data.path(), dir.path(), "T.DBF", "SELECT * FROM t ORDER BY n"}).status,
      0);
  // CSV quotes the value with a comma and gives no note that the limit cut off the third record.
  ToolRun run = RunTool({"show", dir / "T.DBF", "--csv", "--limit", "2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "N,S\r\n1,\"a,b\"\r\n2,c\r\n");
  run = RunTool({"show", dir / "T.DBF", "--limit", "1"});
  EXPECT_EQ(run.status, 0);
  // The summary still counts the whole table; the limit applies to the records printed below it.
  EXPECT_NE(run.out.find("Records      3\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nN  S\n-  ---\n1  a,b\n(the first 1 of 3 records)\n"), std::string::npos)
      << run.out;
  // A malformed argument gives status 2, a table that cannot be opened gives 1.
  EXPECT_EQ(RunTool({"show", dir / "T.DBF", "--limit", "x"}).status, 2);
  run = RunTool({"show", dir / "MISSING.DBF"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot open the table"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace qbx
