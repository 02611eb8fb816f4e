// The local engine's session. Invariants:
//   1. An attached schema is named after its table and holds exactly that table and kColumnsTable.
//   2. Files are attached and detached only outside transactions (SQLite forbids it inside), so
//      BEGIN attaches every table of the directory first.
//   3. Every failure leaves the directory as it was: new table files are built under a temporary
//      name and moved into place only when complete.
#include "engine/session.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/errors.h"
#include "engine/functions.h"
#include "engine/schema.h"
#include "engine/sql_text.h"
#include "platform/os/os.h"

namespace qbx::engine {
namespace {

// The longest one lock is waited for. Messages print it divided by 1000 in integers, so a value
// that is no multiple of 1000 would be shown rounded down.
constexpr int kLockWaitMs = 5000;
constexpr size_t kMaxAttached = 120;  // below SQLITE_MAX_ATTACHED, leaving room for the host's own

// Works byte by byte. The cast to unsigned char matters, since std::tolower is undefined for
// negative values such as a signed char above 0x7F. Map keys and schema names go through here, so
// that lookups ignore case.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && Lower(s.substr(s.size() - suffix.size())) == Lower(suffix);
}

using os::JoinPath;

// The file name part of a host path.
std::string BaseName(const std::string& path) { return path.substr(os::FileNameStart(path)); }

// A file name without its extension; a name that is all extension (".qdt") stays as it is.
std::string StripExtension(const std::string& name) {
  const size_t extension = os::ExtensionStart(name);
  return extension == 0 ? name : name.substr(0, extension);
}

// A table's name serves as file name and as SQLite schema name, so separators and dots are out, as
// are SQLite's own schemas main and temp and its reserved prefix sqlite_. The limit of 128 counts
// bytes, and rfind(..., 0) == 0 tests for a prefix.
bool ValidTableName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '_' || c == '$' || c >= 0x80)) return false;
  }
  const std::string lower = Lower(name);
  return lower != "main" && lower != "temp" && lower.rfind("sqlite_", 0) != 0 &&
         lower.rfind("qbx_", 0) != 0;
}

// An expression's column name is taken as an alias when it reads as a plain name.
bool LooksLikeAlias(const char* name) {
  // "total" passes while "count(*)" and "1+2" fail. An empty name fails as well, because its first
  // byte is the terminator and no letter.
  if (name == nullptr || !(std::isalpha(static_cast<unsigned char>(*name)) || *name == '_')) {
    return false;
  }
  for (const char* p = name; *p != '\0'; ++p) {
    if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' ||
          static_cast<unsigned char>(*p) >= 0x80)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// How long a connection has been waiting for a lock held by another process. SQLite calls the
// handler again and again while one lock is refused, with a count that starts at 0.
struct LockWait {
  // When the current wait began; set again whenever SQLite starts a new one with count 0.
  std::chrono::steady_clock::time_point start;

  // Returning 0 makes SQLite give up with SQLITE_BUSY, and any other value makes it try the lock
  // again. The time limit is judged by the clock and not by count, because a sleep may last longer
  // than asked.
  static int Handler(void* self, int count) {
    LockWait* wait = static_cast<LockWait*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) wait->start = now;
    if (now - wait->start >= std::chrono::milliseconds(kLockWaitMs)) return 0;
    // Short sleeps first: most locks are held for a single statement.
    const int ms = count < 10 ? 1 : count < 40 ? 5 : 20;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 1;
  }
  // SQLite keeps the raw pointer, so the object may not move or go away while the connection can
  // still wait for a lock. The session therefore holds its own through a unique_ptr.
  void Install(sqlite3* db) { sqlite3_busy_handler(db, &LockWait::Handler, this); }
};

