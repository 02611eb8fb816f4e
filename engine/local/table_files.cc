// Table files: creating, removing, finding and copying native tables as whole files.
#include "engine/local/table_files.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/convert/convert.h"
#include "engine/errors.h"
#include "engine/local/sqlite_errors.h"
#include "engine/local/sqlite_handles.h"
#include "engine/local/statement_policy.h"
#include "engine/sql/schema.h"
#include "engine/sql/sql_text.h"
#include "os/ascii.h"
#include "os/open_guard.h"
#include "os/os.h"

namespace qbx::engine {
namespace {

// How often DROP TABLE starts over on the file now at the path when the one it opened was dropped
// and made again by another process while it waited for the lock.
constexpr int kMaxReplacedWhileWaiting = 8;

// The file name part of a host path.
std::string BaseName(const std::string& path) { return path.substr(os::FileNameStart(path)); }

void CheckPathLength(const std::string& path) {
  if (path.size() > kMaxFilePath) {
    throw EngineError(kErrPathTooLong, "the path \"" + path + "\" is longer than the " +
                                           std::to_string(kMaxFilePath) +
                                           " characters a file path may have");
  }
}

// Builds a new table file from `script` (run in one transaction) under a temporary name and moves
// it to `target_path`, never over an existing file.
void BuildTableFile(os::Env* env, const std::string& target_path, const std::string& script,
                    const NewTableFailures& failures) {
  NewTableFile file(env, target_path, script, failures);
  file.Commit();
}

}  // namespace

NewTableFile::NewTableFile(os::Env* env, const std::string& target_path, const std::string& script,
                           NewTableFailures failures)
    : env_(env), failures_(std::move(failures)), file_(env, target_path) {
  // The script holds the host's column definitions: it may make the table and nothing else.
  fence_.builds_table = true;
  // The file is made through the Env, which says why it cannot be (a read-only file system,
  // a full disk); SQLite takes an empty file for an empty database.
  os::FileHandle made;
  os::Status status = env->NewFile(file_.path(), os::FileKind::kNew, &made);
  if (status.ok()) status = env->Close(&made);
  if (!status.ok()) {
    throw EngineError(
        kErrWrite, "cannot create file \"" + target_path + "\": " + os::ErrorText(status.code()));
  }
  try {
    OpenTableFile(env, file_.path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &connection_);
  } catch (const EngineError&) {
    sqlite3* db = connection_.db;
    std::optional<EngineError> failed =
        db != nullptr ? FileLayerError(db, sqlite3_errcode(db), "file \"" + target_path + "\"")
                      : std::nullopt;
    if (failed) throw *failed;
    throw EngineError(kErrWrite, "cannot create file \"" + target_path + "\": " +
                                     (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
  }
  char* message = nullptr;
  // No journal: a file that fails half built is removed whole, and a journal's name would be
  // longer than the file's. Set before the fence goes up: the script may not set pragmas.
  sqlite3_exec(connection_.db, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
  InstallFence(connection_.db, &fence_);
  const std::string sql = "BEGIN;" + script;
  if (sqlite3_exec(connection_.db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(connection_.db);
    sqlite3_free(message);
    throw EngineError(failures_.script_code, failures_.script_prefix + text);
  }
}

NewTableFile::~NewTableFile() = default;

void NewTableFile::Commit() {
  const std::string& target_path = file_.target();
  if (sqlite3_exec(connection_.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::optional<EngineError> failed = FileLayerError(
        connection_.db, sqlite3_errcode(connection_.db), "file \"" + target_path + "\"");
    if (failed) throw *failed;
    throw EngineError(
        kErrWrite, "cannot write file \"" + target_path + "\": " + sqlite3_errmsg(connection_.db));
  }
  sqlite3_close_v2(connection_.db);
  connection_.db = nullptr;
  os::Env* env = env_;
  // The move never replaces a file of the same name, but on a file system that tells letter case
  // apart it would put one beside a file whose name differs only in case: the claim keeps every
  // other maker of such a name out from the check to the move.
  const std::string directory = os::DirectoryOf(target_path);
  const std::string name = BaseName(target_path);
  os::NameClaim claim(env, directory, name);
  const os::Status claimed = claim.Acquire();
  if (claimed.code() == os::kErrorBusy) {
    throw EngineError(kErrLocked, "cannot create file \"" + target_path +
                                      "\": " + claimed.message() + "; gave up after " +
                                      std::to_string(env->LockWaitMs() / 1000) + " seconds");
  }
  if (!claimed.ok()) {
    throw EngineError(kErrWrite,
                      "cannot create file \"" + target_path + "\": " + claimed.message());
  }
  for (const std::string& other : claim.names()) {  // the move finds what a listing cannot
    if (os::EqualNoCase(other, name)) throw failures_.exists;
  }
  const os::Status moved = file_.Commit();
  if (moved.code() == os::kErrorAlreadyExists) throw failures_.exists;
  if (!moved.ok()) {
    throw EngineError(kErrWrite,
                      "cannot create file \"" + target_path + "\": " + os::ErrorText(moved.code()));
  }
}

EngineError NotSharedError(const std::string& named) {
  return EngineError(kErrNotShared,
                     "the table \"" + named + "\" lies outside the shares of this server");
}

void CheckAdmittedFile(const FileFilter& admits, const std::string& path,
                       const std::string& named) {
  if (!admits) return;
  const std::string real = os::CanonicalPath(path);
  if (real.empty() || admits(real)) return;
  throw NotSharedError(named);
}

void ThrowIfOpenRefused(const std::string& named) {
  if (os::OpenGuard::Refused()) throw NotSharedError(named);
}

bool ValidTableName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  bool valid = true;
  // A double-byte character of the host's code page is a letter whatever its trail byte, which
  // may be a backslash's or a bracket's.
  os::ForEachPathCharacter(name, [&](size_t at, size_t length) {
    const unsigned char c = static_cast<unsigned char>(name[at]);
    if (length == 1 && !(std::isalnum(c) || c == '_' || c == '$' || c >= 0x80)) valid = false;
  });
  if (!valid) return false;
  const std::string lower = os::AsciiLower(name);
  return lower != "main" && lower != "temp" && lower.rfind("sqlite_", 0) != 0 &&
         lower.rfind("qbx_", 0) != 0;
}

std::string TableNameOfFile(const std::string& file) {
  const size_t extension = os::ExtensionStart(file);
  return extension == 0 ? file : file.substr(0, extension);
}

std::map<std::string, std::string> ListTableFiles(os::Env* env, const std::string& directory) {
  std::map<std::string, std::string> files;
  std::vector<std::string> names;
  env->ListFiles(directory, &names).IgnoreError();  // a directory that cannot be read has none
  for (const std::string& file : names) {
    if (os::EndsWithNoCase(file, kTableExtension) && ValidTableName(TableNameOfFile(file))) {
      files.emplace(os::AsciiLower(TableNameOfFile(file)), file);
    }
  }
  return files;
}

std::string TableFileName(os::Env* env, const std::string& directory, const std::string& name) {
  if (!ValidTableName(name)) return "";
  // The letters of the name in lower case; the second byte of a double-byte character of the
  // code page stays as it is, or it would be another character.
  std::string lower = name;
  os::ForEachPathCharacter(name, [&](size_t at, size_t length) {
    if (length == 1) lower[at] = os::AsciiLower(name[at]);
  });
  for (const std::string& form :
       lower == name ? std::vector<std::string>{name} : std::vector<std::string>{name, lower}) {
    const std::string file = os::FileNameOnDisk(os::JoinPath(directory, form + kTableExtension));
    if (!file.empty()) return file;
  }
  // A file in some other letter case, on a file system that tells letter cases apart.
  const std::map<std::string, std::string> files = ListTableFiles(env, directory);
  auto file = files.find(os::AsciiLower(name));
  return file != files.end() ? file->second : "";
}

NewTableDefinition DefineNewTable(const std::string& directory, const ParsedStatement& statement) {
  const std::string& name = statement.table;
  std::vector<std::string> key_columns;
  for (const TokenRun& element : statement.elements) {
    for (const std::string& key : PrimaryKeyColumns(element)) {
      key_columns.push_back(os::AsciiLower(key));
    }
  }
  NewTableDefinition table{name, os::JoinPath(directory, name + kTableExtension), "", {}};
  std::string definitions;
  std::string column_rows;
  for (const TokenRun& element : statement.elements) {
    if (!definitions.empty()) definitions += ", ";
    if (IsTableConstraint(element)) {
      definitions += element.Text();
      continue;
    }
    ColumnDefinition column = ParseColumnDefinition(element, name);
    column.primary_key = std::find(key_columns.begin(), key_columns.end(),
                                   os::AsciiLower(column.name)) != key_columns.end();
    definitions += SqliteColumnDefinition(column);
    if (!column_rows.empty()) column_rows += ", ";
    column_rows +=
        "(" + QuoteString(column.name) + ", " + QuoteString(column.type.Declared()) + ")";
    table.columns.emplace_back(column.name, column.type.Declared());
  }
  if (column_rows.empty())
    throw EngineError(kErrSql, "CREATE TABLE " + Quoted(name) + " needs a column");
  CheckPathLength(table.path);
  // The texts of a table made by a statement are the host's, unless the statement says otherwise
  // (an import of a file in another code page).
  const unsigned code_page = statement.code_page != 0 ? statement.code_page : os::AnsiCodePage();
  table.script = "CREATE TABLE " + QuoteIdent(name) + " (" + definitions + "); " +
                 kColumnsTableDefinition + "; INSERT INTO " + kColumnsTable + " VALUES " +
                 column_rows + "; " + kPropertiesTableDefinition + "; INSERT INTO " +
                 kPropertiesTable + " VALUES (" + QuoteString(kCodePageProperty) + ", '" +
                 std::to_string(code_page) + "');";
  return table;
}

NewTableFailures NewTableDefinition::Failures(const std::string& directory) const {
  return NewTableFailures{
      EngineError(kErrTableExists,
                  "table \"" + name + "\" already exists in data directory \"" + directory + "\""),
      kErrSql, "CREATE TABLE " + Quoted(name) + ": "};
}

void CreateTableFile(os::Env* env, const std::string& directory, const ParsedStatement& statement) {
  const NewTableDefinition table = DefineNewTable(directory, statement);
  BuildTableFile(env, table.path, table.script, table.Failures(directory));
}

void RemoveTableFile(os::Env* env, const std::string& directory, const std::string& file,
                     const std::string& table) {
  const std::string path = os::JoinPath(directory, file);
  os::Status removed;
  // Another process may drop the table and make it again while this one waits for the lock of
  // the file it opened: the file now there is the table, and it is the one to remove.
  for (int replaced = 0;; ++replaced) {
    // The file goes only once no other session reads or writes it; where the system lets an
    // open file be removed, while the lock is held, so that none can start in between.
    FileConnection c;
    try {
      OpenTableFile(env, path, SQLITE_OPEN_READWRITE, &c);
    } catch (const EngineError&) {
      if (!os::RegularFileExists(path)) throw TableNotFound(table, directory);
      throw;
    }
    // A log of write-ahead-log mode goes into the file first, and with it.
    LeaveWriteAheadLog(c.db);
    char* message = nullptr;
    if (sqlite3_exec(c.db, "BEGIN EXCLUSIVE", nullptr, nullptr, &message) != SQLITE_OK) {
      const int code = sqlite3_errcode(c.db) & 0xff;
      const bool moved = sqlite3_extended_errcode(c.db) == SQLITE_READONLY_DBMOVED;
      std::string text = message != nullptr ? message : sqlite3_errmsg(c.db);
      sqlite3_free(message);
      if (!os::RegularFileExists(path)) throw TableNotFound(table, directory);
      if (moved && replaced < kMaxReplacedWhileWaiting) continue;
      if (code == SQLITE_BUSY || moved) {
        throw EngineError(kErrLocked,
                          "table \"" + table + "\" is in use by another process; gave up after " +
                              std::to_string(env->LockWaitMs() / 1000) + " seconds (" + text + ")");
      }
      // A damaged file is removed all the same.
    }
    removed = env->RemoveFile(path);
    break;
  }
  if (!removed.ok() && removed.code() == os::kErrorFileNotFound) {
    throw TableNotFound(table, directory);
  }
  if (!removed.ok()) removed = env->RemoveFile(path);
  if (!removed.ok()) {
    throw EngineError(
        kErrWrite, "cannot remove table file \"" + path + "\": " + os::ErrorText(removed.code()));
  }
  // What SQLite keeps beside a file in write-ahead-log mode, should another process have used it
  // so to the end.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (os::RegularFileExists(path + suffix)) env->RemoveFile(path + suffix).IgnoreError();
  }
}

TableFile FindTableFile(os::Env* env, const std::string& directory, const std::string& name_or_path,
                        const FileFilter& admits) {
  TableFile table;
  if (os::HasSeparator(name_or_path)) {
    const bool absolute = name_or_path[0] == '\\' || name_or_path[0] == '/' ||
                          (name_or_path.size() > 1 && name_or_path[1] == ':');
    table.path = absolute ? name_or_path : os::JoinPath(directory, name_or_path);
  } else {
    const std::string base = os::EndsWithNoCase(name_or_path, kTableExtension)
                                 ? TableNameOfFile(name_or_path)
                                 : name_or_path;
    const std::string file = TableFileName(env, directory, base);
    table.path = os::JoinPath(directory, !file.empty() ? file : name_or_path);
  }
  table.name = TableNameOfFile(BaseName(table.path));
  CheckAdmittedFile(admits, table.path, name_or_path);
  if (!os::RegularFileExists(table.path)) throw TableNotFound(name_or_path, directory);
  FileConnection c;
  OpenTableFile(env, table.path, SQLITE_OPEN_READWRITE, &c);
  Statement s;
  const std::string sql = std::string(
                              "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                              "name = ?1 COLLATE NOCASE AND EXISTS (SELECT 1 FROM "
                              "sqlite_schema WHERE name = '") +
                          kColumnsTable + "')";
  if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK) {
    ThrowIfOpenRefused(name_or_path);
    throw EngineError(kErrTableFile, "not a table file of this engine: \"" + table.path +
                                         "\": " + sqlite3_errmsg(c.db));
  }
  sqlite3_bind_text(s.stmt, 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(s.stmt) != SQLITE_ROW || sqlite3_column_int(s.stmt, 0) != 1) {
    ThrowIfOpenRefused(name_or_path);
    throw EngineError(kErrTableFile, "\"" + table.path + "\" is not a native table file named \"" +
                                         table.name + "\"");
  }
  return table;
}

void CopyTableFileStructure(os::Env* env, const TableFile& table, const std::string& target_path) {
  CheckPathLength(target_path);
  // What a process that died copying to this target left beside it.
  os::RemoveLeftovers(env, os::DirectoryOf(target_path), BaseName(target_path));
  const EngineError exists(kErrFileExists, "file \"" + target_path + "\" already exists");
  if (os::PathExists(target_path)) throw exists;
  const std::string new_name = TableNameOfFile(BaseName(target_path));
  if (!ValidTableName(new_name)) {
    throw EngineError(
        kErrSql, "\"" + Quoted(new_name) + "\" cannot be a table name: use letters, digits and _");
  }
  // Table names are matched without regard to letter case: a second file of the name in another
  // case would hide the first table's rows, or be hidden by them.
  const std::string target_directory = os::DirectoryOf(target_path);
  if (os::DirectoryExists(target_directory)) {
    const std::map<std::string, std::string> files = ListTableFiles(env, target_directory);
    auto same = files.find(os::AsciiLower(new_name));
    if (same != files.end()) {
      throw EngineError(kErrFileExists, "file \"" + target_path + "\" already exists as \"" +
                                            os::JoinPath(target_directory, same->second) +
                                            "\" (table names do not depend on letter case)");
    }
  }
  // The structure: the table's and its indexes' statements, renamed for the new table.
  std::string script;
  {
    FileConnection source;
    OpenTableFile(env, table.path, SQLITE_OPEN_READWRITE, &source);
    Statement s;
    sqlite3_prepare_v2(source.db,
                       "SELECT type, sql FROM sqlite_schema WHERE sql IS NOT NULL AND "
                       "tbl_name = ?1 COLLATE NOCASE ORDER BY type = 'index'",
                       -1, &s.stmt, nullptr);
    sqlite3_bind_text(s.stmt, 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
    bool any = false;
    while (sqlite3_step(s.stmt) == SQLITE_ROW) {
      const SqlText sql(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 1)));
      std::string renamed;
      // CREATE TABLE name ... / CREATE [UNIQUE] INDEX name ON table ...: rename the table.
      bool after_on =
          std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0)), "table") == 0;
      bool seen_table_word = false;
      bool done = false;
      for (const Token& t : sql.tokens()) {
        if (!done && (t.kind == Token::kWord || t.kind == Token::kQuoted)) {
          if (after_on && seen_table_word && os::EqualNoCase(t.Ident(), table.name)) {
            renamed += QuoteIdent(new_name);
            done = true;
            continue;
          }
          if (t.Is("TABLE") || t.Is("ON")) seen_table_word = after_on = true;
        }
        renamed += t.text;
      }
      script += renamed + ";";
      any = true;
    }
    Statement cols;
    sqlite3_prepare_v2(source.db, (std::string("SELECT name, type FROM ") + kColumnsTable).c_str(),
                       -1, &cols.stmt, nullptr);
    std::string rows;
    while (cols.stmt != nullptr && sqlite3_step(cols.stmt) == SQLITE_ROW) {
      if (!rows.empty()) rows += ", ";
      rows += "(" + QuoteString(reinterpret_cast<const char*>(sqlite3_column_text(cols.stmt, 0))) +
              ", " + QuoteString(reinterpret_cast<const char*>(sqlite3_column_text(cols.stmt, 1))) +
              ")";
    }
    if (!any || rows.empty()) {
      ThrowIfOpenRefused(table.name);
      throw EngineError(kErrTableFile, "\"" + table.path + "\" holds no table structure to copy");
    }
    script += std::string(kColumnsTableDefinition) + ";INSERT INTO " + kColumnsTable + " VALUES " +
              rows + ";";
    // The properties, where the table has them (older files do not).
    Statement properties;
    sqlite3_prepare_v2(source.db,
                       (std::string("SELECT name, value FROM ") + kPropertiesTable).c_str(), -1,
                       &properties.stmt, nullptr);
    rows.clear();
    while (properties.stmt != nullptr && sqlite3_step(properties.stmt) == SQLITE_ROW) {
      rows += std::string(rows.empty() ? "" : ", ") + "(" +
              QuoteString(reinterpret_cast<const char*>(sqlite3_column_text(properties.stmt, 0))) +
              ", " +
              QuoteString(reinterpret_cast<const char*>(sqlite3_column_text(properties.stmt, 1))) +
              ")";
    }
    if (properties.stmt != nullptr) {
      script += std::string(kPropertiesTableDefinition) + ";";
      if (!rows.empty())
        script += std::string("INSERT INTO ") + kPropertiesTable + " VALUES " + rows + ";";
    }
  }
  BuildTableFile(
      env, target_path, script,
      NewTableFailures{exists, kErrWrite, "cannot write the copy \"" + target_path + "\": "});
}

}  // namespace qbx::engine
