// qbx import: a DBF table or a CSV file into a new native table, through the engine's table load,
// all or nothing (tools/import_table.h). The engine session it opens for the load is closed again
// when the import ends. What was read and done is printed to `out`.
#ifndef QBX_TOOLS_IMPORT_H_
#define QBX_TOOLS_IMPORT_H_

#include <cstdio>
#include <string>
#include <vector>

#include "tools/exports_session.h"

namespace qbx::tools {

struct ImportRequest {
  std::string table;
  std::string file;
  // CSV only.
  bool has_columns = false;  // the columns are declared, not inferred
  std::string columns;
  char delimiter = ',';
  bool header = true;        // the first record names the columns (else c1, c2, ... or --columns)
  bool ragged_null = false;  // a record with fewer fields than columns gets NULL for the rest
  bool csv_options = false;  // one of the CSV options was given (refused for a table)
};

// The byte that --delimiter names: one character, or \t or "tab" for a tab. 0 for anything else.
char DelimiterOf(const std::string& text);

// True for a file whose name ends in .dbf (any case): a table, not a CSV file.
bool IsTableFile(const std::string& file);

// A file whose name ends in .dbf (any case) is read as a table, any other as CSV. Throws
// qbx::Exception (ImportError once the table's load had begun and was abandoned) on failure.
void Import(ExportsSession* session, const ImportRequest& request, std::FILE* out);

void ImportCsv(ExportsSession* session, const ImportRequest& request, std::FILE* out);
void ImportDbf(ExportsSession* session, const ImportRequest& request, std::FILE* out);

}  // namespace qbx::tools

#endif  // QBX_TOOLS_IMPORT_H_
