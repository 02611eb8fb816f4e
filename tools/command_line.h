// The command lines of qbx and of the shell's dot commands that take a command's options, read by
// one parser (CLI11): --help and --version print to standard output and end with 0, a usage error
// prints to standard error and ends with 2.
#ifndef QBX_TOOLS_COMMAND_LINE_H_
#define QBX_TOOLS_COMMAND_LINE_H_

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace qbx::tools {

// What ReadCommandLine returns when the command is to run.
constexpr int kRunCommand = -1;

// Reads `args` (those after the program's or the dot command's name) for `app`. Returns
// kRunCommand, or the status to end with once the help, the version or the usage error is printed.
int ReadCommandLine(CLI::App* app, const std::vector<std::string>& args);

}  // namespace qbx::tools

#endif  // QBX_TOOLS_COMMAND_LINE_H_
