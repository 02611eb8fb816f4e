// The field layout of a result's columns.
#include "engine/convert/field_layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "engine/errors.h"
#include "xbase/dbf_format.h"

namespace qbx::engine {

// Decides which DBF field each column of a result gets. PlanColumn takes the field from the
// declared type where that fixes it and otherwise marks the column as scanned. A scanned column
// then needs AddValue for every row before LayOutScanned picks its field from the gathered
// statistics. The failure helpers throw an EngineError that quotes the column's label and its
// field, so both have to be filled in before one of them is called. FieldNamesFor works apart from
// this, on the columns' names alone.
[[noreturn]] void Fail(int code, const std::string& text) { throw EngineError(code, text); }

// Gives the form used in messages: the type letter, then the length for character and numeric
// fields and the decimals for numeric ones, as in N(20,4) or C(12). Other types are the letter
// alone.
std::string FieldText(const FieldSpec& field) {
  std::string text(1, field.type);
  if (field.type == xbase::kTypeNumeric || field.type == xbase::kTypeCharacter) {
    text += "(" + std::to_string(field.length);
    if (field.type == xbase::kTypeNumeric) text += "," + std::to_string(field.decimals);
    text += ")";
  }
  return text;
}

// Writes the shortest text that reads back as the same number, without a terminating zero, and
// returns its length. `out` needs room for kNumberTextSize bytes. Any kind but kInteger is read as
// a real, so only numbers may be passed.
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
  // Infinities and NaN get their own message, since no field width would help them; an integer
  // always falls through to the width message.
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
      // At most the first 40 bytes of the text are quoted, which keeps the message short for long
      // values.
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

namespace {

// The name stays empty here; ConvertToDbf fills it in just before it opens the writer.
FieldSpec NumericField(size_t length, size_t decimals) {
  return FieldSpec{"", xbase::kTypeNumeric, length, decimals};
}

}  // namespace

// Either sets the plan and field at once or sets `scanned`, which makes ConvertToDbf spool the
// rows and gather statistics first. With `numbers_only` also set, a text or blob value in the
// column fails instead of turning the field into a character or memo field.
void PlanColumn(const ResultColumn& result_column, Column* column) {
  auto set = [column](Plan plan, FieldSpec field) {
    column->plan = plan;
    column->field = field;
  };
  const ColumnType& type = result_column.type;
  // A missing or negative length becomes 0, which the cases below treat as not declared.
  const size_t length = type.length > 0 ? static_cast<size_t>(type.length) : 0;
  if (!result_column.typed) {
    column->scanned = true;
    return;
  }
  switch (type.kind) {
    case ColumnType::kChar:
    case ColumnType::kVarchar:
      if (length < 1) {
        column->scanned = true;
      } else if (length <= xbase::kMaxCharacterLength) {
        set(Plan::kText, FieldSpec{"", xbase::kTypeCharacter, length, 0});
      } else {
        set(Plan::kMemo, FieldSpec{"", xbase::kTypeMemo, xbase::kMemoFieldLength, 0});
      }
      return;
    case ColumnType::kMemo:
    case ColumnType::kBlob:
      set(Plan::kMemo, FieldSpec{"", xbase::kTypeMemo, xbase::kMemoFieldLength, 0});
      return;
    case ColumnType::kSmallint:
      set(Plan::kInteger, NumericField(kSmallintWidth, 0));
      return;
    case ColumnType::kInteger:
    case ColumnType::kAutoinc:
      set(Plan::kInteger, NumericField(kIntegerWidth, 0));
      return;
    case ColumnType::kBigint:
      set(Plan::kInteger, NumericField(kBigintWidth, 0));
      return;
    case ColumnType::kNumeric:
    case ColumnType::kDecimal: {
      // A negative scale turns into a huge size_t here, so the check below also catches it and the
      // column is scanned.
      const size_t scale = static_cast<size_t>(type.scale);
      if (length < 1 || scale > length) {
        column->scanned = true;
        column->numbers_only = true;
        return;
      }
      // Sign, digits, point, and the zero before the point when every digit is a decimal.
      const size_t width = std::min(length + (scale > 0 ? 1 : 0) + 1 + (scale == length ? 1 : 0),
                                    xbase::kMaxNumericLength);
      // A larger scale comes only from tables made before CREATE TABLE refused it: their values
      // are written when they fit the field's decimals exactly.
      const size_t decimals = std::min(scale, xbase::kMaxNumericDecimals);
      column->decimals_capped = decimals < scale;
      set(Plan::kDecimal, NumericField(width, decimals));
      return;
    }
    case ColumnType::kMoney:
      set(Plan::kDecimal, NumericField(xbase::kMaxNumericLength, kMoneyDecimals));
      return;
    case ColumnType::kDate:
      set(Plan::kDate, FieldSpec{"", xbase::kTypeDate, xbase::kDateLength, 0});
      return;
    case ColumnType::kTime:
      set(Plan::kTime, FieldSpec{"", xbase::kTypeCharacter, kTimeLength, 0});
      return;
    case ColumnType::kTimestamp:
      set(Plan::kTimestamp, FieldSpec{"", xbase::kTypeCharacter, kTimestampLength, 0});
      return;
    case ColumnType::kLogical:
      set(Plan::kLogical, FieldSpec{"", xbase::kTypeLogical, xbase::kLogicalLength, 0});
      return;
    case ColumnType::kDouble:
      column->scanned = true;
      column->numbers_only = true;
      return;
  }
  // Reached for a kind that no case handles: the values alone decide, and they may be of any kind.
  column->scanned = true;
}

// --- Statistics of scanned columns ------------------------------------------------------------

namespace {

// Records how many places a number needs before the point, sign included, and how many decimals
// after it. Its text length is kept too, because a column that mixes numbers with texts stores the
// numbers as text.
void AddNumber(const Value& value, ValueStats* stats) {
  ++stats->numbers;
  char text[kNumberTextSize];
  size_t integer_width, decimals = 0;
  const size_t text_size = NumberText(value, text);
  stats->longest_text = std::max(stats->longest_text, text_size);
  if (value.kind == ValueKind::kInteger) {
    // The text of an integer already includes the minus sign.
    integer_width = text_size;
  } else {
    if (!std::isfinite(value.real)) {
      // Exceeds any field width, so LayOutNumbers fails with this value if the column turns out
      // numeric; in a mixed column it is simply kept as text.
      integer_width = SIZE_MAX;
    } else {
      char sci[kNumberTextSize];
      const auto result =
          std::to_chars(sci, sci + sizeof sci, value.real, std::chars_format::scientific);
      const char* p = sci;
      const bool negative = value.real < 0;
      if (*p == '-') ++p;
      size_t count = 0;  // significant digits
      // Digits are counted up to the exponent, skipping the point. For 0.00125 the text is
      // 1.25e-03, which gives a count of 3.
      for (; *p != 'e'; ++p) count += *p != '.';
      int exponent = 0;
      // from_chars rejects a leading plus sign, so it is stepped over; a minus is left for it to
      // parse.
      std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);
      // A value below 1 still takes one place, for the zero before the point.
      integer_width = static_cast<size_t>(std::max(1, exponent + 1)) + (negative ? 1 : 0);
      // For 0.00125 this is 3 - 1 + 3 = 5 decimals; for 12345.5 it is 6 - 1 - 4 = 1. A negative
      // result means trailing zeros before the point, so no decimals are needed.
      const long needed = static_cast<long>(count) - 1 - exponent;
      decimals = needed > 0 ? static_cast<size_t>(needed) : 0;
    }
  }
  // The text is kept with the width so that a failure in LayOutNumbers can name the value that
  // caused it.
  if (integer_width > stats->integer_width) {
    stats->integer_width = integer_width;
    stats->widest_number = NumberString(value);
  }
  stats->decimals = std::max(stats->decimals, decimals);
}

}  // namespace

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
        // A scanned column has no field yet, and FailKind prints one, so the numeric field it
        // would have had is set first.
        column->field = NumericField(xbase::kMaxNumericLength, 0);
        FailKind(*column, value);
      }
      ++(value.kind == ValueKind::kText ? stats.texts : stats.blobs);
      stats.longest_text = std::max(stats.longest_text, value.size);
      return;
  }
}

