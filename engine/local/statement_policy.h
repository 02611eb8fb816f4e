// The statements the engine admits from a host, and the fence inside SQLite that holds every
// statement SQLite compiles (a trigger's too) to the same list: no file is attached, no pragma
// outside the list runs, no schema object but tables and indexes is made.
#ifndef QBX_ENGINE_LOCAL_STATEMENT_POLICY_H_
#define QBX_ENGINE_LOCAL_STATEMENT_POLICY_H_

#include <string>

#include "engine/errors.h"

struct sqlite3;

namespace qbx::engine {

class SqlText;

// Throws EngineError (kErrSql) naming `statement` when it is none of the statements the engine
// admits: SELECT, WITH, VALUES, INSERT, UPDATE, DELETE, REPLACE, CREATE [UNIQUE] INDEX, DROP
// INDEX, BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT, RELEASE and the read-only PRAGMAs of the list.
// CREATE TABLE, DROP TABLE and ALTER TABLE are the engine's own and are recognised before.
void CheckAdmitted(const SqlText& statement);

// The failure for a statement not admitted, naming it and what the engine admits.
EngineError NotAdmitted(const std::string& statement);

// What a connection's fence lets through besides the host's statements.
struct Fence {
  // The engine's own statements run (attaching and detaching files, adding a column).
  bool engine_statement = false;
  // The connection builds a new table file: it may create the table and fill qbx_columns.
  bool builds_table = false;
};

// Installs SQLite's authorizer on `db`, reading `fence` at each check.
// REQUIRES: `fence` outlives the connection or the next call.
void InstallFence(sqlite3* db, const Fence* fence);

// Sets `fence->engine_statement` for the life of this object.
class EngineStatement {
 public:
  explicit EngineStatement(Fence* fence) : fence_(fence), was_(fence->engine_statement) {
    fence_->engine_statement = true;
  }
  ~EngineStatement() { fence_->engine_statement = was_; }
  EngineStatement(const EngineStatement&) = delete;
  EngineStatement& operator=(const EngineStatement&) = delete;

 private:
  Fence* fence_;
  bool was_;
};

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_STATEMENT_POLICY_H_
