// SQL text for values that come from outside (an imported file): every value becomes a literal
// that SQLite reads back as exactly that value, so that nothing in a file can change what a
// statement does.
#ifndef QBX_TOOLS_SQL_LITERAL_H_
#define QBX_TOOLS_SQL_LITERAL_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qbx::tools {

// `name` as a double-quoted identifier.
std::string QuoteIdentifier(std::string_view name);

// Appends the bytes as a text literal: '...' with quotes doubled, or, when they hold a NUL byte
// (which would end the statement's C string), CAST(X'..' AS TEXT).
void AppendText(std::string_view bytes, std::string* sql);

// Appends the bytes as a blob literal X'..'.
void AppendBlob(std::string_view bytes, std::string* sql);

// True when `text` is a decimal number: an optional sign, digits with an optional point (or a
// point and digits), and an optional exponent. Nothing else, not even a blank.
bool IsNumber(std::string_view text);

// Appends a number for which IsNumber() holds, without a leading '+'.
void AppendNumber(std::string_view text, std::string* sql);

}  // namespace qbx::tools

#endif  // QBX_TOOLS_SQL_LITERAL_H_
