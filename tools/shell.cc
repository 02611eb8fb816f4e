// qbx shell DATA_DIR: statements ended by ';' (over as many lines as they take) run through the
// exports, query results printed in the chosen mode, and dot commands (.help lists them). On a
// terminal lines are edited and remembered, and Ctrl+C drops the line or stops the running
// statement; a script on standard input is read plainly. A failure is printed and the shell goes
// on; an interrupted statement ends a script.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/client.h"
#include "os/exception.h"
#include "os/os.h"
#include "tools/command_line.h"
#include "tools/commands.h"
#include "tools/console.h"
#include "tools/exports_session.h"
#include "tools/import.h"
#include "tools/interrupt.h"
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
// The library's text of a statement stopped by Ctrl+C holds its number.
constexpr char kInterruptedError[] = "Error 6011:";
// How deep .read may nest (a file that reads itself stops there).
constexpr int kMaxReadDepth = 16;
// The CTE around a query whose NULLs are flagged, and the flags' column.
constexpr char kResultName[] = "qbx_result";
constexpr char kNullFlagsName[] = "qbx_nulls";

constexpr char kHelp[] =
    "Statements end with ';' and may run over several lines. Dot commands:\n"
    "  .tables                            the tables of the data directory\n"
    "  .schema [TABLE]                    the columns, types and indexes of the tables\n"
    "  .export FILE.DBF SELECT ...        write a query's result as a DBF table (SelectDB)\n"
    "  .import TABLE FILE [OPTIONS]       import a DBF or CSV file into a new table (the\n"
    "                                     options of qbx import)\n"
    "  .show FILE.DBF [--limit N] [--csv] print a DBF table\n"
    "  .mode table|csv|json|line          how results are printed (table at first)\n"
    "  .headers on|off                    the column names above results (on at first)\n"
    "  .nullvalue TEXT                    what NULL prints as (nothing at first)\n"
    "  .read FILE                         run the statements and dot commands of FILE\n"
    "  .output [FILE]                     results into FILE (replaced), or to standard output\n"
    "  .once FILE                         the next statement's output only into FILE\n"
    "  .help                              this text\n"
    "  .quit                              leave (also .exit, or the end of the input)\n"
    "Ctrl+C drops the line being typed or stops the running statement; Ctrl+D leaves.\n";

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

// `name` as a statement writes it: as it is, or double-quoted where it must be (a keyword, or not a
// plain name), by the engine's own rule.
std::string IdentifierAsSql(const std::string& name) {
  return engine::NeedsQuotes(name) ? QuoteIdentifier(name) : name;
}

// Where the shell reads from: standard input, or a file of .read.
struct Source {
  std::string name;  // "" for standard input
  uint64_t line = 0;
};

class Shell {
 public:
  Shell(ExportsSession* session, bool interactive)
      : session_(session),
        interactive_(interactive),
        input_(console::LineInput::Open(interactive,
                                        interactive ? console::HistoryFile() : std::string())) {}
  ~Shell() { CloseOutput(); }

  // Reads and runs the input to its end (or .quit). Returns the exit status.
  int Run();

 private:
  // Runs a line of `source`, gathering statements in `*buffer`. False for .quit.
  bool RunLine(const std::string& line, Source* source, std::string* buffer);
  // Runs what is left in `*buffer` at the end of a source (a last statement needs no ';').
  void RunRest(std::string* buffer);
  void RunStatements(const std::string& text);
  void RunStatement(const std::string& statement);
  void RunQuery(const std::string& statement);
  // Exports `sql` into the scratch folder; the DBF's path, or "" (and, unless `quiet`, a
  // failure shown).
  std::string SelectToScratch(const std::string& sql, bool with_progress, bool quiet = false);
  // `query` with a last column flagging its NULLs (kNullFlagsName); "" when the query's columns
  // cannot be learnt (the query is then run as it is).
  std::string WithNullFlags(const std::string& query);
  void RemoveScratch(const std::string& dbf_path);
  // Returns false for .quit.
  bool RunDotCommand(const std::string& line);
  void Tables();
  void Schema(const std::vector<std::string>& words);
  void SchemaOf(const std::string& table);
  void Export(const std::string& line);
  void ImportFile(const std::vector<std::string>& words);
  void Show(const std::vector<std::string>& words);
  void Mode(const std::vector<std::string>& words);
  void Headers(const std::vector<std::string>& words);
  void Output(const std::vector<std::string>& words, bool once);
  // False for a .quit in the file.
  bool Read(const std::vector<std::string>& words);
  std::vector<std::string> TableNames() const;
  void Failure(const std::string& text);
  // Where results go: standard output, or the file of .output or .once.
  std::FILE* out() const { return output_ != nullptr ? output_ : stdout; }
  void CloseOutput();

