// Attaching table files to a session's connection as statements need them, and letting go of them.
#include "engine/attached_tables.h"

#include <sqlite3.h>

#include <algorithm>

#include "engine/errors.h"
#include "engine/schema.h"
#include "engine/sql_text.h"
#include "engine/sqlite_handles.h"
#include "engine/table_files.h"
#include "os/ascii.h"
#include "os/os.h"

namespace qbx::engine {

// Lets one SQLite connection work on a directory of table files by attaching each needed file as a
// schema named after the table in lower case. Attach does the main work: it lists the directory,
// lets go of stale files, stamps the tables in use and attaches the missing ones, dropping the
// least recently used at the limit. SchemaOf goes through it for a single table. attached_ mirrors
// what the connection holds and types_ caches column types per schema, so an entry leaves both
// maps whenever its schema is detached.
AttachedTables::AttachedTables(sqlite3* db, std::string directory)
    : db_(db), directory_(std::move(directory)) {}

bool AttachedTables::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// The schema must be attached, since the error text looks up its file. Both maps change only after
// SQLite has let go, so a failed detach leaves them matching the connection.
void AttachedTables::DetachOrThrow(const std::string& schema) {
  const std::string sql = "DETACH DATABASE " + QuoteIdent(schema);
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw EngineError(kErrSql, std::string("cannot let go of table file \"") +
                                   attached_.at(schema).file + "\": " + sqlite3_errmsg(db_));
  }
  // attached_ is erased last because Attach may pass a reference to the key stored in it, which
  // dies with the entry.
  types_.erase(schema);
  attached_.erase(schema);
}

void AttachedTables::Detach(const std::string& schema) {
  if (IsAttached(schema)) DetachOrThrow(schema);
}

// Names without a file in the directory are skipped silently; SchemaOf turns that into an error.
// With all set, the call attaches what it can and returns quietly at a transaction or at the
// limit, where named tables would throw.
void AttachedTables::Attach(const std::vector<std::string>& names, bool all) {
  const std::map<std::string, std::string> files = ListTableFiles(directory_);
  std::vector<std::string> wanted;
  if (all) {
    for (const auto& [lower, file] : files) wanted.push_back(lower);
  } else {
    for (const std::string& name : names) {
      const std::string lower = os::AsciiLower(name);
      if (files.count(lower) != 0) wanted.push_back(lower);
    }
  }
  // Tables whose file went away or was replaced (dropped, and perhaps made again, by another
  // session) are let go: writing on would write into a removed file.
  for (auto it = attached_.begin(); it != attached_.end() && !InTransaction();) {
    auto file = files.find(it->first);
    bool gone = file == files.end() || file->second != it->second.file;
    // Only wanted tables are asked whether their file has moved. If SQLite cannot tell, moved
    // stays 0 and the table is kept.
    if (!gone && std::find(wanted.begin(), wanted.end(), it->first) != wanted.end()) {
      int moved = 0;
      sqlite3_file_control(db_, it->first.c_str(), SQLITE_FCNTL_HAS_MOVED, &moved);
      gone = moved != 0;
    }
    // The key is copied and the iterator advanced first, because detaching erases the entry it
    // points to.
    const std::string schema = it->first;
    ++it;
    if (gone) DetachOrThrow(schema);
  }
  // All tables of one call share a stamp, which protects them from being dropped to make room for
  // each other.
  const uint64_t stamp = ++use_counter_;
  std::vector<std::string> missing;
  for (const std::string& lower : wanted) {
    auto it = attached_.find(lower);
    if (it != attached_.end()) {
      it->second.last_used = stamp;
    } else if (std::find(missing.begin(), missing.end(), lower) == missing.end()) {
      // A table named twice, perhaps in different case, is listed once, as a second attach under
      // the same schema name would fail.
      missing.push_back(lower);
    }
  }
  if (missing.empty()) return;
  if (InTransaction()) {
    if (all) return;
    throw EngineError(kErrTransaction,
                      "table \"" + TableNameOfFile(files.at(missing.front())) +
                          "\" cannot join the transaction under way: a transaction uses the tables "
                          "that existed when it began (at most " +
                          std::to_string(kMaxAttached) + "); commit or roll back first");
  }
  for (const std::string& lower : missing) {
    if (attached_.size() >= kMaxAttached) {
      // With a limit of 3 and tables stamped 4, 7 and 6, call 8 wanting a fourth drops the one
      // stamped 4. If the oldest already bears stamp 8, every attached table belongs to this call
      // and none can go.
      auto oldest = std::min_element(attached_.begin(), attached_.end(), [](auto& a, auto& b) {
        return a.second.last_used < b.second.last_used;
      });
      if (oldest->second.last_used == stamp) {
        if (all) return;
        throw EngineError(kErrTooManyTables, "a statement may use at most " +
                                                 std::to_string(kMaxAttached) + " tables");
      }
      DetachOrThrow(oldest->first);
    }
    const std::string& file = files.at(lower);
    Statement attach;
    const std::string path = os::SqliteFileName(os::JoinPath(directory_, file));
    sqlite3_prepare_v2(db_, "ATTACH DATABASE ?1 AS ?2", -1, &attach.stmt, nullptr);
    // Bound values need no quoting, whatever characters the path holds.
    sqlite3_bind_text(attach.stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(attach.stmt, 2, lower.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(attach.stmt) != SQLITE_DONE) {
      throw EngineError(kErrTableFile, "cannot open table file \"" +
                                           os::JoinPath(directory_, file) +
                                           "\": " + sqlite3_errmsg(db_));
    }
    // Recorded only once the attach has succeeded; tables attached earlier in the loop stay
    // attached if a later one throws.
    attached_[lower] = Attached{file, stamp};
  }
}

// Each call takes a new stamp, so at the limit a later call may let go of a schema returned by an
// earlier one.
std::string AttachedTables::SchemaOf(const std::string& table) {
  Attach({table}, false);
  const std::string lower = os::AsciiLower(table);
  if (!IsAttached(lower)) throw TableNotFound(table, directory_);
  return lower;
}

// Unlike DetachOrThrow, a refusal here is no error: the entry stays in both maps and the loop
// moves on.
void AttachedTables::DetachUnused() {
  for (auto it = attached_.begin(); it != attached_.end();) {
    const std::string sql = "DETACH DATABASE " + QuoteIdent(it->first);
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      ++it;  // still in use; let go of it next time
      continue;
    }
    types_.erase(it->first);
    it = attached_.erase(it);
  }
}

