// The engine's errors for SQLite's failures: locks, value checks, constraints, damaged files,
// missing tables, and the rest as SQL errors with the position SQLite reports.
#include "engine/local/sqlite_errors.h"

#include <sqlite3.h>

#include <cctype>

#include "engine/errors.h"
#include "engine/local/attached_tables.h"
#include "engine/local/sqlite_handles.h"
#include "engine/local/statement_policy.h"
#include "engine/sql/schema.h"
#include "engine/sql/sql_text.h"

namespace qbx::engine {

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
    throw EngineError(kErrConstraint, message);
  }
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    const std::string named = tables.NamedIn(statement);
    throw EngineError(kErrTableFile,
                      (named.empty() ? std::string("a table file") : "the file of table " + named) +
                          " is damaged or not a table: " + message);
  }
  if (primary == SQLITE_AUTH) throw NotAdmitted(sql);
  const std::string no_table = "no such table: ";
  if (message.rfind(no_table, 0) == 0) {
    std::string table = message.substr(no_table.size());
    const size_t dot = table.find('.');
    if (dot != std::string::npos) table = table.substr(dot + 1);
    // A file of that name that is no table of the engine is named, with why it is none.
    if (const EngineError* why = tables.WhyNotATable(table)) throw *why;
    throw TableNotFound(table, tables.directory());
  }
  std::string text = message;
  const int offset = sqlite3_error_offset(db);
  if (offset >= 0 && static_cast<size_t>(offset) <= sql.size()) {
    std::string statement = sql;
    while (!statement.empty() && std::isspace(static_cast<unsigned char>(statement.back()))) {
      statement.pop_back();
    }
    text += " at position " + std::to_string(offset + 1) + " of: " + statement;
  }
  throw EngineError(kErrSql, text);
}

}  // namespace qbx::engine