  ExportsSession* session_;
  bool interactive_;
  std::unique_ptr<console::LineInput> input_;
  os::TemporaryDirectory scratch_;  // made on the first query
  Source* source_ = nullptr;        // the source being read
  uint64_t statement_line_ = 0;     // where the statement being run began
  uint64_t results_ = 0;            // for the names of result files
  int read_depth_ = 0;
  bool failed_ = false;
  bool interrupted_ = false;  // a statement was stopped by Ctrl+C
  ResultStyle style_;
  std::FILE* output_ = nullptr;  // .output or .once
  std::string output_name_;
  bool output_once_ = false;
};

int Shell::Run() {
  if (interactive_) {
    std::printf("qbx shell on \"%s\"; statements end with ';', .help for the dot commands\n",
                session_->data_dir().c_str());
  }
  Source standard_input;
  std::string buffer;
  std::string line;
  for (;;) {
    const console::ReadResult read =
        input_->Read(buffer.empty() ? kPrompt : kContinuationPrompt, &line);
    if (read == console::ReadResult::kEnd) break;
    if (read == console::ReadResult::kInterrupted) {
      // As on the line itself, the statement being gathered is dropped.
      buffer.clear();
      continue;
    }
    if (!RunLine(line, &standard_input, &buffer)) break;
    if (interrupted_) {
      if (!interactive_) break;
      interrupted_ = false;
    }
  }
  if (!interrupted_) RunRest(&buffer);
  if (interactive_) std::fputc('\n', stdout);
  return failed_ && !interactive_ ? kExitFailed : kExitDone;
}

bool Shell::RunLine(const std::string& line, Source* source, std::string* buffer) {
  source_ = source;
  ++source->line;
  const bool top = source->name.empty();
  if (buffer->empty()) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return true;
    statement_line_ = source->line;
    if (line[first] == '.') {
      if (top) input_->Remember(line);
      const bool go_on = RunDotCommand(line.substr(first));
      source_ = source;
      return go_on;
    }
  }
  *buffer += line;
  *buffer += '\n';
  if (!engine::EndsWithStatementEnd(*buffer)) return true;
  if (top) {
    // The statement is recalled as one line.
    std::string entry = *buffer;
    entry.pop_back();
    for (char& c : entry) {
      if (c == '\n') c = ' ';
    }
    input_->Remember(entry);
  }
  RunStatements(*buffer);
  buffer->clear();
  return true;
}

void Shell::RunRest(std::string* buffer) {
  if (!buffer->empty() && !engine::SplitStatements(*buffer).empty()) RunStatements(*buffer);
  buffer->clear();
}

void Shell::Failure(const std::string& text) {
  failed_ = true;
  std::fflush(stdout);
  const std::string where =
      source_ == nullptr || source_->name.empty() ? "" : "\"" + source_->name + "\" ";
  if (interactive_ && where.empty()) {
    std::fprintf(stderr, "Error: %s\n", Readable(text).c_str());
  } else {
    std::fprintf(stderr, "qbx shell: %sline %llu: %s\n", where.c_str(),
                 static_cast<unsigned long long>(statement_line_), Readable(text).c_str());
  }
  if (text.find(kInterruptedError) != std::string::npos) interrupted_ = true;
}

void Shell::RunStatements(const std::string& text) {
  for (const std::string& statement : engine::SplitStatements(text)) {
    RunStatement(statement);
    if (interrupted_) return;
  }
}

void Shell::RunStatement(const std::string& statement) {
  if (engine::GivesRows(statement)) {
    RunQuery(statement);
  } else {
    std::string error;
    if (!session_->Exec(statement, &error)) Failure(error);
  }
  // .once holds for one statement.
  if (output_once_) CloseOutput();
}

