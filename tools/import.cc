// qbx import: the choice between a table and a CSV file.
#include "tools/import.h"

#include <cctype>
#include <string>
#include <vector>

#include "os/exception.h"
#include "os/os.h"

namespace qbx::tools {

namespace {

// The byte that --delimiter names: one character, or \t or "tab" for a tab. 0 for anything else.
char DelimiterOf(const std::string& text) {
  if (text == "\\t" || text == "tab") return '\t';
  if (text.size() != 1 || text[0] == '"' || text[0] == '\r' || text[0] == '\n') return 0;
  return text[0];
}

}  // namespace

bool ParseImportArguments(const std::vector<std::string>& args, ImportRequest* request,
                          std::vector<std::string>* positional, std::string* error) {
  bool csv_option = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--columns" && has_value) {
      request->has_columns = true;
      request->columns = args[++i];
    } else if (arg == "--delimiter" && has_value) {
      request->delimiter = DelimiterOf(args[++i]);
      if (request->delimiter == 0) {
        *error = "--delimiter takes one character (\\t or tab for a tab), not \"" + args[i] + "\"";
        return false;
      }
    } else if (arg == "--ragged" && has_value) {
      if (args[++i] != "null") {
        *error = "--ragged takes \"null\", not \"" + args[i] + "\"";
        return false;
      }
      request->ragged_null = true;
    } else if (arg == "--header" || arg == "--no-header") {
      request->header = arg == "--header";
    } else if (arg.rfind("--", 0) == 0) {
      *error = "unknown option or option without its value: " + arg;
      return false;
    } else {
      positional->push_back(arg);
      continue;
    }
    csv_option = true;
  }
  if (csv_option && !positional->empty() && IsTableFile(positional->back())) {
    *error =
        "--columns, --delimiter, --header, --no-header and --ragged are for CSV files; a table "
        "has its fields";
    return false;
  }
  return true;
}

bool IsTableFile(const std::string& file) {
  std::string extension;
  const size_t dot = os::ExtensionStart(file);
  if (dot < file.size()) {
    for (size_t i = dot + 1; i < file.size(); ++i) {
      extension += static_cast<char>(std::tolower(static_cast<unsigned char>(file[i])));
    }
  }
  return extension == "dbf";
}

void Import(ExportsSession* session, const ImportRequest& request, std::FILE* out) {
  if (IsTableFile(request.file)) {
    ImportDbf(session, request, out);
  } else {
    ImportCsv(session, request, out);
  }
}

}  // namespace qbx::tools
