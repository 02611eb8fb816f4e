// The engine's errors for SQLite's failures: locks, value checks, constraints, damaged files,
// missing tables, and the rest as SQL errors with the position SQLite reports.
#include "engine/local/sqlite_errors.h"

#include <sqlite3.h>

#include <atomic>
#include <cctype>

#include "engine/errors.h"
#include "engine/local/attached_tables.h"
#include "engine/local/sqlite_handles.h"
#include "engine/local/statement_policy.h"
#include "engine/sql/schema.h"
#include "engine/sql/sql_text.h"
#include "os/ascii.h"
#include "os/open_guard.h"
#include "os/os.h"

namespace qbx::engine {

// Turns a failed SQLite call into one of the engine's numbered errors. ThrowSqliteError goes
// through the result codes in a fixed order and hands disk and file failures to FileLayerError,
// which returns nothing for other codes so that the search goes on. What is left is recognised by
// how SQLite's message begins, and the remainder becomes a plain SQL error with a position. Both
// functions read the connection's last error, so call them before another SQLite call on that
// connection replaces it. A process-wide counter helps to tell a file size limit from a full disk.
std::optional<EngineError> FileLayerError(sqlite3* db, int rc, const std::string& what) {
  const int primary = rc & 0xff;
  // The extended code says more, where the connection has it for this failure.
  if (rc == primary && (sqlite3_extended_errcode(db) & 0xff) == primary) {
    rc = sqlite3_extended_errcode(db);
  }
  if (primary != SQLITE_FULL && primary != SQLITE_IOERR && primary != SQLITE_READONLY &&
      primary != SQLITE_CANTOPEN) {
    return std::nullopt;
  }
  // SQLite keeps the operating system's own code for the last file failure; it separates causes
  // that share one SQLite result code.
  const uint32_t system = os::FromSystemError(sqlite3_system_errno(db));
  auto said = [&](const std::string& words) {
    return EngineError(kErrWrite, "cannot write " + what + ": " + words);
  };
  // A write that crossed the process's file size limit since the last failure reported.
  static std::atomic<uint64_t> limit_signals_seen{0};
  const uint64_t limit_signals = os::FileSizeLimitSignals();
  // The exchange runs only for FULL and IOERR, so other failures leave a new signal unclaimed. A
  // count that went from 0 to 1 makes the first such failure a limit failure; the next one finds 1
  // already seen and is judged by its system code alone.
  const bool past_limit = (primary == SQLITE_FULL || primary == SQLITE_IOERR) &&
                          limit_signals_seen.exchange(limit_signals) != limit_signals;
  // This must come before the disk-full test, which takes SQLITE_FULL whatever the system code and
  // would report a full disk instead.
  if (past_limit || system == os::kErrorFileTooLarge) {
    return said("file too large: it would grow past the file size this process may write (" +
                os::ErrorText(os::kErrorFileTooLarge) + ")");
  }
  if (primary == SQLITE_FULL || system == os::kErrorDiskFull) {
    return said("disk full (" + os::ErrorText(os::kErrorDiskFull) + ")");
  }
  // An extended code, recognisable only because rc was widened above. The general read-only branch
  // below would also match it and lose the mention of the journal.
  if (rc == SQLITE_READONLY_ROLLBACK) {
    return EngineError(kErrWrite,
                       what +
                           " holds an unfinished write that must be rolled back from its "
                           "journal, which cannot be done here: the file cannot be written "
                           "(a read-only file or read-only file system)");
  }
  if (primary == SQLITE_READONLY) {
    return said(system == os::kErrorWriteProtect || system == os::kErrorSuccess
                    ? "read-only file system, or a read-only file"
                    : "read-only file (" + os::ErrorText(system) + ")");
  }
  if (primary == SQLITE_IOERR) {
    // Without a system code, SQLite's own message is the only detail there is.
    return said("the system failed to read or write it: " +
                (system != os::kErrorSuccess
                     ? os::ErrorText(system) + " (error " + std::to_string(system) + ")"
                     : std::string(sqlite3_errmsg(db))));
  }
  if (primary == SQLITE_CANTOPEN) {
    return EngineError(
        kErrWrite, "cannot open " + what + ": " +
                       (system != os::kErrorSuccess ? os::ErrorText(system) : sqlite3_errmsg(db)));
  }
  return std::nullopt;
}

void ThrowSqliteError(sqlite3* db, int rc, const SqlText& statement, const AttachedTables& tables) {
  const std::string& sql = statement.text();
  const int primary = rc & 0xff;
  const std::string message = sqlite3_errmsg(db);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    const std::string named = tables.NamedIn(statement);
    std::string text = (named.empty() ? "a table" : "table " + named) +
                       " is locked by another process or statement";
    // Inside a transaction SQLite refuses at once when waiting could never end: both sides would
    // wait for the other. Only giving up the transaction lets the other side go on.
    text += sqlite3_get_autocommit(db) == 0
                ? "; the transaction cannot go on, roll it back and try again"
                : "; gave up after " + std::to_string(tables.lock_wait_ms() / 1000) + " seconds";
    throw EngineError(kErrLocked, text + " (" + message + ")");
  }
  if (primary == SQLITE_CONSTRAINT) {
    const std::string check = std::string("CHECK constraint failed: ") + kFitCheckPrefix;
    if (message.rfind(check, 0) == 0) {
      const std::string column = message.substr(check.size());
      // The table written is the one whose column refused; failing that, any with the column.
      std::string where;
      for (const std::string& schema : tables.Schemas(WrittenTable(statement))) {
        if (!tables.IsAttached(schema)) continue;
        const std::string type = tables.DeclaredType(schema.c_str(), column.c_str());
        if (!type.empty()) {
          where = " (" + type + ") of table \"" + tables.TableName(schema) + "\"";
          break;
        }
      }
      throw EngineError(kErrValueDoesNotFit, "a value does not fit column \"" + column + "\"" +
                                                 where + ": it was refused, nothing was stored");
    }
    throw EngineError(kErrConstraint, Quoted(message));
  }
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    const std::string named = tables.NamedIn(statement);
    throw EngineError(kErrTableFile,
                      (named.empty() ? std::string("a table file") : "the file of table " + named) +
                          " is damaged or not a table: " + Quoted(message));
  }
  if (primary == SQLITE_AUTH) throw NotAdmitted(sql);
  if (primary == SQLITE_INTERRUPT) {
    throw EngineError(kErrInterrupted,
                      "the statement was interrupted (Ctrl+C); nothing it changed is kept");
  }
  bool moved = sqlite3_extended_errcode(db) == SQLITE_READONLY_DBMOVED;
  for (const std::string& schema : tables.Schemas(WrittenTable(statement))) {
    int has_moved = 0;
    if (primary == SQLITE_READONLY && !moved && tables.IsAttached(schema) &&
        sqlite3_file_control(db, schema.c_str(), SQLITE_FCNTL_HAS_MOVED, &has_moved) == SQLITE_OK) {
      moved = has_moved != 0;
    }
  }
  if (moved) {
    // Another process dropped the table (and perhaps made it again) while the statement ran.
    const std::string written = WrittenTable(statement);
    const std::string named = tables.NamedIn(statement);
    const std::string table = !written.empty() ? "table \"" + written + "\""
                              : named.empty()  ? std::string("a table")
                                               : "table " + named;
    throw EngineError(kErrTableNotFound,
                      table +
                          " was dropped by another process while the statement ran, in data "
                          "directory \"" +
                          tables.directory() + "\": nothing was changed");
  }
  if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && os::OpenGuard::Refused()) {
    // A file of a table (or its journal) became a link out of what the session admits.
    const std::string named = tables.NamedIn(statement);
    throw EngineError(kErrNotShared, (named.empty() ? std::string("a table") : "table " + named) +
                                         " lies outside the shares of this server");
  }
  {
    const std::string written = WrittenTable(statement);
    const std::string named = tables.NamedIn(statement);
    std::optional<EngineError> failed =
        FileLayerError(db, rc,
                       !written.empty() ? "table \"" + written + "\""
                       : named.empty()  ? std::string("a table file")
                                        : "table " + named);
    if (failed) throw *failed;
  }
  const std::string no_table = "no such table: ";
  const std::string no_schema = "unknown database ";
  if (message.rfind(no_schema, 0) == 0) {
    throw EngineError(kErrSql, SchemaPrefixRefusal(message.substr(no_schema.size()) + ".") +
                                   ", in: " + Quoted(sql));
  }
  if (message.rfind(no_table, 0) == 0) {
    std::string table = message.substr(no_table.size());
    const size_t dot = table.find('.');
    if (dot != std::string::npos) {
      // main.t, temp.t, other.t: a table is only ever in its own file, under its own name.
      if (!os::EqualNoCase(table.substr(0, dot), table.substr(dot + 1))) {
        throw EngineError(kErrSql, SchemaPrefixRefusal(table) + ", in: " + Quoted(sql));
      }
      table = table.substr(dot + 1);
    }
    // A file of that name that is no table of the engine is named, with why it is none.
    if (const EngineError* why = tables.WhyNotATable(table)) throw *why;
    throw TableNotFound(table, tables.directory());
  }
  std::string text = Quoted(message);
  const int offset = sqlite3_error_offset(db);
  if (offset >= 0 && static_cast<size_t>(offset) <= sql.size()) {
    std::string statement = sql;
    while (!statement.empty() && std::isspace(static_cast<unsigned char>(statement.back()))) {
      statement.pop_back();
    }
    text += " at position " + std::to_string(offset + 1) +
            " of: " + Quoted(statement, static_cast<size_t>(offset));
  }
  throw EngineError(kErrSql, text);
}

}  // namespace qbx::engine