std::string Shell::SelectToScratch(const std::string& sql, bool with_progress, bool quiet) {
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
    // An interrupt is never kept quiet: the statement was the user's.
    if (!quiet || error.find(kInterruptedError) != std::string::npos) Failure(error);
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

std::string Shell::WithNullFlags(const std::string& query) {
  // A table cannot tell NULL from an empty text, so each NULL is flagged in a column of its own.
  // The query's columns are learnt from a result of no rows; its text goes on lines of its own,
  // so that a comment at its end ends before the parenthesis.
  const std::string probe =
      SelectToScratch("SELECT * FROM (\n" + query + "\n) LIMIT 0", false, true);
  if (probe.empty()) return "";
  std::vector<std::string> names;
  try {
    const xbase::DbfReader reader(probe);
    for (const xbase::DbfField& field : reader.fields()) names.push_back(field.name);
  } catch (const Exception&) {
  }
  RemoveScratch(probe);
  if (names.empty()) return "";
  std::string columns, select, flags = "''";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string column = "c" + std::to_string(i + 1);
    columns += (i > 0 ? ", " : "") + column;
    select += (i > 0 ? ", " : "") + column + " AS " + QuoteIdentifier(names[i]);
    flags += " || (" + column + " IS NULL)";
  }
  return std::string("WITH ") + kResultName + "(" + columns + ") AS (\n" + query + "\n) SELECT " +
         select + ", " + flags + " AS " + kNullFlagsName + " FROM " + kResultName;
}

void Shell::RunQuery(const std::string& statement) {
  std::string query = statement;
  while (!query.empty() &&
         (std::isspace(static_cast<unsigned char>(query.back())) || query.back() == ';')) {
    query.pop_back();
  }
  ResultStyle style = style_;
  std::string path;
  const std::string flagged = WithNullFlags(query);
  if (interrupted_) return;
  if (!flagged.empty()) {
    path = SelectToScratch(flagged, true, true);
    if (interrupted_) return;
    style.null_flags = !path.empty();
  }
  // A statement that cannot stand in a query (a PRAGMA) runs as it is; so does one that failed
  // above, to show its own failure.
  if (path.empty()) path = SelectToScratch(query, true);
  if (path.empty()) return;
  std::FILE* const to = out();
  try {
    // Ctrl+C stops a long result's printing too.
    InterruptGuard interrupt;
    style.stop = &InterruptGuard::Requested;
    const uint64_t rows = WriteResult(path, style, to);
    std::fflush(to);
    if (InterruptGuard::Requested()) {
      std::fprintf(stderr, "(interrupted after %llu %s)\n", static_cast<unsigned long long>(rows),
                   rows == 1 ? "row" : "rows");
    } else if (style.mode == ResultMode::kTable) {
      std::fprintf(to, "(%llu %s)\n", static_cast<unsigned long long>(rows),
                   rows == 1 ? "row" : "rows");
    }
    std::fflush(to);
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
  } else if (command == ".mode") {
    Mode(words);
  } else if (command == ".headers") {
    Headers(words);
  } else if (command == ".nullvalue" && words.size() <= 2) {
    style_.null_text = words.size() == 2 ? words[1] : "";
  } else if (command == ".output" && words.size() <= 2) {
    Output(words, false);
  } else if (command == ".once" && words.size() == 2) {
    Output(words, true);
  } else if (command == ".read" && words.size() == 2) {
    return Read(words);
  } else {
    Failure("unknown or malformed dot command \"" + line + "\"; .help lists them");
  }
  return true;
}

void Shell::Mode(const std::vector<std::string>& words) {
  static const struct {
    const char* name;
    ResultMode mode;
  } kModes[] = {{"table", ResultMode::kTable},
                {"csv", ResultMode::kCsv},
                {"json", ResultMode::kJson},
                {"line", ResultMode::kLine}};
  if (words.size() == 1) {
    for (const auto& m : kModes) {
      if (m.mode == style_.mode) std::printf("%s\n", m.name);
    }
    return;
  }
  for (const auto& m : kModes) {
    if (words.size() == 2 && Lower(words[1]) == m.name) {
      style_.mode = m.mode;
      return;
    }
  }
  Failure(".mode takes table, csv, json or line");
}

void Shell::Headers(const std::vector<std::string>& words) {
  const std::string value = words.size() == 2 ? Lower(words[1]) : "";
  if (value == "on" || value == "off") {
    style_.headers = value == "on";
  } else {
    Failure(".headers takes on or off");
  }
}

