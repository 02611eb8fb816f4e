// SQLite's result codes and messages turned into the engine's numbered errors, with texts that name
// the tables and columns concerned rather than SQLite's schemas.
#ifndef QBX_ENGINE_LOCAL_SQLITE_ERRORS_H_
#define QBX_ENGINE_LOCAL_SQLITE_ERRORS_H_

#include <optional>
#include <string>

#include "engine/errors.h"

struct sqlite3;

namespace qbx::engine {

class AttachedTables;
class SqlText;

// The failure `rc` of SQLite's file layer on `db` (a full disk, a file-size limit, a read-only file
// or file system, an I/O error, a file that cannot be opened) as the engine's error (kErrWrite),
// saying which of them it was, for `what` ("table \"t\"", "table file \"D:\\t.qdt\""); nothing
// when `rc` is not such a failure.
std::optional<EngineError> FileLayerError(sqlite3* db, int rc, const std::string& what);

// Throws the EngineError for the failure `rc` of statement `sql` on the session's connection `db`,
// whose attached tables are `tables`.
[[noreturn]] void ThrowSqliteError(sqlite3* db, int rc, const SqlText& sql,
                                   const AttachedTables& tables);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_SQLITE_ERRORS_H_
