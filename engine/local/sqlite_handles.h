// Owners of SQLite's handles for the engine's own connections and statements, and the wait for a
// lock that another process holds. Every handle the engine opens is held by one of these, so that
// an exception never leaks a connection or leaves a file open.
#ifndef QBX_ENGINE_LOCAL_SQLITE_HANDLES_H_
#define QBX_ENGINE_LOCAL_SQLITE_HANDLES_H_

#include <cstdint>
#include <string>

#include "os/env.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qbx::engine {

// How long a connection has been waiting for a lock held by another process, on the clock of its
// Env, which also says how long to wait (Env::LockWaitMs). SQLite calls the handler again and
// again while one lock is refused, with a count that starts at 0.
struct LockWait {
  os::Env* env = nullptr;
  uint64_t start_micros = 0;

  static int Handler(void* self, int count);
  void Install(sqlite3* db, os::Env* wait_env);
};

// A connection to one table file, closed when it goes away.
struct FileConnection {
  sqlite3* db = nullptr;
  LockWait wait;
  FileConnection() = default;
  FileConnection(const FileConnection&) = delete;
  FileConnection& operator=(const FileConnection&) = delete;
  ~FileConnection();
};

// A prepared statement, finalized when it goes away.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : stmt(s) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();
};

// Opens the file at host path `path` with SQLite's open `flags`, the lock wait of `env` and the
// engine's functions installed. Throws EngineError (kErrTableFile) naming the file.
void OpenTableFile(os::Env* env, const std::string& path, int flags, FileConnection* connection);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_SQLITE_HANDLES_H_
