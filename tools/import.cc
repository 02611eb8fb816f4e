// qbx import: the choice between a table and a CSV file.
#include "tools/import.h"

#include <cctype>
#include <string>
#include <vector>

#include "os/exception.h"
#include "os/os.h"

namespace qbx::tools {

char DelimiterOf(const std::string& text) {
  if (text == "\\t" || text == "tab") return '\t';
  // Empty text gives 0 too. The quote and the line-end characters are refused because they already
  // mark quoted fields and record ends in CSV.
  if (text.size() != 1 || text[0] == '"' || text[0] == '\r' || text[0] == '\n') return 0;
  return text[0];
}

bool IsTableFile(const std::string& file) {
  std::string extension;
  const size_t dot = os::ExtensionStart(file);
  // The loop starts after the dot, so "DATA.DBF" gives "dbf". Without an extension the string
  // stays empty and the file is CSV.
  if (dot < file.size()) {
    for (size_t i = dot + 1; i < file.size(); ++i) {
      // The cast keeps bytes above 127 from reaching tolower as negative values.
      extension += static_cast<char>(std::tolower(static_cast<unsigned char>(file[i])));
    }
  }
  return extension == "dbf";
}

void Import(ExportsSession* session, const ImportRequest& request, std::FILE* out) {
  // The engine session holds nothing of the library's between imports.
  struct CloseEngine {
    ExportsSession* session;
    ~CloseEngine() { session->CloseEngine(); }
  } close_engine{session};
  if (IsTableFile(request.file)) {
    ImportDbf(session, request, out);
  } else {
    ImportCsv(session, request, out);
  }
}

}  // namespace qbx::tools
