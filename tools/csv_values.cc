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

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The cut keeps a huge field from flooding the message: 41 bytes are shown as the first 40 and
// three dots.
std::string Shown(std::string_view value) {
  if (value.size() <= kShownValueLength) return "\"" + std::string(value) + "\"";
  return "\"" + std::string(value.substr(0, kShownValueLength)) + "...\"";
}

}  // namespace

// Each check comes before its append, so *sql is unchanged when the result is false, and *why is
// set only then.
bool AppendCsvValue(LiteralKind kind, const CsvField& field, std::string* sql, std::string* why) {
  if (kind == LiteralKind::kText || kind == LiteralKind::kBlob) {
    // Text and blobs are not trimmed, as blanks are part of their value; only here does the quoted
    // flag matter.
    if (field.text.empty() && !field.quoted) {
      *sql += "NULL";
    } else if (kind == LiteralKind::kText) {
      AppendText(field.text, sql);
    } else {
      AppendBlob(field.text, sql);
    }
    return true;
  }
  // For the other kinds a field of blanks only is NULL, and so is a quoted empty one.
  const std::string_view value = TrimBlanks(field.text);
  if (value.empty()) {
    *sql += "NULL";
    return true;
  }
  if (kind == LiteralKind::kNumber) {
    if (!IsNumber(value)) {
      *why = Shown(field.text) + " is not a number";
      return false;
    }
    AppendNumber(value, sql);
    return true;
  }
  // Only logicals are left at this point. The whole trimmed value must match, in any case: "Yes"
  // is TRUE, "10" is refused.
  static const char* const kTrue[] = {"true", "t", "yes", "y", "1"};
  static const char* const kFalse[] = {"false", "f", "no", "n", "0"};
  for (const char* word : kTrue) {
    if (os::EqualNoCase(value, word)) {
      *sql += "TRUE";
      return true;
    }
  }
  for (const char* word : kFalse) {
    if (os::EqualNoCase(value, word)) {
      *sql += "FALSE";
      return true;
    }
  }
  *why = Shown(field.text) + " is not a logical value (true, false, t, f, yes, no, y, n, 1, 0)";
  return false;
}

std::string ParseColumnList(const std::string& text, const std::string& table,
                            std::vector<std::string>* names, std::vector<std::string>* types) {
  std::string list;
  for (const engine::ColumnListElement& element : engine::ParseColumnList(table, text)) {
    if (!list.empty()) list += ", ";
    list += element.text;
    // A constraint stays in the returned list but has no name or type, so the entries of *names
    // and *types stay paired. "id INTEGER, PRIMARY KEY (id)" returns both elements and adds one
    // name. The vectors are appended to, not cleared.
    if (element.constraint) continue;
    names->push_back(element.name);
    types->push_back(element.type);
  }
  return list;
}

}  // namespace qbx::tools
