// Attaching table files to a session's connection as statements need them, and letting go of them.
#include "engine/local/attached_tables.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

#include "engine/errors.h"
#include "engine/local/sqlite_errors.h"
#include "engine/local/sqlite_handles.h"
#include "engine/local/sqlite_vfs.h"
#include "engine/local/statement_policy.h"
#include "engine/local/table_files.h"
#include "engine/sql/schema.h"
#include "engine/sql/sql_text.h"
#include "os/ascii.h"
#include "os/open_guard.h"
#include "os/os.h"

namespace qbx::engine {
namespace {

// The failure `rc` of `db` says that the file it opened was removed from its path, and another
// put there, before the file could be read (the engine's VFS checks it with the first lock).
bool Replaced(sqlite3* db, int rc) {
  return rc == SQLITE_READONLY_DBMOVED ||
         (db != nullptr && sqlite3_extended_errcode(db) == SQLITE_READONLY_DBMOVED);
}

}  // namespace

// Keeps the table files that statements name attached to one SQLite connection, each as a schema
// named by its lower-case table name. Attach compares the names with the files in the directory,
// lets go of files that went away, makes room and calls AttachFile for the rest. AttachFile checks
// a file through a separate connection before the session attaches it, and records a file that is
// no table in foreign_ so that the reason can be given later. The declared types and code pages
// are cached by schema and must be dropped together with the attachment.
AttachedTables::AttachedTables(os::Env* env, sqlite3* db, std::string directory, Fence* fence,
                               FileFilter admits)
    : env_(env),
      db_(db),
      directory_(std::move(directory)),
      fence_(fence),
      admits_(std::move(admits)) {}

void AttachedTables::ThrowLocked(const std::string& table) const {
  throw EngineError(kErrLocked, "table \"" + table +
                                    "\" is locked by another process; gave up after " +
                                    std::to_string(lock_wait_ms() / 1000) + " seconds");
}

// SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK, also when it rolls back
// by itself after an error, so asking it is surer than keeping a flag.
bool AttachedTables::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// The caches go only once SQLite has let go of the file. If they stayed, another file attached
// later under the same name would get the old types and code page. On failure nothing changes.
bool AttachedTables::TryDetach(const std::string& schema) {
  EngineStatement own(fence_);
  const std::string sql = "DETACH DATABASE " + QuoteIdent(schema);
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  types_.erase(schema);
  code_pages_.erase(schema);
  attached_.erase(schema);
  return true;
}

// Requires the schema to be attached, since at() throws otherwise. The file name is copied first
// because a successful detach erases the entry it comes from.
void AttachedTables::DetachOrThrow(const std::string& schema) {
  const std::string file = attached_.at(schema).file;
  if (!TryDetach(schema)) {
    throw EngineError(kErrSql,
                      "cannot let go of table file \"" + file + "\": " + sqlite3_errmsg(db_));
  }
}

void AttachedTables::Detach(const std::string& schema) {
  if (IsAttached(schema)) DetachOrThrow(schema);
}

// Lets go of one table, the one unused for longest that SQLite will release. Tables with the
// current stamp are needed by the statement at hand and are passed over: with stamps 3, 5 and 7
// and the current stamp 7, it tries 3, then 5, then throws.
void AttachedTables::MakeRoom(uint64_t stamp) {
  std::vector<std::pair<uint64_t, std::string>> by_age;
  for (const auto& [schema, attached] : attached_) {
    if (attached.last_used != stamp) by_age.emplace_back(attached.last_used, schema);
  }
  std::sort(by_age.begin(), by_age.end());
  // Inside a transaction SQLite keeps every file the transaction used; one it did not is free.
  for (const auto& [age, schema] : by_age) {
    if (TryDetach(schema)) return;
  }
  const std::string limit = std::to_string(kMaxAttached);
  if (InTransaction()) {
    throw EngineError(kErrTooManyTables, "a transaction may use at most " + limit +
                                             " tables, and this one uses " + limit +
                                             " already: commit or roll back first");
  }
  throw EngineError(kErrTooManyTables, "a statement may use at most " + limit + " tables");
}

void AttachedTables::AttachFile(const std::string& lower, const std::string& file, uint64_t stamp) {
  const std::string host_path = os::JoinPath(directory_, file);
  const std::string table = TableNameOfFile(file);
  const std::string what = "table file \"" + host_path + "\"";
  try {
    CheckAdmittedFile(admits_, host_path, table);
  } catch (const EngineError& e) {
    foreign_.insert_or_assign(lower, e);
    checked_.erase(lower);
    return;
  }
  // The opens below are refused too when the file changed into a link out since the check.
  os::OpenGuard guard(&admits_);
  // A file that went between the look-up and its opening (dropped, perhaps made again since): no
  // table of that name at that moment.
  auto vanished = [&](sqlite3* db, int rc) {
    if (!os::RegularFileExists(host_path) || Replaced(db, rc)) return true;
    if (db == nullptr || ((rc & 0xff) != SQLITE_CANTOPEN && (rc & 0xff) != SQLITE_IOERR)) {
      return false;
    }
    const uint32_t system = os::FromSystemError(sqlite3_system_errno(db));
    return system == os::kErrorFileNotFound || system == os::kErrorPathNotFound;
  };
  std::string why;
  os::FileIdentity identity;
  auto checked = checked_.find(lower);
  const bool known = checked != checked_.end() && os::GetFileIdentity(host_path, &identity) &&
                     checked->second.SameAs(identity);
  if (!known) {
    checked_.erase(lower);
    // A table file holds its table and the columns table. It is looked at through a connection
    // of its own: a read through the session inside a transaction would hold the file's read
    // lock until the transaction ends. The connection may write: its first read rolls back what a
    // process that died writing the file left in its journal, and a file that another program
    // left in write-ahead-log mode goes back to a rollback journal, its log written into it, so
    // that no -wal or -shm file stays beside the table.
    FileConnection c;
    Statement check;
    const std::string sql = std::string(
                                "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                                "(name = ?1 COLLATE NOCASE OR name = '") +
                            kColumnsTable + "')";
    const bool opened =
        sqlite3_open_v2(ExistingFileUri(host_path).c_str(), &c.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, VfsFor(env_)) == SQLITE_OK;
    if (opened) c.wait.Install(c.db, env_);
    int rc =
        opened ? sqlite3_prepare_v2(c.db, sql.c_str(), -1, &check.stmt, nullptr) : SQLITE_CANTOPEN;
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(check.stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(check.stmt);
    }
    if (rc == SQLITE_ROW) {
      if (sqlite3_column_int(check.stmt, 0) != 2) {
        why = "it holds no table \"" + table + "\" with its " + kColumnsTable;
      }
    } else {
      if (os::OpenGuard::Refused()) {
        foreign_.insert_or_assign(lower, NotSharedError(table));
        return;
      }
      if (vanished(c.db, rc)) return;
      if ((rc & 0xff) == SQLITE_BUSY) ThrowLocked(table);
      if (c.db == nullptr) throw EngineError(kErrTableFile, what + ": out of memory");
      std::optional<EngineError> failed = FileLayerError(c.db, rc, what);
      if (failed) throw *failed;
      why = sqlite3_errmsg(c.db);
    }
    if (why.empty()) {
      sqlite3_finalize(check.stmt);
      check.stmt = nullptr;
      LeaveWriteAheadLog(c.db);
    }
  }
  if (why.empty()) {
    if (!known) {
      // The file as it is after the look (which may have rolled back a journal), once it has
      // rested long enough that a change would show in its times.
      os::FileIdentity after;
      if (os::GetFileIdentity(host_path, &after) && after.settled) checked_[lower] = after;
    }
    EngineStatement own(fence_);
    Statement attach;
    const std::string path = ExistingFileUri(host_path);
    sqlite3_prepare_v2(db_, "ATTACH DATABASE ?1 AS ?2", -1, &attach.stmt, nullptr);
    sqlite3_bind_text(attach.stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(attach.stmt, 2, lower.c_str(), -1, SQLITE_TRANSIENT);
    // Attaching reads the file's schema; SQLite does not wait for a lock there by itself.
    const uint64_t start = env_->NowMicros();
    int rc;
    while ((rc = sqlite3_step(attach.stmt)) != SQLITE_DONE && (rc & 0xff) == SQLITE_BUSY &&
           env_->NowMicros() - start < uint64_t{1000} * lock_wait_ms()) {
      sqlite3_reset(attach.stmt);
      env_->SleepForMicroseconds(5000);
    }
    if (rc == SQLITE_DONE) {
      attached_[lower] = Attached{file, stamp};
      foreign_.erase(lower);
      return;
    }
    checked_.erase(lower);
    if (os::OpenGuard::Refused()) {
      foreign_.insert_or_assign(lower, NotSharedError(table));
      return;
    }
    if (vanished(db_, rc)) return;
    if ((rc & 0xff) == SQLITE_BUSY) ThrowLocked(table);
    std::optional<EngineError> failed = FileLayerError(db_, rc, what);
    if (failed) throw *failed;
    why = sqlite3_errmsg(db_);
  }
  foreign_.insert_or_assign(
      lower, EngineError(kErrTableFile, "file \"" + host_path +
                                            "\" is damaged or not a table of this engine, so it "
                                            "is no table: " +
                                            why));
}

void AttachedTables::LetGoOfMoved() {
  if (InTransaction()) return;
  for (auto it = attached_.begin(); it != attached_.end();) {
    const std::string schema = it->first;
    const std::string path = os::JoinPath(directory_, it->second.file);
    ++it;
    int moved = 0;
    if (sqlite3_file_control(db_, schema.c_str(), SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
      // A file layer that cannot tell (an open file cannot be replaced there): gone is moved.
      moved = os::RegularFileExists(path) ? 0 : 1;
    }
    if (moved != 0) DetachOrThrow(schema);
  }
}

void AttachedTables::Attach(const std::vector<std::string>& names) {
  LetGoOfMoved();
  const uint64_t stamp = ++use_counter_;
  // The tables attached already are marked as used first, so that none of them gives way to
  // another of the same statement.
  std::vector<std::string> wanted;
  for (const std::string& name : names) {
    const std::string lower = os::AsciiLower(name);
    auto it = attached_.find(lower);
    if (it != attached_.end()) {
      it->second.last_used = stamp;
    } else if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
      wanted.push_back(name);
    }
  }
  for (const std::string& name : wanted) {
    const std::string lower = os::AsciiLower(name);
    if (attached_.count(lower) != 0) continue;  // the same table in another letter case
    const std::string file = TableFileName(env_, directory_, name);
    if (file.empty()) {
      foreign_.erase(lower);  // no file of that name, no longer one that is no table
      continue;
    }
    if (attached_.size() >= kMaxAttached) MakeRoom(stamp);
    AttachFile(lower, file, stamp);
  }
}

// Looks in the attached tables first, then opens the other files one by one through connections of
// their own, so that only the file that holds the index takes up an attachment. Returns "" when no
// table has it.
std::string AttachedTables::SchemaOfIndex(const std::string& index) {
  const std::string where = "sqlite_schema WHERE type = 'index' AND name = ?1 COLLATE NOCASE";
  auto holds = [&](sqlite3* db, const std::string& sql) {
    Statement s;
    // A file whose schema cannot be read counts as not holding the index, so the search goes on.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_text(s.stmt, 1, index.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(s.stmt) == SQLITE_ROW;
  };
  for (const auto& [schema, attached] : attached_) {
    if (holds(db_, "SELECT 1 FROM " + QuoteIdent(schema) + "." + where)) return schema;
  }
  for (const auto& [lower, file] : ListTableFiles(env_, directory_)) {
    if (IsAttached(lower)) continue;
    try {
      CheckAdmittedFile(admits_, os::JoinPath(directory_, file), lower);
    } catch (const EngineError&) {
      // A refused file is only one of many searched here, so it is passed over rather than
      // reported.
      continue;
    }
    FileConnection c;
    try {
      OpenTableFile(env_, os::JoinPath(directory_, file), SQLITE_OPEN_READWRITE, &c);
    } catch (const EngineError&) {
      continue;
    }
    if (!holds(c.db, "SELECT 1 FROM " + where)) continue;
    Attach({lower});
    // Attach can return without attaching, for instance when the file has just gone; the search
    // then goes on.
    if (IsAttached(lower)) return lower;
  }
  return "";
}

// The pointer leads into foreign_ and holds only until that entry is replaced or erased by a later
// attach.
const EngineError* AttachedTables::WhyNotATable(const std::string& table) const {
  auto it = foreign_.find(os::AsciiLower(table));
  return it == foreign_.end() ? nullptr : &it->second;
}

// Attaches the table when needed and returns its lower-case name, which is also its schema name. A
// recorded refusal is thrown before the plain "not found", as it tells the user more.
std::string AttachedTables::SchemaOf(const std::string& table) {
  Attach({table});
  const std::string lower = os::AsciiLower(table);
  if (!IsAttached(lower)) {
    if (const EngineError* why = WhyNotATable(lower)) throw *why;
    throw TableNotFound(table, directory_);
  }
  return lower;
}

// The iterator is moved by hand because erase returns the next one. As in TryDetach, the caches
// are dropped only after SQLite has detached the file.
void AttachedTables::DetachUnused() {
  EngineStatement own(fence_);
  for (auto it = attached_.begin(); it != attached_.end();) {
    const std::string sql = "DETACH DATABASE " + QuoteIdent(it->first);
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      ++it;  // still in use; let go of it next time
      continue;
    }
    types_.erase(it->first);
    code_pages_.erase(it->first);
    it = attached_.erase(it);
  }
}

std::string AttachedTables::TableName(const std::string& schema) const {
  return TableNameOfFile(attached_.at(schema).file);
}

std::string AttachedTables::DeclaredType(const char* schema, const char* column) const {
  // SQLite gives null names for a result column that is an expression, which has no declared type.
  if (schema == nullptr || column == nullptr) return "";
  const std::string key = os::AsciiLower(schema);
  auto cached = types_.find(key);
  if (cached == types_.end()) {
    std::map<std::string, std::string> columns;
    if (IsAttached(key)) {
      Statement s;
      const std::string sql = "SELECT name, type FROM " + QuoteIdent(key) + "." + kColumnsTable;
      int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.stmt, nullptr);
      // rc is set back to SQLITE_OK after each row to keep the loop going. It ends as SQLITE_DONE
      // only after a full read, so the one test below catches a failed prepare as well as a failed
      // step.
      while (rc == SQLITE_OK && (rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        columns[os::AsciiLower(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0)))] =
            reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 1));
        rc = SQLITE_OK;
      }
      // Types that could not be read are no types: the result's fields would come out wrong.
      if (rc != SQLITE_DONE) ThrowSqliteError(db_, rc, SqlText(sql), *this);
    }
    cached = types_.emplace(key, std::move(columns)).first;
  }
  auto type = cached->second.find(os::AsciiLower(column));
  return type == cached->second.end() ? "" : type->second;
}

