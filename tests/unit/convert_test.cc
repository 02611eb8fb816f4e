// Tests of the conversion of a result set into a DBF table: the field each declared type and each
// kind of expression becomes, the bytes of its values, the field names, the errors that name the
// column or file, and that a failure of any step leaves no file behind.
#include "engine/convert/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/convert/field_layout.h"
#include "engine/errors.h"
#include "os/os.h"
#include "tests/unit/file_op_env.h"
#include "tests/unit/test_support.h"
#include "xbase/dbf_reader.h"

namespace qbx::engine {
namespace {

// A column value that owns its bytes. `kind` decides which member counts: `integer`, `real`, or
// `bytes` for both texts and blobs. A default-constructed Cell is NULL, which is what `kNull`
// below relies on.
struct Cell {
  ValueKind kind = ValueKind::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;
};
Cell I(int64_t v) { return Cell{ValueKind::kInteger, v, 0, ""}; }
Cell R(double v) { return Cell{ValueKind::kReal, 0, v, ""}; }
Cell T(const std::string& v) { return Cell{ValueKind::kText, 0, 0, v}; }
Cell B(const std::string& v) { return Cell{ValueKind::kBlob, 0, 0, v}; }
const Cell kNull;

// Rows held in memory; Next() throws at row `fail_at` (1-based) to stand for a failing statement.
class TestRows : public RowSource {
 public:
  // Leaving `fail_at` at 0 means no failure, because the row number compared with it in Next()
  // starts at 1.
  TestRows(std::vector<ResultColumn> columns, std::vector<std::vector<Cell>> rows, int fail_at = 0)
      : columns_(std::move(columns)), rows_(std::move(rows)), fail_at_(fail_at) {}
  const std::vector<ResultColumn>& Columns() const override { return columns_; }
  // `current_` starts at -1, so the first call lands on row 0 and `current_ + 1` is the 1-based
  // number of the row being fetched. With `fail_at` 3, two calls deliver rows and the third
  // throws, even if a third row exists.
  bool Next() override {
    ++current_;
    if (current_ + 1 == fail_at_) throw Exception("the statement failed");
    return current_ < static_cast<int>(rows_.size());
  }
  // The returned Value points into the bytes of the stored Cell, so it must not outlive this
  // object. A call is valid only after Next() has returned true; before that `current_` is -1 and
  // indexes nothing.
  Value Get(int column) const override {
    const Cell& cell = rows_[current_][column];
    Value value;
    value.kind = cell.kind;
    value.integer = cell.integer;
    value.real = cell.real;
    value.data = cell.bytes.data();
    value.size = cell.bytes.size();
    return value;
  }
  // Also counts the call that found the end: for two rows `current_` goes 0, 1, 2, so one complete
  // pass leaves exactly the number of rows. Each further call of Next() raises it, which is how a
  // second pass over the rows would show.
  int rows_read() const { return current_; }

