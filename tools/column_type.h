// The column types an import declares for the columns it creates, as the engine writes them in
// CREATE TABLE, and the kind of SQL literal a column of a declared type takes.
#ifndef QBX_TOOLS_COLUMN_TYPE_H_
#define QBX_TOOLS_COLUMN_TYPE_H_

#include <string>

namespace qbx::tools {

struct ColumnType {
  enum Kind {
    kChar,
    kMemo,
    kNumeric,
    kInteger,
    kBigint,
    kDouble,
    kMoney,
    kDate,
    kTimestamp,
    kLogical,
    kBlob,
  };
  Kind kind = kInteger;
  int length = 0;  // CHAR: bytes; NUMERIC: precision
  int scale = 0;   // NUMERIC
  // The type as CREATE TABLE takes it: "CHAR(20)", "NUMERIC(12,2)", "DATE".
  std::string Declared() const;
};

enum class LiteralKind { kNumber, kLogical, kText, kBlob };

// The literal kind for a declared type in the engine's normalised form ("NUMERIC(12,2)",
// "SMALLINT", "VARCHAR(10)"): numbers for the number types, TRUE/FALSE for LOGICAL, X'..' for
// BLOB, quoted texts for the rest (the column's own check accepts or refuses them).
LiteralKind LiteralKindOfDeclared(const std::string& declared);

}  // namespace qbx::tools

#endif  // QBX_TOOLS_COLUMN_TYPE_H_
