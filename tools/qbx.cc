// qbx: the command-line host. It drives the library through its exports as a host program does
// (opening, executing, exporting, copying, importing, an interactive shell) and shows DBF files.
// This file reads the command line and picks the command; each lives in a file of its own
// (tools/commands.h).
#include <string>
#include <vector>

#include "tools/command_line.h"
#include "tools/commands.h"

int main(int argc, char** argv) {
  using namespace qbx::tools;
  CLI::App app(
      "qbx, the command-line host of quilbrexAds: it calls the library's exports as a "
      "host program does, and shows DBF files.",
      "qbx");
  app.set_version_flag("--version", std::string("qbx ") + QBX_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(
      "By default every server type is on (SetAllServerTypes(1)); --remote-only keeps the "
      "remote type only.\n'qbx COMMAND --help' describes a command.");
  bool remote_only = false;
  app.add_flag("--remote-only", remote_only,
               "open the data directory through the remote type only");

  std::string data_dir, table, dest_dir, file_name, sql;
  std::vector<std::string> statements;
  const auto data_dir_option = [&data_dir](CLI::App* command) {
    command->add_option("DATA_DIR", data_dir, "the data directory")->required();
  };

  CLI::App* open = app.add_subcommand("open", "open and close a data directory (InitDB, CloseDB)");
  data_dir_option(open);

  CLI::App* exec = app.add_subcommand("exec", "execute statements, one ExecDB each");
  data_dir_option(exec);
  exec->add_option("SQL", statements,
                   "a statement, or @FILE for one ExecDB per non-empty line of FILE")
      ->required();

  CLI::App* copy = app.add_subcommand("copy", "copy a table's structure (CopyDB)");
  data_dir_option(copy);
  copy->add_option("TABLE", table, "the table whose structure is copied")->required();
  copy->add_option("DEST_DIR", dest_dir, "the folder of the copy")->required();
  copy->add_option("FILE", file_name, "the copy's file name")->required();

  CLI::App* select =
      app.add_subcommand("select", "export a query's result as DEST_DIR/FILE (SelectDB)");
  data_dir_option(select);
  select->add_option("DEST_DIR", dest_dir, "the folder of the result table")->required();
  select->add_option("FILE", file_name, "the result table's file name (.DBF)")->required();
  select->add_option("SQL", sql, "the query")->required();

  ImportRequest import_request;
  CLI::App* import = app.add_subcommand(
      "import", "import a DBF table or a CSV file into a new table (types inferred unless given)");
  data_dir_option(import);
  AddImportOptions(import, &import_request);

  CLI::App* shell =
      app.add_subcommand("shell", "run SQL statements and dot commands (.help lists them)");
  data_dir_option(shell);

  ShowOptions show_options;
  CLI::App* show = app.add_subcommand("show", "print a DBF table and its memos");
  AddShowOptions(show, &show_options);

  const int status = ReadCommandLine(&app, std::vector<std::string>(argv + 1, argv + argc));
  if (status != kRunCommand) return status;
  if (open->parsed()) return RunOpen(data_dir, remote_only);
  if (exec->parsed()) return RunExec(data_dir, statements, remote_only);
  if (copy->parsed()) return RunCopy(data_dir, table, dest_dir, file_name, remote_only);
  if (select->parsed()) return RunSelect(data_dir, dest_dir, file_name, sql, remote_only);
  if (import->parsed()) return RunImport(data_dir, import_request, remote_only);
  if (shell->parsed()) return RunShell(data_dir, remote_only);
  return RunShow(show_options);
}
