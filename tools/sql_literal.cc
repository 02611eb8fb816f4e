// Literals for imported values.
#include "tools/sql_literal.h"

namespace qbx::tools {
namespace {

// Turns outside bytes into pieces of SQL text, with one quoting rule for each kind: names double
// their double quotes, texts double their single quotes, and blobs become hex digits. Text with a
// NUL byte takes the hex path too. AppendNumber puts its input in unquoted, so IsNumber must have
// accepted it first.
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendHex(std::string_view bytes, std::string* sql) {
  *sql += "X'";
  const size_t start = sql->size();
  // Grows the string once and fills it through a pointer, two digits a byte: 0x4F becomes '4',
  // then 'F'.
  sql->resize(start + 2 * bytes.size());
  char* out = &(*sql)[start];
  for (unsigned char c : bytes) {
    *out++ = kHexDigits[c >> 4];
    *out++ = kHexDigits[c & 0x0F];
  }
  *sql += '\'';
}

}  // namespace

std::string QuoteIdentifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

void AppendText(std::string_view bytes, std::string* sql) {
  if (bytes.find('\0') != std::string_view::npos) {
    *sql += "CAST(";
    AppendHex(bytes, sql);
    *sql += " AS TEXT)";
    return;
  }
  *sql += '\'';
  size_t begin = 0;
  for (size_t quote = bytes.find('\''); quote != std::string_view::npos;
       quote = bytes.find('\'', begin)) {
    // The run copied includes the quote itself, and the next line adds its twin: it's becomes
    // 'it''s'.
    sql->append(bytes.data() + begin, quote + 1 - begin);
    *sql += '\'';
    begin = quote + 1;
  }
  sql->append(bytes.data() + begin, bytes.size() - begin);
  *sql += '\'';
}

void AppendBlob(std::string_view bytes, std::string* sql) { AppendHex(bytes, sql); }

bool IsNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  // Refuses "", "+" and "."; "5." and ".5" pass, as digits on both sides of the point are counted
  // together.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

void AppendNumber(std::string_view text, std::string* sql) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  sql->append(text.data(), text.size());
}

}  // namespace qbx::tools
