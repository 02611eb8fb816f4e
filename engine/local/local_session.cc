// The local engine's session: running statements and transactions on the data directory's tables.
#include "engine/local/local_session.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "engine/convert/convert.h"
#include "engine/errors.h"
#include "engine/local/attached_tables.h"
#include "engine/local/cursor.h"
#include "engine/local/functions.h"
#include "engine/local/memory_account.h"
#include "engine/local/sqlite_errors.h"
#include "engine/local/sqlite_handles.h"
#include "engine/local/sqlite_vfs.h"
#include "engine/local/statement_policy.h"
#include "engine/local/table_files.h"
#include "engine/local/table_load.h"
#include "engine/sql/schema.h"
#include "engine/sql/sql_text.h"
#include "os/ascii.h"
#include "os/os.h"
#include "os/process.h"

namespace qbx::engine {
namespace {

// A time limit in words: "60 seconds", "1 second", "250 ms".
std::string LimitText(int64_t ms) {
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

// The table that SQLite's message says a statement names and no attached file holds, or "" when
// the message says no such thing: the table missed, or the schema before it (a table's file is
// the schema of its name), or the schema SQLite does not know.
std::string MissedTable(const std::string& message) {
  const std::string no_table = "no such table: ";
  const std::string no_schema = "unknown database ";
  if (message.rfind(no_schema, 0) == 0) return message.substr(no_schema.size());
  if (message.rfind(no_table, 0) != 0) return "";
  const std::string table = message.substr(no_table.size());
  return table.substr(0, table.find('.'));
}

// The modules of SQLite's table-valued functions and tables without a file (json_each, the
// pragma functions...), in lower case: a name of theirs is no missing table to SQLite.
const std::vector<std::string>& SqliteModules(sqlite3* db, Fence* fence) {
  static const std::vector<std::string> modules = [&] {
    std::vector<std::string> names;
    EngineStatement own(fence);
    Statement s;
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_module_list", -1, &s.stmt, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(s.stmt) == SQLITE_ROW) {
        names.push_back(
            os::AsciiLower(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0))));
      }
    }
    if (names.empty()) names = {"json_each", "json_tree"};
    return names;
  }();
  return modules;
}

// What a statement stopped part way leaves of itself and of the transaction it ran in.
std::string KeptText(bool began_in_transaction, bool in_transaction_now) {
  // SQLite rolls back a transaction whose write it stopped; a read leaves it as it was.
  return !began_in_transaction ? "nothing it changed is kept"
         : in_transaction_now  ? "nothing it changed is kept; the transaction goes on"
                               : "the transaction it ran in was rolled back, nothing of it is kept";
}

std::string MiBText(int64_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                : std::to_string(bytes) + " bytes";
}

}  // namespace

std::vector<std::string> LocalSession::NamesResolvedWithoutTable(const SqlText& sql) const {
  std::vector<std::string> names;
  const std::vector<std::string>& modules = SqliteModules(db_, fence_.get());
  bool pragma = false;
  bool in_arguments = false;
  for (const Token& t : sql.tokens()) {
    if (t.kind == Token::kSpace) continue;
    if (t.kind != Token::kWord && t.kind != Token::kQuoted) {
      in_arguments = pragma && t.text == "(";
      continue;
    }
    if (!pragma && names.empty() && t.Is("PRAGMA")) pragma = true;
    const std::string name = t.Ident();
    const std::string lower = os::AsciiLower(name);
    // A pragma's argument (PRAGMA table_info(t)) is looked up by name, found or not; so is a name
    // of a module or a pragma function, which SQLite takes for a table only when one is attached.
    if (in_arguments || lower.rfind("pragma_", 0) == 0 ||
        std::find(modules.begin(), modules.end(), lower) != modules.end()) {
      names.push_back(name);
    }
  }
  return names;
}

LocalSession::AccountOwner::AccountOwner(int64_t limit) : account(MemoryAccount::New(limit)) {
  InstallCountingAllocator();
}
LocalSession::AccountOwner::~AccountOwner() { account->Release(); }