// Unlike in DeclaredType, a failed read is no error: it gives 0, as for a table whose file does
// not say. The 0 is cached too, so the file is not asked again for each column.
unsigned AttachedTables::CodePage(const char* schema) const {
  if (schema == nullptr) return 0;
  const std::string key = os::AsciiLower(schema);
  auto cached = code_pages_.find(key);
  if (cached == code_pages_.end()) {
    unsigned code_page = 0;
    Statement s;
    const std::string sql = "SELECT value FROM " + QuoteIdent(key) + "." + kPropertiesTable +
                            " WHERE name = " + QuoteString(kCodePageProperty);
    if (IsAttached(key) &&
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(s.stmt) == SQLITE_ROW) {
      const long value =
          std::strtol(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0)), nullptr, 10);
      // Text that is no number reads as 0, and a value outside 1 to 65535 becomes 0: "1252" gives
      // 1252, "70000" gives 0.
      code_page = value > 0 && value <= 65535 ? static_cast<unsigned>(value) : 0;
    }
    cached = code_pages_.emplace(key, code_page).first;
  }
  return cached->second;
}

// Lists the attached tables that the statement names, each once, for use in messages: one name
// stands alone, three read "a", "b" or "c", and none gives an empty text.
std::string AttachedTables::NamedIn(const SqlText& sql) const {
  std::vector<std::string> names;
  for (const std::string& ident : Identifiers(sql)) {
    auto it = attached_.find(os::AsciiLower(ident));
    if (it == attached_.end()) continue;
    const std::string name = "\"" + TableNameOfFile(it->second.file) + "\"";
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  return list;
}

// `first` leads the list even when it is not attached; when it is, it appears again among the
// attached schemas.
std::vector<std::string> AttachedTables::Schemas(const std::string& first) const {
  std::vector<std::string> schemas;
  if (!first.empty()) schemas.push_back(os::AsciiLower(first));
  for (const auto& [schema, file] : attached_) schemas.push_back(schema);
  return schemas;
}

}  // namespace qbx::engine
