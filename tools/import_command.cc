// qbx import DATA_DIR TABLE FILE [options]: the command around tools/import.h, and the options
// it shares with the shell's .import.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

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
      ->each([request](const std::string&) {
        // ImportCsv decides by this flag, not by whether the text is empty, so the two are set
        // together.
        request->has_columns = true;
        request->csv_options = true;
      });
  command
      ->add_option("--delimiter",
                   "CSV: the field separator, one character (\\t or tab for a tab; "
                   "',' unless given)")
      ->each([request](const std::string& text) {
        // The option is bound to no variable, so this callback alone stores the converted byte.
        // DelimiterOf answers 0 for text it does not take, and the parse stops there with a usage
        // error.
        request->delimiter = DelimiterOf(text);
        if (request->delimiter == 0) {
          throw CLI::ValidationError(
              "--delimiter", "takes one character (\\t or tab for a tab), not \"" + text + "\"");
        }
        request->csv_options = true;
      });
  command
      ->add_flag("--header,!--no-header", request->header,
                 "CSV: the first record names the columns (so unless given), or not (then c1, c2, "
                 "... or those of --columns)")
      ->each([request](const std::string&) { request->csv_options = true; });
  command->add_option("--ragged", "CSV: null gives the missing fields of short records NULL")
      ->each([request](const std::string& text) {
        // The option needs a value, and "null" is the only one accepted.
        if (text != "null") {
          throw CLI::ValidationError("--ragged", "takes \"null\", not \"" + text + "\"");
        }
        request->ragged_null = true;
        request->csv_options = true;
      });
  // This runs once the whole command line is parsed, so the check holds whether FILE stands before
  // or after the options.
  command->callback([request] {
    if (request->csv_options && IsTableFile(request->file)) {
      throw CLI::ValidationError(
          "--columns, --delimiter, --header, --no-header and --ragged are for CSV files; a table "
          "has its fields");
    }
  });
}

int RunImport(const std::string& data_dir, const ImportRequest& request, bool remote_only) {
  ExportsSession session(data_dir, remote_only, false);
  // A session that cannot open is told by ok() and not by an exception, so it is handled before
  // the try block and reports the init result.
  if (!session.ok()) {
    std::fprintf(stderr, "qbx import: the data directory \"%s\" cannot be opened (InitDB -> %d)\n",
                 data_dir.c_str(), session.init_result());
    return kExitFailed;
  }
  try {
    Import(&session, request, stdout);
    return kExitDone;
  } catch (const std::exception& e) {
    // The notes already printed to stdout are flushed first, so that they come before the error
    // message when both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "qbx import: %s\n", Readable(e.what()).c_str());
    return kExitFailed;
  }
}

}  // namespace qbx::tools