LocalSession::LocalSession(const std::string& data_directory, os::Env* env, FileFilter admits,
                           SessionLimits limits)
    : env_(env),
      directory_(data_directory),
      admits_(std::move(admits)),
      limits_(limits),
      account_(limits.memory_bytes),
      clock_(std::make_unique<StatementClock>()),
      lock_wait_(std::make_unique<LockWait>()),
      fence_(std::make_unique<Fence>()) {
  if (!os::DirectoryExists(directory_)) {
    throw EngineError(kErrDirectory,
                      "data directory \"" + directory_ +
                          "\" cannot be opened: it does not exist or is not a directory");
  }
  ChargeTo charge(account_.account);
  // A write past the process's file size limit fails as a write, rather than ending the process.
  os::IgnoreFileSizeSignal();
  // What dead processes left half-written here (results, tables being built, their journals).
  os::RemoveLeftoversOnChange(env_, directory_);
  os::OwnDirectoryChange change(directory_);
  // Table files are attached by URI (SQLITE_OPEN_URI), so that attaching never creates one.
  // The connection's main database is a private file of the directory that holds no table: with
  // a main file, SQLite commits a transaction over several table files through a super-journal
  // beside it, all or nothing across a crash. Its name is a temporary file's, so that it is never
  // taken for a table and a dead process's is removed as a leftover.
  const os::OpenGuard guard(&admits_);
  main_file_ = std::make_unique<os::TemporaryFile>(env_, os::JoinPath(directory_, kMainFileTarget));
  int rc =
      sqlite3_open_v2(os::SqliteFileName(main_file_->path()).c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, VfsFor(env_));
  if (rc == SQLITE_CANTOPEN) {
    // A directory where no file can be made (read-only): no table file there can be written
    // either, so no commit needs a super-journal, and the tables are read as ever.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    main_file_.reset();
    rc =
        sqlite3_open_v2(":memory:", &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, VfsFor(env_));
  }
  if (rc != SQLITE_OK || RegisterFunctions(db_, env_) != SQLITE_OK) {
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close_v2(db_);
    throw EngineError(kErrDirectory, "data directory \"" + directory_ + "\": " + why);
  }
  lock_wait_->Install(db_, env_);
  clock_->Install(db_, env_);
  InstallFence(db_, fence_.get());
  sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 125);
  sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kMaxStatementLength));
  tables_ = std::make_unique<AttachedTables>(env_, db_, directory_, fence_.get(), admits_);
}

LocalSession::~LocalSession() {
  *alive_ = false;
  tables_.reset();
  sqlite3_close_v2(db_);
  os::OwnDirectoryChange change(directory_);
  // A commit over several tables that failed part way leaves its super-journal, which SQLite
  // keeps while a journal may name it; with no journal left it goes with the session. Only a
  // session that saw a statement fail can have left one.
  std::vector<std::string> names;
  if (main_file_ != nullptr && failed_ && env_->ListFiles(directory_, &names).ok()) {
    const std::string super =
        main_file_->path().substr(os::FileNameStart(main_file_->path())) + "-mj";
    bool journals = false;
    for (const std::string& name : names) {
      journals = journals || (name.size() > 8 && name.compare(name.size() - 8, 8, "-journal") == 0);
    }
    for (const std::string& name : names) {
      if (!journals && name.rfind(super, 0) == 0) {
        env_->RemoveFile(os::JoinPath(directory_, name)).IgnoreError();
      }
    }
  }
  main_file_.reset();  // removes the main file, closed now
}

bool LocalSession::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// SQLite allows this from any thread; it stops what runs on the connection, no later statement.
void LocalSession::Interrupt() { sqlite3_interrupt(db_); }

LocalSession::Writes LocalSession::WritesOf(const std::string& sql) const {
  Writes writes;
  const std::map<std::string, std::string> files = ListTableFiles(env_, directory_);
  const std::vector<SqlText> statements = ReadStatements(sql);
  bool plain = statements.size() == 1;
  for (const SqlText& statement : statements) {
    const Token* first = nullptr;
    for (const Token& t : statement.tokens()) {
      if (t.kind == Token::kSpace) continue;
      if (first == nullptr) first = &t;
      if (t.Is("ROLLBACK") || t.Is("FAIL") || t.Is("changes") || t.Is("total_changes") ||
          t.Is("last_insert_rowid")) {
        plain = false;
      }
    }
    if (first == nullptr || !(first->Is("INSERT") || first->Is("UPDATE") || first->Is("DELETE") ||
                              first->Is("REPLACE"))) {
      plain = false;
    }
    for (const std::string& name : Identifiers(statement)) {
      const std::string lower = os::AsciiLower(name);
      if (files.count(lower) != 0) writes.tables.push_back(lower);
    }
  }
  std::sort(writes.tables.begin(), writes.tables.end());
  writes.tables.erase(std::unique(writes.tables.begin(), writes.tables.end()), writes.tables.end());
  writes.groupable = plain && writes.tables.size() == 1;
  return writes;
}

