// CSV values as SQL literals, and declared column lists.
#include "tools/csv_values.h"

#include "engine/client.h"
#include "os/ascii.h"
#include "os/exception.h"
#include "tools/sql_literal.h"

namespace qbx::tools {
namespace {

// Values shown in messages are cut to this many bytes.
constexpr size_t kShownValueLength = 40;

// Only spaces and tabs go, so a line break inside a quoted field stays part of the value. The
// result is a view into the caller's bytes, not a copy.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A value of 40 bytes is shown whole; one of 41 shows its first 40 bytes and then "..." inside the
// quotes.
std::string Shown(std::string_view value) {
  if (value.size() <= kShownValueLength) return "\"" + std::string(value) + "\"";
  return "\"" + std::string(value.substr(0, kShownValueLength)) + "...\"";
}

// What a CSV field is as a value of a column of `kind`; false, with the reason in *why, when it
// cannot be one.
struct CsvValue {
  enum Kind { kNull, kNumber, kTrue, kFalse, kText, kBlob } kind = kNull;
  // A view into the CsvField that was read, so it holds only while that field's text is unchanged.
  std::string_view text;  // kNumber: without a leading '+'; kText, kBlob: the bytes
};

bool ReadCsvValue(LiteralKind kind, const CsvField& field, CsvValue* value, std::string* why) {
  // Text and blobs are settled before any trimming, so their blanks are data: a field of two
  // spaces is a text of two spaces here, but NULL for a number or a logical.
  if (kind == LiteralKind::kText || kind == LiteralKind::kBlob) {
    if (field.text.empty() && !field.quoted) {
      value->kind = CsvValue::kNull;
    } else {
      value->kind = kind == LiteralKind::kText ? CsvValue::kText : CsvValue::kBlob;
      value->text = field.text;
    }
    return true;
  }
  std::string_view text = TrimBlanks(field.text);
  // Quoting makes no difference for numbers and logicals: both nothing and "" give NULL.
  if (text.empty()) {
    value->kind = CsvValue::kNull;
    return true;
  }
  if (kind == LiteralKind::kNumber) {
    if (!IsNumber(text)) {
      *why = Shown(field.text) + " is not a number";
      return false;
    }
    // The check for empty text above makes text[0] valid. "+5" goes on as "5", while "-5" keeps
    // its sign.
    if (text[0] == '+') text.remove_prefix(1);
    value->kind = CsvValue::kNumber;
    value->text = text;
    return true;
  }
  // Every kind other than text, blob and number is read as a logical from here on. The whole
  // trimmed text must equal one of the words, so "1" is true but "01" is refused.
  static const char* const kTrue[] = {"true", "t", "yes", "y", "1"};
  static const char* const kFalse[] = {"false", "f", "no", "n", "0"};
  for (const char* word : kTrue) {
    if (os::EqualNoCase(text, word)) {
      value->kind = CsvValue::kTrue;
      return true;
    }
  }
  for (const char* word : kFalse) {
    if (os::EqualNoCase(text, word)) {
      value->kind = CsvValue::kFalse;
      return true;
    }
  }
  *why = Shown(field.text) + " is not a logical value (true, false, t, f, yes, no, y, n, 1, 0)";
  return false;
}

}  // namespace

// The field is read in full before anything is appended, so *sql is unchanged when this returns
// false.
bool AppendCsvValue(LiteralKind kind, const CsvField& field, std::string* sql, std::string* why) {
  CsvValue value;
  if (!ReadCsvValue(kind, field, &value, why)) return false;
  switch (value.kind) {
    case CsvValue::kNull:
      *sql += "NULL";
      break;
    case CsvValue::kNumber:
      AppendNumber(value.text, sql);
      break;
    case CsvValue::kTrue:
      *sql += "TRUE";
      break;
    case CsvValue::kFalse:
      *sql += "FALSE";
      break;
    case CsvValue::kText:
      AppendText(value.text, sql);
      break;
    case CsvValue::kBlob:
      AppendBlob(value.text, sql);
      break;
  }
  return true;
}

// Shares ReadCsvValue with AppendCsvValue, so both ways of importing accept and refuse the same
// fields. A refused field adds nothing to the row, which then lacks a value for that column.
bool AddCsvValue(LiteralKind kind, const CsvField& field, engine::LoadRows* row, std::string* why) {
  CsvValue value;
  if (!ReadCsvValue(kind, field, &value, why)) return false;
  switch (value.kind) {
    case CsvValue::kNull:
      row->AddNull();
      break;
    case CsvValue::kNumber:
      row->AddNumber(value.text);
      break;
    case CsvValue::kTrue:
      row->AddInteger(1);
      break;
    case CsvValue::kFalse:
      row->AddInteger(0);
      break;
    case CsvValue::kText:
      row->AddText(value.text);
      break;
    case CsvValue::kBlob:
      row->AddBlob(value.text);
      break;
  }
  return true;
}

// Names and types are appended without clearing the vectors, one of each per column, so vectors
// that start empty match index by index. For two elements, a column id and a primary key
// constraint, the returned list has both but *names has only id.
std::string ParseColumnList(const std::string& text, const std::string& table,
                            std::vector<std::string>* names, std::vector<std::string>* types) {
  std::string list;
  for (const engine::ColumnListElement& element : engine::ParseColumnList(table, text)) {
    if (!list.empty()) list += ", ";
    list += element.text;
    if (element.constraint) continue;
    names->push_back(element.name);
    types->push_back(element.type);
  }
  return list;
}

}  // namespace qbx::tools
