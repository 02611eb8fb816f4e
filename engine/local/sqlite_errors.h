// SQLite's result codes and messages turned into the engine's numbered errors, with texts that name
// the tables and columns concerned rather than SQLite's schemas.
#ifndef QBX_ENGINE_LOCAL_SQLITE_ERRORS_H_
#define QBX_ENGINE_LOCAL_SQLITE_ERRORS_H_

#include <string>

struct sqlite3;

namespace qbx::engine {

class AttachedTables;
class SqlText;

// Throws the EngineError for the failure `rc` of statement `sql` on the session's connection `db`,
// whose attached tables are `tables`.
[[noreturn]] void ThrowSqliteError(sqlite3* db, int rc, const SqlText& sql,
                                   const AttachedTables& tables);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_SQLITE_ERRORS_H_