namespace {

// An SQLite connection of the engine's own, closed when it goes away.
struct Connection {
  // The destructor's body closes db before the member wait is destroyed, so the handler's pointer
  // holds until then. A null db is fine: sqlite3_close_v2 ignores it.
  sqlite3* db = nullptr;
  LockWait wait;
  ~Connection() { sqlite3_close_v2(db); }
};

// A prepared statement, finalized when it goes away.
struct Statement {
  // Declared after the Connection it belongs to, so that it is finalized first. Finalizing a null
  // statement does nothing.
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// Removes a file (and SQLite's journal beside it) unless the work it belongs to was committed.
class FileGuard {
 public:
  // Made before the file exists and outside the block of the connection that writes it, so that on
  // a failure the connection is closed by the time the file is removed.
  explicit FileGuard(std::string path) : path_(std::move(path)) {}
  ~FileGuard() {
    if (!committed_) {
      os::RemoveFile(path_);
      os::RemoveFile(path_ + "-journal");
    }
  }
  // To be called after the move: by then the temporary name is gone and there is nothing left to
  // remove.
  void Commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

// Has to run before any other call on db, which could replace the text sqlite3_errmsg returns.
// With a null handle SQLite answers "out of memory".
[[noreturn]] void FailConnection(sqlite3* db, const std::string& file, const std::string& what) {
  throw EngineError(kErrTableFile, what + " \"" + file + "\": " + sqlite3_errmsg(db));
}

void ExecOn(sqlite3* db, const std::string& sql, const std::string& file) {
  // SQLite allocates this text, so it is copied into a string and released with sqlite3_free
  // before the throw.
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw EngineError(kErrSql, "table file \"" + file + "\": " + text);
  }
}

// SQLite usually returns a handle even when opening fails. It goes straight into the caller's
// Connection, which closes it when the exception unwinds.
void OpenFile(const std::string& path, int flags, Connection* c) {
  if (sqlite3_open_v2(os::SqliteFileName(path).c_str(), &c->db, flags, nullptr) != SQLITE_OK) {
    FailConnection(c->db, path, "cannot open table file");
  }
  c->wait.Install(c->db);
  // SQLite keeps functions per connection and not in the file, so they are registered anew on each
  // one opened here.
  if (RegisterFunctions(c->db) != SQLITE_OK) FailConnection(c->db, path, "cannot open table file");
}

}  // namespace

// --- Cursor --------------------------------------------------------------------------------------

Cursor::Cursor(Session* session, sqlite3_stmt* statement, bool has_row)
    : session_(session),
      session_alive_(session->alive_),
      statement_(statement),
      row_pending_(has_row),
      done_(!has_row) {
  // While this count is above zero ReleaseIdleTables detaches nothing, so the files under an
  // unread result stay attached. An empty result is done at once and not counted.
  if (!done_) ++session->unfinished_cursors_;
  const int count = sqlite3_column_count(statement);
  columns_.reserve(static_cast<size_t>(count));
  // Values of a compound may come from columns of other types than the first branch's.
  const bool typed = !HasCompoundSource(sqlite3_sql(statement));
  for (int i = 0; i < count; ++i) {
    ResultColumn column;
    const char* name = sqlite3_column_name(statement, i);
    const char* origin = sqlite3_column_origin_name(statement, i);
    // SQLite gives an origin for a plain column reference and null for an expression. In SELECT
    // price AS p the name is "p" and the origin "price", so the type is looked up by origin.
    if (origin != nullptr) {
      column.name = name != nullptr ? name : origin;
      if (typed) {
        column.declared_type =
            session->DeclaredType(sqlite3_column_database_name(statement, i), origin);
      }
    } else if (LooksLikeAlias(name)) {
      // An expression without a plain name, such as sum(x), leaves the column's name empty.
      column.name = name;
    }
    columns_.push_back(std::move(column));
  }
}

Cursor::~Cursor() {
  // Finalized before Finish(), because an open statement would keep its tables from being
  // detached. Clearing the pointer makes Finish() skip the reset.
  sqlite3_finalize(statement_);
  statement_ = nullptr;
  if (!done_) Finish();
}

// Runs once per counted cursor: it sets done_, and its callers come here just while done_ is
// false, so the count stays balanced.
void Cursor::Finish() {
  done_ = true;
  row_pending_ = false;
  // The reset ends the statement's read and lets go of its locks, which the detaching below
  // depends on.
  if (statement_ != nullptr) sqlite3_reset(statement_);
  // The flag is shared with the session, so a cursor that outlives it learns of its end without
  // touching session_.
  if (!*session_alive_) return;
  --session_->unfinished_cursors_;
  session_->ReleaseIdleTables();
}

bool Cursor::Next() {
  // RunStatement has stepped to the first row already; this hands it out without a second step,
  // which would skip it.
  if (row_pending_) {
    row_pending_ = false;
    return true;
  }
  if (done_) return false;
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    // The error is read before Finish() resets the statement and lets go of the tables.
    try {
      session_->Fail(rc, sqlite3_sql(statement_));
    } catch (...) {
      Finish();
      throw;
    }
  }
  Finish();
  return false;
}

void Cursor::StopReading() {
  if (!done_) Finish();
}

// Reads a field of the current row. The pointers SQLite returns for text and blobs hold until the
// statement is stepped, reset or finalized.
Value Cursor::Get(int column) const {
  Value v;
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      v.kind = ValueKind::kInteger;
      v.integer = sqlite3_column_int64(statement_, column);
      break;
    case SQLITE_FLOAT:
      v.kind = ValueKind::kReal;
      v.real = sqlite3_column_double(statement_, column);
      break;
    case SQLITE_TEXT:
      v.kind = ValueKind::kText;
      v.data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
      // Asked for after sqlite3_column_text, so that the count is that of the UTF-8 bytes just
      // returned. The terminator is not counted.
      v.size = static_cast<size_t>(sqlite3_column_bytes(statement_, column));
      break;
    case SQLITE_BLOB:
      v.kind = ValueKind::kBlob;
      // SQLite returns a null pointer for a blob of length zero, so size has to be looked at
      // before data.
      v.data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
      v.size = static_cast<size_t>(sqlite3_column_bytes(statement_, column));
      break;
    // SQL NULL ends here and leaves the Value as it was constructed.
    default:
      break;
  }
  return v;
}

// --- Session -------------------------------------------------------------------------------------

Session::Session(const std::string& data_directory)
    : directory_(data_directory), lock_wait_(std::make_unique<LockWait>()) {
  if (!os::DirectoryExists(directory_)) {
    throw EngineError(kErrDirectory, "data directory \"" + directory_ +
                                         "\" cannot be opened: it does not exist or is not a directory");
  }
  // The main database is an empty one in memory; the tables come in as attached files, statement
  // by statement.
  if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK ||
      RegisterFunctions(db_) != SQLITE_OK) {
    // The handle is null when SQLite could not even allocate it. The text is copied before the
    // close below, which ends its life.
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    // A constructor that throws runs no destructor, so the handle is closed by hand.
    sqlite3_close_v2(db_);
    throw EngineError(kErrDirectory, "data directory \"" + directory_ + "\": " + why);
  }
  lock_wait_->Install(db_);
  // Five above kMaxAttached. This call cannot raise the limit past the SQLITE_MAX_ATTACHED that
  // SQLite was built with, so the build has to allow at least kMaxAttached.
  sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 125);
}

