// qbx shell DATA_DIR: statements ended by ';' (over as many lines as they take) run through the
// exports, query results printed as aligned tables, and dot commands (.help lists them). On a
// terminal lines are edited and remembered; a script on standard input is read plainly. A failure
// is printed and the shell goes on.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/client.h"
#include "os/exception.h"
#include "os/os.h"
#include "tools/commands.h"
#include "tools/console.h"
#include "tools/exports_session.h"
#include "tools/import.h"
#include "tools/progress.h"
#include "tools/sql_literal.h"
#include "tools/table_text.h"
#include "xbase/dbf_format.h"
#include "xbase/dbf_reader.h"

namespace qbx::tools {
namespace {

constexpr char kPrompt[] = "qbx> ";
constexpr char kContinuationPrompt[] = "...> ";
constexpr char kTableExtension[] = ".qdt";

constexpr char kHelp[] =
    "Statements end with ';' and may run over several lines. Dot commands:\n"
    "  .tables                            the tables of the data directory\n"
    "  .schema [TABLE]                    the columns, types and indexes of the tables\n"
    "  .export FILE.DBF SELECT ...        write a query's result as a DBF table (SelectDB)\n"
    "  .import TABLE FILE [OPTIONS]       import a DBF or CSV file into a new table (the\n"
    "                                     options of qbx import)\n"
    "  .show FILE.DBF [--limit N] [--csv] print a DBF table\n"
    "  .help                              this text\n"
    "  .quit                              leave (also .exit, or the end of the input)\n";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && Lower(s.substr(s.size() - suffix.size())) == Lower(suffix);
}

// The next word of a dot command from `*pos` on, or "" at the end: words are separated by blanks,
// and a double-quoted word may hold blanks (a doubled quote stands for one). `*pos` moves past it.
std::string TakeWord(const std::string& line, size_t* pos) {
  size_t i = *pos;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  std::string word;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size(); ++i) {
      if (line[i] != '"') {
        word += line[i];
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        word += line[++i];
      } else {
        ++i;
        break;
      }
    }
  } else {
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) word += line[i++];
  }
  *pos = i;
  return word;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t pos = 0;
  for (std::string word = TakeWord(line, &pos); !word.empty() || pos < line.size();
       word = TakeWord(line, &pos)) {
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

class Shell {
 public:
  Shell(ExportsSession* session, bool interactive)
      : session_(session),
        interactive_(interactive),
        input_(console::LineInput::Open(interactive)) {}

  // Reads and runs the input to its end (or .quit). Returns the exit status.
  int Run();

 private:
  void RunStatements(const std::string& text);
  void RunStatement(const std::string& statement);
  void RunQuery(const std::string& statement);
  // Exports `sql` into the scratch folder; the DBF's path, or "" (and a failure shown).
  std::string SelectToScratch(const std::string& sql, bool with_progress);
  void RemoveScratch(const std::string& dbf_path);
  // Returns false for .quit.
  bool RunDotCommand(const std::string& line);
  void Tables();
  void Schema(const std::vector<std::string>& words);
  void SchemaOf(const std::string& table);
  void Export(const std::string& line);
  void ImportFile(const std::vector<std::string>& words);
  void Show(const std::vector<std::string>& words);
  std::vector<std::string> TableNames() const;
  void Failure(const std::string& text);

  ExportsSession* session_;
  bool interactive_;
  std::unique_ptr<console::LineInput> input_;
  os::TemporaryDirectory scratch_;  // made on the first query
  uint64_t line_number_ = 0;
  uint64_t statement_line_ = 0;  // where the statement being run began
  uint64_t results_ = 0;         // for the names of result files
  bool failed_ = false;
};

int Shell::Run() {
  if (interactive_) {
    std::printf("qbx shell on \"%s\"; statements end with ';', .help for the dot commands\n",
                session_->data_dir().c_str());
  }
  std::string buffer;
  std::string line;
  while (input_->Read(buffer.empty() ? kPrompt : kContinuationPrompt, &line)) {
    ++line_number_;
    if (buffer.empty()) {
      const size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos) continue;
      statement_line_ = line_number_;
      if (line[first] == '.') {
        input_->Remember(line);
        if (!RunDotCommand(line.substr(first))) break;
        continue;
      }
    }
    buffer += line;
    buffer += '\n';
    if (!engine::EndsWithStatementEnd(buffer)) continue;
    // The statement is recalled as one line.
    std::string entry = buffer;
    entry.pop_back();
    for (char& c : entry) {
      if (c == '\n') c = ' ';
    }
    input_->Remember(entry);
    RunStatements(buffer);
    buffer.clear();
  }
  // A last statement without its ';' is run all the same.
  if (!buffer.empty() && !engine::SplitStatements(buffer).empty()) RunStatements(buffer);
  if (interactive_) std::fputc('\n', stdout);
  return failed_ && !interactive_ ? kExitFailed : kExitDone;
}

