// qbx: the command-line host. It drives the library through its exports as a host program does
// (opening, executing, exporting, copying, importing, an interactive shell) and shows DBF files.
// This file only picks the command; each lives in a file of its own (tools/commands.h).
#include <cstdio>
#include <string>

#include "tools/commands.h"

namespace {

// Turns the command line into a call of one command's Run function and returns its status as the
// exit code. main takes off the program name and a leading --remote-only, reads the next word as
// the command and hands on the rest. The status starts as kExitUsage, so a missing or unknown
// command gets the same usage text as a command that returns that status itself.
constexpr char kUsage[] =
    "usage: qbx [--remote-only] COMMAND ...\n"
    "  qbx open DATA_DIR                          open and close a data directory\n"
    "  qbx exec DATA_DIR SQL [SQL...]             execute statements (ExecDB)\n"
    "                                             (@FILE: one ExecDB per line of FILE)\n"
    "  qbx copy DATA_DIR TABLE DEST_DIR FILE      copy a table's structure (CopyDB)\n"
    "  qbx select DATA_DIR DEST_DIR FILE SQL      export a query's result as DEST_DIR/FILE "
    "(SelectDB)\n"
    "  qbx import DATA_DIR TABLE FILE.DBF         import a DBF table into a new table\n"
    "  qbx import DATA_DIR TABLE FILE.CSV [--columns \"id INTEGER, name CHAR(40), ...\"]\n"
    "             [--delimiter C] [--header | --no-header] [--ragged null]\n"
    "                                             import a CSV file (types inferred unless given;\n"
    "                                             C one character, \\t or tab; --ragged null:\n"
    "                                             missing fields of short records are NULL)\n"
    "  qbx shell DATA_DIR                         run SQL statements and dot commands (.help)\n"
    "  qbx show FILE.DBF [--limit N] [--csv]      print a DBF table and its memos\n"
    "By default every server type is on (SetAllServerTypes(1)); --remote-only keeps remote only.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace qbx::tools;
  Arguments args(argv + 1, argv + argc);
  bool remote_only = false;
  // The flag counts only in first place; after the command it stays among the command's own
  // arguments.
  if (!args.empty() && args[0] == "--remote-only") {
    remote_only = true;
    // Erasing the flag moves the command to args[0]: "--remote-only exec D S" becomes exec, D, S,
    // and rest is then D, S. With the flag alone args is now empty, hence the second test below.
    args.erase(args.begin());
  }
  int status = kExitUsage;
  if (!args.empty()) {
    const std::string command = args[0];
    const Arguments rest(args.begin() + 1, args.end());
    if (command == "open") status = RunOpen(rest, remote_only);
    if (command == "exec") status = RunExec(rest, remote_only);
    if (command == "copy") status = RunCopy(rest, remote_only);
    if (command == "select") status = RunSelect(rest, remote_only);
    // show takes no remote_only, so the flag is accepted before it without effect.
    if (command == "show") status = RunShow(rest);
    if (command == "import") status = RunImport(rest, remote_only);
    if (command == "shell") status = RunShell(rest, remote_only);
  }
  if (status == kExitUsage) std::fputs(kUsage, stderr);
  return status;
}
