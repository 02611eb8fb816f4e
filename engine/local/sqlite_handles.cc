// The engine's SQLite handles and the wait for another process's lock.
#include "engine/local/sqlite_handles.h"

#include <sqlite3.h>

#include "engine/errors.h"
#include "engine/local/functions.h"
#include "engine/local/sqlite_vfs.h"
#include "os/os.h"

namespace qbx::engine {

int LockWait::Handler(void* self, int count) {
  LockWait* wait = static_cast<LockWait*>(self);
  const uint64_t now = wait->env->NowMicros();
  if (count == 0) wait->start_micros = now;
  if (now - wait->start_micros >= uint64_t{1000} * wait->env->LockWaitMs()) return 0;
  // Short sleeps first: most locks are held for a single statement.
  const int ms = count < 10 ? 1 : count < 40 ? 5 : 20;
  wait->env->SleepForMicroseconds(ms * 1000);
  return 1;
}

void LockWait::Install(sqlite3* db, os::Env* wait_env) {
  env = wait_env;
  sqlite3_busy_handler(db, &LockWait::Handler, this);
}

FileConnection::~FileConnection() { sqlite3_close_v2(db); }

Statement::~Statement() { sqlite3_finalize(stmt); }

void OpenTableFile(os::Env* env, const std::string& path, int flags, FileConnection* c) {
  if (sqlite3_open_v2(os::SqliteFileName(path).c_str(), &c->db, flags, VfsFor(env)) != SQLITE_OK ||
      RegisterFunctions(c->db, env) != SQLITE_OK) {
    throw EngineError(kErrTableFile,
                      "cannot open table file \"" + path +
                          "\": " + (c->db != nullptr ? sqlite3_errmsg(c->db) : "out of memory"));
  }
  c->wait.Install(c->db, env);
}

}  // namespace qbx::engine