// N(20,d): the most decimals any value needs that still leave room for every value's sign and
// integer part, and at most kMaxNumericDecimals. Rounding to fewer decimals than a value has never
// widens the field: a double has at most 17 significant digits, so a value that gets rounded has an
// integer part at least two digits narrower than the widest, and a carry (9.99 to 10.0) adds only
// one. When the cap binds, only values below 10 have more decimals, and they stay within 19 places.
namespace {

void LayOutNumbers(Column* column) {
  const ValueStats& stats = column->stats;
  const size_t width = xbase::kMaxNumericLength;
  column->plan = Plan::kNumber;
  // Set before the width check because FailWider reports the field's length and form.
  column->field = NumericField(width, 0);
  if (stats.integer_width > width) FailWider(*column, stats.widest_number);
  const size_t room = width - stats.integer_width;  // for the point and the decimals
  // One place of the room goes to the point. An integer part of 18 places in a field of 20 leaves
  // 2, so one decimal; with 19 places only the point would fit, so the field gets none.
  column->field.decimals =
      room >= 2 ? std::min({stats.decimals, room - 1, xbase::kMaxNumericDecimals}) : 0;
}

}  // namespace

void LayOutScanned(Column* column) {
  const ValueStats& stats = column->stats;
  // A numbers-only column cannot hold texts or blobs by now, since AddValue has refused them. One
  // blob or one overlong text makes any other column a memo; remaining mixtures become a character
  // field as long as the longest value. A column of nulls alone gets length 1, as a field cannot
  // be empty.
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
// Returns one unique name per column, in column order, which lets callers pair them by index.
// Letters a to z become capitals, characters before the first letter are dropped and other
// unsuitable ones become underscores: "1st total" gives ST_TOTAL.
std::vector<std::string> FieldNamesFor(const std::vector<ResultColumn>& columns) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const ResultColumn& column : columns) {
    std::string base;
    for (char c : column.name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // 8-bit bytes are letters of the host's code page, kept unchanged like the texts.
      const bool letter = (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
      if (base.empty() && !letter) continue;  // a name starts with a letter
      base += letter || (c >= '0' && c <= '9') ? c : '_';
      if (base.size() == xbase::kMaxFieldNameLength) break;
    }
    if (base.empty()) base = kExpressionFieldName;
    std::string name = base;
    // Three columns named SUM become SUM, SUM_1 and SUM_2. Each candidate is checked against all
    // names taken so far, including real ones that look like a suffixed name, and the base is
    // shortened so that the suffix stays within the length limit.
    for (int n = 1; taken.count(name) != 0; ++n) {
      const std::string suffix = "_" + std::to_string(n);
      name = base.substr(0, xbase::kMaxFieldNameLength - suffix.size()) + suffix;
    }
    taken.insert(name);
    names.push_back(name);
  }
  return names;
}

}  // namespace qbx::engine