Session::~Session() {
  *alive_ = false;
  // With statements of living cursors still open, close_v2 puts off the real close until the last
  // one is finalized; plain sqlite3_close would refuse.
  sqlite3_close_v2(db_);
}

// SQLite leaves autocommit mode at BEGIN, and also at a SAVEPOINT made outside a transaction.
bool Session::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Lists the directory anew on each call, so tables made or dropped by other processes are seen.
// The key is the lower-case table name, the value the file name as written on disk.
std::map<std::string, std::string> Session::TableFiles() const {
  std::map<std::string, std::string> files;
  for (const std::string& file : os::ListFiles(directory_)) {
    if (EndsWithNoCase(file, kTableExtension) && file.size() > std::strlen(kTableExtension)) {
      // emplace keeps the first entry: of two files whose names differ just in case, the one
      // listed first is the table.
      files.emplace(Lower(StripExtension(file)), file);
    }
  }
  return files;
}

void Session::Exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) Fail(rc, sql);
}

// Makes the tables of `names`, or of the whole directory with `all`, available as schemas. It
// first lets go of stale ones, then marks those in use, then attaches the missing ones, detaching
// the longest unused when the limit is reached. It may throw after attaching some of them.
void Session::AttachTables(const std::vector<std::string>& names, bool all) {
  const std::map<std::string, std::string> files = TableFiles();
  std::vector<std::string> wanted;
  if (all) {
    for (const auto& [lower, file] : files) wanted.push_back(lower);
  } else {
    for (const std::string& name : names) {
      const std::string lower = Lower(name);
      // Names without a file are passed over without an error, because RunStatement hands in every
      // identifier of a statement, columns and aliases included.
      if (files.count(lower) != 0) wanted.push_back(lower);
    }
  }
  // Tables whose file went away or was replaced (dropped, and perhaps made again, by another
  // session) are let go: writing on would write into a removed file.
  for (auto it = attached_.begin(); it != attached_.end() && !InTransaction();) {
    auto file = files.find(it->first);
    // A different file name also counts as gone, for instance when the table was made again with
    // other capitals.
    bool gone = file == files.end() || file->second != it->second.file;
    if (!gone && std::find(wanted.begin(), wanted.end(), it->first) != wanted.end()) {
      int moved = 0;
      // Asks whether the open file is still the one at its path. That finds a table dropped and
      // made again under the same name, which the listing cannot show; it is asked just for tables
      // about to be used.
      sqlite3_file_control(db_, it->first.c_str(), SQLITE_FCNTL_HAS_MOVED, &moved);
      gone = moved != 0;
    }
    if (gone) {
      Exec("DETACH DATABASE " + QuoteIdent(it->first));
      // The cached column types go with the schema, since a new file of that name may have other
      // columns.
      types_.erase(it->first);
      it = attached_.erase(it);
    } else {
      ++it;
    }
  }
  // One value for the whole call. An entry whose last_used equals it is in use by this very
  // statement and may not be detached to make room.
  const uint64_t stamp = ++use_counter_;
  std::vector<std::string> missing;
  for (const std::string& lower : wanted) {
    auto it = attached_.find(lower);
    if (it != attached_.end()) {
      it->second.last_used = stamp;
    } else if (std::find(missing.begin(), missing.end(), lower) == missing.end()) {
      // A name may occur several times in a statement, as in a self-join. It is listed once,
      // because a second ATTACH under the same schema name would fail.
      missing.push_back(lower);
    }
  }
  if (missing.empty()) return;
  if (InTransaction()) {
    // With `all` the tables attached so far have to do: nothing can join now, and no particular
    // table was asked for.
    if (all) return;
    throw EngineError(kErrTransaction,
                      "table \"" + StripExtension(files.at(missing.front())) +
                          "\" cannot join the transaction under way: a transaction uses the tables "
                          "that existed when it began (at most " + std::to_string(kMaxAttached) +
                          "); commit or roll back first");
  }
  for (const std::string& lower : missing) {
    if (attached_.size() >= kMaxAttached) {
      auto oldest = std::min_element(attached_.begin(), attached_.end(), [](auto& a, auto& b) {
        return a.second.last_used < b.second.last_used;
      });
      // If even the longest unused table carries this call's stamp, all the attached ones do, and
      // nothing can be let go. With `all`, as at BEGIN, the tables beyond the limit are then left
      // out without an error.
      if (oldest->second.last_used == stamp) {
        if (all) return;
        throw EngineError(kErrTooManyTables, "a statement may use at most " +
                                                 std::to_string(kMaxAttached) + " tables");
      }
      Exec("DETACH DATABASE " + QuoteIdent(oldest->first));
      types_.erase(oldest->first);
      attached_.erase(oldest);
    }
    const std::string& file = files.at(lower);
    Statement attach;
    const std::string path = os::SqliteFileName(JoinPath(directory_, file));
    // File and schema name are bound as parameters, so neither needs quoting. A failed prepare
    // leaves the statement null, and the step below then does not return SQLITE_DONE.
    sqlite3_prepare_v2(db_, "ATTACH DATABASE ?1 AS ?2", -1, &attach.stmt, nullptr);
    sqlite3_bind_text(attach.stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(attach.stmt, 2, lower.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(attach.stmt) != SQLITE_DONE) {
      throw EngineError(kErrTableFile, "cannot open table file \"" + JoinPath(directory_, file) +
                                           "\": " + sqlite3_errmsg(db_));
    }
    // Recorded after the ATTACH succeeded, so attached_ does not name a schema that SQLite lacks.
    attached_[lower] = Attached{file, stamp};
  }
}

// Attaches one table and returns its schema name, the lower-case table name. AttachTables skips a
// table without a file, so its absence is found here by looking at attached_.
std::string Session::SchemaOf(const std::string& table) {
  AttachTables({table}, false);
  const std::string lower = Lower(table);
  if (attached_.count(lower) == 0) {
    throw EngineError(kErrTableNotFound,
                      "table \"" + table + "\" not found in data directory \"" + directory_ + "\"");
  }
  return lower;
}

std::string Session::DeclaredType(const char* schema, const char* column) const {
  // SQLite has no schema name for a column that comes from no table; the type is then unknown and
  // comes back empty.
  if (schema == nullptr || column == nullptr) return "";
  const std::string key = Lower(schema);
  auto cached = types_.find(key);
  if (cached == types_.end()) {
    std::map<std::string, std::string> columns;
    // Schemas such as main and temp are not in attached_ and have no kColumnsTable to read.
    if (attached_.count(key) != 0) {
      Statement s;
      const std::string sql = "SELECT name, type FROM " + QuoteIdent(key) + "." + kColumnsTable;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s.stmt) == SQLITE_ROW) {
          columns[Lower(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0)))] =
              reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 1));
        }
      }
    }
    // An empty map is stored as well, so a failed lookup is not repeated. Whatever detaches or
    // alters a table must therefore erase its entry.
    cached = types_.emplace(key, std::move(columns)).first;
  }
  auto type = cached->second.find(Lower(column));
  return type == cached->second.end() ? "" : type->second;
}