 private:
  std::vector<ResultColumn> columns_;
  std::vector<std::vector<Cell>> rows_;
  int fail_at_;
  int current_ = -1;
};

// Converts and moves the private files to `path` and its memo path, as SelectDB does.
ConvertedTable ConvertAt(RowSource& rows, const std::string& path) {
  // The conversion leaves its files under private names, so a reader can find the table and its
  // memo together only after both moves. An empty `memo_path` means there is no memo file to move.
  // The target must not exist yet, since the move does not replace, and an empty message stands
  // for success.
  os::Env* env = os::Env::Default();
  ConvertedTable files = ConvertToDbf(env, rows, path);
  EXPECT_EQ(os::MoveWithoutReplace(env, files.table_path, path).message(), "");
  if (!files.memo_path.empty()) {
    EXPECT_EQ(os::MoveWithoutReplace(env, files.memo_path, MemoPathFor(path)).message(), "");
  }
  return files;
}

// One column's field as "N(20,2)" and its values' raw bytes joined by '|'.
struct Converted {
  std::string field;
  std::string values;
};

std::string FieldText(const xbase::DbfField& field) {
  return std::string(1, field.type) + "(" + std::to_string(field.length) + "," +
         std::to_string(field.decimals) + ")";
}

// Runs a one-column table through the whole path: convert, move into place, read back. Each call
// has a directory of its own, so `T.DBF` is free every time. With a single column, everything in a
// record after its first byte is that column's value.
Converted ConvertColumn(const std::string& declared_type, const std::vector<Cell>& values) {
  std::vector<std::vector<Cell>> rows;
  for (const Cell& value : values) rows.push_back({value});
  TestRows source({{"V", declared_type}}, rows);
  test::TempDir dir;
  ConvertAt(source, dir / "T.DBF");
  xbase::DbfReader reader(dir / "T.DBF");
  Converted result{FieldText(reader.fields()[0]), ""};
  std::vector<xbase::DbfCell> cells;
  while (reader.Next(&cells)) {
    // An empty result marks the first record. This holds because each record adds at least one
    // character: a memo adds a prefix or `<blank>`, and the other fields are at least one byte
    // wide.
    if (!result.values.empty()) result.values += "|";
    const xbase::DbfField& field = reader.fields()[0];
    // A memo field's record bytes hold only a reference, so its content is shown instead, with a
    // prefix telling text from binary. Other fields are compared raw, which also checks padding
    // and alignment; `substr(1)` drops the deletion flag that opens each DBF record.
    result.values +=
        field.type == 'M'
            ? (cells[0].blank ? "<blank>" : (cells[0].binary ? "bin:" : "txt:") + cells[0].text)
            : reader.raw_record().substr(1);
  }
  return result;
}

// The error a conversion of one column fails with, as "<code> <message>".
std::string ConversionError(const std::string& declared_type, const std::vector<Cell>& values,
                            const std::string& name = "TOTAL") {
  std::vector<std::vector<Cell>> rows;
  for (const Cell& value : values) rows.push_back({value});
  TestRows source({{name, declared_type}}, rows);
  test::TempDir dir;
  // Only the conversion runs here, with no move, so the directory must be empty once it has
  // failed. Leftover files replace the error text, which makes the caller's comparison fail.
  // Exceptions other than EngineError pass through to the test.
  try {
    ConvertToDbf(os::Env::Default(), source, dir / "T.DBF");
  } catch (const EngineError& e) {
    if (!test::ListFiles(dir.path()).empty()) return "files left behind";
    return std::to_string(e.code()) + " " + e.what();
  }
  return "no error";
}

TEST(Convert, DeclaredTypes) {
  // Longer than the 254 bytes a C field takes here, so it shows that a VARCHAR(255) column, which
  // becomes a memo, keeps its text uncut.
  const std::string long_text(300, 'y');
  // Widths leave room for the sign and the decimal point: NUMERIC(12,2) becomes N(14,2), and
  // -1234567890.12 fills all 14 places. DECIMAL(5) has no point and gets 6. NUMERIC(2,2) gets 5,
  // because -0.99 also needs a zero before the point. INTEGER and BIGINT get 11 and 20, the
  // lengths of their lowest values. Numeric fields stop at 20 places and 15 decimals, as
  // NUMERIC(30,4) and NUMERIC(18,18) show.
  struct Case {
    const char* type;
    std::vector<Cell> values;
    const char* field;
    std::string values_written;
  } cases[] = {
      {"CHAR(5)",
       {T("ab"), kNull, T("\xE9\xE8"), I(42)},
       "C(5,0)",
       "ab   |     |\xE9\xE8   |42   "},
      {"VARCHAR(254)", {T("a")}, "C(254,0)", "a" + std::string(253, ' ')},
      {"VARCHAR(255)",
       {T(long_text), kNull, T("")},
       "M(10,0)",
       "txt:" + long_text + "|<blank>|<blank>"},
      {"MEMO", {T("hello"), R(0.5)}, "M(10,0)", "txt:hello|txt:0.5"},
      {"BLOB", {B(std::string("\0\xFF", 2))}, "M(10,0)", std::string("bin:\0\xFF", 6)},
      {"SMALLINT", {I(-32768), I(32767)}, "N(6,0)", "-32768| 32767"},
      {"INTEGER",
       {I(-2147483648LL), kNull, R(3.0)},
       "N(11,0)",
       "-2147483648|           |          3"},
      {"AUTOINC", {I(1)}, "N(11,0)", "          1"},
      {"BIGINT", {I(INT64_MIN)}, "N(20,0)", "-9223372036854775808"},
      {"NUMERIC(12,2)",
       {I(5), R(-1234567890.12), R(0.005)},
       "N(14,2)",
       "          5.00|-1234567890.12|          0.01"},
      {"DECIMAL(5)", {I(-99999)}, "N(6,0)", "-99999"},
      {"NUMERIC(2,2)", {R(-0.99), R(0.5)}, "N(5,2)", "-0.99| 0.50"},
      {"NUMERIC(30,4)", {R(1.5)}, "N(20,4)", "              1.5000"},
      // A scale over 15 comes only from older tables: values that fit 15 decimals are written.
      {"NUMERIC(18,18)",
       {R(0.125), R(-1e-15), I(0)},
       "N(20,15)",
       "   0.125000000000000|  -0.000000000000001|   0.000000000000000"},
      {"MONEY", {R(-12.3456), I(7)}, "N(20,4)", "            -12.3456|              7.0000"},
      {"DATE", {T("2024-02-29"), kNull}, "D(8,0)", "20240229|        "},
      {"TIME", {T("23:59:01")}, "C(8,0)", "23:59:01"},
      {"TIMESTAMP", {T("2024-01-02 03:04:05")}, "C(19,0)", "2024-01-02T03:04:05"},
      {"LOGICAL", {I(1), I(0), kNull}, "L(1,0)", "T|F| "},
  };
  for (const Case& c : cases) {
    const Converted got = ConvertColumn(c.type, c.values);
    EXPECT_EQ(got.field, c.field) << c.type;
    EXPECT_EQ(got.values, c.values_written) << c.type;
  }
}

// Columns laid out from their values: DOUBLE, expressions, and types the engine does not declare.
TEST(Convert, LayoutFromValues) {
  // Numbers get 20 places and as many decimals as the neediest value, up to 15 and to what the
  // widest integer part leaves. For -123456789.5 the sign and digits take 10 places and the point
  // one, leaving 9 decimals; -1234567890123456789 takes all 20, so 0.5 beside it is rounded to 1.
  // Texts get the length of the longest, at least 1, and numbers mixed with them are written as
  // text. A blob or a text over 254 bytes turns the column into a memo.
  struct Case {
    const char* id;
    const char* type;
    std::vector<Cell> values;
    const char* field;
    std::string values_written;
  } cases[] = {
      {"decimals of the value needing most",
       "DOUBLE",
       {R(1.5), R(-2.25), I(3)},
       "N(20,2)",
       "                1.50|               -2.25|                3.00"},
      {"integers only",
       "DOUBLE",
       {I(12), kNull},
       "N(20,0)",
       "                  12|                    "},
      {"all NULL double", "DOUBLE", {kNull}, "N(20,0)", "                    "},
      {"no rows", "DOUBLE", {}, "N(20,0)", ""},
      {"small value", "", {R(1e-7)}, "N(20,7)", "           0.0000001"},
      {"shortest form padded, not the binary expansion",
       "DOUBLE",
       {R(123.45), R(0.123456789012345)},
       "N(20,15)",
       " 123.450000000000000|   0.123456789012345"},
      {"at most 15 decimals, rounded",
       "DOUBLE",
       {R(1.0 / 3), R(-2.0 / 3), R(0.1234567890123456), R(0.9999999999999999)},
       "N(20,15)",
       "   0.333333333333333|  -0.666666666666667|   0.123456789012346|   1.000000000000000"},
      {"decimals capped by the integer part",
       "",
       {R(0.1234567890123456), R(-123456789.5)},
       "N(20,9)",
       "         0.123456789|-123456789.500000000"},
      {"widest integer part takes all places",
       "",
       {R(0.5), I(-1234567890123456789)},
       "N(20,0)",
       "                   1|-1234567890123456789"},
      {"texts", "", {T("abc"), T(""), kNull}, "C(3,0)", "abc|   |   "},
      {"empty texts", "", {T("")}, "C(1,0)", " "},
      {"all NULL", "", {kNull, kNull}, "C(1,0)", " | "},
      {"long text",
       "",
       {T(std::string(255, 'q')), T("s")},
       "M(10,0)",
       "txt:" + std::string(255, 'q') + "|txt:s"},
      {"blob", "", {B("\x01"), T("t")}, "M(10,0)", "bin:\x01|txt:t"},
      {"numbers and texts", "", {I(-12), R(0.5), T("x")}, "C(3,0)", "-12|0.5|x  "},
      {"unknown declared type", "REAL", {R(2.5)}, "N(20,1)", "                 2.5"},
  };
  for (const Case& c : cases) {
    const Converted got = ConvertColumn(c.type, c.values);
    EXPECT_EQ(got.field, c.field) << c.id;
    EXPECT_EQ(got.values, c.values_written) << c.id;
  }
}

TEST(Convert, ValuesThatDoNotFitFailNamingTheColumn) {
  // ConversionError puts the numeric code before the message, and the message itself opens with
  // "Error 7004", hence both here. TOTAL is that helper's default column name.
  const std::string does_not_fit =
      std::to_string(kErrFieldDoesNotFit) + " Error 7004: column \"TOTAL\": ";
  // Width counts sign, point and decimals: -1e19 needs 21 places, and 1e18 in N(20,2) needs 19 + 1
  // + 2 = 22. A text fails in a DOUBLE column, although in an undeclared one it would make the
  // field C. Excess decimals are rounded for DOUBLE and for NUMERIC(12,2), but refused for
  // NUMERIC(18,18), whose declared scale the field cannot hold. 2023-02-29 has the right shape and
  // still fails, as no such day exists.
  struct Case {
    const char* type;
    std::vector<Cell> values;
    std::string error;
  } cases[] = {
      {"", {R(1e25)}, does_not_fit + "value 1e+25 is wider than the 20 places of field N(20,0)"},
      {"DOUBLE",
       {R(-1e19)},
       does_not_fit + "value -1e+19 is wider than the 20 places of field N(20,0)"},
      {"DOUBLE", {I(1), T("x")}, does_not_fit + "the text \"x\" cannot be stored in field N(20,0)"},
      {"SMALLINT",
       {I(1000000)},
       does_not_fit + "value 1000000 is wider than the 6 places of field N(6,0)"},
      {"INTEGER",
       {R(1.5)},
       does_not_fit + "value 1.5 is not a whole number, as field N(11,0) needs"},
      {"INTEGER", {T("abc")}, does_not_fit + "the text \"abc\" cannot be stored in field N(11,0)"},
      {"NUMERIC(30,2)",
       {R(1e18)},
       does_not_fit + "value 1e+18 is wider than the 20 places of field N(20,2)"},
      {"NUMERIC(18,18)",
       {R(0.1234567890123456)},
       does_not_fit +
           "value 0.1234567890123456 cannot be written exactly in field N(20,15), which holds 15 "
           "decimals"},
      {"CHAR(2)", {T("abc")}, does_not_fit + "a text of 3 bytes is longer than field C(2)"},
      {"CHAR(2)",
       {B("ab")},
       does_not_fit + "binary data of 2 bytes cannot be stored in field C(2)"},
      {"DATE",
       {T("2023-02-29")},
       does_not_fit + "\"2023-02-29\" is not of the form YYYY-MM-DD that field D needs"},
      {"DATE",
       {T("24-01-01")},
       does_not_fit + "\"24-01-01\" is not of the form YYYY-MM-DD that field D needs"},
      {"DATE", {I(20240101)}, does_not_fit + "the number 20240101 cannot be stored in field D"},
      {"TIME",
       {T("24:00:00")},
       does_not_fit + "\"24:00:00\" is not of the form HH:MM:SS that field C(8) needs"},
      {"TIMESTAMP",
       {T("2024-01-01")},
       does_not_fit +
           "\"2024-01-01\" is not of the form YYYY-MM-DD HH:MM:SS that field C(19) needs"},
      {"LOGICAL",
       {I(2)},
       does_not_fit + "value 2 is neither 0 (false) nor 1 (true), as field L needs"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConversionError(c.type, c.values), c.error) << c.type;
}

TEST(Convert, FieldNames) {
  // Letters are upper-cased, with bytes such as \xE9 kept; other characters become underscores,
  // and leading digits and underscores are dropped. A name with nothing left, such as "123",
  // becomes EXPR. Names are cut to 10 characters, and a clash gets a numbered suffix within that
  // length: "abcdefghijXX" is cut to ABCDEFGHIJ, which is taken, so it becomes ABCDEFGH_1. A
  // generated name also counts as taken: in the last case "a" becomes A_1, so the column really
  // called A_1 becomes A_1_1.
  struct Case {
    std::vector<const char*> names;
    std::vector<const char*> fields;
  } cases[] = {
      {{"id", "Total Amount", "x-y"}, {"ID", "TOTAL_AMOU", "X_Y"}},
      {{"1st", "_a", "\xE9t\xE9", "", "123"}, {"ST", "A", "\xE9T\xE9", "EXPR", "EXPR_1"}},
      {{"", "", "EXPR"}, {"EXPR", "EXPR_1", "EXPR_2"}},
      {{"ABCDEFGHIJKL", "abcdefghijXX", "ABCDEFGHIJ"}, {"ABCDEFGHIJ", "ABCDEFGH_1", "ABCDEFGH_2"}},
      {{"A", "a", "A_1"}, {"A", "A_1", "A_1_1"}},
  };
  for (const Case& c : cases) {
    std::vector<ResultColumn> columns;
    for (const char* name : c.names) columns.push_back({name, ""});
    const std::vector<std::string> got = FieldNamesFor(columns);
    EXPECT_EQ(got, std::vector<std::string>(c.fields.begin(), c.fields.end())) << c.names[0];
  }
  std::vector<std::string> twelve_clashes;
  // The first column keeps LONGNAME12, so the one at index 11 gets the suffix _11. Three
  // characters of suffix leave seven for the name, where a one-digit suffix leaves eight.
  std::vector<ResultColumn> columns(12, ResultColumn{"LONGNAME12345", ""});
  const std::vector<std::string> names = FieldNamesFor(columns);
  EXPECT_EQ(names[11], "LONGNAM_11");
}

TEST(Convert, WritesSeveralColumnsAndNamesTheFields) {
  test::TempDir dir;
  // Covers both layouts in one table: `id` and `note` follow their declared types, while the
  // unnamed column and the DOUBLE are laid out from their values. "a" and 10 make the unnamed
  // column C(2), and 0.25 makes the last one N(20,2).
  TestRows rows({{"id", "INTEGER"}, {"", ""}, {"note", "MEMO"}, {"id", "DOUBLE"}},
                {{I(1), T("a"), T("first"), R(0.25)}, {I(2), I(10), kNull, kNull}});
  ConvertAt(rows, dir / "R.DBF");
  xbase::DbfReader reader(dir / "R.DBF");
  ASSERT_EQ(reader.fields().size(), 4u);
  EXPECT_EQ(reader.fields()[1].name, "EXPR");
  EXPECT_EQ(reader.fields()[3].name, "ID_1");
  // 0xF5 is the version byte of a FoxPro table that has a memo file.
  EXPECT_EQ(reader.version(), 0xF5);
  std::vector<xbase::DbfCell> cells;
  ASSERT_TRUE(reader.Next(&cells));
  // After the deletion flag come 11 places for `id`, 2 for the unnamed column, 10 for the memo
  // reference and 20 for the DOUBLE. The 8 is the memo's block number, not its text, which the
  // next line checks through the reader.
  EXPECT_EQ(reader.raw_record(), "           1a          8                0.25");
  EXPECT_EQ(cells[2].text, "first");
  ASSERT_TRUE(reader.Next(&cells));
  // The NULL memo and the NULL number are blank over their full widths, 10 + 20 = 30 spaces.
  EXPECT_EQ(reader.raw_record(), "           210" + std::string(30, ' '));
  EXPECT_FALSE(reader.Next(&cells));
  EXPECT_EQ(rows.rows_read(), 2);  // the rows were read once
  // Just the table and its memo: no private or working file stays in the directory.
  EXPECT_EQ(test::ListFiles(dir.path()).size(), 2u);
}

// The files come back under private names beside the path; files at the path itself, and the
// private files of other conversions for it, are left alone.
TEST(Convert, WritesPrivateFilesBesideThePath) {
  test::TempDir dir;
  test::WriteFile(dir / "RESULTOFQUERY.DBF", "keep table");
  test::WriteFile(dir / "RESULTOFQUERY.FPT", "keep memo");
  TestRows first({{"A", "INTEGER"}, {"M", "MEMO"}}, {{I(1), T("one")}});
  TestRows second({{"A", "INTEGER"}, {"M", "MEMO"}}, {{I(2), T("two")}});
  // Both conversions aim at the same path, and neither result is moved before the other runs, so
  // their private names have to differ from each other as well as from the existing files.
  const ConvertedTable a = ConvertToDbf(os::Env::Default(), first, dir / "RESULTOFQUERY.DBF");
  const ConvertedTable b = ConvertToDbf(os::Env::Default(), second, dir / "RESULTOFQUERY.DBF");
  for (const ConvertedTable* files : {&a, &b}) {
    for (const std::string& path : {files->table_path, files->memo_path}) {
      EXPECT_EQ(os::DirectoryOf(path), dir.path());
      EXPECT_EQ(path[os::FileNameStart(path)], os::kTemporaryPrefix) << path;
      // One bound serves both files, since .DBF and .FPT are equally long.
      EXPECT_LE(path.size(), (dir / "RESULTOFQUERY.DBF").size()) << path;
      EXPECT_TRUE(test::Exists(path)) << path;
    }
  }
  // A private name must still be recognised as belonging to its target, and the memo's belongs to
  // the .FPT name, not to the .DBF one.
  EXPECT_TRUE(os::IsTemporaryNameFor(a.table_path.substr(os::FileNameStart(a.table_path)),
                                     "RESULTOFQUERY.DBF"));
  EXPECT_TRUE(os::IsTemporaryNameFor(a.memo_path.substr(os::FileNameStart(a.memo_path)),
                                     "RESULTOFQUERY.FPT"));
  EXPECT_NE(a.table_path, b.table_path);
  EXPECT_EQ(test::ReadFile(dir / "RESULTOFQUERY.DBF"), "keep table");
  EXPECT_EQ(test::ReadFile(dir / "RESULTOFQUERY.FPT"), "keep memo");
  TestRows rows({{"A", "INTEGER"}}, {{I(1)}});

  // The file name alone is longer than kMaxFilePath, so the path is too long whatever directory
  // the test runs in.
  const std::string long_path = dir / (std::string(kMaxFilePath, 'L') + ".DBF");
  try {
    ConvertToDbf(os::Env::Default(), rows, long_path);
    FAIL() << "accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), kErrPathTooLong);
  }

  // One column over the limit of 255, and no rows, so the column count alone must cause the error.
  // The case after it shows that exactly 255 columns are accepted, even though all share one name
  // and need 254 distinct suffixes.
  std::vector<ResultColumn> many(256, ResultColumn{"C", "LOGICAL"});
  TestRows wide(many, {});
  try {
    ConvertToDbf(os::Env::Default(), wide, dir / "W.DBF");
    FAIL() << "accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), kErrTooManyFields);
  }
  std::vector<ResultColumn> most(255, ResultColumn{"C", "LOGICAL"});
  TestRows widest(most, {std::vector<Cell>(255, I(1))});
  ConvertAt(widest, dir / "W.DBF");
  EXPECT_EQ(xbase::DbfReader(dir / "W.DBF").fields().size(), 255u);
}

TEST(Convert, MemoPathFor) {
  EXPECT_EQ(MemoPathFor("RESULTOFQUERY.DBF"), "RESULTOFQUERY.FPT");
  // The dot in `data.v2` belongs to a directory and must not be taken for the start of an
  // extension. A file name without an extension gets .FPT appended.
  EXPECT_EQ(MemoPathFor("C:\\data.v2\\ABCDE"), "C:\\data.v2\\ABCDE.FPT");
}

using test::FileOp;

// Fails the n-th write to a file whose name contains `name`, or every move of such a file.
class Faults : public test::FileOpEnv {
 public:
  // A `write_number` of 0 turns write faults off, and `moves` controls move faults independently
  // of it.
  Faults(std::string name, int write_number, bool moves)
      : name_(std::move(name)), write_number_(write_number), moves_(moves) {}
  // Returns the error the operation is to fail with, or kErrorSuccess to let it proceed. Moves are
  // matched by their destination, creations and writes by the file itself.
  uint32_t OnFileOp(FileOp op, const std::string& path, const std::string& to) override {
    if (op == FileOp::kMove) {
      return moves_ && to.find(name_) != std::string::npos ? os::kErrorAccessDenied
                                                           : os::kErrorSuccess;
    }
    if (op != FileOp::kCreate && op != FileOp::kWrite) return os::kErrorSuccess;
    if (path.find(name_) == std::string::npos || write_number_ == 0) return os::kErrorSuccess;
    // Creating a file counts as its first write, so 2 hits the first write after the creation.
    // Only operations on matching files advance the count. The equality holds once, so a single
    // operation fails and later ones go through.
    return ++writes_ == write_number_ ? os::kErrorDiskFull : os::kErrorSuccess;
  }

 private:
  std::string name_;
  int write_number_;
  bool moves_;
  int writes_ = 0;
};

// Records the length of every path written.
class PathLengths : public test::FileOpEnv {
 public:
  uint32_t OnFileOp(FileOp op, const std::string& path, const std::string&) override {
    // Paths containing `qbx-scratch` are not measured, so the bound applies to the other files
    // written.
    if ((op == FileOp::kCreate || op == FileOp::kWrite) &&
        path.find("qbx-scratch") == std::string::npos) {
      longest = std::max(longest, path.size());
    }
    return os::kErrorSuccess;
  }
  size_t longest = 0;
};

// Temporary names are no longer than the files they become, so a path the platform can write is
// never refused for its temporary name.
TEST(Convert, TemporaryNamesAreNoLongerThanTheTarget) {
  // An empty declared type means the field depends on the values, so it is not known until the
  // rows have been seen, while INTEGER settles it beforehand. Running both covers either way of
  // producing the table.
  for (const bool scanned : {false, true}) {
    test::TempDir dir;
    TestRows rows({{"N", scanned ? "" : "INTEGER"}, {"M", "MEMO"}}, {{I(1), T("one")}});
    const std::string target = dir / "RESULTOFQUERY.DBF";
    PathLengths lengths;
    ConvertToDbf(&lengths, rows, target);
    // Without this the next check would pass trivially if no write had reached the environment, as
    // `longest` would still be 0.
    EXPECT_GT(lengths.longest, 0u);
    EXPECT_LE(lengths.longest, target.size()) << scanned;
  }
}

TEST(Convert, AFailureLeavesNothingBehind) {
  // The fault finds its file by extension, which works because private names keep that of their
  // target. Hitting the table and the memo in turn shows that a failure in one also removes the
  // other.
  struct Case {
    const char* id;
    const char* name;  // the extension of the files the fault hits
    int write_number;  // 1 = creating the file
    bool moves;
    int code;
  } cases[] = {
      {"table not created", ".DBF", 1, false, kErrWrite},
      {"memo not created", ".FPT", 1, false, kErrWrite},
      {"table write fails", ".DBF", 2, false, kErrWrite},
      {"memo write fails", ".FPT", 3, false, kErrWrite},
  };
  for (const bool scanned : {false, true}) {
    for (const Case& c : cases) {
      test::TempDir dir;
      TestRows rows({{"N", scanned ? "" : "INTEGER"}, {"M", "MEMO"}},
                    {{I(1), T("one")}, {I(2), T(std::string(5000, 'm'))}});
      try {
        // Built anew for each case, so its count of writes starts from zero.
        Faults faults(c.name, c.write_number, c.moves);
        ConvertToDbf(&faults, rows, dir / "R.DBF");
        // ADD_FAILURE does not leave the test, so the directory check below and the remaining
        // cases still run.
        ADD_FAILURE() << c.id << ": no error";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), c.code) << c.id << ": " << e.what();
        // The message has to name the file that failed, so it must contain the extension the fault
        // was aimed at.
        EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos)
            << c.id << ": " << e.what();
      }
      EXPECT_EQ(test::ListFiles(dir.path()), std::vector<std::string>()) << c.id << " " << scanned;
    }
  }
}

TEST(Convert, AFailingQueryLeavesNothingBehind) {
  for (const char* type : {"INTEGER", ""}) {
    test::TempDir dir;
    // Two rows are delivered before the third call throws, so the conversion is already under way
    // when it fails. The exception of the row source must reach the caller, and the directory must
    // end up empty for both the declared and the value-based layout.
    TestRows rows({{"N", type}}, {{I(1)}, {I(2)}, {I(3)}}, 3);
    EXPECT_THROW(ConvertToDbf(os::Env::Default(), rows, dir / "R.DBF"), Exception) << type;
    EXPECT_EQ(test::ListFiles(dir.path()), std::vector<std::string>()) << type;
  }
}

}  // namespace
}  // namespace qbx::engine