void Shell::Failure(const std::string& text) {
  failed_ = true;
  std::fflush(stdout);
  if (interactive_) {
    std::fprintf(stderr, "Error: %s\n", Readable(text).c_str());
  } else {
    std::fprintf(stderr, "qbx shell: line %llu: %s\n",
                 static_cast<unsigned long long>(statement_line_), Readable(text).c_str());
  }
}

void Shell::RunStatements(const std::string& text) {
  for (const std::string& statement : engine::SplitStatements(text)) RunStatement(statement);
}

void Shell::RunStatement(const std::string& statement) {
  if (engine::GivesRows(statement)) {
    RunQuery(statement);
    return;
  }
  std::string error;
  if (!session_->Exec(statement, &error)) Failure(error);
}

std::string Shell::SelectToScratch(const std::string& sql, bool with_progress) {
  if (!scratch_.created()) {
    const os::Status made = scratch_.Create();
    if (!made.ok()) {
      Failure("cannot make a scratch folder: " + made.message());
      return "";
    }
  }
  const std::string& dir = scratch_.path();
  const std::string name =
      "qbx_shell_" + std::to_string(os::ProcessId()) + "_" + std::to_string(++results_) + ".dbf";
  std::string buffer = name;
  std::string error;
  std::unique_ptr<Progress> progress;
  if (with_progress) progress = std::make_unique<Progress>("select", 0);
  const int result = session_->Select(sql, dir, &buffer, &error);
  const std::string path = os::JoinPath(dir, name);
  if (result != 1) {
    progress.reset();  // clears its line
    Failure(error);
    return "";
  }
  if (progress) {
    try {
      progress->Finish(xbase::DbfReader(path).record_count());
    } catch (const Exception&) {
      progress.reset();
    }
  }
  return path;
}

void Shell::RemoveScratch(const std::string& dbf_path) {
  os::Env::Default()->RemoveFile(dbf_path).IgnoreError();
  os::Env::Default()->RemoveFile(xbase::MemoPathForTable(dbf_path)).IgnoreError();
}

void Shell::RunQuery(const std::string& statement) {
  const std::string path = SelectToScratch(statement, true);
  if (path.empty()) return;
  try {
    const uint64_t rows = WriteRecordsAsTable(path, kAllRecords, stdout);
    std::printf("(%llu %s)\n", static_cast<unsigned long long>(rows), rows == 1 ? "row" : "rows");
  } catch (const Exception& e) {
    Failure(e.what());
  }
  RemoveScratch(path);
}

