// End-to-end tests of `qbx import`, run as the real binary: CSV files with inferred and declared
// columns, DBF tables (our own, round-tripped through select, and a Visual FoxPro one), and the
// failures, which name the line or record and leave no table behind. What was stored is read back
// through the engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/client.h"
#include "engine/local/cursor.h"
#include "engine/local/local_session.h"
#include "tests/unit/dbf_fixtures.h"
#include "tests/unit/test_support.h"
#include "xbase/dbf_reader.h"

namespace qbx {
namespace {

using test::RunTool;
using test::TempDir;
using test::ToolRun;

// Renders one value so that kinds that could be confused stay apart: text gets single quotes, so
// the text 'NULL' differs from a null, and bytes become x and hex digits. Quotes inside a text are
// not doubled, so what is expected for it's reads 'it's'. Integers and reals share one look.
std::string Text(const engine::Value& v) {
  switch (v.kind) {
    case engine::ValueKind::kNull:
      return "NULL";
    case engine::ValueKind::kInteger:
      return std::to_string(v.integer);
    case engine::ValueKind::kReal: {
      char text[40];
      // Fifteen significant digits hide the binary rounding of a decimal: 12.50 prints as 12.5,
      // 0.1 as 0.1, and a whole real such as -3 prints without a decimal point.
      std::snprintf(text, sizeof text, "%.15g", v.real);
      return text;
    }
    case engine::ValueKind::kText:
      // The length comes from the value, not from a terminating zero, so zero bytes within a text
      // are kept.
      return "'" + std::string(v.data, v.size) + "'";
    case engine::ValueKind::kBlob: {
      std::string hex = "x";
      for (size_t i = 0; i < v.size; ++i) {
        char byte[4];
        // The cast matters where char is signed: the byte FF would otherwise widen to ffffffff and
        // be cut to fff by the four-byte buffer. With it, the bytes 00 FF give x00ff.
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(v.data[i]));
        hex += byte;
      }
      return hex;
    }
  }
  return "?";
}

// The rows of a query, each as "v1|v2|...", through the engine itself.
std::vector<std::string> Rows(const std::string& dir, const std::string& sql) {
  // Each call opens a session of its own and ends it on return, so it reads what the finished tool
  // process left on disk, not anything held over from an earlier call. The cursor is declared
  // after the session and so is destroyed before it.
  engine::LocalSession session(dir);
  std::unique_ptr<engine::Cursor> cursor = session.OpenCursor(sql);
  std::vector<std::string> rows;
  // A query that yields no cursor gives an empty list, the same as a query without rows; the
  // reason is not reported here.
  while (cursor != nullptr && cursor->Next()) {
    std::string row;
    for (size_t i = 0; i < cursor->Columns().size(); ++i) {
      row += (i > 0 ? "|" : "") + Text(cursor->Get(static_cast<int>(i)));
    }
    rows.push_back(row);
  }
  return rows;
}

// The declared columns of a table: "id INTEGER, name CHAR(3)".
std::string Columns(const std::string& dir, const std::string& table) {
  // Reads the engine's own qbx_columns table and joins the entries in rowid order, in the form a
  // CREATE TABLE column list takes, so a test can compare the result with the list it declared.
  // The table name goes in double quotes because one test imports under the keyword null.
  std::string list;
  for (const std::string& row :
       Rows(dir, "SELECT name || ' ' || type FROM \"" + table + "\".qbx_columns ORDER BY rowid")) {
    // Rows returns each entry as a quoted text, so the first and last characters are dropped: 'id
    // INTEGER' becomes id INTEGER.
    list += (list.empty() ? "" : ", ") + row.substr(1, row.size() - 2);
  }
  return list;
}

// Runs the import as its own process, with the options placed after the three positional
// arguments. The caller judges it by exit status: in these tests 0 is success, 1 a refused import
// and 2 a wrong command line.
ToolRun Import(const std::string& dir, const std::string& table, const std::string& file,
               const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"import", dir, table, file};
  args.insert(args.end(), more.begin(), more.end());
  return RunTool(args);
}