void Session::Execute(const std::string& sql) { RunSql(sql, nullptr); }

std::unique_ptr<Cursor> Session::Open(const std::string& sql) {
  std::unique_ptr<Cursor> cursor;
  RunSql(sql, &cursor);
  return cursor;
}

// Called at the end of each SQL text and each cursor, so that table files are held open just as
// long as a statement, cursor or transaction needs them.
void Session::ReleaseIdleTables() {
  if (unfinished_cursors_ > 0 || InTransaction()) return;
  for (auto it = attached_.begin(); it != attached_.end();) {
    const std::string sql = "DETACH DATABASE " + QuoteIdent(it->first);
    // Calls SQLite directly and not through Exec, which would throw: this runs inside destructors,
    // and a table that cannot be detached yet is no error.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      ++it;  // still in use; let go of it next time
      continue;
    }
    types_.erase(it->first);
    it = attached_.erase(it);
  }
}

void Session::RunSql(const std::string& sql, std::unique_ptr<Cursor>* cursor) {
  // Releases the tables on every way out, an exception included. If a cursor with unread rows was
  // made, the count holds them back and the cursor's Finish() releases them.
  struct Release {
    Session* session;
    ~Release() { session->ReleaseIdleTables(); }
  } release{this};
  const std::vector<std::string> statements = SplitStatements(sql);
  if (statements.empty()) throw EngineError(kErrSql, "the SQL text holds no statement");
  for (size_t i = 0; i < statements.size(); ++i) {
    // Just the last statement may fill the cursor. An error stops the rest, and without a
    // transaction the statements already run stay in effect.
    const bool last = i + 1 == statements.size();
    RunStatement(statements[i], last ? cursor : nullptr);
  }
}

