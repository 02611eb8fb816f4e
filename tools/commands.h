// The commands of qbx, each run from its arguments (those after the command's name) and returning
// the process's exit status: 0 done, 1 failed, 2 wrong arguments.
#ifndef QBX_TOOLS_COMMANDS_H_
#define QBX_TOOLS_COMMANDS_H_

#include <string>
#include <vector>

namespace qbx::tools {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

using Arguments = std::vector<std::string>;

// The plain calls of the exports, each call and its result printed (tools/export_calls.cc).
int RunOpen(const Arguments& args, bool remote_only);
int RunExec(const Arguments& args, bool remote_only);
int RunCopy(const Arguments& args, bool remote_only);
int RunSelect(const Arguments& args, bool remote_only);

// qbx show FILE.DBF [--limit N] [--csv] (tools/show.cc).
int RunShow(const Arguments& args);
// qbx import DATA_DIR TABLE FILE [--columns "..."] (tools/import_command.cc).
int RunImport(const Arguments& args, bool remote_only);
// qbx shell DATA_DIR (tools/shell.cc).
int RunShell(const Arguments& args, bool remote_only);

}  // namespace qbx::tools

#endif  // QBX_TOOLS_COMMANDS_H_
