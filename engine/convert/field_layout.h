// How the columns of a result set become the fields of a DBF table: each column's plan and field
// from its declared type, or from statistics of its values where the type leaves the layout open
// (DOUBLE, expressions), and the field names. Also the wording of the failures of a field.
#ifndef QBX_ENGINE_CONVERT_FIELD_LAYOUT_H_
#define QBX_ENGINE_CONVERT_FIELD_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/convert/row_source.h"
#include "xbase/dbf_writer.h"

namespace qbx::engine {

using xbase::FieldSpec;

constexpr char kExpressionFieldName[] = "EXPR";
// Field widths of the declared integer types: sign and digits of the type's extreme values.
constexpr size_t kSmallintWidth = 6;
constexpr size_t kIntegerWidth = 11;
constexpr size_t kBigintWidth = 20;
constexpr size_t kMoneyDecimals = 4;
constexpr size_t kTimeLength = 8;        // HH:MM:SS
constexpr size_t kTimestampLength = 19;  // YYYY-MM-DDTHH:MM:SS
constexpr size_t kIsoDateLength = 10;    // YYYY-MM-DD
constexpr char kTimestampSeparator = 'T';
// Room for the shortest round-trip form of any double.
constexpr size_t kNumberTextSize = 32;

// How the values of one column become one field.
enum class Plan {
  kText,       // C(n) of CHAR(n)/VARCHAR(n)
  kTime,       // C(8) of TIME
  kTimestamp,  // C(19) of TIMESTAMP, ISO form
  kMemo,       // M: texts as text memos, blobs as binary ones
  kInteger,    // N(w,0) of SMALLINT, INTEGER, AUTOINC, BIGINT
  kDecimal,    // N(w,s) of NUMERIC(p,s), DECIMAL(p,s), MONEY
  kDate,       // D of DATE
  kLogical,    // L of LOGICAL
  kNumber,     // N(20,d) with d from the values: DOUBLE and expressions of numbers
  kNumberText  // C(n) from the values: expressions of texts, or of numbers and texts
};

// What the first pass learns of a column whose layout depends on its values.
struct ValueStats {
  uint64_t numbers = 0;
  uint64_t texts = 0;
  uint64_t blobs = 0;
  size_t longest_text = 0;  // bytes, numbers counted in their text form
  // Numbers, from their shortest round-trip decimal form: the widest sign and integer part, and
  // the most decimals.
  size_t integer_width = 0;
  size_t decimals = 0;
  std::string widest_number;  // for the error when no layout holds it
};

struct Column {
  std::string label;  // the field name, for messages
  Plan plan = Plan::kText;
  bool scanned = false;          // the layout waits for the values
  bool numbers_only = false;     // scanned, declared as a number: a text or a blob is an error
  bool decimals_capped = false;  // declared with more decimals than a field holds
  FieldSpec field;
  ValueStats stats;
};

// Lays out a column from its declared type; columns whose layout depends on the values are marked
// scanned. Types the engine does not declare are laid out from their values too.
void PlanColumn(const ResultColumn& result_column, Column* column);
// Adds a value of a scanned column to its statistics.
void AddValue(const Value& value, Column* column);
// Lays out a scanned column from its statistics once every value was seen.
void LayOutScanned(Column* column);

// The field names of a table written from `columns`, in their order: upper case, letters (8-bit
// bytes among them, unchanged), digits and '_' only, starting with a letter, at most 10 characters,
// unique (a clash gets _1, _2, ..., with the base shortened to keep 10 characters); EXPR for a name
// left empty.
std::vector<std::string> FieldNamesFor(const std::vector<ResultColumn>& columns);

// The text form of a number: decimal digits for an integer, the shortest form that reads back as
// the same double for a real. `out` has room for kNumberTextSize characters.
size_t NumberText(const Value& value, char* out);
std::string NumberString(const Value& value);
// "N(12,2)", "C(20)", "D".
std::string FieldText(const FieldSpec& field);

// The failures of a value that its field cannot hold, naming the column and the field.
[[noreturn]] void Fail(int code, const std::string& text);
std::string Quoted(const Column& column);
[[noreturn]] void FailWider(const Column& column, const std::string& value);
[[noreturn]] void FailNumber(const Column& column, const Value& value);
[[noreturn]] void FailKind(const Column& column, const Value& value);
[[noreturn]] void FailForm(const Column& column, const Value& value, const char* form);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_CONVERT_FIELD_LAYOUT_H_