void Session::RunStatement(const std::string& text, std::unique_ptr<Cursor>* cursor) {
  const ParsedStatement parsed = ParseStatement(text);
  std::string sql = text;
  switch (parsed.kind) {
    // Creating, dropping and altering a table involve its file or its kColumnsTable, so they are
    // not handed to SQLite as written.
    case StatementKind::kCreateTable: return CreateTable(parsed);
    case StatementKind::kDropTable: return DropTable(parsed);
    case StatementKind::kAlterTable: return AlterTable(parsed);
    case StatementKind::kCreateIndex:
      // SQLite makes an index in the schema given before its name, so CREATE INDEX ix ON orders
      // (no) becomes CREATE INDEX "orders".ix ON orders (no). Without it SQLite would look in
      // main.
      sql.insert(parsed.index_name_begin, QuoteIdent(SchemaOf(parsed.table)) + ".");
      break;
    case StatementKind::kDropIndex:
    case StatementKind::kBegin:
      // DROP INDEX does not say which table the index belongs to, so every table is attached for
      // SQLite to search. BEGIN needs them all because none can be attached later.
      AttachTables({}, true);
      break;
    case StatementKind::kAttach:
      throw EngineError(kErrSql, "ATTACH and DETACH are not available: the engine opens the table "
                                 "files of the data directory itself");
    case StatementKind::kOther:
      sql = TranslateDialect(text);
      // The names are taken from the translated text, which is the one SQLite will read.
      AttachTables(Identifiers(sql), false);
      break;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
  // Fail gets the same string that was prepared, because the error position SQLite reports counts
  // bytes in it.
  if (rc != SQLITE_OK) Fail(rc, sql);
  Statement guard{stmt};
  // The text was split into statements already; SQLite finding more in one means the split and
  // SQLite read the text differently, and the rest must not be dropped unseen.
  const std::string rest = tail != nullptr ? std::string(tail) : "";
  // What follows a lone semicolon may be blanks or a comment; the splitter finds no statement in
  // that, and it passes.
  if (!SplitStatements(rest).empty()) {
    throw EngineError(kErrSql, "SQLite reads more than one statement in: " + text +
                                   " (separate statements with a semicolon)");
  }
  // SQLite prepares nothing from a text of blanks or comments, and that is no error.
  if (stmt == nullptr) return;
  // The first step is taken here even for a cursor, so that errors such as a locked table come out
  // of Open and not at the first Next().
  rc = sqlite3_step(stmt);
  const bool yields_rows = sqlite3_column_count(stmt) > 0;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(rc, sql);
  if (cursor != nullptr && yields_rows) {
    // The Cursor finalizes the statement from here on; the guard has to let go, or it would be
    // finalized twice.
    guard.stmt = nullptr;
    cursor->reset(new Cursor(this, stmt, rc == SQLITE_ROW));
    return;
  }
  // A statement run for its effect runs to its end; a result set is dropped after its first row.
  while (rc == SQLITE_ROW && !yields_rows) rc = sqlite3_step(stmt);
  // SQLITE_ROW is accepted because a result set nobody asked for stops after its first row.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(rc, sql);
}

// Builds the table in a file of its own under a temporary name, together with kColumnsTable that
// keeps the declared types, then moves it into place. A failure before the move leaves no file
// behind, through the FileGuard.
void Session::CreateTable(const ParsedStatement& statement) {
  const std::string& name = statement.table;
  if (!ValidTableName(name)) {
    throw EngineError(kErrSql, "\"" + name + "\" cannot be a table name: use letters, digits and _ "
                               "(not main, temp, or a name beginning with sqlite_ or qbx_)");
  }
  if (TableFiles().count(Lower(name)) != 0) {
    // if_exists set means here that an existing table is accepted. The test stands before the one
    // for transactions, so such a statement also passes inside one.
    if (statement.if_exists) return;
    throw EngineError(kErrTableExists, "table \"" + name + "\" already exists in data directory \"" +
                                           directory_ + "\"");
  }
  // The new file could not be attached before the transaction ends.
  if (InTransaction()) {
    throw EngineError(kErrTransaction, "CREATE TABLE " + name + " is not possible inside a transaction");
  }
  // Collected in a pass of its own, because PRIMARY KEY (a, b) may follow the columns it names,
  // and each column's definition needs to know whether it is part of the key.
  std::vector<std::string> key_columns;
  for (const std::string& element : statement.elements) {
    for (const std::string& key : PrimaryKeyColumns(element)) key_columns.push_back(Lower(key));
  }
  std::string definitions;
  std::string column_rows;
  for (const std::string& element : statement.elements) {
    if (!definitions.empty()) definitions += ", ";
    // Table constraints go to SQLite as written and get no row in kColumnsTable.
    if (IsTableConstraint(element)) {
      definitions += element;
      continue;
    }
    ColumnDefinition column = ParseColumnDefinition(element, name);
    column.primary_key = std::find(key_columns.begin(), key_columns.end(), Lower(column.name)) !=
                         key_columns.end();
    definitions += SqliteColumnDefinition(column);
    if (!column_rows.empty()) column_rows += ", ";
    // Keeps the type as declared beside the definition given to SQLite; DeclaredType reads it back
    // from these rows.
    column_rows += "(" + QuoteString(column.name) + ", " + QuoteString(column.type.Declared()) + ")";
  }
  if (column_rows.empty()) throw EngineError(kErrSql, "CREATE TABLE " + name + " needs a column");

  const std::string final_path = JoinPath(directory_, name + kTableExtension);
  // The ending after the extension keeps TableFiles from taking the unfinished file for a table,
  // and the process id keeps two processes apart. It lies in the same directory, so the move stays
  // within one file system.
  const std::string temp_path = final_path + ".~new" + std::to_string(os::ProcessId());
  FileGuard guard(temp_path);
  {
    Connection c;
    OpenFile(temp_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &c);
    const std::string columns_table = std::string("CREATE TABLE ") + kColumnsTable +
                                      " (name TEXT PRIMARY KEY COLLATE NOCASE, type TEXT NOT NULL)";
    char* message = nullptr;
    // One transaction writes the table, kColumnsTable and its rows. Since the file is the
    // connection's main database, the table's name needs no schema.
    const std::string sql = "BEGIN; CREATE TABLE " + QuoteIdent(name) + " (" + definitions + "); " +
                            columns_table + "; INSERT INTO " + kColumnsTable + " VALUES " +
                            column_rows + "; COMMIT;";
    if (sqlite3_exec(c.db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : sqlite3_errmsg(c.db);
      sqlite3_free(message);
      throw EngineError(kErrSql, "CREATE TABLE " + name + ": " + text);
    }
  }
  // The connection was closed at the end of the block above, so SQLite has finished with the file.
  // Another process may have made the table since the listing, and this move, which does not
  // replace, settles who was first.
  const uint32_t moved = os::MoveWithoutReplace(temp_path, final_path);
  if (moved == os::kErrorAlreadyExists) {
    throw EngineError(kErrTableExists, "table \"" + name + "\" already exists in data directory \"" +
                                           directory_ + "\"");
  }
  if (moved != os::kErrorSuccess) {
    throw EngineError(kErrWrite, "cannot create table file \"" + final_path + "\": " +
                                     os::ErrorText(moved));
  }
  guard.Commit();
  // Attached for the statements that follow in the same text; RunSql's Release lets go of it
  // afterwards.
  AttachTables({name}, false);
}

void Session::DropTable(const ParsedStatement& statement) {
  const std::map<std::string, std::string> files = TableFiles();
  auto file = files.find(Lower(statement.table));
  if (file == files.end()) {
    if (statement.if_exists) return;
    throw EngineError(kErrTableNotFound, "table \"" + statement.table +
                                             "\" not found in data directory \"" + directory_ + "\"");
  }
  if (InTransaction()) {
    throw EngineError(kErrTransaction,
                      "DROP TABLE " + statement.table + " is not possible inside a transaction");
  }
  if (attached_.count(file->first) != 0) {
    // The session's own hold on the file goes first, or it would stand in the way of the exclusive
    // lock. If a cursor still reads the table, Exec throws and the file stays.
    Exec("DETACH DATABASE " + QuoteIdent(file->first));
    attached_.erase(file->first);
    types_.erase(file->first);
  }
  const std::string path = JoinPath(directory_, file->second);
  uint32_t removed;
  {
    // The file goes only once no other session reads or writes it; where the system lets an
    // open file be removed, while the lock is held, so that none can start in between.
    Connection c;
    // Opened without SQLITE_OPEN_CREATE, so that a file that has vanished meanwhile is not made
    // anew.
    OpenFile(path, SQLITE_OPEN_READWRITE, &c);
    char* message = nullptr;
    // Waits through the busy handler for up to kLockWaitMs until other processes have finished
    // with the file.
    if (sqlite3_exec(c.db, "BEGIN EXCLUSIVE", nullptr, nullptr, &message) != SQLITE_OK) {
      const int code = sqlite3_errcode(c.db) & 0xff;
      std::string text = message != nullptr ? message : sqlite3_errmsg(c.db);
      sqlite3_free(message);
      // Just a lock held elsewhere stops the drop; other errors, as from a file that is no
      // database, go on to the removal.
      if (code == SQLITE_BUSY) {
        throw EngineError(kErrLocked, "table \"" + statement.table + "\" is in use by another process; "
                                      "gave up after " + std::to_string(kLockWaitMs / 1000) +
                                      " seconds (" + text + ")");
      }
      // A damaged file is removed all the same.
    }
    removed = os::RemoveFile(path);
  }
  // A second try after the connection is closed, for systems such as Windows that may refuse to
  // remove a file while it is open.
  if (removed != os::kErrorSuccess) removed = os::RemoveFile(path);
  if (removed != os::kErrorSuccess) {
    throw EngineError(kErrWrite, "cannot remove table file \"" + path + "\": " + os::ErrorText(removed));
  }
}

// Adds the column to the table and its declared type to kColumnsTable, both or neither.
// DeclaredType would otherwise find no type for the new column.
void Session::AlterTable(const ParsedStatement& statement) {
  const std::string schema = SchemaOf(statement.table);
  const ColumnDefinition column = ParseColumnDefinition(statement.added_column, statement.table);
  const std::string q = QuoteIdent(schema);
  // A savepoint works inside a transaction under way as well as outside one, where BEGIN would
  // fail in the first case.
  Exec("SAVEPOINT qbx_alter");
  try {
    const std::string alter = "ALTER TABLE " + q + "." + QuoteIdent(statement.table) +
                              " ADD COLUMN " + SqliteColumnDefinition(column);
    // Run directly and not through Exec, so that the message can be looked at before Fail gives it
    // its general wording.
    if (sqlite3_exec(db_, alter.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      // The rows there already are checked against the new column's default.
      if (std::strncmp(sqlite3_errmsg(db_), "CHECK constraint failed", 23) == 0) {
        throw EngineError(kErrValueDoesNotFit,
                          "the default of new column \"" + column.name + "\" (" + column.type.Declared() +
                              ") of table \"" + statement.table + "\" does not fit it: nothing was changed");
      }
      Fail(sqlite3_errcode(db_), alter);
    }
    Exec("INSERT INTO " + q + "." + kColumnsTable + " VALUES (" + QuoteString(column.name) + ", " +
         QuoteString(column.type.Declared()) + ")");
  } catch (...) {
    // ROLLBACK TO undoes the changes but leaves the savepoint open; without the RELEASE a session
    // outside a transaction would remain in one. The result is ignored so that the first error is
    // the one reported.
    sqlite3_exec(db_, "ROLLBACK TO qbx_alter; RELEASE qbx_alter", nullptr, nullptr, nullptr);
    throw;
  }
  Exec("RELEASE qbx_alter");
  // The cached types lack the new column, so they are read again at the next use.
  types_.erase(schema);
}

TableFile Session::FindTable(const std::string& name_or_path) const {
  TableFile table;
  // A separator makes the text a path; without one it is a table name or file name and is looked
  // up without regard to case.
  if (name_or_path.find_first_of("\\/") != std::string::npos) {
    // A leading separator or a colon in second place, as in C:\data\a, makes the path absolute;
    // others start from the data directory.
    const bool absolute = name_or_path[0] == '\\' || name_or_path[0] == '/' ||
                          (name_or_path.size() > 1 && name_or_path[1] == ':');
    table.path = absolute ? name_or_path : JoinPath(directory_, name_or_path);
  } else {
    const std::string base = EndsWithNoCase(name_or_path, kTableExtension)
                                 ? StripExtension(name_or_path)
                                 : name_or_path;
    const std::map<std::string, std::string> files = TableFiles();
    auto file = files.find(Lower(base));
    // Without a match the text is used as a file name as it stands, and the checks below decide
    // whether such a file exists and is a table.
    table.path = JoinPath(directory_, file != files.end() ? file->second : name_or_path);
  }
  table.name = StripExtension(BaseName(table.path));
  if (!os::RegularFileExists(table.path)) {
    throw EngineError(kErrTableNotFound, "table \"" + name_or_path +
                                             "\" not found in data directory \"" + directory_ + "\"");
  }
  // A connection of its own, opened for reading, leaves the session's attached tables alone and so
  // works inside a transaction too.
  Connection c;
  OpenFile(table.path, SQLITE_OPEN_READONLY, &c);
  Statement s;
  // The count is 1 when the file holds a table named like the file and also kColumnsTable. If
  // either is missing it is 0, and the file is refused.
  const std::string sql = std::string("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                                      "name = ?1 COLLATE NOCASE AND EXISTS (SELECT 1 FROM "
                                      "sqlite_schema WHERE name = '") + kColumnsTable + "')";
  // SQLite reads the file's content at the first prepare and not at the open, so a file that is no
  // database is found out here.
  if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK) {
    FailConnection(c.db, table.path, "not a table file of this engine:");
  }
  sqlite3_bind_text(s.stmt, 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(s.stmt) != SQLITE_ROW || sqlite3_column_int(s.stmt, 0) != 1) {
    throw EngineError(kErrTableFile, "\"" + table.path + "\" is not a native table file named \"" +
                                         table.name + "\"");
  }
  return table;
}

// Rebuilds the table from the statements stored in its schema and from its kColumnsTable, without
// its rows. The result is written to a temporary file and then moved, as in CreateTable.
void Session::CopyTableStructure(const TableFile& table, const std::string& target_path) const {
  // The length counts bytes, and a path of exactly 260 passes.
  if (target_path.size() > 260) {
    throw EngineError(kErrPathTooLong, "the path \"" + target_path + "\" is longer than 260 characters");
  }
  // An early answer before any work is done; the move at the end is what keeps a file made in the
  // meantime from being replaced.
  if (os::PathExists(target_path)) {
    throw EngineError(kErrFileExists, "file \"" + target_path + "\" already exists");
  }
  const std::string new_name = StripExtension(BaseName(target_path));
  if (!ValidTableName(new_name)) {
    throw EngineError(kErrSql, "\"" + new_name + "\" cannot be a table name: use letters, digits and _");
  }
  // The structure: the table's and its indexes' statements, renamed for the new table.
  std::vector<std::string> statements;
  {
    Connection source;
    OpenFile(table.path, SQLITE_OPEN_READONLY, &source);
    Statement s;
    // The sort key is 0 for the table and 1 for an index, so the table is created before its
    // indexes. Rows with null sql are the indexes SQLite makes by itself for UNIQUE and PRIMARY
    // KEY, and they come back with the table.
    sqlite3_prepare_v2(source.db,
                       "SELECT type, sql FROM sqlite_schema WHERE sql IS NOT NULL AND "
                       "tbl_name = ?1 COLLATE NOCASE ORDER BY type = 'index'",
                       -1, &s.stmt, nullptr);
    sqlite3_bind_text(s.stmt, 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s.stmt) == SQLITE_ROW) {
      const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 1));
      std::vector<Token> tokens = Tokenize(sql);
      std::string renamed;
      // CREATE TABLE name ... / CREATE [UNIQUE] INDEX name ON table ...: rename the table.
      bool after_on = std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0)),
                                  "table") == 0;
      // Set once TABLE or ON has been passed. In CREATE INDEX orders ON orders (no) the first
      // "orders" is the index's name and stays; the one after ON is replaced.
      bool seen_table_word = false;
      bool done = false;
      for (const Token& t : tokens) {
        if (!done && (t.kind == Token::kWord || t.kind == Token::kQuoted)) {
          if (after_on && seen_table_word && Lower(t.ident) == Lower(table.name)) {
            renamed += QuoteIdent(new_name);
            // One replacement per statement, so a column that has the table's name keeps it.
            done = true;
            continue;
          }
          if (t.Is("TABLE") || t.Is("ON")) seen_table_word = after_on = true;
        }
        renamed += t.text;
      }
      statements.push_back(renamed);
    }
    Statement cols;
    sqlite3_prepare_v2(source.db, (std::string("SELECT name, type FROM ") + kColumnsTable).c_str(), -1,
                       &cols.stmt, nullptr);
    std::string rows;
    // The statement is null if the source has no kColumnsTable. No rows are collected then, and
    // the check below refuses the file.
    while (cols.stmt != nullptr && sqlite3_step(cols.stmt) == SQLITE_ROW) {
      if (!rows.empty()) rows += ", ";
      rows += "(" + QuoteString(reinterpret_cast<const char*>(sqlite3_column_text(cols.stmt, 0))) +
              ", " + QuoteString(reinterpret_cast<const char*>(sqlite3_column_text(cols.stmt, 1))) + ")";
    }
    if (statements.empty() || rows.empty()) {
      throw EngineError(kErrTableFile, "\"" + table.path + "\" holds no table structure to copy");
    }
    // Added by hand because the query above selects just what belongs to the named table.
    statements.push_back(std::string("CREATE TABLE ") + kColumnsTable +
                         " (name TEXT PRIMARY KEY COLLATE NOCASE, type TEXT NOT NULL)");
    statements.push_back(std::string("INSERT INTO ") + kColumnsTable + " VALUES " + rows);
  }
  const std::string temp_path = target_path + ".~new" + std::to_string(os::ProcessId());
  FileGuard guard(temp_path);
  {
    Connection target;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // Does not use OpenFile, whose error would name the temporary file; here the message names the
    // target and carries kErrWrite.
    if (sqlite3_open_v2(os::SqliteFileName(temp_path).c_str(), &target.db, flags, nullptr) != SQLITE_OK ||
        RegisterFunctions(target.db) != SQLITE_OK) {
      throw EngineError(kErrWrite, "cannot create file \"" + target_path + "\": " +
                                       sqlite3_errmsg(target.db));
    }
    target.wait.Install(target.db);
    std::string script = "BEGIN;";
    // SQLite stores schema statements without their closing semicolon, so one is added to each.
    for (const std::string& sql : statements) script += sql + ";";
    script += "COMMIT;";
    try {
      ExecOn(target.db, script, target_path);
    } catch (const EngineError& e) {
      // ExecOn reports kErrSql, but the caller gave no SQL, so the failure is passed on as a write
      // error.
      throw EngineError(kErrWrite, std::string("cannot write the copy: ") + e.what());
    }
  }
  // The target connection is closed by now, and a file that has appeared at target_path since the
  // first check is left as it is.
  const uint32_t moved = os::MoveWithoutReplace(temp_path, target_path);
  if (moved == os::kErrorAlreadyExists) {
    throw EngineError(kErrFileExists, "file \"" + target_path + "\" already exists");
  }
  if (moved != os::kErrorSuccess) {
    throw EngineError(kErrWrite, "cannot create file \"" + target_path + "\": " + os::ErrorText(moved));
  }
  guard.Commit();
}

