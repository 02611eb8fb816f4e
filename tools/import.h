// qbx import: a DBF table or a CSV file into a new native table, through the library's exports,
// all or nothing (tools/import_table.h). What was read and done is printed to `out`.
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
};

// Reads the words of an import (DATA_DIR, TABLE, FILE, as the caller counts them, and the options
// --columns "...", --delimiter C, --header, --no-header, --ragged null, in any order) into
// *request and *positional. False, with the reason in *error (empty when the words just do not
// make an import), for an unknown option, a bad value, or a CSV option given for a table.
bool ParseImportArguments(const std::vector<std::string>& args, ImportRequest* request,
                          std::vector<std::string>* positional, std::string* error);

// True for a file whose name ends in .dbf (any case): a table, not a CSV file.
bool IsTableFile(const std::string& file);

// A file whose name ends in .dbf (any case) is read as a table, any other as CSV. Throws
// qbx::Exception (ImportError once the table was created and dropped again) on failure.
void Import(ExportsSession* session, const ImportRequest& request, std::FILE* out);

void ImportCsv(ExportsSession* session, const ImportRequest& request, std::FILE* out);
void ImportDbf(ExportsSession* session, const ImportRequest& request, std::FILE* out);

}  // namespace qbx::tools

#endif  // QBX_TOOLS_IMPORT_H_