void Shell::CloseOutput() {
  if (output_ != nullptr && std::fclose(output_) != 0) {
    Failure("\"" + output_name_ + "\" could not be written");
  }
  output_ = nullptr;
  output_once_ = false;
}

void Shell::Output(const std::vector<std::string>& words, bool once) {
  CloseOutput();
  if (words.size() == 1) return;  // back to standard output
  output_name_ = words[1];
  output_ = std::fopen(output_name_.c_str(), "wb");
  if (output_ == nullptr) {
    Failure("\"" + output_name_ + "\" cannot be written: " + std::strerror(errno));
    return;
  }
  output_once_ = once;
}

bool Shell::Read(const std::vector<std::string>& words) {
  if (read_depth_ >= kMaxReadDepth) {
    Failure(".read nests deeper than " + std::to_string(kMaxReadDepth) + " files");
    return true;
  }
  std::ifstream file(words[1], std::ios::binary);
  if (!file) {
    Failure("\"" + words[1] + "\" cannot be read");
    return true;
  }
  Source* const outer = source_;
  const uint64_t outer_line = statement_line_;
  Source source{words[1]};
  std::string buffer, line;
  bool go_on = true;
  ++read_depth_;
  while (go_on && !interrupted_ && std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    go_on = RunLine(line, &source, &buffer);
  }
  if (go_on && !interrupted_) RunRest(&buffer);
  --read_depth_;
  source_ = outer;
  statement_line_ = outer_line;
  return go_on;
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
  for (const std::string& name : TableNames()) std::fprintf(out(), "%s\n", name.c_str());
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
  std::string text = "CREATE TABLE " + IdentifierAsSql(table) + " (";
  std::vector<std::string> keys;
  try {
    xbase::DbfReader reader(columns_path);
    std::vector<xbase::DbfCell> cells;
    bool first = true;
    while (reader.Next(&cells)) {
      text += std::string(first ? "\n  " : ",\n  ") + IdentifierAsSql(cells[0].text) + " " +
              cells[1].text;
      first = false;
      const bool autoinc = cells[1].text == "AUTOINC";
      if (!cells[4].blank && cells[4].text != "0" && !autoinc) {
        keys.push_back(IdentifierAsSql(cells[0].text));
      }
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
  std::fprintf(out(), "%s\n);\n", text.c_str());

  const std::string index_path = SelectToScratch(
      "SELECT sql FROM " + q + ".sqlite_schema WHERE type = 'index' AND sql IS NOT NULL", false);
  if (index_path.empty()) return;
  try {
    xbase::DbfReader reader(index_path);
    std::vector<xbase::DbfCell> cells;
    while (reader.Next(&cells)) {
      std::string sql = cells[0].text;
      while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.back()))) sql.pop_back();
      std::fprintf(out(), "%s;\n", sql.c_str());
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
  CLI::App command("import a DBF or CSV file into a new table", ".import");
  AddImportOptions(&command, &request);
  std::fflush(stdout);
  const int status = ReadCommandLine(&command, {words.begin() + 1, words.end()});
  if (status != kRunCommand) {
    failed_ |= status != kExitDone;
    return;
  }
  try {
    Import(session_, request, out());
  } catch (const std::exception& e) {
    Failure(e.what());
  }
}

void Shell::Show(const std::vector<std::string>& words) {
  ShowOptions options;
  CLI::App command("print a DBF table", ".show");
  AddShowOptions(&command, &options);
  std::fflush(stdout);
  int status = ReadCommandLine(&command, {words.begin() + 1, words.end()});
  if (status == kRunCommand) status = RunShow(options, out());
  failed_ |= status != kExitDone;
}

}  // namespace

int RunShell(const std::string& data_dir, bool remote_only) {
  const bool interactive = console::InputIsTerminal();
  if (interactive) console::AskLibraryForInterrupts();
  ExportsSession session(data_dir, remote_only, false);
  if (!session.ok()) {
    std::fprintf(stderr, "qbx shell: the data directory \"%s\" cannot be opened (InitDB -> %d)\n",
                 data_dir.c_str(), session.init_result());
    return kExitFailed;
  }
  Shell shell(&session, interactive);
  return shell.Run();
}

}  // namespace qbx::tools
