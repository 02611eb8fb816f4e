// The engine's view of a result set as a stream of rows: what the result conversion reads. A cursor
// over an SQLite statement is the real source; tests feed rows of their own.
#ifndef QBX_ENGINE_CONVERT_ROW_SOURCE_H_
#define QBX_ENGINE_CONVERT_ROW_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/schema.h"

namespace qbx::engine {

enum class ValueKind { kNull, kInteger, kReal, kText, kBlob };

// One value of the current row. Text and blob bytes stay valid until the next call of Next().
struct Value {
  ValueKind kind = ValueKind::kNull;
  int64_t integer = 0;
  double real = 0;
  const char* data = nullptr;
  size_t size = 0;
};

struct ResultColumn {
  ResultColumn() = default;
  // A column named `name` whose values come from a table column declared `declared` (the
  // normalised form a table file keeps: "CHAR(20)", "NUMERIC(12,2)"); "" for an expression.
  ResultColumn(std::string name, const std::string& declared);

  // The column's name or alias as the statement gave it; empty for an expression without an alias.
  std::string name;
  // The declared type of the table column the values come from, when there is one.
  bool typed = false;
  ColumnType type;

  // The code page of the texts of the table the values come from; 0 for an expression, or a table
  // whose file does not say.
  unsigned code_page = 0;

  // The declared type as text, "" when untyped.
  std::string Declared() const { return typed ? type.Declared() : ""; }
};

inline ResultColumn::ResultColumn(std::string column_name, const std::string& declared)
    : name(std::move(column_name)) {
  typed = !declared.empty() && ParseDeclaredType(declared, &type);
}

class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual const std::vector<ResultColumn>& Columns() const = 0;
  // Moves to the next row; the first call moves to the first row. False after the last row.
  // Throws qbx::Exception when the statement fails while it runs.
  virtual bool Next() = 0;
  // REQUIRES: the last Next() returned true and 0 <= column < Columns().size().
  virtual Value Get(int column) const = 0;
};

}  // namespace qbx::engine

#endif  // QBX_ENGINE_CONVERT_ROW_SOURCE_H_