std::string AttachedTables::TableName(const std::string& schema) const {
  return TableNameOfFile(attached_.at(schema).file);
}

// The first request for a schema reads the types of all its columns into types_, and later ones
// are answered from there. Null names and unknown columns give an empty string.
std::string AttachedTables::DeclaredType(const char* schema, const char* column) const {
  if (schema == nullptr || column == nullptr) return "";
  const std::string key = os::AsciiLower(schema);
  auto cached = types_.find(key);
  if (cached == types_.end()) {
    std::map<std::string, std::string> columns;
    if (IsAttached(key)) {
      Statement s;
      const std::string sql = "SELECT name, type FROM " + QuoteIdent(key) + "." + kColumnsTable;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s.stmt) == SQLITE_ROW) {
          columns[os::AsciiLower(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0)))] =
              reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 1));
        }
      }
    }
    cached = types_.emplace(key, std::move(columns)).first;
  }
  auto type = cached->second.find(os::AsciiLower(column));
  return type == cached->second.end() ? "" : type->second;
}

std::string AttachedTables::NamedIn(const std::string& sql) const {
  std::vector<std::string> names;
  for (const std::string& ident : Identifiers(sql)) {
    auto it = attached_.find(os::AsciiLower(ident));
    if (it == attached_.end()) continue;
    const std::string name = "\"" + TableNameOfFile(it->second.file) + "\"";
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    // Three names read as "a", "b" or "c", two as "a" or "b", and one stands alone.
    list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  return list;
}

// The preferred schema leads, and it appears a second time if it is also attached.
std::vector<std::string> AttachedTables::Schemas(const std::string& first) const {
  std::vector<std::string> schemas;
  if (!first.empty()) schemas.push_back(os::AsciiLower(first));
  for (const auto& [schema, file] : attached_) schemas.push_back(schema);
  return schemas;
}

}  // namespace qbx::engine
