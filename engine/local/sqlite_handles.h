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

// A session's statement clock: SQLite's progress handler, called every few microseconds while a
// statement runs, stops the statement (SQLITE_INTERRUPT) on the host's Ctrl+C request and, while
// a deadline is armed, once the Env's clock passes it. Armed only while the session's own
// statement runs in SQLite, so that the engine's statements around it (letting go of tables)
// never stop for it.
struct StatementClock {
  os::Env* env = nullptr;
  uint64_t deadline_micros = 0;  // 0: none armed
  bool timed_out = false;        // the last stop was for the deadline

  static int Handler(void* self);
  void Install(sqlite3* db, os::Env* clock_env);
  // The deadline of a statement that starts now, `limit_ms` long (0: none).
  uint64_t DeadlineFor(int64_t limit_ms) const {
    return limit_ms > 0 ? env->NowMicros() + static_cast<uint64_t>(limit_ms) * 1000 : 0;
  }

  // Arms `deadline` (0: none) while it lives.
  struct Armed {
    StatementClock* clock;
    Armed(StatementClock* c, uint64_t deadline) : clock(c) {
      clock->deadline_micros = deadline;
      clock->timed_out = false;
    }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    ~Armed() { clock->deadline_micros = 0; }
  };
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

// The name by which SQLite opens the existing file at host path `path` and never creates it: a URI
// with mode=rw (mode=ro when `read_only`). A connection that is to read it, or attaches it, is
// opened with SQLITE_OPEN_URI.
std::string ExistingFileUri(const std::string& path, bool read_only = false);

// Opens the file at host path `path` with SQLite's open `flags`, the lock wait of `env` and the
// engine's functions installed. Without SQLITE_OPEN_CREATE only an existing file is opened (a
// file removed in the meantime is not made again). Opened for writing, the first read rolls back
// what a process that died writing the file left in its journal. Throws EngineError
// (kErrTableFile) naming the file.
void OpenTableFile(os::Env* env, const std::string& path, int flags, FileConnection* connection);

// Puts the file open on `db` back from write-ahead-log mode (as another program may leave it) to a
// rollback journal, its log written into it first, so that no -wal or -shm file stays beside it.
// A file whose log another process still uses stays as it is.
void LeaveWriteAheadLog(sqlite3* db);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_SQLITE_HANDLES_H_