void LocalSession::ThrowLockWaitOver(const std::string& table) const {
  const std::string file = TableFileName(env_, directory_, table);
  const std::string name = !file.empty() ? TableNameOfFile(file) : table;
  throw EngineError(kErrLocked, "table \"" + name +
                                    "\" is locked by another process or statement; gave up after " +
                                    std::to_string(env_->LockWaitMs() / 1000) +
                                    " seconds (database is locked)");
}

void LocalSession::Exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) Fail(rc, SqlText(sql));
}

void LocalSession::Fail(int rc, const SqlText& sql) const { Fail(rc, sql, InTransaction()); }

void LocalSession::Fail(int rc, const SqlText& sql, bool in_transaction) const {
  failed_ = true;
  const int primary = rc & 0xff;
  if (primary == SQLITE_NOMEM && account_.account->Refused()) {
    throw EngineError(kErrMemoryLimit,
                      "the statement needed more memory than the session's "
                      "limit of " +
                          MiBText(limits_.memory_bytes) + " and was stopped; " +
                          KeptText(in_transaction, InTransaction()) + ": " + Quoted(sql.text()));
  }
  if (primary == SQLITE_INTERRUPT && clock_->timed_out) {
    const std::string kept = KeptText(in_transaction, InTransaction());
    throw EngineError(kErrTimeLimit, "the statement ran longer than the session's limit of " +
                                         LimitText(limits_.statement_timeout_ms) +
                                         " and was stopped; " + kept + ": " + Quoted(sql.text()));
  }
  ThrowSqliteError(db_, rc, sql, *tables_);
}

void LocalSession::Execute(const std::string& sql) { RunSql(sql, nullptr); }

std::unique_ptr<ResultSet> LocalSession::Open(const std::string& sql) { return OpenCursor(sql); }

std::unique_ptr<Cursor> LocalSession::OpenCursor(const std::string& sql) {
  std::unique_ptr<Cursor> cursor;
  RunSql(sql, &cursor);
  return cursor;
}

ConvertedTable LocalSession::ConvertTable(ResultSet& result, const std::string& path) {
  ChargeTo charge(account_.account);
  Cursor* cursor = dynamic_cast<Cursor*>(&result);
  if (cursor == nullptr || cursor->session() != this) {
    throw EngineError(kErrSql, "the result set to convert is not one of this session");
  }
  const os::OpenGuard guard(&admits_);
  // The result is written beside the tables first.
  os::OwnDirectoryChange change(directory_);
  // The rows are fetched inside this guard and this charge, the cursor's own: it need not set
  // them again for each row (under MinGW each is a call into the emulated thread storage).
  struct Inside {
    Cursor* cursor;
    ~Inside() { cursor->inside_session_guards_ = false; }
  } inside{cursor};
  cursor->inside_session_guards_ = true;
  try {
    return ConvertToDbf(env_, *cursor, path);
  } catch (...) {
    // A conversion that stopped part way leaves the cursor open; its locks need not stay.
    cursor->StopReading();
    throw;
  }
}

TableFile LocalSession::FindTable(const std::string& name_or_path) {
  const os::OpenGuard guard(&admits_);
  ChargeTo charge(account_.account);
  return FindTableFile(env_, directory_, name_or_path, admits_);
}

void LocalSession::CopyTableStructure(const TableFile& table, const std::string& target_path) {
  const os::OpenGuard guard(&admits_);
  ChargeTo charge(account_.account);
  CheckAdmittedFile(admits_, table.path, table.name);
  CopyTableFileStructure(env_, table, target_path);
}

std::unique_ptr<TableLoad> LocalSession::BeginLoad(const std::string& create_table) {
  // The new file is opened as a statement's files are; it is the directory's only new entry.
  const os::OpenGuard guard(&admits_);
  os::OwnDirectoryChange change(directory_);
  std::vector<SqlText> statements = ReadStatements(create_table);
  std::optional<ParsedStatement> parsed;
  if (statements.size() == 1) parsed.emplace(ParseStatement(std::move(statements[0])));
  if (!parsed || parsed->kind != StatementKind::kCreateTable || parsed->if_exists) {
    throw EngineError(kErrSql, "a table load begins with one CREATE TABLE statement, not: " +
                                   create_table.substr(0, 200));
  }
  CheckNewTable(*parsed);
  return BeginTableLoad(env_, directory_, *parsed);
}

void LocalSession::ReleaseIdleTables() {
  if (unfinished_cursors_ > 0 || InTransaction()) return;
  tables_->DetachUnused();
}

