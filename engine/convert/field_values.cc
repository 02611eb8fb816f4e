// Values into fields: texts, memos, numbers, dates, times and logicals, each checked.
#include "engine/convert/field_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/errors.h"
#include "xbase/dbf_format.h"

namespace qbx::engine {

using xbase::DbfWriter;

namespace {

// Writes the values of a result row into DBF fields, or fails with an error that names the column.
// WriteValue skips NULLs and picks the way of writing by the column's plan: texts, times and
// timestamps end in WriteText, numbers in WriteNumber, which tries WriteShortest first where the
// decimals came from the values or were capped. The small parsing helpers rely on the caller for
// the length, so the size is compared first and digits are tested before they are read as numbers.
// Nothing is kept here between calls; the record being built belongs to the DbfWriter.
bool IsDigits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

// Requires that IsDigits has passed. At most four digits come here, "2024" growing as 2, 20, 202,
// 2024, so the int cannot overflow.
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
  // The digits are tested before Number reads them. 23:59:59 passes, while 24:00:00 and the leap
  // second 23:59:60 do not.
  return IsDigits(p, 2) && p[2] == ':' && IsDigits(p + 3, 2) && p[5] == ':' && IsDigits(p + 6, 2) &&
         Number(p, 2) <= 23 && Number(p + 3, 2) <= 59 && Number(p + 6, 2) <= 59;
}

// Requires that IsDateForm(p) has passed, since Number would turn other characters into a
// meaningless value.
bool IsCalendarDate(const char* p) {
  return xbase::IsStorableDate(Number(p, 4), Number(p + 5, 2), Number(p + 8, 2));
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
    // NULL does not come here, because WriteValue returns first. What is left is an integer or a
    // real, which a memo takes in its text form.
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
  // The fixed format has no exponent, so a very large or very small double overruns the buffer of
  // 32 characters and to_chars reports an error: 1e40 alone needs 41 digits.
  if (result.ec != std::errc()) return false;
  const char* begin = shortest;
  const char* end = result.ptr;
  const bool negative = *begin == '-';
  if (negative) ++begin;
  const char* point = std::find(begin, end, '.');
  const size_t decimals = point == end ? 0 : static_cast<size_t>(end - point - 1);
  if (decimals > field.decimals) return false;
  const size_t integer_digits = static_cast<size_t>(point - begin);
  // Negative zero is printed with a minus, but it compares equal to 0, so its sign is dropped here
  // and takes no room in the field.
  const bool sign = negative && value != 0;
  // The width counts the padded decimals, not those of the shortest form. For 123.45 in N(20,7) it
  // is 3 + 1 + 7 = 11: nine blanks go in front and five zeros behind.
  const size_t size =
      (sign ? 1 : 0) + integer_digits + (field.decimals > 0 ? 1 + field.decimals : 0);
  if (size > field.length) return false;
  // Requires field.length to be at most kMaxNumericLength. Since size was checked against the
  // length, the blanks, sign, digits and zeros fill exactly field.length characters.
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
  // Integers do not take this way, nor do reals of a declared field that holds all its decimals;
  // they go to SetInteger and SetReal below.
  if (value.kind == ValueKind::kReal && (column.plan == Plan::kNumber || column.decimals_capped) &&
      WriteShortest(writer, index, column.field, value.real)) {
    return;
  }
  // A capped column has lost some of its declared decimals, so a real that WriteShortest refused
  // is an error here. In a kNumber column the same value goes on to SetReal.
  if (value.kind == ValueKind::kReal && column.decimals_capped) {
    Fail(kErrFieldDoesNotFit, Quoted(column) + "value " + NumberString(value) +
                                  " cannot be written exactly in field " + FieldText(column.field) +
                                  ", which holds " + std::to_string(column.field.decimals) +
                                  " decimals");
  }
  bool written;
  if (value.kind == ValueKind::kInteger) {
    written = writer.SetInteger(index, value.integer);
  } else if (value.kind == ValueKind::kReal) {
    // SQLite may hand over a real for an integer column. 3.0 goes on to the writer, but 2.5 fails,
    // because a field without decimals would lose the half.
    if (column.field.decimals == 0 && column.plan == Plan::kInteger &&
        value.real != std::trunc(value.real)) {
      Fail(kErrFieldDoesNotFit, Quoted(column) + "value " + NumberString(value) +
                                    " is not a whole number, as field " + FieldText(column.field) +
                                    " needs");
    }
    written = writer.SetReal(index, value.real);
  } else {
    // FailKind does not return, so `written` is set on every path that reaches the test below.
    FailKind(column, value);
  }
  if (!written) FailNumber(column, value);
}

}  // namespace

// Each case ends in a return and the Fail functions never return, so no case runs into the next
// and the checks need no else.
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
        // SQLite gives types to values rather than to columns, so a number can turn up in a text
        // column; it is written in its text form and must fit like any text.
        char text[kNumberTextSize];
        WriteText(writer, index, column, text, NumberText(value, text));
      }
      return;
    case Plan::kTime:
      if (value.kind != ValueKind::kText) FailKind(column, value);
      // The size comes first: IsTime reads eight characters without checking that they are there.
      if (value.size != kTimeLength || !IsTime(value.data)) FailForm(column, value, "HH:MM:SS");
      WriteText(writer, index, column, value.data, value.size);
      return;
    case Plan::kTimestamp: {
      if (value.kind != ValueKind::kText) FailKind(column, value);
      const char* p = value.data;
      // The order matters: the size makes all 19 characters readable, and the form makes sure that
      // IsCalendarDate gets digits. The separator is at offset 10 and the time starts at 11. A
      // time with a fraction, such as 08:30:00.5, makes the text too long and fails on the size.
      if (value.size != kTimestampLength || !IsDateForm(p) || !IsCalendarDate(p) ||
          (p[kIsoDateLength] != ' ' && p[kIsoDateLength] != kTimestampSeparator) ||
          !IsTime(p + kIsoDateLength + 1)) {
        FailForm(column, value, "YYYY-MM-DD HH:MM:SS");
      }
      // The bytes belong to the row source, so the separator is changed in a copy: 2024-05-01
      // 08:30:00 becomes 2024-05-01T08:30:00. The copy has no terminating zero; its length is
      // passed along.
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
      // SetDate is reached only with a proper form, and a date it refuses gets the same message as
      // a wrong form.
      if (value.size != kIsoDateLength || !IsDateForm(p) ||
          !writer.SetDate(index, Number(p, 4), Number(p + 5, 2), Number(p + 8, 2))) {
        FailForm(column, value, "YYYY-MM-DD");
      }
      return;
    }
    case Plan::kLogical: {
      const bool is_integer = value.kind == ValueKind::kInteger;
      const bool is_real = value.kind == ValueKind::kReal;
      // Only exact values count: 1 and 1.0 are true, 0 and 0.0 false. Another number, such as 2 or
      // 0.5, fails with its value in the message, and a text or blob fails for its kind.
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

}  // namespace qbx::engine
