// Fuzz target for the result conversion's values: columns of declared types and rows of values
// decoded from the input are converted to a DBF table, which is read back. A value is written
// exactly or the conversion fails with the engine's error; an integer written reads back as itself.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/convert/convert.h"
#include "engine/convert/row_source.h"
#include "engine/errors.h"
#include "os/exception.h"
#include "os/os.h"
#include "xbase/dbf_reader.h"

using namespace qbx::engine;

namespace {

const char* const kTypes[] = {
    "CHAR(5)",    "VARCHAR(300)", "MEMO",    "NUMERIC(12,2)", "NUMERIC(30,4)",
    "DECIMAL(5)", "SMALLINT",     "INTEGER", "BIGINT",        "AUTOINC",
    "DOUBLE",     "MONEY",        "DATE",    "TIME",          "TIMESTAMP",
    "LOGICAL",    "BLOB",         "",        "NUMERIC(18,18)"};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  template <typename T>
  T Bits() {
    T v{};
    uint8_t raw[sizeof(T)] = {};
    for (uint8_t& b : raw) b = Byte();
    std::memcpy(&v, raw, sizeof v);
    return v;
  }
  std::string Text() {
    const size_t n = Byte() % 64;
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(Byte()));
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Row {
  std::vector<Value> values;
};

class Rows : public RowSource {
 public:
  std::vector<ResultColumn> columns;
  std::vector<Row> rows;
  std::vector<std::string> texts;  // the bytes the values point at
  const std::vector<ResultColumn>& Columns() const override { return columns; }
  bool Next() override { return ++current_ < static_cast<int>(rows.size()); }
  Value Get(int column) const override { return rows[current_].values[column]; }

 private:
  int current_ = -1;
};

// Made on the first input, removed with its files when the fuzzer exits.
const std::string& Folder() {
  static qbx::os::TemporaryDirectory folder;
  if (!folder.created() && !folder.Create().ok()) std::abort();
  return folder.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Rows source;
  const size_t columns = 1 + in.Byte() % 4;
  for (size_t c = 0; c < columns; ++c) {
    source.columns.push_back(
        {"c" + std::to_string(c), kTypes[in.Byte() % (sizeof kTypes / sizeof *kTypes)]});
  }
  source.texts.reserve(64 * columns);
  for (int r = 0; r < 64 && !in.empty(); ++r) {
    Row row;
    for (size_t c = 0; c < columns; ++c) {
      Value v;
      switch (in.Byte() % 5) {
        case 0:
          break;
        case 1:
          v.kind = ValueKind::kInteger;
          v.integer = in.Bits<int64_t>();
          break;
        case 2:
          v.kind = ValueKind::kReal;
          v.real = in.Bits<double>();
          break;
        default:
          v.kind = in.Byte() % 4 == 0 ? ValueKind::kBlob : ValueKind::kText;
          source.texts.push_back(in.Text());
          v.data = source.texts.back().data();
          v.size = source.texts.back().size();
          break;
      }
      row.values.push_back(v);
    }
    source.rows.push_back(std::move(row));
  }
  // The conversion writes private files and hands them over; they are moved to the names a reader
  // looks for, as the library moves them to a host's folder.
  const std::string table = Folder() + "/R.DBF";
  const std::string memo = Folder() + "/R.FPT";
  std::remove(table.c_str());
  std::remove(memo.c_str());
  ConvertedTable written;
  try {
    written = ConvertToDbf(qbx::os::Env::Default(), source, table);
  } catch (const EngineError&) {
    return 0;
  }
  if (std::rename(written.table_path.c_str(), table.c_str()) != 0) std::abort();
  if (!written.memo_path.empty() && std::rename(written.memo_path.c_str(), memo.c_str()) != 0) {
    std::abort();
  }
  try {
    qbx::xbase::DbfReader reader(table);
    std::vector<qbx::xbase::DbfCell> cells;
    size_t r = 0;
    while (reader.Next(&cells)) {
      for (size_t c = 0; c < cells.size(); ++c) {
        const Value& v = source.rows.at(r).values.at(c);
        if (reader.fields()[c].type == 'N' && v.kind == ValueKind::kInteger &&
            cells[c].text.find('.') == std::string::npos &&
            cells[c].text != std::to_string(v.integer)) {
          std::abort();  // an integer written changed
        }
      }
      ++r;
    }
    if (r != source.rows.size()) std::abort();
  } catch (const qbx::Exception&) {
    std::abort();  // the converter wrote a table its reader refuses
  }
  return 0;
}