bool Shell::RunDotCommand(const std::string& line) {
  const std::vector<std::string> words = Words(line);
  const std::string& command = words[0];
  if (command == ".quit" || command == ".exit") return false;
  if (command == ".help") {
    std::fputs(kHelp, stdout);
  } else if (command == ".tables" && words.size() == 1) {
    Tables();
  } else if (command == ".schema" && words.size() <= 2) {
    Schema(words);
  } else if (command == ".export") {
    Export(line);
  } else if (command == ".import") {
    ImportFile(words);
  } else if (command == ".show") {
    Show(words);
  } else {
    Failure("unknown or malformed dot command \"" + line + "\"; .help lists them");
  }
  return true;
}

std::vector<std::string> Shell::TableNames() const {
  std::vector<std::string> names;
  std::vector<std::string> files;
  // A folder that cannot be read lists no tables; the statements that use them say why.
  os::Env::Default()->ListFiles(session_->data_dir(), &files).IgnoreError();
  for (const std::string& file : files) {
    if (file.size() <= std::strlen(kTableExtension) || !EndsWithNoCase(file, kTableExtension)) {
      continue;
    }
    // Table names are letters, digits and '_'; other files (temporary ones begin with '~') are
    // no tables.
    const std::string name = file.substr(0, file.size() - std::strlen(kTableExtension));
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
    if (plain) names.push_back(name);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
  return names;
}

void Shell::Tables() {
  for (const std::string& name : TableNames()) std::printf("%s\n", name.c_str());
}

void Shell::Schema(const std::vector<std::string>& words) {
  if (words.size() == 2) {
    SchemaOf(words[1]);
    return;
  }
  for (const std::string& name : TableNames()) SchemaOf(name);
}

void Shell::SchemaOf(const std::string& table) {
  const std::string q = QuoteIdentifier(table);
  std::string quoted_name;
  AppendText(table, &quoted_name);
  // The declared types are the engine's own record beside each table; key, NOT NULL and defaults
  // come from SQLite's view of the table, the indexes from its schema.
  const std::string columns_sql =
      "SELECT c.name AS name, c.type AS type, p.\"notnull\" AS not_null, p.dflt_value AS dflt, "
      "p.pk AS pk FROM " +
      q + ".qbx_columns AS c JOIN " + q + ".pragma_table_info(" + quoted_name +
      ") AS p ON p.name = c.name COLLATE NOCASE ORDER BY p.cid";
  const std::string columns_path = SelectToScratch(columns_sql, false);
  if (columns_path.empty()) return;
  std::string text = "CREATE TABLE " + table + " (";
  std::vector<std::string> keys;
  try {
    xbase::DbfReader reader(columns_path);
    std::vector<xbase::DbfCell> cells;
    bool first = true;
    while (reader.Next(&cells)) {
      text += std::string(first ? "\n  " : ",\n  ") + cells[0].text + " " + cells[1].text;
      first = false;
      const bool autoinc = cells[1].text == "AUTOINC";
      if (!cells[4].blank && cells[4].text != "0" && !autoinc) keys.push_back(cells[0].text);
      if (cells[2].text == "1" && !autoinc) text += " NOT NULL";
      if (!cells[3].blank) text += " DEFAULT " + cells[3].text;
    }
  } catch (const Exception& e) {
    Failure(e.what());
  }
  RemoveScratch(columns_path);
  if (keys.size() == 1) {
    text += ",\n  PRIMARY KEY (" + keys[0] + ")";
  } else if (keys.size() > 1) {
    std::string list;
    for (const std::string& key : keys) list += (list.empty() ? "" : ", ") + key;
    text += ",\n  PRIMARY KEY (" + list + ")";
  }
  std::printf("%s\n);\n", text.c_str());

  const std::string index_path = SelectToScratch(
      "SELECT sql FROM " + q + ".sqlite_schema WHERE type = 'index' AND sql IS NOT NULL", false);
  if (index_path.empty()) return;
  try {
    xbase::DbfReader reader(index_path);
    std::vector<xbase::DbfCell> cells;
    while (reader.Next(&cells)) {
      std::string sql = cells[0].text;
      while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.back()))) sql.pop_back();
      std::printf("%s;\n", sql.c_str());
    }
  } catch (const Exception& e) {
    Failure(e.what());
  }
  RemoveScratch(index_path);
}

