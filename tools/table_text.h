// DBF tables as text for people and for other programs: a summary of the header, the records as an
// aligned table, or the records as CSV. Records are read twice (once for the column widths) and
// written as they are read, so a table of any size is shown in bounded memory.
#ifndef QBX_TOOLS_TABLE_TEXT_H_
#define QBX_TOOLS_TABLE_TEXT_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "xbase/dbf_reader.h"

namespace qbx::tools {

// No limit on the records shown.
constexpr uint64_t kAllRecords = UINT64_MAX;

// The code page of a table's texts: the one its mark names, else (no mark, or one of no known code
// page) the one its NAME.cpg (or NAME.CPG) file names, as shapefile writers leave beside it
// ("CP1251", "UTF-8", "1252"; *source is then that file's path); 0 when neither says.
unsigned TableCodePage(const xbase::DbfReader& reader, std::string* source = nullptr);

// The header: version, last update, code page mark, record count, and the fields with type,
// length and decimals (names converted as below). Throws qbx::Exception on a file that cannot be
// read or is not a table.
void WriteTableSummary(const std::string& dbf_path, std::FILE* out);

// The first `limit` records as an aligned table under a line of field names, texts and names
// converted from the table's code page (its mark) to the terminal's (tools/terminal_text.h);
// deleted records are marked with '*' when any shown is. Long memos are shortened with "...",
// binary ones shown as
// "<binary N bytes>", control characters as blanks. Returns the number of records written.
uint64_t WriteRecordsAsTable(const std::string& dbf_path, uint64_t limit, std::FILE* out);

// The first `limit` live records as RFC 4180 CSV (CRLF line ends) under a header line of field
// names; deleted records are left out. Names and values as the reader decodes them, bytes of the
// table's code page unchanged (dates YYYY-MM-DD, logicals T and F, memos whole and byte for byte);
// a blank field is empty.
uint64_t WriteRecordsAsCsv(const std::string& dbf_path, uint64_t limit, std::FILE* out);

// How the shell prints a query's result.
enum class ResultMode {
  kTable,  // aligned columns under a rule, numbers to the right
  kCsv,    // RFC 4180, CRLF line ends; NULL unquoted, an empty text as ""
  kJson,   // an array of one object per record; NULL as null
  kLine,   // one "name = value" line per field, a blank line between records
};
struct ResultStyle {
  ResultMode mode = ResultMode::kTable;
  bool headers = true;    // the field names (table and csv)
  std::string null_text;  // what NULL prints as (table, csv and line)
  // The table's last field is no result column: it holds a '1' for each NULL of the fields
  // before it and a '0' for each value. Without it a blank field counts as NULL.
  bool null_flags = false;
  // Asked before each record; printing stops when it says true (Ctrl+C).
  bool (*stop)() = nullptr;
};

// Writes the records of a result table in `style` (all of them, or up to a stop). Returns the
// number of records written.
uint64_t WriteResult(const std::string& dbf_path, const ResultStyle& style, std::FILE* out);

}  // namespace qbx::tools

#endif  // QBX_TOOLS_TABLE_TEXT_H_
