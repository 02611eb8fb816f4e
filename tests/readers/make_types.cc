// Writes DBF tables covering every field type through the engine's conversion, each with a JSON
// file of the values an independent reader must find in it. check_readers.py compares the two.
// Usage: make_types DIR
#include <cstdio>
#include <string>
#include <vector>

#include "engine/convert/convert.h"
#include "os/exception.h"
#include "os/os.h"
#include "tests/readers/expected_json.h"

namespace {

using qbx::engine::ResultColumn;
using qbx::engine::RowSource;
using qbx::engine::Value;
using qbx::engine::ValueKind;
using qbx::test::Date;
using qbx::test::Hex;
using qbx::test::Num;
using qbx::test::Str;

// One value of a row, and the JSON form of what a reader must read back for it.
struct Cell {
  Value value;
  // Contents of a text or blob, empty for the other kinds. The cell owns them; `value` gets its
  // pointer to them only in Rows::Get.
  std::string bytes;
  std::string expected;
};

Cell Null() { return Cell{Value{}, "", "null"}; }
// `expected` is spelled out at each call because the same kind of value reads differently by
// column: 1 becomes true in a LOGICAL column, 7 becomes 7.00 in NUMERIC(12,2), and 12 becomes a
// text in an untyped column that also holds texts.
Cell Int(int64_t v, const std::string& expected) {
  Value value;
  value.kind = ValueKind::kInteger;
  value.integer = v;
  return Cell{value, "", expected};
}
Cell Real(double v, const std::string& expected) {
  Value value;
  value.kind = ValueKind::kReal;
  value.real = v;
  return Cell{value, "", expected};
}
// Does not set `value.data` or `value.size`: a pointer taken here would go stale once the cell is
// copied into the row vectors.
Cell Bytes(ValueKind kind, const std::string& bytes, const std::string& expected) {
  Value value;
  value.kind = kind;
  return Cell{value, bytes, expected};
}
Cell Text(const std::string& bytes, const std::string& expected) {
  return Bytes(ValueKind::kText, bytes, expected);
}

class Rows : public RowSource {
 public:
  Rows(std::vector<ResultColumn> columns, std::vector<std::vector<Cell>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  const std::vector<ResultColumn>& Columns() const override { return columns_; }
  // The cursor starts at -1, so the first call moves to row 0 and must come before Get. With two
  // rows the third call returns false, and nothing rewinds the cursor.
  bool Next() override { return ++current_ < static_cast<int>(rows_.size()); }
  Value Get(int column) const override {
    const Cell& cell = rows_[current_][column];
    Value value = cell.value;
    // Points into the cell held by `rows_`, so the returned value is good only while this object
    // lives. Nulls and numbers get size 0.
    value.data = cell.bytes.data();
    value.size = cell.bytes.size();
    return value;
  }
  const std::vector<std::vector<Cell>>& rows() const { return rows_; }

 private:
  std::vector<ResultColumn> columns_;
  std::vector<std::vector<Cell>> rows_;
  int current_ = -1;
};

// `fields`: the JSON list of the expected fields.
void Write(const std::string& dir, const std::string& name, Rows rows, const std::string& fields) {
  const std::string table = dir + "/" + name + ".DBF";
  qbx::os::Env* env = qbx::os::Env::Default();
  // The conversion may move the cursor of `rows`, but the JSON loop below does not depend on it,
  // as it indexes rows() directly. The files lie at the paths returned here until the moves give
  // them their final names.
  const qbx::engine::ConvertedTable files = qbx::engine::ConvertToDbf(env, rows, table);
  auto move = [env](const std::string& from, const std::string& to) {
    // A status that is not ok becomes an exception, so no JSON is written for a table whose files
    // did not reach their names.
    const qbx::os::Status moved = qbx::os::MoveWithoutReplace(env, from, to);
    if (!moved.ok()) throw qbx::Exception(moved.message());
  };
  move(files.table_path, table);
  // An empty memo path means there is no memo file to move.
  if (!files.memo_path.empty()) move(files.memo_path, qbx::engine::MemoPathFor(table));
  std::string json =
      "{\"table\": " + Str(name + ".DBF") + ",\n \"fields\": " + fields + ",\n \"records\": [\n";
  for (size_t r = 0; r < rows.rows().size(); ++r) {
    // The comma goes before each row but the first, since JSON allows none after the last.
    json += r == 0 ? "  [" : ",\n  [";
    for (size_t c = 0; c < rows.rows()[r].size(); ++c) {
      json += (c == 0 ? "" : ", ") + rows.rows()[r][c].expected;
    }
    json += "]";
  }
  json += "\n]}\n";
  FILE* out = std::fopen((dir + "/" + name + ".json").c_str(), "wb");
  // The result of fclose counts too: buffered bytes may be written only then, and a full disk
  // would otherwise go unnoticed.
  if (out == nullptr || std::fputs(json.c_str(), out) < 0 || std::fclose(out) != 0) {
    throw qbx::Exception("cannot write " + name + ".json");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_types DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string long_text = "A long text: " + std::string(400, 'w') + " end";
  // The length is given because the literal starts with a zero byte, at which a plain C string
  // would end.
  const std::string binary("\x00\x01\xFF\x1A\x0D\x0A", 6);
  try {
    // Declared types fix the expected fields whatever the values are. NUMERIC(12,2) becomes N
    // 14,2, which leaves room for 12 digits, a sign and the point; INTEGER needs 11 for
    // -2147483648.
    Write(
        dir, "TYPES",
        Rows(
            {{"id", "INTEGER"},
             {"name", "CHAR(12)"},
             {"amount", "NUMERIC(12,2)"},
             {"big", "BIGINT"},
             {"born", "DATE"},
             {"ok", "LOGICAL"},
             {"notes", "MEMO"},
             {"picture", "BLOB"},
             {"at", "TIMESTAMP"},
             {"price", "MONEY"}},
            {{Int(1, Num("1")), Text("Caf\xE9 ol\xE9", Str("Caf\xE9 ol\xE9")),
              Real(-1234.5, Num("-1234.50")),
              Int(-9223372036854775807LL, Num("-9223372036854775807")),
              Text("2024-02-29", Date("2024-02-29")), Int(1, "true"),
              Text("short memo", Str("short memo")), Bytes(ValueKind::kBlob, binary, Hex(binary)),
              Text("2024-01-02 03:04:05", Str("2024-01-02T03:04:05")), Real(19.99, Num("19.9900"))},
             {Int(-2147483648LL, Num("-2147483648")), Null(), Int(7, Num("7.00")), Null(), Null(),
              Int(0, "false"), Text(long_text, Str(long_text)), Null(), Null(), Null()},
             {Int(3, Num("3")), Text("line\"quote", Str("line\"quote")), Null(), Int(0, Num("0")),
              Text("1900-01-01", Date("1900-01-01")), Null(), Null(), Null(), Null(),
              Int(-5, Num("-5.0000"))}}),
        R"([["ID","N",11,0],["NAME","C",12,0],["AMOUNT","N",14,2],["BIG","N",20,0],)"
        R"(["BORN","D",8,0],["OK","L",1,0],["NOTES","M",10,0],["PICTURE","M",10,0],)"
        R"(["AT","C",19,0],["PRICE","N",20,4]])");
    // Columns without a type get their fields from the values: integer 12 beside the text x gives
    // C 2, the long text gives a memo, and a column of nulls gives C 1. The two unnamed columns
    // must come out as EXPR and EXPR_1.
    Write(dir, "EXPRS",
          Rows({{"", ""}, {"", ""}, {"ratio", "DOUBLE"}, {"mixed", ""}, {"long", ""}, {"none", ""}},
               {{Real(0.25, Num("0.25")), Text("ab", Str("ab")), Real(-1e-5, Num("-0.00001")),
                 Int(12, Str("12")), Text(long_text, Str(long_text)), Null()},
                {Int(-123456, Num("-123456.00")), Text("", "null"),
                 Real(12345.5, Num("12345.50000")), Text("x", Str("x")), Null(), Null()}}),
          R"([["EXPR","N",20,2],["EXPR_1","C",2,0],["RATIO","N",20,5],["MIXED","C",2,0],)"
          R"(["LONG","M",10,0],["NONE","C",1,0]])");
  } catch (const qbx::Exception& e) {
    std::fprintf(stderr, "make_types: %s\n", e.what());
    return 1;
  }
  return 0;
}
