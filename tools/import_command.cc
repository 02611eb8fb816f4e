// qbx import DATA_DIR TABLE FILE [options]: the command around tools/import.h.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/exports_session.h"
#include "tools/import.h"

namespace qbx::tools {

int RunImport(const Arguments& args, bool remote_only) {
  ImportRequest request;
  std::vector<std::string> positional;
  std::string error;
  if (!ParseImportArguments(args, &request, &positional, &error) || positional.size() != 3) {
    if (!error.empty()) std::fprintf(stderr, "qbx import: %s\n", error.c_str());
    return kExitUsage;
  }
  request.table = positional[1];
  request.file = positional[2];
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
