// qbx show FILE.DBF [--limit N] [--csv]: a table's header and records as text, or its records as
// CSV.
#include <cstdio>
#include <cstdlib>

#include "tools/commands.h"
#include "tools/table_text.h"
#include "xbase/dbf_reader.h"

namespace qbx::tools {

int RunShow(const Arguments& args) {
  std::string path;
  uint64_t limit = kAllRecords;
  bool csv = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--csv") {
      csv = true;
    } else if (args[i] == "--limit" && i + 1 < args.size()) {
      char* end = nullptr;
      const std::string& n = args[++i];
      limit = std::strtoull(n.c_str(), &end, 10);
      if (n.empty() || *end != '\0' || n[0] == '-') {
        std::fprintf(stderr, "qbx show: --limit takes a number of records, not \"%s\"\n",
                     n.c_str());
        return kExitUsage;
      }
    } else if (path.empty() && args[i].rfind("--", 0) != 0) {
      path = args[i];
    } else {
      return kExitUsage;
    }
  }
  if (path.empty()) return kExitUsage;
  try {
    if (csv) {
      WriteRecordsAsCsv(path, limit, stdout);
    } else {
      WriteTableSummary(path, stdout);
      std::fputc('\n', stdout);
      const uint64_t count = xbase::DbfReader(path).record_count();
      if (xbase::DbfReader(path).fields().empty()) {
        std::fputs("(no fields)\n", stdout);
      } else if (count == 0) {
        std::fputs("(no records)\n", stdout);
      } else {
        const uint64_t shown = WriteRecordsAsTable(path, limit, stdout);
        if (shown < count) {
          std::printf("(the first %llu of %llu records)\n", static_cast<unsigned long long>(shown),
                      static_cast<unsigned long long>(count));
        }
      }
    }
    return std::fflush(stdout) == 0 ? kExitDone : kExitFailed;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "qbx show: %s\n", e.what());
    return kExitFailed;
  }
}

}  // namespace qbx::tools