void LocalSession::RunSql(const std::string& sql, std::unique_ptr<Cursor>* cursor) {
  const os::OpenGuard guard(&admits_);
  // Refused before anything reads it: reading costs several times the text's length.
  CheckStatementLength(sql);
  ChargeTo charge(account_.account);
  struct Release {
    LocalSession* session;
    ~Release() { session->ReleaseIdleTables(); }
  } release{this};
  os::OwnDirectoryChange change(directory_);
  // A Ctrl+C that came while no statement ran is not this statement's.
  os::TakeInterruptRequest();
  std::vector<SqlText> statements = ReadStatements(sql);
  if (statements.empty()) throw EngineError(kErrSql, "the SQL text holds no statement");
  for (size_t i = 0; i < statements.size(); ++i) {
    const bool last = i + 1 == statements.size();
    RunStatement(std::move(statements[i]), last ? cursor : nullptr);
  }
}

void LocalSession::RunStatement(SqlText text, std::unique_ptr<Cursor>* cursor) {
  const uint64_t deadline = clock_->DeadlineFor(limits_.statement_timeout_ms);
  ParsedStatement parsed = ParseStatement(std::move(text));
  // The text SQLite gets, when it is not the host's: the dialect rewritten, an index qualified.
  std::optional<SqlText> changed;
  auto qualify_index = [&](const std::string& schema) {
    std::string sql = parsed.sql.text();
    sql.insert(parsed.index_name_begin, QuoteIdent(schema) + ".");
    changed.emplace(std::move(sql));
  };
  switch (parsed.kind) {
    case StatementKind::kCreateTable:
      return CreateTable(parsed);
    case StatementKind::kDropTable:
      return DropTable(parsed);
    case StatementKind::kAlterTable:
      return AlterTable(parsed);
    case StatementKind::kCreateIndex:
      qualify_index(tables_->SchemaOf(parsed.table));
      break;
    case StatementKind::kDropIndex: {
      const std::string schema = tables_->SchemaOfIndex(parsed.table);
      if (schema.empty() && parsed.if_exists) return;
      if (!schema.empty()) qualify_index(schema);
      break;
    }
    case StatementKind::kBegin:
      // Tables join the transaction as its statements name them.
      break;
    case StatementKind::kAttach:
      throw EngineError(kErrSql,
                        "ATTACH and DETACH are not available: the engine opens the table "
                        "files of the data directory itself");
    case StatementKind::kOther:
      CheckAdmitted(parsed.sql);
      changed = TranslateDialect(parsed.sql);
      // The tables of a statement join as SQLite misses them, below: a statement looks up the
      // tables it names, and no other name, whatever else the directory holds. First the names
      // SQLite would take for something else while no table of theirs is attached.
      tables_->Attach(NamesResolvedWithoutTable(changed ? *changed : parsed.sql));
      break;
  }
  const bool rewritten = changed.has_value();
  SqlText sql = rewritten ? std::move(*changed) : std::move(parsed.sql);
  const std::string& sql_text = sql.text();
  const bool in_transaction = InTransaction();
  StatementClock::Armed armed(clock_.get(), deadline);
  account_.account->ClearRefused();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc =
      sqlite3_prepare_v2(db_, sql_text.c_str(), static_cast<int>(sql_text.size()), &stmt, &tail);
  std::vector<std::string> looked_up;
  while (rc != SQLITE_OK && parsed.kind == StatementKind::kOther) {
    const std::string missed = MissedTable(sqlite3_errmsg(db_));
    const std::string lower = os::AsciiLower(missed);
    if (missed.empty() || std::find(looked_up.begin(), looked_up.end(), lower) != looked_up.end()) {
      break;
    }
    looked_up.push_back(lower);
    tables_->Attach({missed});
    // Prepared again also when the table did not join, for SQLite's own message.
    rc = sqlite3_prepare_v2(db_, sql_text.c_str(), static_cast<int>(sql_text.size()), &stmt, &tail);
  }
  if (rc != SQLITE_OK) Fail(rc, sql);
  Statement guard{stmt};
  // The text was split into statements already; SQLite finding more in one means the split and
  // SQLite read the text differently, and the rest must not be dropped unseen.
  const size_t read =
      tail != nullptr ? static_cast<size_t>(tail - sql_text.c_str()) : sql_text.size();
  // (A NUL byte ends SQLite's reading; only what comes after it counts.)
  for (const Token& t : sql.tokens()) {
    if (t.end > read && t.kind != Token::kSpace && t.text != ";" &&
        t.text != std::string_view("\0", 1)) {
      const std::string& shown = rewritten ? parsed.sql.text() : sql_text;
      if (read < sql_text.size() && sql_text[read] == '\0') {
        throw EngineError(kErrSql, "a NUL byte ends the statement before its end, in: " +
                                       Quoted(shown.substr(0, shown.find('\0')), read));
      }
      throw EngineError(kErrSql, "SQLite reads more than one statement in: " +
                                     Quoted(shown, rewritten ? 0 : read) +
                                     " (separate statements with a semicolon)");
    }
  }
  if (stmt == nullptr) return;
  rc = sqlite3_step(stmt);
  const bool yields_rows = sqlite3_column_count(stmt) > 0;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(rc, sql, in_transaction);
  if (cursor != nullptr && yields_rows) {
    guard.stmt = nullptr;
    cursor->reset(new Cursor(this, stmt, rc == SQLITE_ROW, std::move(sql)));
    (*cursor)->deadline_ = deadline;
    (*cursor)->began_in_transaction_ = in_transaction;
    return;
  }
  // A statement run for its effect runs to its end; a result set is dropped after its first row.
  while (rc == SQLITE_ROW && !yields_rows) rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(rc, sql, in_transaction);
}

