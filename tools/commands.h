// The commands of qbx, each run from its parsed command line and returning the process's exit
// status: 0 done, 1 failed, 2 wrong arguments. The options that the shell's dot commands share
// with a command are declared once, by the command's Add...Options.
#ifndef QBX_TOOLS_COMMANDS_H_
#define QBX_TOOLS_COMMANDS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/import.h"
#include "tools/table_text.h"

namespace CLI {
class App;
}

namespace qbx::tools {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The plain calls of the exports, each call and its result printed (tools/export_calls.cc).
int RunOpen(const std::string& data_dir, bool remote_only);
// Each of `statements` is one ExecDB, or "@FILE" for one ExecDB per line of FILE.
int RunExec(const std::string& data_dir, const std::vector<std::string>& statements,
            bool remote_only);
int RunCopy(const std::string& data_dir, const std::string& table, const std::string& dest_dir,
            const std::string& file_name, bool remote_only);
int RunSelect(const std::string& data_dir, const std::string& dest_dir,
              const std::string& file_name, const std::string& sql, bool remote_only);

// qbx show FILE.DBF [--limit N] [--csv] (tools/show.cc).
struct ShowOptions {
  std::string path;
  uint64_t limit = kAllRecords;
  bool csv = false;
};
void AddShowOptions(CLI::App* command, ShowOptions* options);
int RunShow(const ShowOptions& options, std::FILE* out = stdout);

// qbx import DATA_DIR TABLE FILE [options] (tools/import_command.cc); the shell's .import takes
// the same TABLE FILE [options].
void AddImportOptions(CLI::App* command, ImportRequest* request);
int RunImport(const std::string& data_dir, const ImportRequest& request, bool remote_only);

// qbx shell DATA_DIR (tools/shell.cc).
int RunShell(const std::string& data_dir, bool remote_only);

}  // namespace qbx::tools

#endif  // QBX_TOOLS_COMMANDS_H_
