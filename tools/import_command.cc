// qbx import DATA_DIR TABLE FILE [--columns "..."]: the command around tools/import.h.
#include <cstdio>

#include "tools/commands.h"
#include "tools/exports_session.h"
#include "tools/import.h"

namespace qbx::tools {

int RunImport(const Arguments& args, bool remote_only) {
  if (args.size() != 3 && !(args.size() == 5 && args[3] == "--columns")) return kExitUsage;
  ImportRequest request;
  request.table = args[1];
  request.file = args[2];
  if (args.size() == 5) {
    request.has_columns = true;
    request.columns = args[4];
  }
  ExportsSession session(args[0], remote_only, false);
  if (!session.ok()) {
    std::fprintf(stderr, "qbx import: the data directory \"%s\" cannot be opened (InitDB -> %d)\n",
                 args[0].c_str(), session.init_result());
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