bool LocalSession::CheckNewTable(const ParsedStatement& statement) const {
  const std::string& name = statement.table;
  if (!ValidTableName(name)) {
    throw EngineError(kErrSql, "\"" + Quoted(name) +
                                   "\" cannot be a table name: use letters, digits and _ "
                                   "(not main, temp, or a name beginning with sqlite_ or qbx_)");
  }
  if (ListTableFiles(env_, directory_).count(os::AsciiLower(name)) != 0) {
    if (statement.if_exists) return false;
    throw EngineError(
        kErrTableExists,
        "table \"" + name + "\" already exists in data directory \"" + directory_ + "\"");
  }
  if (InTransaction()) {
    throw EngineError(kErrTransaction,
                      "CREATE TABLE " + Quoted(name) + " is not possible inside a transaction");
  }
  return true;
}

void LocalSession::CreateTable(const ParsedStatement& statement) {
  const std::string& name = statement.table;
  if (!CheckNewTable(statement)) return;
  try {
    CreateTableFile(env_, directory_, statement);
  } catch (const EngineError& e) {
    // Another process made the table (in some letter case) since the look above.
    if (e.code() == kErrTableExists && statement.if_exists) return;
    throw;
  }
  // The table is made, whole: a failure to attach it now is the next statement's to report.
  try {
    tables_->Attach({name});
  } catch (const EngineError&) {
  }
}

void LocalSession::DropTable(const ParsedStatement& statement) {
  const std::string file = TableFileName(env_, directory_, statement.table);
  if (file.empty()) {
    if (statement.if_exists) return;
    throw TableNotFound(statement.table, directory_);
  }
  if (InTransaction()) {
    throw EngineError(kErrTransaction, "DROP TABLE " + Quoted(statement.table) +
                                           " is not possible inside a transaction");
  }
  CheckAdmittedFile(admits_, os::JoinPath(directory_, file), statement.table);
  tables_->Detach(os::AsciiLower(TableNameOfFile(file)));
  RemoveTableFile(env_, directory_, file, statement.table);
}

void LocalSession::AlterTable(const ParsedStatement& statement) {
  const std::string schema = tables_->SchemaOf(statement.table);
  const ColumnDefinition column = ParseColumnDefinition(statement.added_column, statement.table);
  const std::string q = QuoteIdent(schema);
  EngineStatement own(fence_.get());
  Exec("SAVEPOINT qbx_alter");
  try {
    const std::string alter = "ALTER TABLE " + q + "." + QuoteIdent(statement.table) +
                              " ADD COLUMN " + SqliteColumnDefinition(column);
    if (sqlite3_exec(db_, alter.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      // The rows there already are checked against the new column's default.
      if (std::strncmp(sqlite3_errmsg(db_), "CHECK constraint failed", 23) == 0) {
        throw EngineError(kErrValueDoesNotFit, "the default of new column \"" + column.name +
                                                   "\" (" + column.type.Declared() +
                                                   ") of table \"" + statement.table +
                                                   "\" does not fit it: nothing was changed");
      }
      Fail(sqlite3_errcode(db_), SqlText(alter));
    }
    Exec("INSERT INTO " + q + "." + kColumnsTable + " VALUES (" + QuoteString(column.name) + ", " +
         QuoteString(column.type.Declared()) + ")");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK TO qbx_alter; RELEASE qbx_alter", nullptr, nullptr, nullptr);
    throw;
  }
  Exec("RELEASE qbx_alter");
  tables_->ForgetTypes(schema);
}

bool IsSqlKeyword(std::string_view word) {
  return sqlite3_keyword_check(word.data(), static_cast<int>(word.size())) != 0;
}

}  // namespace qbx::engine
