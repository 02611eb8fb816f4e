// The column types of native tables: how a declared type is parsed, kept, and turned into an SQLite
// column with a check that refuses every value the type cannot hold.
#ifndef QBX_ENGINE_SQL_SCHEMA_H_
#define QBX_ENGINE_SQL_SCHEMA_H_

#include <string>
#include <vector>

namespace qbx::engine {

struct TokenRun;

// Each table file keeps its columns' declared types in this table, beside the table itself.
constexpr char kColumnsTable[] = "qbx_columns";
// Its definition, the same in every table file.
constexpr char kColumnsTableDefinition[] =
    "CREATE TABLE qbx_columns (name TEXT PRIMARY KEY COLLATE NOCASE, type TEXT NOT NULL)";
// And its properties, as (name, value) rows: kCodePageProperty, the code page of its texts (as a
// decimal number). Files made before this table have none: their code page is unknown.
constexpr char kPropertiesTable[] = "qbx_properties";
constexpr char kPropertiesTableDefinition[] =
    "CREATE TABLE qbx_properties (name TEXT PRIMARY KEY, value TEXT NOT NULL)";
constexpr char kCodePageProperty[] = "code_page";
// Names of the checks that refuse values not fitting a column: the prefix and the column's name.
constexpr char kFitCheckPrefix[] = "qbx_fit_";
// The function the checks of NUMERIC, DECIMAL and MONEY columns call: (value, precision, scale) ->
// 1 when the value fits. Every connection that writes a table file must have it registered.
constexpr char kDecimalFitsFunction[] = "qbx_decimal_fits";
// The file extension of native tables.
constexpr char kTableExtension[] = ".qdt";

struct ColumnType {
  enum Kind {
    kChar,
    kVarchar,
    kMemo,
    kNumeric,
    kDecimal,
    kSmallint,
    kInteger,
    kBigint,
    kAutoinc,
    kDouble,
    kMoney,
    kDate,
    kTime,
    kTimestamp,
    kLogical,
    kBlob,
  };
  Kind kind = kInteger;
  int length = 0;  // CHAR and VARCHAR: characters; NUMERIC and DECIMAL: precision
  int scale = 0;   // NUMERIC and DECIMAL
  // The type as declared, normalised: "CHAR(20)", "NUMERIC(12,2)", "DATE".
  std::string Declared() const;
};

struct ColumnDefinition {
  std::string name;
  ColumnType type;
  std::string rest;               // constraints after the type (NOT NULL, DEFAULT ...), as written
  bool rest_primary_key = false;  // the constraints hold PRIMARY KEY
  bool rest_not_null = false;     // the constraints hold NOT NULL
  bool primary_key = false;       // named by the table's PRIMARY KEY (...) constraint
};

// Reads a declared type in the form Declared() writes it ("NUMERIC(12,2)"), as table files keep
// it. Sizes are taken as they are (they were checked when the table was made). False for a text
// that names no type of the engine.
bool ParseDeclaredType(const std::string& text, ColumnType* type);

// Parses the tokens of "name TYPE[(n[,s])] [constraints]" (an element of a CREATE TABLE or the
// column of an ALTER TABLE ... ADD, as ParseStatement finds them). Throws EngineError
// (kErrColumnType) naming the column and table for a type the engine does not know or bad sizes.
ColumnDefinition ParseColumnDefinition(const TokenRun& definition, const std::string& table);

// True for a table-level element of CREATE TABLE (PRIMARY KEY (...), UNIQUE (...), CHECK, ...).
bool IsTableConstraint(const TokenRun& element);

// The columns a table-level PRIMARY KEY (a, b, ...) element names; empty for other elements.
std::vector<std::string> PrimaryKeyColumns(const TokenRun& element);

// The column as SQLite declares it: its storage type, its constraints (a key column refuses NULL),
// and the named check that refuses values not fitting the declared type. Integer types are stored
// as INT, so that no column becomes an alias of SQLite's row id and numbers rows by itself.
std::string SqliteColumnDefinition(const ColumnDefinition& column);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_SQL_SCHEMA_H_