// Lists the attached tables whose names occur in the statement, for error messages. Other
// identifiers are skipped, and the result is empty when none matches, for which the callers have a
// general wording.
std::string Session::TablesNamedIn(const std::string& sql) const {
  std::vector<std::string> names;
  for (const std::string& ident : Identifiers(sql)) {
    auto it = attached_.find(Lower(ident));
    if (it == attached_.end()) continue;
    const std::string name = "\"" + StripExtension(it->second.file) + "\"";
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    // One name stands alone, two give "a" or "b", three give "a", "b" or "c".
    list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  return list;
}

// Turns the last SQLite error of db_ into an EngineError and throws in every case. It has to be
// called before another call on db_ changes the message. The special cases come first; what is
// left is reported as kErrSql with its position.
void Session::Fail(int rc, const std::string& sql) const {
  // The low byte is the primary code: the extended SQLITE_BUSY_SNAPSHOT, 517, gives 5, which is
  // SQLITE_BUSY.
  const int primary = rc & 0xff;
  const std::string message = sqlite3_errmsg(db_);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    const std::string tables = TablesNamedIn(sql);
    std::string text = (tables.empty() ? "a table" : "table " + tables) +
                       " is locked by another process or statement";
    // Inside a transaction SQLite refuses at once when waiting could never end: both sides would
    // wait for the other. Only giving up the transaction lets the other side go on.
    text += InTransaction() ? "; the transaction cannot go on, roll it back and try again"
                            : "; gave up after " + std::to_string(kLockWaitMs / 1000) + " seconds";
    throw EngineError(kErrLocked, text + " (" + message + ")");
  }
  if (primary == SQLITE_CONSTRAINT) {
    // SQLite reports a failed CHECK by the constraint's name. One that begins with kFitCheckPrefix
    // has the column's name after it, which is cut out below.
    const std::string check = std::string("CHECK constraint failed: ") + kFitCheckPrefix;
    if (message.rfind(check, 0) == 0) {
      const std::string column = message.substr(check.size());
      // The table written is the one whose column refused; failing that, any with the column.
      std::vector<std::string> candidates;
      const std::string written = WrittenTable(sql);
      // Put first, so that among several attached tables with a column of this name the one being
      // written is reported.
      if (!written.empty()) candidates.push_back(Lower(written));
      for (const auto& [schema, file] : attached_) candidates.push_back(schema);
      std::string where;
      for (const std::string& schema : candidates) {
        auto file = attached_.find(schema);
        // The written table may be missing from attached_; the search then goes on with the
        // others. If none knows the column, the message leaves out type and table.
        if (file == attached_.end()) continue;
        const std::string type = DeclaredType(schema.c_str(), column.c_str());
        if (!type.empty()) {
          where = " (" + type + ") of table \"" + StripExtension(file->second.file) + "\"";
          break;
        }
      }
      throw EngineError(kErrValueDoesNotFit, "a value does not fit column \"" + column + "\"" + where +
                                                 ": it was refused, nothing was stored");
    }
    // Other constraints, such as UNIQUE and NOT NULL, keep SQLite's own text.
    throw EngineError(kErrConstraint, message);
  }
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    const std::string tables = TablesNamedIn(sql);
    throw EngineError(kErrTableFile, (tables.empty() ? std::string("a table file") : "the file of table " + tables) +
                                         " is damaged or not a table: " + message);
  }
  const std::string no_table = "no such table: ";
  if (message.rfind(no_table, 0) == 0) {
    std::string table = message.substr(no_table.size());
    const size_t dot = table.find('.');
    // SQLite may put the schema before the name: "main.orders" is reported as "orders".
    if (dot != std::string::npos) table = table.substr(dot + 1);
    throw EngineError(kErrTableNotFound,
                      "table \"" + table + "\" not found in data directory \"" + directory_ + "\"");
  }
  std::string text = message;
  const int offset = sqlite3_error_offset(db_);
  // The offset is -1 when SQLite cannot point to a place in the text, and the message then gives
  // none.
  if (offset >= 0 && static_cast<size_t>(offset) <= sql.size()) {
    std::string statement = sql;
    while (!statement.empty() && std::isspace(static_cast<unsigned char>(statement.back()))) {
      statement.pop_back();
    }
    // SQLite counts bytes from 0 and the message from 1, so offset 14 is shown as position 15.
    // Trimming the end of the statement does not shift it.
    text += " at position " + std::to_string(offset + 1) + " of: " + statement;
  }
  throw EngineError(kErrSql, text);
}

}  // namespace qbx::engine
