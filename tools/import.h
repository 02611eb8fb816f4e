// qbx import: a DBF table or a CSV file into a new native table, through the library's exports,
// all or nothing (tools/import_table.h). What was read and done is printed to `out`.
#ifndef QBX_TOOLS_IMPORT_H_
#define QBX_TOOLS_IMPORT_H_

#include <cstdio>
#include <string>

#include "tools/exports_session.h"

namespace qbx::tools {

struct ImportRequest {
  std::string table;
  std::string file;
  bool has_columns = false;  // CSV only: the columns are declared, not inferred
  std::string columns;
};

// A file whose name ends in .dbf (any case) is read as a table, any other as CSV. Throws
// qbx::Exception (ImportError once the table was created and dropped again) on failure.
void Import(ExportsSession* session, const ImportRequest& request, std::FILE* out);

void ImportCsv(ExportsSession* session, const ImportRequest& request, std::FILE* out);
void ImportDbf(ExportsSession* session, const ImportRequest& request, std::FILE* out);

}  // namespace qbx::tools

#endif  // QBX_TOOLS_IMPORT_H_