TEST(ImportCsv, InfersTypesFromTheWholeFileAndKeepsBytes) {
  TempDir dir;
  // The input mixes the hard cases: CRLF line ends, a comma and a line break inside quotes,
  // doubled quotes in the header, a text that looks like SQL, and a byte above 7F that is not
  // valid UTF-8 here. The last field of record 3 is a quoted empty string, while other missing
  // values are simply empty.
  test::WriteFile(dir / "in.csv",
                  "id,name,amount,day,flag,\"odd \"\"name\"\"\"\r\n"
                  "1,\"Smith, J\",12.50,2024-02-29,true,\"x'); DROP TABLE t; --\"\r\n"
                  "2,,-3,,F,\"two\r\nlines\"\r\n"
                  "3,\xE9t\xE9,,1999-12-31,,\"\"\r\n");
  const ToolRun run = Import(dir.path(), "t", dir / "in.csv");
  ASSERT_EQ(run.status, 0) << run.err;
  // Each size is the least that holds the whole column: Smith, J has 8 bytes, 12.50 needs four
  // digits with two of them decimals, and the text resembling SQL has 21 bytes against 10 for the
  // one with the line break.
  EXPECT_NE(run.out.find("columns: id INTEGER, name CHAR(8), amount NUMERIC(4,2), day DATE, "
                         "flag LOGICAL, odd \"name\" CHAR(21)\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("imported 3 rows"), std::string::npos) << run.out;
  EXPECT_EQ(Columns(dir.path(), "t"),
            "id INTEGER, name CHAR(8), amount NUMERIC(4,2), day DATE, flag LOGICAL, "
            "odd \"name\" CHAR(21)");
  // An unquoted empty field is stored as NULL and a quoted one as an empty text, which is why the
  // last row ends in NULL and then ''. The SQL in the first row is stored as plain text.
  EXPECT_EQ(Rows(dir.path(), "SELECT * FROM t ORDER BY id"),
            (std::vector<std::string>{
                "1|'Smith, J'|12.5|'2024-02-29'|1|'x'); DROP TABLE t; --'",
                "2|NULL|-3|NULL|0|'two\r\nlines'",
                "3|'\xE9t\xE9'|NULL|'1999-12-31'|NULL|''",
            }));
}

TEST(ImportCsv, DeclaredColumnsAndTheirChecks) {
  TempDir dir;
  test::WriteFile(dir / "in.csv", "a,b,c\n1,yes,x\n2,0,\n");
  // Declared columns replace the header's names, so a and b become n and ok. The LOGICAL column
  // takes both yes and 0, and the empty last field is NULL under a declared type too.
  ToolRun run = Import(dir.path(), "t", dir / "in.csv",
                       {"--columns", "n SMALLINT, ok LOGICAL, c VARCHAR(4)"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The columns line is printed for inferred types; with declared ones the output must not carry
  // it.
  EXPECT_EQ(run.out.find("columns:"), std::string::npos) << run.out;
  EXPECT_EQ(Columns(dir.path(), "t"), "n SMALLINT, ok LOGICAL, c VARCHAR(4)");
  EXPECT_EQ(Rows(dir.path(), "SELECT * FROM t ORDER BY n"),
            (std::vector<std::string>{"1|1|'x'", "2|0|NULL"}));

  // Two columns are declared for a file of three, which must be refused before anything is stored
  // under u.
  run = Import(dir.path(), "u", dir / "in.csv", {"--columns", "n INTEGER, ok LOGICAL"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("--columns declares 2 columns"), std::string::npos) << run.err;
  // The declaration tries to close the column list and add a statement of its own. It must be
  // refused as a whole: u is not created, and t from the first import is still there.
  run = Import(dir.path(), "u", dir / "in.csv", {"--columns", "n INTEGER); DROP TABLE t; --"});
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(test::Exists(dir / "u.qdt"));
  EXPECT_TRUE(test::Exists(dir / "t.qdt"));
}

std::string Repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST(ImportCsv, FailuresNameTheLineAndLeaveNoTable) {
  struct Case {
    const char* id;
    std::string csv;
    std::vector<std::string> more;
    const char* expected;  // in the error text
  } cases[] = {
      {"too few fields", "a,b\n1,2\n3\n", {}, "line 3: the record has 1 field, the header 2"},
      {"too many fields", "a,b\n1,2,3\n", {}, "line 2: the record has 3 fields"},
      {"value too long",
       "a\nab\nabcd\n",
       {"--columns", "a CHAR(3)"},
       "line 3: DbQuery1: Error 6004: a value does not fit column \"a\" (CHAR(3))"},
      {"not a number",
       "a\n1\nx1\n",
       {"--columns", "a INTEGER"},
       "line 3, column 1 (a): \"x1\" is not a number"},
      {"date that does not exist", "d\n2023-02-29\n", {"--columns", "d DATE"}, "line 2: "},
      // Batches are stored while the next are read: a refused row still comes before what is
      // read after it, and a row of a later batch is named by its line.
      {"refused, then malformed further on",
       "a\nabcd\n" + Repeated("x\n", 9000) + "\"x\n",
       {"--columns", "a CHAR(3)"},
       "line 2: DbQuery1: Error 6004"},
      {"refused in a later batch",
       "a\n" + Repeated("ab\n", 9000) + "abcd\n",
       {"--columns", "a CHAR(3)"},
       "line 9002: DbQuery1: Error 6004"},
      {"unclosed quote", "a\n\"x\n", {}, "line 2, column 1: the quoted field is not closed"},
      {"no header", "", {}, "is empty: it needs a header line"},
      {"header without a name", "a,,c\n", {}, "column 2: the header gives the column no name"},
      {"header with a name twice", "a,B,b\n", {}, "names the column \"b\" twice (columns 2 and 3)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    test::WriteFile(dir / "in.csv", c.csv);
    const ToolRun run = Import(dir.path(), "t", dir / "in.csv", c.more);
    EXPECT_EQ(run.status, 1) << c.id;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << c.id << ": " << run.err;
    EXPECT_FALSE(test::Exists(dir / "t.qdt")) << c.id;
  }
}

// A pipe is read once: its columns are declared, or the import fails before a table is made
// (the types need a first pass), never a table of no rows.
TEST(ImportCsv, APipeWithoutDeclaredColumnsIsRefused) {
  TempDir dir;
  const std::string pipe = dir / "in.csv";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::thread writer([&] {
    // Waits for the reader (up to 30 s), without blocking past an import that never opens it.
    int fd = -1;
    for (int i = 0; i < 3000 && fd < 0; ++i) {
      fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, 0);
    const std::string text = "a,b\n1,2\n3,4\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  });
  const ToolRun run = Import(dir.path(), "t", pipe);
  writer.join();
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.err.find("a pipe is read once"), std::string::npos) << run.err;
  EXPECT_FALSE(test::Exists(dir / "t.qdt"));
}

// --delimiter, --no-header and --ragged null; a record with too many fields is still refused.
TEST(ImportCsv, DelimiterHeaderAndRaggedRecords) {
  TempDir dir;
  // The third header name contains the delimiter inside quotes and has to stay one field, x;y.
  // Records 2 and 3 then have two fields and one field against the header's three.
  test::WriteFile(dir / "semi.csv", "id;name;\"x;y\"\n1;a;b\n2;c\n3\n");
  ToolRun run = Import(dir.path(), "semi", dir / "semi.csv", {"--delimiter", ";"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("line 3: the record has 2 fields, the header 3 (--ragged null"),
            std::string::npos)
      << run.err;
  // The same table name can be used again because the refused run left no table behind.
  run = Import(dir.path(), "semi", dir / "semi.csv", {"--delimiter", ";", "--ragged", "null"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("columns: id INTEGER, name CHAR(1), x;y CHAR(1)\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("note: statements name these columns in double quotes: \"x;y\""),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("2 records had fewer fields than the header; the missing fields were "
                         "imported as NULL"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Rows(dir.path(), "SELECT * FROM semi ORDER BY id"),
            (std::vector<std::string>{"1|'a'|'b'", "2|'c'|NULL", "3|NULL|NULL"}));

  test::WriteFile(dir / "tab.tsv", "1\tone\n2\ttwo\tthree\n");
  run = Import(dir.path(), "tab", dir / "tab.tsv",
               {"--delimiter", "tab", "--no-header", "--ragged", "null"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("line 2: the record has 3 fields, the first record 2"), std::string::npos)
      << run.err;
  EXPECT_FALSE(test::Exists(dir / "tab.qdt"));
  test::WriteFile(dir / "tab.tsv", "1\tone\n2\t\"t\tw\"\n");
  // The delimiter is passed here as two characters, a backslash and a t, and must mean the same as
  // the word tab. The quoted field holds a real tab, which makes it three bytes wide: CHAR(3).
  run = Import(dir.path(), "tab", dir / "tab.tsv", {"--delimiter", "\\t", "--no-header"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Columns(dir.path(), "tab"), "c1 INTEGER, c2 CHAR(3)");
  EXPECT_EQ(Rows(dir.path(), "SELECT * FROM tab ORDER BY c1"),
            (std::vector<std::string>{"1|'one'", "2|'t\tw'"}));
  // Declared columns also work without a header; they then take the place of the generated names
  // c1 and c2.
  run = Import(dir.path(), "tab2", dir / "tab.tsv",
               {"--no-header", "--delimiter", "tab", "--columns", "n INTEGER, t CHAR(3)"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Rows(dir.path(), "SELECT * FROM tab2 ORDER BY n"),
            (std::vector<std::string>{"1|'one'", "2|'t\tw'"}));

  // Mistakes in the options end with status 2, apart from the 1 of a file that cannot be imported:
  // a delimiter of two characters, the quote character as delimiter, an unknown word after
  // --ragged, and an option without its value.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--delimiter", "ab"}, {"--delimiter", "\""}, {"--ragged", "fill"}, {"--delimiter"}}) {
    run = Import(dir.path(), "bad", dir / "tab.tsv", bad);
    EXPECT_EQ(run.status, 2) << bad[0];
  }
  // Options that only make sense for CSV are a usage error for a DBF file as well, even though the
  // file itself is importable.
  EXPECT_EQ(
      Import(dir.path(), "bad", std::string(QBX_FIXTURES_DIR) + "/gdal_cp1251.dbf", {"--no-header"})
          .status,
      2);
}

TEST(ImportCsv, NeverReplacesATable) {
  TempDir dir;
  ASSERT_EQ(RunTool({"exec", dir.path(), "CREATE TABLE t (a INTEGER)", "INSERT INTO t VALUES (7)"})
                .status,
            0);
  test::WriteFile(dir / "in.csv", "a\n1\n");
  // The name differs from the existing table's only in case and must still count as the same
  // table. The old row 7 is read back to show that the refusal changed nothing.
  const ToolRun run = Import(dir.path(), "T", dir / "in.csv");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error 6003"), std::string::npos) << run.err;
  EXPECT_EQ(Rows(dir.path(), "SELECT a FROM t"), std::vector<std::string>{"7"});
}

TEST(ImportDbf, RoundTripOfASelectGivesBackValuesAndTypes) {
  TempDir dir;
  const std::string data = dir / "data";
  std::filesystem::create_directory(data);
  std::filesystem::create_directory(dir / "out");
  // One string serves both as the list for CREATE TABLE and, after its names are put in upper
  // case, as the expected result of the import, so the two cannot drift apart.
  const std::string columns =
      "id INTEGER, name CHAR(10), amount NUMERIC(12,2), whole NUMERIC(7,0), small NUMERIC(4,4), "
      "day DATE, ok LOGICAL, notes MEMO, bytes BLOB";
  // The rows sit at the limits of their types: the smallest and largest INTEGER, a NUMERIC(12,2)
  // using all twelve digits, 9999999 in NUMERIC(7,0), the date 0001-01-01, a memo of over 300
  // bytes, a BLOB with a zero byte, and a row that is NULL almost throughout.
  ASSERT_EQ(
      RunTool({"exec", data, "CREATE TABLE src (" + columns + ")",
               "INSERT INTO src VALUES (1, 'Ab\xE9', -1234567890.25, 9999999, 0.1234, "
               "'2024-02-29', TRUE, 'long text " +
                   std::string(300, 'x') +
                   "', X'00FF10'), "
                   "(-2147483648, 'x', NULL, NULL, NULL, NULL, NULL, 'short', NULL), "
                   "(2147483647, 'it''s', 0, -9999999, -0.5, '0001-01-01', FALSE, 'm', X'01')"})
          .status,
      0);
  const ToolRun select =
      RunTool({"select", data, dir / "out", "SRC.DBF", "SELECT * FROM src ORDER BY id"});
  ASSERT_EQ(select.status, 0) << select.out;
  const ToolRun run = Import(data, "back", dir / "out/SRC.DBF");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("version 0xF5 (FoxPro 2.x with memo file), code page mark 0x03 (Windows "
                         "ANSI 1252), 3 records"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("imported 3 records into table \"back\"; 0 deleted records skipped"),
            std::string::npos)
      << run.out;
  // Field names are upper case in a DBF; the types are the same.
  std::string upper = columns;
  // Only the names are changed. The search includes the space that follows a name, so id is found
  // as a column and not as letters within a longer word; the types are already in upper case.
  for (const char* name :
       {"id", "name", "amount", "whole", "small", "day", "ok", "notes", "bytes"}) {
    const size_t at = upper.find(std::string(name) + " ");
    for (size_t i = 0; name[i] != '\0'; ++i)
      upper[at + i] = static_cast<char>(std::toupper(name[i]));
  }
  // Types and values are checked separately, since Rows prints a whole number alike whatever its
  // declared type. Both tables go through the same rendering, so a difference comes from the trip
  // through the DBF file.
  EXPECT_EQ(Columns(data, "back"), upper);
  EXPECT_EQ(Rows(data, "SELECT * FROM back ORDER BY id"),
            Rows(data, "SELECT * FROM src ORDER BY id"));
}

TEST(ImportDbf, VisualFoxProTypesNullsAndDeletedRecords) {
  TempDir dir;
  test::WriteVfpTable(dir / "v.dbf");
  // The last record's currency is the smallest there is, more than MONEY holds: made 0 here.
  std::string bytes = test::ReadFile(dir / "v.dbf");
  // The offset skips the header, three whole records, the deletion flag (1 byte), NAME (5) and QTY
  // (4), and so lands on the 8 bytes of PRICE in the fourth record. Eight bytes replace eight, so
  // the fields after it stay in place.
  bytes.replace(test::kVfpHeaderLength + 3 * test::kVfpRecordLength + 1 + 5 + 4, 8,
                std::string(8, '\0'));
  test::WriteFile(dir / "v.dbf", bytes);
  const ToolRun run = Import(dir.path(), "v", dir / "v.dbf");
  ASSERT_EQ(run.status, 0) << run.err;
  // Of the four records in the file one is marked deleted, so three are stored and one is counted
  // as skipped.
  EXPECT_NE(run.out.find("imported 3 records into table \"v\"; 1 deleted records skipped"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Columns(dir.path(), "v"),
            "NAME CHAR(5), QTY INTEGER, PRICE MONEY, STAMP TIMESTAMP, RATIO DOUBLE, NOTE MEMO, "
            "DATA BLOB");
  EXPECT_EQ(Rows(dir.path(), "SELECT * FROM v ORDER BY QTY"),
            (std::vector<std::string>{
                "'ab\xE9'|-5|12.3456|'2000-02-29 01:02:03'|0.1|'hello'|x00ff",
                "NULL|0|-0.0001|NULL|0|''|NULL",
                "'late'|2147483647|0|'2000-01-02 00:00:00'|-2.5e-300|''|NULL",
            }));
}

// A table of many megabytes has its first pass read in parts on several threads: what decides a
// type late in the table, deleted records in every part, and the first bad value (also when a
// later part has one too) come out as one reading in turn gives them.
TEST(ImportDbf, AFirstPassInPartsReadsAsOneReading) {
  TempDir dir;
  constexpr uint32_t kRecords = 150000;  // 124 bytes each: several parts of 4 MiB
  auto table = [&](uint32_t bad, uint32_t bad_too) {
    std::string t =
        test::Header(0x03, kRecords,
                     {{"A", 'N', 11, 0, 0}, {"B", 'N', 12, 2, 0}, {"T", 'C', 100, 0, 0}}, 0, 0x03);
    for (uint32_t r = 1; r <= kRecords; ++r) {
      char record[128];
      const long long a = r == 140000 ? 3000000000LL : r;
      const char* b = r == 100000 ? "123456789.25" : "        1.50";
      std::snprintf(record, sizeof record, "%c%11lld%s%-100s", r % 40000 == 7 ? '*' : ' ', a,
                    r == bad || r == bad_too ? "        x.50" : b, "text");
      t.append(record, 124);
    }
    return t + "\x1A";
  };
  test::WriteFile(dir / "good.dbf", table(0, 0));
  ToolRun run = Import(dir.path(), "good", dir / "good.dbf");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("columns: A NUMERIC(10,0), B NUMERIC(11,2), T CHAR(100)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("4 deleted records skipped"), std::string::npos) << run.out;
  test::WriteFile(dir / "bad.dbf", table(120000, 145000));
  run = Import(dir.path(), "bad", dir / "bad.dbf");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.err.find("record 120000, field B: \"x.50\" is not a number"), std::string::npos)
      << run.err;
  EXPECT_FALSE(test::Exists(dir / "bad.qdt"));
}

// N(n,d) becomes the NUMERIC our writer turns into that field, as CREATE TABLE takes it; past 15
// decimals (what a NUMERIC with a fraction holds exactly) the import refuses the field up front.
TEST(ImportDbf, NumericFieldsUpToFifteenDecimals) {
  // Two positions of the field's width go to the sign and the decimal point, so N(20,2) becomes
  // NUMERIC(18,2) and N(20,15) becomes NUMERIC(18,15). Each value is padded to exactly 20
  // characters, as a wrong length would shift the record.
  TempDir dir;
  const struct {
    uint8_t decimals;
    const char* value;
    const char* expected;  // the column and the value, or "!" and the failure
  } cases[] = {
      {2, "           -12345.67", "N NUMERIC(18,2)|-12345.67"},
      {15, "   0.123456789012345", "N NUMERIC(18,15)|0.123456789012345"},
      {16, "  0.1234567890123456",
       "!field N N(20,16) has more decimals than a NUMERIC column "
       "holds (15)"},
  };
  for (const auto& c : cases) {
    const std::string file = dir / ("n" + std::to_string(c.decimals) + ".dbf");
    // The single space before the value is the flag of a record that is not deleted, and 1A marks
    // the end of the file.
    test::WriteFile(file, test::Header(0x03, 1, {{"N", 'N', 20, c.decimals, 0}}, 0, 0x03) + " " +
                              c.value + "\x1A");
    const std::string table = "n" + std::to_string(c.decimals);
    const ToolRun run = Import(dir.path(), table, file);
    if (c.expected[0] == '!') {
      EXPECT_EQ(run.status, 1) << run.out;
      // Adding 1 steps over the exclamation mark, which only tells this loop that a failure is
      // expected.
      EXPECT_NE(run.err.find(c.expected + 1), std::string::npos) << run.err;
      EXPECT_FALSE(test::Exists(dir / (table + ".qdt")));
    } else {
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(Columns(dir.path(), table) + "|" + Rows(dir.path(), "SELECT N FROM " + table)[0],
                c.expected);
    }
  }
}

TEST(ImportDbf, DamagedTablesAndValuesThatDoNotFitLeaveNoTable) {
  TempDir dir;
  test::WriteVfpTable(dir / "good.dbf");
  std::string bytes = test::ReadFile(dir / "good.dbf");
  const std::string memo = test::ReadFile(dir / "good.FPT");
  // The first two cases overwrite four bytes at an offset: the memo block number of record 1, and
  // the record count in the header, raised to 40 while the file holds four records. The third
  // changes nothing, because the fourth record's currency is already too large for MONEY; the test
  // before this one sets it to 0 for that reason.
  struct Case {
    const char* id;
    size_t offset;
    std::string replacement;
    const char* expected;
  } cases[] = {
      {"memo block out of range", test::kVfpHeaderLength + test::kVfpNoteOffset, test::Le32(4000),
       "record 1, field NOTE: memo block 4000 lies outside"},
      {"record count beyond the file", 4, test::Le32(40), "ends in record 5"},
      {"a currency MONEY cannot hold", 0, "", "record 4: DbQuery1: Error 6004"},
  };
  for (const Case& c : cases) {
    std::string bad = bytes;
    if (!c.replacement.empty()) bad.replace(c.offset, c.replacement.size(), c.replacement);
    test::WriteFile(dir / "bad.dbf", bad);
    // The memo file is written anew beside every damaged table, so it is found in each case and a
    // failure can only come from the table's own content.
    test::WriteFile(dir / "bad.fpt", memo);  // found in lower case too
    const ToolRun run = Import(dir.path(), "t", dir / "bad.dbf");
    EXPECT_EQ(run.status, 1) << c.id;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << c.id << ": " << run.err;
    EXPECT_FALSE(test::Exists(dir / "t.qdt")) << c.id;
  }
}

// A table GDAL wrote (ogr2ogr from a CSV file, -lco ENCODING=LDID/201): Cyrillic field names in
// Windows-1251, a number N(24,15), a missing number written as asterisks. Imported under a name
// that is an SQL keyword; the names stay the table's bytes, through the import and an export.
TEST(ImportDbf, AGdalTableWithCyrillicNamesUnderAKeywordName) {
  TempDir dir;
  const std::string file = std::string(QBX_FIXTURES_DIR) + "/gdal_cp1251.dbf";
  const ToolRun run = Import(dir.path(), "null", file);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("code page mark 0xC9 (Windows 1251), 3 records"), std::string::npos)
      << run.out;
  // The last two names spell one word, in capitals and with only the first letter capital. Both
  // must stay separate columns and keep their names, whereas NAME and name in a later test clash:
  // letters beyond ASCII are not folded.
  const std::string sha = "\xD8\xC0\xD0", ploshcha = "\xCF\xCB\xCE\xD9\xC0";
  const std::string kod = "\xCA\xCE\xC4", kod_lower = "\xCA\xEE\xE4";
  // The field N(24,15) becomes a DOUBLE, although N(20,15) elsewhere in these tests stays a
  // NUMERIC.
  EXPECT_EQ(Columns(dir.path(), "null"), sha + " CHAR(80), " + ploshcha + " DOUBLE, " + kod +
                                             " NUMERIC(8,0), " + kod_lower + " CHAR(80)");
  EXPECT_NE(run.out.find("note: statements name the table as \"null\", in double quotes"),
            std::string::npos)
      << run.out;
  // What the import prints shows the names as the terminal does.
  EXPECT_NE(
      run.out.find("field \xD0\x9F\xD0\x9B\xD0\x9E\xD0\xA9\xD0\x90: 1 value was only asterisks"),
      std::string::npos)
      << run.out;
  // The number written as asterisks comes back as NULL in the row with 22, matching the one value
  // the import reported for that field.
  EXPECT_EQ(Rows(dir.path(), "SELECT " + ploshcha + ", " + kod + " FROM \"null\" ORDER BY 2"),
            (std::vector<std::string>{"12.5|1", "NULL|22", "-0.25|333"}));

  const std::string out = dir / "out";
  std::filesystem::create_directory(out);
  ASSERT_EQ(RunTool({"select", dir.path(), out, "R.DBF", "SELECT * FROM \"null\""}).status, 0);
  xbase::DbfReader back(out + "/R.DBF");
  // The names are read from the exported file's header and compared byte for byte, so a conversion
  // on the way in or out would show.
  std::vector<std::string> names;
  for (const xbase::DbfField& field : back.fields()) names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{sha, ploshcha, kod, kod_lower}));
}

// A dBASE table LibreOffice Calc wrote (from a CSV file, the dBase filter with character set 34,
// Windows-1251): no code page mark, so the table takes the host's; the bytes are kept.
TEST(ImportDbf, ALibreOfficeTable) {
  TempDir dir;
  const ToolRun run =
      Import(dir.path(), "lo", std::string(QBX_FIXTURES_DIR) + "/libreoffice_dbase.dbf");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Columns(dir.path(), "lo"),
            "NAME CHAR(6), QTY NUMERIC(2,0), PRICE NUMERIC(3,1), DAY DATE");
  EXPECT_EQ(Rows(dir.path(), "SELECT * FROM lo ORDER BY QTY"),
            (std::vector<std::string>{"'\xEF\xE5\xF0\xF8\xE8\xE9'|1|12.5|'2024-02-29'",
                                      "'\xE4\xF0\xF3\xE3\xE8\xE9'|22|0|NULL"}));
  // The texts are Cyrillic, yet the recorded code page is 1252: without a mark the import does not
  // guess from the bytes.
  EXPECT_EQ(Rows(dir.path(), "SELECT value FROM lo.qbx_properties"),
            std::vector<std::string>{"'1252'"});
}

// Tables of other writers, built byte by byte: field names twice, a dBASE III table with its DBT
// memo file, a FoxBASE table, numbers wider than ours.
TEST(ImportDbf, DuplicateNamesDbtMemosFoxBaseAndWideNumbers) {
  TempDir dir;
  test::WriteFile(dir / "dup.dbf", test::Header(0x03, 1,
                                                {{"NAME", 'C', 2, 0, 0},
                                                 {"name", 'C', 2, 0, 0},
                                                 {"NAME_1", 'C', 2, 0, 0},
                                                 {"NAME", 'C', 2, 0, 0}},
                                                0, 0) +
                                       " abcdefgh\x1A");
  ToolRun run = Import(dir.path(), "dup", dir / "dup.dbf");
  ASSERT_EQ(run.status, 0) << run.err;
  // A taken name gets a number counted up from 1 until it is free, and case is ignored. For field
  // 2, name_1 clashes with the later field NAME_1, so it becomes name_2; for field 4, both 1 and 2
  // are in use, so it becomes NAME_3.
  EXPECT_EQ(Columns(dir.path(), "dup"),
            "NAME CHAR(2), name_2 CHAR(2), NAME_1 CHAR(2), NAME_3 CHAR(2)");
  EXPECT_NE(run.out.find("field 2: the name name is taken by an earlier field; the column is "
                         "name_2\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Rows(dir.path(), "SELECT * FROM dup"), std::vector<std::string>{"'ab'|'cd'|'ef'|'gh'"});

  const std::vector<test::Field> fields = {
      {"ID", 'N', 3, 0, 0}, {"NOTE", 'M', 10, 0, 0}, {"BIG", 'N', 40, 0, 0}, {"F", 'N', 24, 15, 0}};
  // Each record is 78 bytes: the flag, then 3, 10, 40 and 24 characters. A DBT memo field holds
  // its block number as right-aligned digits, so 1 leads to the text first. The second record
  // starts with an asterisk and is deleted, so its thirty nines and its asterisks never reach the
  // table.
  const std::string records = std::string(" ") + "  1" + "         1" + std::string(37, ' ') +
                              "123" + "     123.456000000000000" + "*" + "  2" + "         2" +
                              std::string(10, ' ') + std::string(30, '9') + std::string(24, '*');
  for (uint8_t version : {uint8_t{0x83}, uint8_t{0x8B}}) {
    const std::string name = "m" + std::to_string(version);
    test::WriteFile(dir / (name + ".dbf"),
                    test::Header(version, 2, fields, 0, 0x65) + records + "\x1A");
    // The two versions lay out their memo files differently, so each gets its own builder while
    // the table records stay the same.
    test::WriteFile(dir / (name + ".dbt"), version == 0x83
                                               ? test::Dbase3Memo({"first", "second"})
                                               : test::Dbase4Memo(512, {"first", "second"}));
    run = Import(dir.path(), name, dir / (name + ".dbf"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(version == 0x83
                               ? "(dBASE III with DBT memo file), code page mark 0x65 (MS-DOS 866)"
                               : "(dBASE IV with DBT memo file)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("imported 1 records into table \"" + name + "\"; 1 deleted"),
              std::string::npos)
        << run.out;
    // ID of width 3 gives NUMERIC(2,0), one position being left for the sign, and BIG of width 40
    // comes out with 30 digits.
    EXPECT_EQ(Columns(dir.path(), name), "ID NUMERIC(2,0), NOTE MEMO, BIG NUMERIC(30,0), F DOUBLE");
    EXPECT_EQ(Rows(dir.path(), "SELECT * FROM " + name),
              std::vector<std::string>{"1|'first'|123|123.456"});
  }

  // Values with more decimals than their field declares, or with an exponent, are doubles.
  test::WriteFile(
      dir / "loose.dbf",
      test::Header(0x03, 2, {{"E", 'N', 12, 3, 0}, {"D", 'N', 6, 1, 0}, {"I", 'N', 4, 0, 0}}, 0,
                   0) +
          " 1.111049E-01  0.25 1.5" + "          2.5  -1.0  12" + "\x1A");
  run = Import(dir.path(), "loose", dir / "loose.dbf");
  ASSERT_EQ(run.status, 0) << run.err;
  // A single value decides for its column: 1.111049E-01 has an exponent, 0.25 has two decimals
  // where the field declares one, and 1.5 has one where it declares none. The second record's
  // values would all have fitted, so the types depend on reading the whole table first.
  EXPECT_EQ(Columns(dir.path(), "loose"), "E DOUBLE, D DOUBLE, I DOUBLE");
  EXPECT_EQ(Rows(dir.path(), "SELECT * FROM loose ORDER BY E"),
            (std::vector<std::string>{"0.1111049|0.25|1.5", "2.5|-1|12"}));

  // The two spaces are two records made up of nothing but their deletion flag.
  test::WriteFile(dir / "none.dbf", test::Header(0x03, 2, {}, 0, 0) + "  \x1A");
  run = Import(dir.path(), "none", dir / "none.dbf");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("has no fields (its 2 records hold no values): there is no column"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(test::Exists(dir / "none.qdt"));

  test::WriteFile(dir / "fox.dbf", test::Header(0x02, 1, {{"A", 'C', 1, 0, 0}}, 0, 0) + " x\x1A");
  run = Import(dir.path(), "fox", dir / "fox.dbf");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("version 0x02 (FoxBASE)"), std::string::npos) << run.out;
  EXPECT_EQ(Rows(dir.path(), "SELECT * FROM fox"), std::vector<std::string>{"'x'"});
}

// The code page of the texts, kept with each table: from the imported file, the statement's
// CODEPAGE = n, or the host's; a result whose text fields all come from tables of one code page
// carries its mark, any other the host's; copies keep it, and files made before it still open.
TEST(CodePages, TablesKeepTheirsAndResultsCarryIt) {
  TempDir dir;
  const std::string data = dir / "data", out = dir / "out";
  std::filesystem::create_directory(data);
  std::filesystem::create_directory(out);
  ASSERT_EQ(Import(data, "ua", std::string(QBX_FIXTURES_DIR) + "/gdal_cp1251.dbf").status, 0);
  // Without a mark, the code page a shapefile writer's NAME.cpg names.
  std::string unmarked = test::ReadFile(std::string(QBX_FIXTURES_DIR) + "/gdal_cp1251.dbf");
  // Byte 29 of a DBF header is the code page mark. Clearing it leaves the .cpg file beside the
  // table as the only source of the code page, and the message must name that file.
  unmarked[29] = '\0';
  test::WriteFile(dir / "cpg.dbf", unmarked);
  test::WriteFile(dir / "cpg.cpg", "CP1251\r\n");
  ToolRun run = Import(data, "cpg", dir / "cpg.dbf");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("code page 1251, as \"" + (dir / "cpg.cpg") + "\" says"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Rows(data, "SELECT value FROM cpg.qbx_properties"), std::vector<std::string>{"'1251'"});
  ASSERT_EQ(RunTool({"exec", data, "CREATE TABLE dos CODEPAGE = 866 (t CHAR(2))",
                     "INSERT INTO dos VALUES ('\x8F')", "CREATE TABLE host (t CHAR(2))",
                     "INSERT INTO host VALUES ('x')", "CREATE TABLE old (t CHAR(2))",
                     "INSERT INTO old VALUES ('y')"})
                .status,
            0);
  EXPECT_EQ(Rows(data, "SELECT value FROM ua.qbx_properties WHERE name = 'code_page'"),
            std::vector<std::string>{"'1251'"});
  EXPECT_EQ(Rows(data, "SELECT value FROM host.qbx_properties"),
            std::vector<std::string>{"'1252'"});
  {  // A table file made before the property.
    // The property table is dropped through SQLite directly, because the engine refuses statements
    // that write to it, as checked further down. The connection is closed before the tool opens
    // the same file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data + "/old.qdt").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE qbx_properties", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // The copy is made before the queries because two of them read dos2, whose results must carry
  // the mark 0x65 just like those of dos.
  ASSERT_EQ(RunTool({"copy", data, "dos", data, "dos2.qdt"}).status, 0);
  const struct {
    const char* query;
    uint8_t mark;
  } cases[] = {
      {"SELECT * FROM ua", 0xC9},
      {"SELECT \xCA\xCE\xC4 FROM ua", 0x03},  // no text field: the host's
      {"SELECT t FROM dos", 0x65},
      {"SELECT * FROM dos2", 0x65},
      {"SELECT dos.t, t.t AS u FROM dos, dos2 t", 0x65},
      {"SELECT dos.t, host.t AS u FROM dos, host", 0x03},
      {"SELECT t || 'a' FROM dos", 0x03},  // an expression's texts: the host's
      {"SELECT t FROM old", 0x03},
      {"SELECT t FROM dos UNION ALL SELECT t FROM dos", 0x03},
  };
  for (const auto& c : cases) {
    // The file name comes from the case's position, R0.DBF for the first, which works only while
    // the loop variable is a reference into the array. The checks of qbx show below rely on R0 and
    // R2, so new cases belong at the end.
    const std::string file = "R" + std::to_string(&c - cases) + ".DBF";
    const ToolRun run = RunTool({"select", data, out, file, c.query});
    ASSERT_EQ(run.status, 0) << c.query << ": " << run.out;
    // The mark is read as a raw byte from the written file, so the check does not depend on the
    // DBF reader.
    EXPECT_EQ(static_cast<uint8_t>(test::ReadFile(out + "/" + file)[29]), c.mark) << c.query;
  }
  // qbx show prints the texts and names through the table's code page.
  const ToolRun show = RunTool({"show", out + "/R0.DBF"});
  EXPECT_NE(show.out.find("Code page    0xC9 (Windows 1251)"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\xD0\xA8\xD0\x90\xD0\xA0 "), std::string::npos) << show.out;  // ШАР
  EXPECT_NE(show.out.find("\xD0\xBF\xD0\xB5\xD1\x80\xD1\x88\xD0\xB8\xD0\xB9"), std::string::npos)
      << show.out;  // перший
  const ToolRun dos = RunTool({"show", out + "/R2.DBF"});
  EXPECT_NE(dos.out.find("\n\xD0\x9F\n"), std::string::npos) << dos.out;  // П in 866 is 0x8F

  // The property is the engine's: statements neither write it nor name a code page out of range.
  for (const char* statement :
       {"INSERT INTO ua.qbx_properties VALUES ('x', 'y')",
        "UPDATE ua.qbx_properties SET value = '866'", "CREATE TABLE z CODEPAGE = 0 (a CHAR(1))",
        "CREATE TABLE z CODEPAGE = 70000 (a CHAR(1))", "CREATE TABLE z CODEPAGE = x (a CHAR(1))"}) {
    // Status 1 means the statement itself was refused. Both the unchanged 1251 and the absence of
    // z.qdt are then checked, so a statement that reported an error after taking effect would be
    // noticed.
    EXPECT_EQ(RunTool({"exec", data, statement}).status, 1) << statement;
  }
  EXPECT_EQ(Rows(data, "SELECT value FROM ua.qbx_properties"), std::vector<std::string>{"'1251'"});
  EXPECT_FALSE(test::Exists(data + "/z.qdt"));
}

// The file names of `dir` that are tables under construction: temporary names ("~" and the tag)
// of table files.
std::vector<std::string> TablesBeingBuilt(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find('~') != std::string::npos && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".qdt") == 0) {
      names.push_back(name);
    }
  }
  return names;
}

// Waits (at most 60 s) for `done`; false when it never came.
bool Await(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A `qbx import` of TABLE from a named pipe that the test fills: the import stays in the middle of
// its rows, its table being built, for as long as the test holds the pipe open.
class ImportFromPipe {
 public:
  ImportFromPipe(const TempDir& work, const std::string& dir, const std::string& table,
                 const std::vector<std::string>& options = {})
      : pipe_(work / (table + ".csv")) {
    EXPECT_EQ(mkfifo(pipe_.c_str(), 0600), 0);
    // Open at both ends here, so that neither the child's open nor the writes below wait on the
    // other side; the child gets the whole rows as it reads them.
    fd_ = open(pipe_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"import", dir, table, pipe_, "--columns", "id INTEGER, v CHAR(40)"});
    args.insert(args.begin(), QBX_TOOL_PATH);
    pid_ = test::Spawn(args, work / (table + ".log"));
    log_ = work / (table + ".log");
  }
  ~ImportFromPipe() {
    if (fd_ >= 0) close(fd_);
    unlink(pipe_.c_str());
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      test::WaitFor(pid_);
    }
  }

  // Writes rows `from` to `to` (the header first when `from` is 1), waiting while the child reads
  // them; false when the child is gone or 60 s passed.
  bool Write(int from, int to) {
    std::string text = from == 1 ? "id,v\n" : "";
    for (int i = from; i <= to; ++i) text += std::to_string(i) + ",row " + std::to_string(i) + "\n";
    size_t done = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done < text.size()) {
      const ssize_t n = write(fd_, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) return false;
      if (std::chrono::steady_clock::now() > until || waitpid(pid_, nullptr, WNOHANG) != 0) {
        return false;
      }
      pollfd out{fd_, POLLOUT, 0};
      poll(&out, 1, 20);
    }
    return true;
  }

  void Kill() {
    kill(pid_, SIGKILL);
    test::WaitFor(pid_);
    pid_ = -1;
  }
  // Ends the rows; returns the child's exit status.
  int End() {
    close(fd_);
    fd_ = -1;
    const int status = test::WaitFor(pid_);
    pid_ = -1;
    return status;
  }
  std::string Log() const { return test::ReadFile(log_); }

 private:
  std::string pipe_;
  std::string log_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

// Through the server the batches go ahead of their answers, and a failure is still the one the
// local import meets first, told in the same words, with the same line, leaving no table.
TEST(ImportCsv, FailuresThroughTheServerReadAsTheLocalOnes) {
  TempDir dir;
  test::ServerProcess server({"--share", dir.path() + "=" + dir.path()});
  const std::string more = Repeated("x\n", 30000);  // several batches behind
  const struct {
    const char* id;
    std::string csv;
  } cases[] = {
      {"refused in the first batch", "a\nabcd\n" + more},
      {"refused in a later batch, later ones too",
       "a\n" + Repeated("ab\n", 9000) + "abcd\n" + more + "abcd\n"},
      {"refused, then malformed further on",
       "a\n" + Repeated("ab\n", 5000) + "abcd\n" + more + "\"x\n"},
      {"the last row refused", "a\n" + more + "abcd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    test::WriteFile(dir / "in.csv", c.csv);
    const ToolRun local = Import(dir.path(), "t", dir / "in.csv", {"--columns", "a CHAR(3)"});
    setenv(engine::kServerVariable, server.address().c_str(), 1);
    const ToolRun remote =
        Import(dir.path(), "t", dir / "in.csv", {"--columns", "a CHAR(3)", "--remote-only"});
    unsetenv(engine::kServerVariable);
    EXPECT_EQ(local.status, 1);
    EXPECT_EQ(remote.status, 1);
    EXPECT_NE(local.err.find("DbQuery1: Error 6004"), std::string::npos) << local.err;
    EXPECT_EQ(remote.err, local.err);
    EXPECT_FALSE(test::Exists(dir / "t.qdt"));
  }
  EXPECT_TRUE(Await([&] { return TablesBeingBuilt(dir.path()).empty(); })) << server.Log();
}

// An import killed in the middle of its rows leaves no table under its name, only its private
// file, which the next session removes as a leftover; the name is free for the next import. So
// through the server: the client killed, the server abandons the load at once; the server killed,
// the client fails and the next session removes what the server left.
TEST(ImportCrash, AKilledImportLeavesNoTableLocallyOrThroughTheServer) {
  TempDir work;
  const std::string dir = work / "data";
  std::filesystem::create_directory(dir);
  constexpr int kRows = 30000;  // several batches
  {
    ImportFromPipe import(work, dir, "t");
    ASSERT_TRUE(import.Write(1, kRows)) << import.Log();
    ASSERT_EQ(TablesBeingBuilt(dir).size(), 1u);
    import.Kill();
  }
  EXPECT_FALSE(test::Exists(dir + "/t.qdt"));
  EXPECT_EQ(TablesBeingBuilt(dir).size(), 1u);
  EXPECT_NE(test::Failure([&] { Rows(dir, "SELECT count(*) FROM t"); }).find("Error 6002"),
            std::string::npos);
  EXPECT_TRUE(TablesBeingBuilt(dir).empty());  // the session above removed the leftover
  {
    ImportFromPipe import(work, dir, "t2");
    ASSERT_TRUE(import.Write(1, kRows));
    ASSERT_EQ(import.End(), 0) << import.Log();
  }
  EXPECT_EQ(Rows(dir, "SELECT count(*), sum(id) FROM t2"),
            std::vector<std::string>{std::to_string(kRows) + "|" +
                                     std::to_string(int64_t{kRows} * (kRows + 1) / 2)});

  auto server =
      std::make_unique<test::ServerProcess>(std::vector<std::string>{"--share", dir + "=" + dir});
  setenv(engine::kServerVariable, server->address().c_str(), 1);
  unsetenv(engine::kServerKeyFileVariable);
  {
    ImportFromPipe import(work, dir, "r", {"--remote-only"});
    ASSERT_TRUE(import.Write(1, kRows)) << import.Log() << server->Log();
    ASSERT_EQ(TablesBeingBuilt(dir).size(), 1u);
    import.Kill();
  }
  EXPECT_TRUE(Await([&] { return TablesBeingBuilt(dir).empty(); })) << server->Log();
  EXPECT_FALSE(test::Exists(dir + "/r.qdt"));
  {
    ImportFromPipe import(work, dir, "r", {"--remote-only"});
    ASSERT_TRUE(import.Write(1, kRows)) << import.Log();
    server->Signal(SIGKILL);
    server->Wait();
    EXPECT_EQ(import.End(), 1);
    EXPECT_NE(import.Log().find("Error 5004"), std::string::npos) << import.Log();
  }
  EXPECT_FALSE(test::Exists(dir + "/r.qdt"));
  EXPECT_EQ(TablesBeingBuilt(dir).size(), 1u);
  engine::LocalSession{dir};
  EXPECT_TRUE(TablesBeingBuilt(dir).empty());
  unsetenv(engine::kServerVariable);
}

}  // namespace
}  // namespace qbx
