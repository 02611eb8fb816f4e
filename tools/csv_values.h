// The values of a CSV file as SQL literals for the columns they go into: numbers as numbers (after
// checking that they are numbers), logicals as TRUE or FALSE, blobs as X'..', everything else as a
// quoted text that the column's own check then accepts or refuses.
#ifndef QBX_TOOLS_CSV_VALUES_H_
#define QBX_TOOLS_CSV_VALUES_H_

#include <string>
#include <vector>

#include "engine/client.h"
#include "tools/column_type.h"
#include "tools/csv_reader.h"

namespace qbx::tools {

// Appends `field` as a literal of `kind` to *sql. An empty field is NULL, except that a quoted
// empty field ("") is an empty text for text and blob columns. Numbers and logicals may have
// blanks around them. False, with the reason in *why, when the field cannot be such a value.
bool AppendCsvValue(LiteralKind kind, const CsvField& field, std::string* sql, std::string* why);

// As AppendCsvValue, the value added to a row of a table load instead: a number as its digits,
// a logical as 1 or 0, a text or blob as its bytes, NULL as NULL.
bool AddCsvValue(LiteralKind kind, const CsvField& field, engine::LoadRows* row, std::string* why);

// The column list of a CREATE TABLE, read as the engine reads it: each element of `text` ("id
// INTEGER, name CHAR(40), ...") one column definition or a table constraint, and nothing else.
// The columns' names go to *names, their declared types (normalised) to *types. Returns the list
// to declare. Throws qbx::Exception for a list the engine would refuse or that is more than a
// column list.
std::string ParseColumnList(const std::string& text, const std::string& table,
                            std::vector<std::string>* names, std::vector<std::string>* types);

}  // namespace qbx::tools

#endif  // QBX_TOOLS_CSV_VALUES_H_
