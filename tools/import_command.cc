// qbx import DATA_DIR TABLE FILE [options]: the command around tools/import.h.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/exports_session.h"
#include "tools/import.h"

namespace qbx::tools {

namespace {

// The byte that --delimiter names: one character, or \t or "tab" for a tab. 0 for anything else.
char DelimiterOf(const std::string& text) {
  if (text == "\\t" || text == "tab") return '\t';
  if (text.size() != 1 || text[0] == '"' || text[0] == '\r' || text[0] == '\n') return 0;
  return text[0];
}

}  // namespace

int RunImport(const Arguments& args, bool remote_only) {
  std::vector<std::string> positional;
  ImportRequest request;
  bool csv_option = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--columns" && has_value) {
      request.has_columns = true;
      request.columns = args[++i];
    } else if (arg == "--delimiter" && has_value) {
      request.delimiter = DelimiterOf(args[++i]);
      if (request.delimiter == 0) {
        std::fprintf(stderr,
                     "qbx import: --delimiter takes one character (\\t or tab for a tab), not "
                     "\"%s\"\n",
                     args[i].c_str());
        return kExitUsage;
      }
    } else if (arg == "--ragged" && has_value) {
      if (args[++i] != "null") {
        std::fprintf(stderr, "qbx import: --ragged takes \"null\", not \"%s\"\n", args[i].c_str());
        return kExitUsage;
      }
      request.ragged_null = true;
    } else if (arg == "--header" || arg == "--no-header") {
      request.header = arg == "--header";
    } else if (arg.rfind("--", 0) == 0) {
      return kExitUsage;
    } else {
      positional.push_back(arg);
      continue;
    }
    csv_option = true;
  }
  if (positional.size() != 3) return kExitUsage;
  request.table = positional[1];
  request.file = positional[2];
  if (csv_option && IsTableFile(request.file)) {
    std::fprintf(stderr,
                 "qbx import: --columns, --delimiter, --header, --no-header and --ragged are for "
                 "CSV files; a table has its fields\n");
    return kExitUsage;
  }
  ExportsSession session(positional[0], remote_only, false);
  if (!session.ok()) {
    std::fprintf(stderr, "qbx import: the data directory \"%s\" cannot be opened (InitDB -> %d)\n",
                 positional[0].c_str(), session.init_result());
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