void Shell::Export(const std::string& line) {
  // .export FILE SELECT ...: the rest of the line after the file is the query, as written.
  size_t pos = 0;
  TakeWord(line, &pos);
  const std::string file = TakeWord(line, &pos);
  std::string query = line.substr(pos);
  while (!query.empty() &&
         (std::isspace(static_cast<unsigned char>(query.back())) || query.back() == ';')) {
    query.pop_back();
  }
  if (file.empty() || query.find_first_not_of(" \t") == std::string::npos) {
    Failure(".export needs a file and a query: .export FILE.DBF SELECT ...");
    return;
  }
  const size_t name_start = os::FileNameStart(file);
  const std::string dir = name_start == 0 ? "." : file.substr(0, name_start - 1);
  std::string buffer = file.substr(name_start);
  // SelectDB replaces nothing and refuses with the mover's code; say so plainly first. A name
  // ending in .qdt would pass for a table of a data directory, one beginning with '~' for the
  // library's temporary files, which the next session removes.
  if (EndsWithNoCase(buffer, kTableExtension) || (!buffer.empty() && buffer[0] == '~')) {
    Failure("\"" + file + "\": an export's name may neither end in " + kTableExtension +
            " (a table's file) nor begin with '~' (the library's temporary files)");
    return;
  }
  if (os::PathExists(file)) {
    Failure("\"" + file + "\" exists already: .export replaces no file");
    return;
  }
  std::string error;
  auto progress = std::make_unique<Progress>("select", 0);
  if (session_->Select(query, dir, &buffer, &error) != 1) {
    progress.reset();  // clears its line
    Failure(error);
    return;
  }
  uint64_t rows = 0;
  try {
    rows = xbase::DbfReader(file).record_count();
  } catch (const Exception&) {
  }
  progress->Finish(rows);
  const std::string memo = file.substr(0, name_start) + buffer;
  std::printf("exported %llu %s to \"%s\"%s\n", static_cast<unsigned long long>(rows),
              rows == 1 ? "row" : "rows", file.c_str(),
              os::RegularFileExists(memo) ? (" and \"" + memo + "\"").c_str() : "");
}

void Shell::ImportFile(const std::vector<std::string>& words) {
  ImportRequest request;
  std::vector<std::string> positional;
  std::string error;
  if (!ParseImportArguments(std::vector<std::string>(words.begin() + 1, words.end()), &request,
                            &positional, &error) ||
      positional.size() != 2) {
    Failure(error.empty() ? ".import needs a table and a file: .import TABLE FILE [--columns "
                            "\"...\"] [--delimiter C] [--header | --no-header] [--ragged null]"
                          : ".import: " + error);
    return;
  }
  request.table = positional[0];
  request.file = positional[1];
  try {
    Import(session_, request, stdout);
  } catch (const std::exception& e) {
    Failure(e.what());
  }
}

void Shell::Show(const std::vector<std::string>& words) {
  const Arguments args(words.begin() + 1, words.end());
  std::fflush(stdout);
  const int status = RunShow(args);
  if (status == kExitUsage) {
    Failure(".show needs a table: .show FILE.DBF [--limit N] [--csv]");
  } else if (status != kExitDone) {
    failed_ = true;
  }
}

}  // namespace

int RunShell(const Arguments& args, bool remote_only) {
  if (args.size() != 1) return kExitUsage;
  ExportsSession session(args[0], remote_only, false);
  if (!session.ok()) {
    std::fprintf(stderr, "qbx shell: the data directory \"%s\" cannot be opened (InitDB -> %d)\n",
                 args[0].c_str(), session.init_result());
    return kExitFailed;
  }
  Shell shell(&session, console::InputIsTerminal());
  return shell.Run();
}

}  // namespace qbx::tools
