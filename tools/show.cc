// qbx show FILE.DBF [--limit N] [--csv]: a table's header and records as text, or its records as
// CSV.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "tools/commands.h"
#include "tools/table_text.h"
#include "xbase/dbf_reader.h"

namespace qbx::tools {

// Binds the command's arguments to a ShowOptions and then carries the command out. Parsing writes
// straight into the bound object, so it must outlive the parse; RunShow reads it afterwards.
// RunShow sends the table's text to `out`, turns exceptions into a message on stderr and returns
// the exit code.
void AddShowOptions(CLI::App* command, ShowOptions* options) {
  command->add_option("FILE", options->path, "the DBF table (its memo file beside it)")->required();
  command->add_option("--limit", options->limit, "show the first N records only")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& n) {
            // CLI11 takes an empty result as valid and any other text as the error message, so
            // "-1" and "1e3" are refused here.
            return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos
                       ? std::string()
                       : "--limit takes a number of records, not \"" + n + "\"";
          },
          "", ""));
  command->add_flag("--csv", options->csv, "print the live records as CSV under their field names");
}

int RunShow(const ShowOptions& options, std::FILE* out) {
  const std::string& path = options.path;
  const uint64_t limit = options.limit;
  try {
    if (options.csv) {
      WriteRecordsAsCsv(path, limit, out);
    } else {
      WriteTableSummary(path, out);
      std::fputc('\n', out);
      const uint64_t count = xbase::DbfReader(path).record_count();
      if (xbase::DbfReader(path).fields().empty()) {
        std::fputs("(no fields)\n", out);
      } else if (count == 0) {
        std::fputs("(no records)\n", out);
      } else {
        const uint64_t shown = WriteRecordsAsTable(path, limit, out);
        if (shown < count) {
          std::fprintf(out, "(the first %llu of %llu records)\n",
                       static_cast<unsigned long long>(shown),
                       static_cast<unsigned long long>(count));
        }
      }
    }
    // Output is buffered, so a failed write may show only at this flush; without the test the
    // command would report success.
    return std::fflush(out) == 0 ? kExitDone : kExitFailed;
  } catch (const std::exception& e) {
    std::fflush(out);
    std::fprintf(stderr, "qbx show: %s\n", e.what());
    return kExitFailed;
  }
}

}  // namespace qbx::tools
