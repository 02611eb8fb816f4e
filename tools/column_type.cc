// Declared column types of imports, and the literal each type takes.
#include "tools/column_type.h"

#include <string>

namespace qbx::tools {

// Turns a column type into its CREATE TABLE text, and maps such a text to the kind of literal its
// values take. The number names written here must also be in the list below, or those values would
// be treated as quoted text.
std::string ColumnType::Declared() const {
  switch (kind) {
    case kChar:
      return "CHAR(" + std::to_string(length) + ")";
    case kMemo:
      return "MEMO";
    case kNumeric:
      return "NUMERIC(" + std::to_string(length) + "," + std::to_string(scale) + ")";
    case kInteger:
      return "INTEGER";
    case kBigint:
      return "BIGINT";
    case kDouble:
      return "DOUBLE";
    case kMoney:
      return "MONEY";
    case kDate:
      return "DATE";
    case kTimestamp:
      return "TIMESTAMP";
    case kLogical:
      return "LOGICAL";
    case kBlob:
      return "BLOB";
  }
  return "";
}

LiteralKind LiteralKindOfDeclared(const std::string& declared) {
  // Drops the sizes, so "NUMERIC(12,2)" is compared as "NUMERIC"; without a parenthesis, find
  // gives npos and the whole name stays.
  const std::string name = declared.substr(0, declared.find('('));
  static const char* const kNumbers[] = {"NUMERIC", "DECIMAL", "SMALLINT", "INTEGER",
                                         "BIGINT",  "AUTOINC", "DOUBLE",   "MONEY"};
  for (const char* number : kNumbers) {
    if (name == number) return LiteralKind::kNumber;
  }
  if (name == "LOGICAL") return LiteralKind::kLogical;
  if (name == "BLOB") return LiteralKind::kBlob;
  return LiteralKind::kText;
}

}  // namespace qbx::tools
