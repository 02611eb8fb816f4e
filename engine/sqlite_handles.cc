// The engine's SQLite handles and the wait for another process's lock.
#include "engine/sqlite_handles.h"

#include <sqlite3.h>

#include <thread>

#include "engine/errors.h"
#include "engine/functions.h"
#include "os/os.h"

namespace qbx::engine {

// Opens table files and runs SQL on them, turning SQLite's failures into EngineError.
// OpenTableFile installs the connection's LockWait, whose handler SQLite then calls while a lock
// blocks it: 1 means try again, 0 gives up as busy.
int LockWait::Handler(void* self, int count) {
  LockWait* wait = static_cast<LockWait*>(self);
  const auto now = std::chrono::steady_clock::now();
  // SQLite counts from 0 for each new lock, so the time limit restarts here.
  if (count == 0) wait->start = now;
  if (now - wait->start >= std::chrono::milliseconds(kLockWaitMs)) return 0;
  // Short sleeps first: most locks are held for a single statement.
  const int ms = count < 10 ? 1 : count < 40 ? 5 : 20;
  // The first 40 sleeps ask for 10 × 1 + 30 × 5 = 160 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 1;
}

// SQLite keeps this pointer, so the LockWait must not move while the connection can still wait.
void LockWait::Install(sqlite3* db) { sqlite3_busy_handler(db, &LockWait::Handler, this); }

// The v2 close accepts null and waits for unfinalized statements.
FileConnection::~FileConnection() { sqlite3_close_v2(db); }

Statement::~Statement() { sqlite3_finalize(stmt); }

void OpenTableFile(const std::string& path, int flags, FileConnection* c) {
  // A failed open usually still leaves a handle, needed for the error text and closed by
  // FileConnection.
  if (sqlite3_open_v2(os::SqliteFileName(path).c_str(), &c->db, flags, nullptr) != SQLITE_OK ||
      RegisterFunctions(c->db) != SQLITE_OK) {
    throw EngineError(kErrTableFile,
                      "cannot open table file \"" + path +
                          "\": " + (c->db != nullptr ? sqlite3_errmsg(c->db) : "out of memory"));
  }
  c->wait.Install(c->db);
}

void ExecOn(sqlite3* db, const std::string& sql, const std::string& file) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied before the message is freed.
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw EngineError(kErrSql, "table file \"" + file + "\": " + text);
  }
}

}  // namespace qbx::engine
