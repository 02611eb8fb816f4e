// qbx import DATA_DIR TABLE FILE [--columns "..."]: the command around tools/import.h, and the
// options it shares with the shell's .import.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "tools/commands.h"
#include "tools/exports_session.h"
#include "tools/import.h"

namespace qbx::tools {

void AddImportOptions(CLI::App* command, ImportRequest* request) {
  command->add_option("TABLE", request->table, "the new table's name")->required();
  command->add_option("FILE", request->file, "a DBF table (.dbf, any case) or a CSV file")
      ->required();
  command
      ->add_option("--columns", request->columns,
                   "CSV: the table's column list, \"id INTEGER, name CHAR(40), ...\" (as many "
                   "columns as the header; types are inferred without it)")
      ->each([request](const std::string&) { request->has_columns = true; });
}

int RunImport(const std::string& data_dir, const ImportRequest& request, bool remote_only) {
  ExportsSession session(data_dir, remote_only, false);
  if (!session.ok()) {
    std::fprintf(stderr, "qbx import: the data directory \"%s\" cannot be opened (InitDB -> %d)\n",
                 data_dir.c_str(), session.init_result());
    return kExitFailed;
  }
  try {
    Import(&session, request, stdout);
    return kExitDone;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "qbx import: %s\n", Readable(e.what()).c_str());
    return kExitFailed;
  }
}

}  // namespace qbx::tools
