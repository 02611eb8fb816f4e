// The conversion of a result set into a DBF table with its FPT memo file. The fields' layout comes
// from the columns' declared types where those fix it; where it depends on the values (DOUBLE,
// expressions) the rows go to a scratch file while their statistics are gathered, and the records
// are written from there. Either way the query runs once and no rows are kept in memory.
#include "engine/convert.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include "engine/errors.h"
#include "platform/os/os.h"
#include "xbase/dbf_format.h"
#include "xbase/dbf_reader.h"
#include "xbase/dbf_writer.h"

namespace qbx::engine {
namespace {

using xbase::DbfWriter;
using xbase::FieldSpec;

constexpr char kExpressionFieldName[] = "EXPR";
constexpr char kTemporaryPrefix[] = "~";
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
  bool scanned = false;       // the layout waits for the values
  bool numbers_only = false;  // scanned, declared as a number: a text or a blob is an error
  FieldSpec field;
  ValueStats stats;
};

[[noreturn]] void Fail(int code, const std::string& text) { throw EngineError(code, text); }

std::string FieldText(const FieldSpec& field) {
  std::string text(1, field.type);
  if (field.type == xbase::kTypeNumeric || field.type == xbase::kTypeCharacter) {
    text += "(" + std::to_string(field.length);
    if (field.type == xbase::kTypeNumeric) text += "," + std::to_string(field.decimals);
    text += ")";
  }
  return text;
}

// The text form of a number: decimal digits for an integer, the shortest form that reads back as
// the same double for a real.
size_t NumberText(const Value& value, char* out) {
  const auto result = value.kind == ValueKind::kInteger
                          ? std::to_chars(out, out + kNumberTextSize, value.integer)
                          : std::to_chars(out, out + kNumberTextSize, value.real);
  return static_cast<size_t>(result.ptr - out);
}

std::string NumberString(const Value& value) {
  char text[kNumberTextSize];
  return std::string(text, NumberText(value, text));
}

std::string Quoted(const Column& column) { return "column \"" + column.label + "\": "; }

[[noreturn]] void FailWider(const Column& column, const std::string& value) {
  Fail(kErrFieldDoesNotFit, Quoted(column) + "value " + value + " is wider than the " +
                                std::to_string(column.field.length) + " places of field " +
                                FieldText(column.field));
}

[[noreturn]] void FailNumber(const Column& column, const Value& value) {
  if (value.kind == ValueKind::kReal && !std::isfinite(value.real)) {
    Fail(kErrFieldDoesNotFit, Quoted(column) + "value " + NumberString(value) +
                                  " is not a finite number and cannot be stored in field " +
                                  FieldText(column.field));
  }
  FailWider(column, NumberString(value));
}

[[noreturn]] void FailKind(const Column& column, const Value& value) {
  std::string what;
  switch (value.kind) {
    case ValueKind::kText:
      what = "the text \"" + std::string(value.data, std::min<size_t>(value.size, 40)) + "\"";
      break;
    case ValueKind::kBlob:
      what = "binary data of " + std::to_string(value.size) + " bytes";
      break;
    default:
      what = "the number " + NumberString(value);
      break;
  }
  Fail(kErrFieldDoesNotFit,
       Quoted(column) + what + " cannot be stored in field " + FieldText(column.field));
}

[[noreturn]] void FailForm(const Column& column, const Value& value, const char* form) {
  Fail(kErrFieldDoesNotFit, Quoted(column) + "\"" + std::string(value.data, value.size) +
                                "\" is not of the form " + form + " that field " +
                                FieldText(column.field) + " needs");
}

// --- Declared types ---------------------------------------------------------------------------

struct DeclaredType {
  std::string name;
  std::vector<long> args;
  bool well_formed = true;
};

DeclaredType ParseDeclaredType(const std::string& text) {
  DeclaredType type;
  const size_t open = text.find('(');
  type.name = text.substr(0, open);
  if (open == std::string::npos) return type;
  if (text.back() != ')') {
    type.well_formed = false;
    return type;
  }
  const std::string inside = text.substr(open + 1, text.size() - open - 2);
  size_t start = 0;
  for (;;) {
    const size_t comma = inside.find(',', start);
    const std::string arg = inside.substr(start, comma - start);
    long value = 0;
    const auto result = std::from_chars(arg.data(), arg.data() + arg.size(), value);
    if (arg.empty() || result.ec != std::errc() || result.ptr != arg.data() + arg.size() ||
        value < 0) {
      type.well_formed = false;
      return type;
    }
    type.args.push_back(value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return type;
}

FieldSpec NumericField(size_t length, size_t decimals) {
  return FieldSpec{"", xbase::kTypeNumeric, length, decimals};
}

// Lays out a column from its declared type; columns whose layout depends on the values are marked
// scanned. Types the engine does not declare are laid out from their values too.
void PlanColumn(const std::string& declared_type, Column* column) {
  const DeclaredType type = ParseDeclaredType(declared_type);
  const std::string& name = type.name;
  const size_t args = type.args.size();
  auto set = [column](Plan plan, FieldSpec field) {
    column->plan = plan;
    column->field = field;
  };
  if (!type.well_formed) {
    column->scanned = true;
  } else if ((name == "CHAR" || name == "VARCHAR") && args == 1 && type.args[0] >= 1) {
    if (static_cast<size_t>(type.args[0]) <= xbase::kMaxCharacterLength) {
      set(Plan::kText, FieldSpec{"", xbase::kTypeCharacter, static_cast<size_t>(type.args[0]), 0});
    } else {
      set(Plan::kMemo, FieldSpec{"", xbase::kTypeMemo, xbase::kMemoFieldLength, 0});
    }
  } else if ((name == "MEMO" || name == "BLOB") && args == 0) {
    set(Plan::kMemo, FieldSpec{"", xbase::kTypeMemo, xbase::kMemoFieldLength, 0});
  } else if (name == "SMALLINT" && args == 0) {
    set(Plan::kInteger, NumericField(kSmallintWidth, 0));
  } else if ((name == "INTEGER" || name == "AUTOINC") && args == 0) {
    set(Plan::kInteger, NumericField(kIntegerWidth, 0));
  } else if (name == "BIGINT" && args == 0) {
    set(Plan::kInteger, NumericField(kBigintWidth, 0));
  } else if ((name == "NUMERIC" || name == "DECIMAL") && (args == 1 || args == 2) &&
             type.args[0] >= 1 && (args == 1 || type.args[1] <= type.args[0])) {
    const size_t precision = static_cast<size_t>(type.args[0]);
    const size_t scale = args == 2 ? static_cast<size_t>(type.args[1]) : 0;
    // Sign, digits, point, and the zero before the point when every digit is a decimal.
    const size_t width = std::min(precision + (scale > 0 ? 1 : 0) + 1 + (scale == precision ? 1 : 0),
                                  xbase::kMaxNumericLength);
    column->field = NumericField(width, scale);
    if (scale > 0 && scale + 2 > width) {
      Fail(kErrFieldDoesNotFit, Quoted(*column) + declared_type +
                                    " has more decimals than a field of " + std::to_string(width) +
                                    " places can hold");
    }
    set(Plan::kDecimal, NumericField(width, scale));
  } else if (name == "MONEY" && args == 0) {
    set(Plan::kDecimal, NumericField(xbase::kMaxNumericLength, kMoneyDecimals));
  } else if (name == "DATE" && args == 0) {
    set(Plan::kDate, FieldSpec{"", xbase::kTypeDate, xbase::kDateLength, 0});
  } else if (name == "TIME" && args == 0) {
    set(Plan::kTime, FieldSpec{"", xbase::kTypeCharacter, kTimeLength, 0});
  } else if (name == "TIMESTAMP" && args == 0) {
    set(Plan::kTimestamp, FieldSpec{"", xbase::kTypeCharacter, kTimestampLength, 0});
  } else if (name == "LOGICAL" && args == 0) {
    set(Plan::kLogical, FieldSpec{"", xbase::kTypeLogical, xbase::kLogicalLength, 0});
  } else if (name == "DOUBLE" || name == "NUMERIC" || name == "DECIMAL") {
    column->scanned = true;
    column->numbers_only = true;
  } else {
    column->scanned = true;
  }
}

// --- Statistics of scanned columns ------------------------------------------------------------

void AddNumber(const Value& value, ValueStats* stats) {
  ++stats->numbers;
  char text[kNumberTextSize];
  size_t integer_width, decimals = 0;
  const size_t text_size = NumberText(value, text);
  stats->longest_text = std::max(stats->longest_text, text_size);
  if (value.kind == ValueKind::kInteger) {
    integer_width = text_size;
  } else {
    if (!std::isfinite(value.real)) {
      integer_width = SIZE_MAX;
    } else {
      char sci[kNumberTextSize];
      const auto result =
          std::to_chars(sci, sci + sizeof sci, value.real, std::chars_format::scientific);
      const char* p = sci;
      const bool negative = value.real < 0;
      if (*p == '-') ++p;
      size_t count = 0;  // significant digits
      for (; *p != 'e'; ++p) count += *p != '.';
      int exponent = 0;
      std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);
      integer_width = static_cast<size_t>(std::max(1, exponent + 1)) + (negative ? 1 : 0);
      const long needed = static_cast<long>(count) - 1 - exponent;
      decimals = needed > 0 ? static_cast<size_t>(needed) : 0;
    }
  }
  if (integer_width > stats->integer_width) {
    stats->integer_width = integer_width;
    stats->widest_number = NumberString(value);
  }
  stats->decimals = std::max(stats->decimals, decimals);
}

void AddValue(const Value& value, Column* column) {
  ValueStats& stats = column->stats;
  switch (value.kind) {
    case ValueKind::kNull:
      return;
    case ValueKind::kInteger:
    case ValueKind::kReal:
      AddNumber(value, &stats);
      return;
    case ValueKind::kText:
    case ValueKind::kBlob:
      if (column->numbers_only) {
        column->field = NumericField(xbase::kMaxNumericLength, 0);
        FailKind(*column, value);
      }
      ++(value.kind == ValueKind::kText ? stats.texts : stats.blobs);
      stats.longest_text = std::max(stats.longest_text, value.size);
      return;
  }
}

// N(20,d): the most decimals any value needs that still leave room for every value's sign and
// integer part. Rounding to fewer decimals than a value has never widens the field: a double has
// at most 17 significant digits, so a value that gets rounded has an integer part at least two
// digits narrower than the widest, and a carry (9.99 to 10.0) adds only one.
void LayOutNumbers(Column* column) {
  const ValueStats& stats = column->stats;
  const size_t width = xbase::kMaxNumericLength;
  column->plan = Plan::kNumber;
  column->field = NumericField(width, 0);
  if (stats.integer_width > width) FailWider(*column, stats.widest_number);
  const size_t room = width - stats.integer_width;  // for the point and the decimals
  column->field.decimals = room >= 2 ? std::min(stats.decimals, room - 1) : 0;
}

void LayOutScanned(Column* column) {
  const ValueStats& stats = column->stats;
  if (column->numbers_only || (stats.numbers > 0 && stats.texts == 0 && stats.blobs == 0)) {
    LayOutNumbers(column);
  } else if (stats.blobs > 0 || stats.longest_text > xbase::kMaxCharacterLength) {
    column->plan = Plan::kMemo;
    column->field = FieldSpec{"", xbase::kTypeMemo, xbase::kMemoFieldLength, 0};
  } else {
    column->plan = Plan::kNumberText;
    column->field =
        FieldSpec{"", xbase::kTypeCharacter, std::max<size_t>(stats.longest_text, 1), 0};
  }
}

// --- Values into fields -----------------------------------------------------------------------

bool IsDigits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

int Number(const char* p, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

// YYYY-MM-DD (date only checked for its form).
bool IsDateForm(const char* p) {
  return IsDigits(p, 4) && p[4] == '-' && IsDigits(p + 5, 2) && p[7] == '-' && IsDigits(p + 8, 2);
}

// HH:MM:SS with hours 00-23 and minutes and seconds 00-59.
bool IsTime(const char* p) {
  return IsDigits(p, 2) && p[2] == ':' && IsDigits(p + 3, 2) && p[5] == ':' && IsDigits(p + 6, 2) &&
         Number(p, 2) <= 23 && Number(p + 3, 2) <= 59 && Number(p + 6, 2) <= 59;
}

bool IsCalendarDate(const char* p) {
  // The writer's calendar check, run on a throw-away record would need a writer; do it here.
  const int year = Number(p, 4), month = Number(p + 5, 2), day = Number(p + 8, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= (month == 2 && leap ? 29 : kDays[month - 1]);
}

void WriteText(DbfWriter& writer, int index, const Column& column, const char* data, size_t size) {
  if (!writer.SetText(index, data, size)) {
    Fail(kErrFieldDoesNotFit, Quoted(column) + "a text of " + std::to_string(size) +
                                  " bytes is longer than field " + FieldText(column.field));
  }
}

void WriteMemo(DbfWriter& writer, int index, const Value& value) {
  if (value.kind == ValueKind::kText || value.kind == ValueKind::kBlob) {
    writer.SetMemo(index, value.data, value.size, value.kind == ValueKind::kBlob);
  } else {
    char text[kNumberTextSize];
    writer.SetMemo(index, text, NumberText(value, text), false);
  }
}

// A double whose shortest exact decimal form has no more decimals than its field is written in that
// form, padded with zeros: 123.45 beside 0.1234567 reads 123.4500000, not the binary expansion
// 123.4500000000000028. False when the form does not fit; the caller then rounds.
bool WriteShortest(DbfWriter& writer, int index, const FieldSpec& field, double value) {
  char shortest[kNumberTextSize];
  const auto result =
      std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return false;
  const char* begin = shortest;
  const char* end = result.ptr;
  const bool negative = *begin == '-';
  if (negative) ++begin;
  const char* point = std::find(begin, end, '.');
  const size_t decimals = point == end ? 0 : static_cast<size_t>(end - point - 1);
  if (decimals > field.decimals) return false;
  const size_t integer_digits = static_cast<size_t>(point - begin);
  const bool sign = negative && value != 0;
  const size_t size =
      (sign ? 1 : 0) + integer_digits + (field.decimals > 0 ? 1 + field.decimals : 0);
  if (size > field.length) return false;
  char text[xbase::kMaxNumericLength];
  char* out = text;
  for (size_t i = size; i < field.length; ++i) *out++ = ' ';
  if (sign) *out++ = '-';
  out = std::copy(begin, point, out);
  if (field.decimals > 0) {
    *out++ = '.';
    if (point != end) out = std::copy(point + 1, end, out);
    for (size_t i = decimals; i < field.decimals; ++i) *out++ = '0';
  }
  return writer.SetText(index, text, field.length);
}

void WriteNumber(DbfWriter& writer, int index, const Column& column, const Value& value) {
  if (value.kind == ValueKind::kReal && column.plan == Plan::kNumber &&
      WriteShortest(writer, index, column.field, value.real)) {
    return;
  }
  bool written;
  if (value.kind == ValueKind::kInteger) {
    written = writer.SetInteger(index, value.integer);
  } else if (value.kind == ValueKind::kReal) {
    if (column.field.decimals == 0 && column.plan == Plan::kInteger &&
        value.real != std::trunc(value.real)) {
      Fail(kErrFieldDoesNotFit, Quoted(column) + "value " + NumberString(value) +
                                    " is not a whole number, as field " + FieldText(column.field) +
                                    " needs");
    }
    written = writer.SetReal(index, value.real);
  } else {
    FailKind(column, value);
  }
  if (!written) FailNumber(column, value);
}

void WriteValue(DbfWriter& writer, int index, const Column& column, const Value& value) {
  if (value.kind == ValueKind::kNull) return;  // a blank field
  switch (column.plan) {
    case Plan::kText:
    case Plan::kNumberText:
      if (value.kind == ValueKind::kText) {
        WriteText(writer, index, column, value.data, value.size);
      } else if (value.kind == ValueKind::kBlob) {
        FailKind(column, value);
      } else {
        char text[kNumberTextSize];
        WriteText(writer, index, column, text, NumberText(value, text));
      }
      return;
    case Plan::kTime:
      if (value.kind != ValueKind::kText) FailKind(column, value);
      if (value.size != kTimeLength || !IsTime(value.data)) FailForm(column, value, "HH:MM:SS");
      WriteText(writer, index, column, value.data, value.size);
      return;
    case Plan::kTimestamp: {
      if (value.kind != ValueKind::kText) FailKind(column, value);
      const char* p = value.data;
      if (value.size != kTimestampLength || !IsDateForm(p) || !IsCalendarDate(p) ||
          (p[kIsoDateLength] != ' ' && p[kIsoDateLength] != kTimestampSeparator) ||
          !IsTime(p + kIsoDateLength + 1)) {
        FailForm(column, value, "YYYY-MM-DD HH:MM:SS");
      }
      char iso[kTimestampLength];
      std::memcpy(iso, p, kTimestampLength);
      iso[kIsoDateLength] = kTimestampSeparator;
      WriteText(writer, index, column, iso, kTimestampLength);
      return;
    }
    case Plan::kMemo:
      WriteMemo(writer, index, value);
      return;
    case Plan::kInteger:
    case Plan::kDecimal:
    case Plan::kNumber:
      WriteNumber(writer, index, column, value);
      return;
    case Plan::kDate: {
      if (value.kind != ValueKind::kText) FailKind(column, value);
      const char* p = value.data;
      if (value.size != kIsoDateLength || !IsDateForm(p) ||
          !writer.SetDate(index, Number(p, 4), Number(p + 5, 2), Number(p + 8, 2))) {
        FailForm(column, value, "YYYY-MM-DD");
      }
      return;
    }
    case Plan::kLogical: {
      const bool is_integer = value.kind == ValueKind::kInteger;
      const bool is_real = value.kind == ValueKind::kReal;
      const bool is_true = (is_integer && value.integer == 1) || (is_real && value.real == 1.0);
      const bool is_false = (is_integer && value.integer == 0) || (is_real && value.real == 0.0);
      if (!is_true && !is_false) {
        if (!is_integer && !is_real) FailKind(column, value);
        Fail(kErrFieldDoesNotFit, Quoted(column) + "value " + NumberString(value) +
                                      " is neither 0 (false) nor 1 (true), as field L needs");
      }
      writer.SetLogical(index, is_true);
      return;
    }
  }
}

// --- Scratch rows -----------------------------------------------------------------------------

// Each value: its kind byte, then an 8-byte integer or double, or a 4-byte size and the bytes.
class RowSpool {
 public:
  // The scratch file lies beside the table being written, on the disk that receives the result.
  explicit RowSpool(const std::string& directory) : file_(directory) {}

  void Write(const RowSource& rows, size_t columns) {
    row_.clear();
    for (size_t i = 0; i < columns; ++i) {
      const Value value = rows.Get(static_cast<int>(i));
      row_.push_back(static_cast<char>(value.kind));
      switch (value.kind) {
        case ValueKind::kNull:
          break;
        case ValueKind::kInteger:
          Put(&value.integer, sizeof value.integer);
          break;
        case ValueKind::kReal:
          Put(&value.real, sizeof value.real);
          break;
        case ValueKind::kText:
        case ValueKind::kBlob: {
          const uint32_t size = static_cast<uint32_t>(value.size);
          if (size != value.size) {
            Fail(kErrFileTooLarge, "a value of " + std::to_string(value.size) +
                                       " bytes is larger than a memo may be");
          }
          Put(&size, sizeof size);
          Put(value.data, value.size);
          break;
        }
      }
    }
    Guard([&] { file_.Append(row_.data(), row_.size()); });
  }

  void Rewind(size_t columns) {
    Guard([&] { file_.Rewind(); });
    values_.assign(columns, Value{});
    bytes_.assign(columns, std::string());
  }

  // Reads the next row written; its values stay valid until the next call.
  const std::vector<Value>& Read() {
    for (size_t i = 0; i < values_.size(); ++i) {
      Value& value = values_[i];
      value = Value{};
      char kind;
      Take(&kind, 1);
      value.kind = static_cast<ValueKind>(kind);
      switch (value.kind) {
        case ValueKind::kNull:
          break;
        case ValueKind::kInteger:
          Take(&value.integer, sizeof value.integer);
          break;
        case ValueKind::kReal:
          Take(&value.real, sizeof value.real);
          break;
        case ValueKind::kText:
        case ValueKind::kBlob: {
          uint32_t size;
          Take(&size, sizeof size);
          bytes_[i].resize(size);
          if (size > 0) Take(&bytes_[i][0], size);
          value.data = bytes_[i].data();
          value.size = size;
          break;
        }
      }
    }
    return values_;
  }

 private:
  template <typename F>
  static void Guard(F f) {
    try {
      f();
    } catch (const EngineError&) {
      throw;
    } catch (const Exception& e) {
      Fail(kErrWrite, e.what());
    }
  }

  void Put(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    row_.insert(row_.end(), bytes, bytes + size);
  }

  void Take(void* data, size_t size) {
    bool complete = false;
    Guard([&] { complete = file_.Read(data, size); });
    if (!complete) Fail(kErrWrite, "the scratch file of the result ended early");
  }

  os::ScratchFile file_;
  std::vector<char> row_;
  std::vector<Value> values_;
  std::vector<std::string> bytes_;
};

// --- Files ------------------------------------------------------------------------------------

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ToBase36(uint32_t n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n != 0);
  return digits;
}

// Removes the files it names when it goes away, unless the conversion committed them.
class TemporaryFiles {
 public:
  ~TemporaryFiles() {
    if (committed_) return;
    for (const std::string& path : paths_) os::RemoveFile(path);
  }
  void Add(const std::string& path) { paths_.push_back(path); }
  void Commit() { committed_ = true; }

 private:
  std::vector<std::string> paths_;
  bool committed_ = false;
};

// A name beside `path` that no file has yet, keeping its extension and no longer than `path` where
// the name allows: the name's first characters give way to '~', the process and a counter. So a
// path short enough for the platform can be written under its temporary name too.
std::string TemporaryNameFor(const std::string& path) {
  static uint32_t counter = 0;
  const size_t name_at = os::FileNameStart(path);
  const size_t stem_end = os::ExtensionStart(path);
  const std::string stem = path.substr(name_at, stem_end - name_at);
  for (;;) {
    const std::string tag = kTemporaryPrefix + ToBase36(os::ProcessId()) + "-" + ToBase36(++counter);
    const std::string candidate = path.substr(0, name_at) + tag +
                                  stem.substr(std::min(tag.size(), stem.size())) +
                                  path.substr(stem_end);
    if (!os::PathExists(candidate)) return candidate;
  }
}

[[noreturn]] void FailExists(const std::string& path) {
  Fail(kErrFileExists, "cannot write \"" + path + "\": the file already exists");
}

void CheckTarget(const std::string& path) {
  if (path.size() > kMaxFilePath) {
    Fail(kErrPathTooLong, "the path \"" + path + "\" is longer than the " +
                              std::to_string(kMaxFilePath) + " characters a file path may have");
  }
  if (os::PathExists(path)) FailExists(path);
}

void Move(const std::string& from, const std::string& to) {
  const uint32_t error = os::MoveWithoutReplace(from, to);
  if (error == os::kErrorSuccess) return;
  if (error == os::kErrorAlreadyExists) FailExists(to);
  Fail(kErrWrite, "cannot move \"" + from + "\" to \"" + to + "\": " + os::ErrorText(error) +
                      " (error " + std::to_string(error) + ")");
}

int ErrorCodeFor(DbfWriter::ErrorKind kind) {
  switch (kind) {
    case DbfWriter::ErrorKind::kFileExists:
      return kErrFileExists;
    case DbfWriter::ErrorKind::kFileTooLarge:
      return kErrFileTooLarge;
    default:
      return kErrWrite;
  }
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::vector<std::string> FieldNamesFor(const std::vector<ResultColumn>& columns) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const ResultColumn& column : columns) {
    std::string base;
    for (char c : column.name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      const bool letter = c >= 'A' && c <= 'Z';
      if (base.empty() && !letter) continue;  // a name starts with a letter
      base += letter || (c >= '0' && c <= '9') ? c : '_';
      if (base.size() == xbase::kMaxFieldNameLength) break;
    }
    if (base.empty()) base = kExpressionFieldName;
    std::string name = base;
    for (int n = 1; taken.count(name) != 0; ++n) {
      const std::string suffix = "_" + std::to_string(n);
      name = base.substr(0, xbase::kMaxFieldNameLength - suffix.size()) + suffix;
    }
    taken.insert(name);
    names.push_back(name);
  }
  return names;
}

std::string MemoPathFor(const std::string& table_path) {
  return xbase::MemoPathForTable(table_path);
}

void ConvertToDbf(RowSource& rows, const std::string& table_path) {
  const std::string memo_path = MemoPathFor(table_path);
  CheckTarget(table_path);
  CheckTarget(memo_path);

  const std::vector<ResultColumn>& result_columns = rows.Columns();
  if (result_columns.size() > xbase::kMaxFields) {
    Fail(kErrTooManyFields, "the result has " + std::to_string(result_columns.size()) +
                                " columns; a table holds at most " +
                                std::to_string(xbase::kMaxFields) + " fields");
  }
  if (result_columns.empty()) Fail(kErrTooManyFields, "the result has no columns to write");
  const std::vector<std::string> names = FieldNamesFor(result_columns);
  std::vector<Column> columns(result_columns.size());
  bool any_scanned = false;
  for (size_t i = 0; i < columns.size(); ++i) {
    columns[i].label = names[i];
    PlanColumn(result_columns[i].declared_type, &columns[i]);
    any_scanned |= columns[i].scanned;
  }

  TemporaryFiles temporaries;
  const std::string temporary_table = TemporaryNameFor(table_path);
  const std::string temporary_memo = TemporaryNameFor(memo_path);
  temporaries.Add(temporary_table);
  temporaries.Add(temporary_memo);
  bool has_memo = false;
  try {
    auto open_writer = [&]() {
      std::vector<FieldSpec> fields;
      for (size_t i = 0; i < columns.size(); ++i) {
        columns[i].field.name = names[i];
        fields.push_back(columns[i].field);
        has_memo |= columns[i].field.type == xbase::kTypeMemo;
      }
      if (has_memo && EqualNoCase(table_path, memo_path)) {
        Fail(kErrWrite, "cannot write \"" + table_path + "\": the result has memo fields, and a "
                        "table named with the extension FPT would be its own memo file");
      }
      return std::make_unique<DbfWriter>(temporary_table, temporary_memo, std::move(fields));
    };
    std::unique_ptr<DbfWriter> writer;
    if (!any_scanned) {
      writer = open_writer();
      while (rows.Next()) {
        writer->BeginRecord();
        for (size_t i = 0; i < columns.size(); ++i) {
          WriteValue(*writer, static_cast<int>(i), columns[i], rows.Get(static_cast<int>(i)));
        }
      }
    } else {
      RowSpool spool(os::DirectoryOf(table_path));
      uint64_t row_count = 0;
      while (rows.Next()) {
        for (size_t i = 0; i < columns.size(); ++i) {
          if (columns[i].scanned) AddValue(rows.Get(static_cast<int>(i)), &columns[i]);
        }
        spool.Write(rows, columns.size());
        ++row_count;
      }
      for (Column& column : columns) {
        if (column.scanned) LayOutScanned(&column);
      }
      writer = open_writer();
      spool.Rewind(columns.size());
      for (uint64_t row = 0; row < row_count; ++row) {
        const std::vector<Value>& values = spool.Read();
        writer->BeginRecord();
        for (size_t i = 0; i < columns.size(); ++i) {
          WriteValue(*writer, static_cast<int>(i), columns[i], values[i]);
        }
      }
    }
    writer->Finish();
  } catch (const DbfWriter::Error& e) {
    const std::string text =
        Replaced(Replaced(e.what(), temporary_table, table_path), temporary_memo, memo_path);
    Fail(ErrorCodeFor(e.kind()), text);
  }

  if (has_memo) Move(temporary_memo, memo_path);
  const uint32_t error = os::MoveWithoutReplace(temporary_table, table_path);
  if (error != os::kErrorSuccess) {
    if (has_memo) os::RemoveFile(memo_path);
    if (error == os::kErrorAlreadyExists) FailExists(table_path);
    Fail(kErrWrite, "cannot move \"" + temporary_table + "\" to \"" + table_path +
                        "\": " + os::ErrorText(error) + " (error " + std::to_string(error) + ")");
  }
  temporaries.Commit();
}

}  // namespace qbx::engine
