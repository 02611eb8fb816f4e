// qbx import: the choice between a table and a CSV file.
#include "tools/import.h"

#include <cctype>

#include "os/exception.h"

namespace qbx::tools {

bool IsTableFile(const std::string& file) {
  std::string extension;
  const size_t dot = file.find_last_of('.');
  if (dot != std::string::npos && file.find_first_of("/\\", dot) == std::string::npos) {
    for (size_t i = dot + 1; i < file.size(); ++i) {
      extension += static_cast<char>(std::tolower(static_cast<unsigned char>(file[i])));
    }
  }
  return extension == "dbf";
}

void Import(ExportsSession* session, const ImportRequest& request, std::FILE* out) {
  if (IsTableFile(request.file)) {
    if (request.has_columns) throw Exception("--columns is for CSV files; a table has its fields");
    ImportDbf(session, request, out);
  } else {
    ImportCsv(session, request, out);
  }
}

}  // namespace qbx::tools
