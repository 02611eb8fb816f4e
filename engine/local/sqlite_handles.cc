// The engine's SQLite handles and the wait for another process's lock.
#include "engine/local/sqlite_handles.h"

#include <sqlite3.h>

#include "engine/errors.h"
#include "engine/local/functions.h"
#include "engine/local/sqlite_vfs.h"
#include "os/ascii.h"
#include "os/os.h"
#include "os/process.h"

namespace qbx::engine {

// Holds the small pieces that opening a table file needs: a timed wait for locks, owners that
// close connections and finalize statements, and the building of file names for SQLite.
// OpenTableFile joins them, so that a connection it returns has the engine's functions and the
// lock wait installed.
int LockWait::Handler(void* self, int count) {
  LockWait* wait = static_cast<LockWait*>(self);
  const uint64_t now = wait->env->NowMicros();
  if (count == 0) wait->start_micros = now;
  // Returning 0 makes SQLite give up with its busy error, 1 makes it try again. The limit is
  // tested before sleeping, so a wait can overrun it by about one sleep.
  if (now - wait->start_micros >= uint64_t{1000} * wait->env->LockWaitMs()) return 0;
  // Short sleeps first: most locks are held for a single statement.
  const int ms = count < 10 ? 1 : count < 40 ? 5 : 20;
  // Ten sleeps of 1 ms and thirty of 5 ms cover about the first 160 ms; after that each is 20 ms.
  wait->env->SleepForMicroseconds(ms * 1000);
  return 1;
}

void LockWait::Install(sqlite3* db, os::Env* wait_env) {
  env = wait_env;
  // SQLite keeps this pointer, so the LockWait must stay at its address while the connection can
  // still run statements.
  sqlite3_busy_handler(db, &LockWait::Handler, this);
}

int StatementClock::Handler(void* self) {
  if (os::TakeInterruptRequest()) return 1;
  StatementClock* clock = static_cast<StatementClock*>(self);
  if (clock->deadline_micros != 0 && clock->env->NowMicros() >= clock->deadline_micros) {
    clock->timed_out = true;
    return 1;
  }
  return 0;
}

void StatementClock::Install(sqlite3* db, os::Env* clock_env) {
  // SQLite's virtual machine steps between two looks: a few microseconds, so that Ctrl+C or the
  // deadline stops even a statement that never yields a row at once.
  constexpr int kSteps = 1000;
  env = clock_env;
  sqlite3_progress_handler(db, kSteps, &StatementClock::Handler, this);
}

FileConnection::~FileConnection() { sqlite3_close_v2(db); }

Statement::~Statement() { sqlite3_finalize(stmt); }

std::string ExistingFileUri(const std::string& path, bool read_only) {
  // Separators become slashes a character at a time, before the path leaves the host's code page:
  // a double-byte character's trail byte may be a backslash's, and stays as it is.
  std::string slashed = path;
  os::ForEachPathCharacter(path, [&](size_t at, size_t length) {
    if (length == 1 && path[at] == '\\') slashed[at] = '/';
  });
  std::string name;
  for (const char c : os::SqliteFileName(slashed)) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      name += '%';
      name += kHex[static_cast<unsigned char>(c) >> 4];
      name += kHex[c & 0xf];
    } else {
      name += c;
    }
  }
  // An absolute path goes after an empty authority; a drive letter after a slash.
  const bool drive = name.size() > 1 && name[1] == ':';
  const std::string start = !name.empty() && name[0] == '/' ? "file://"
                            : drive                         ? "file:///"
                                                            : "file:";
  return start + name + (read_only ? "?mode=ro" : "?mode=rw");
}

void OpenTableFile(os::Env* env, const std::string& path, int flags, FileConnection* c) {
  const std::string name = (flags & SQLITE_OPEN_CREATE) != 0
                               ? os::SqliteFileName(path)
                               : ExistingFileUri(path, (flags & SQLITE_OPEN_READONLY) != 0);
  if (sqlite3_open_v2(name.c_str(), &c->db, flags | SQLITE_OPEN_URI, VfsFor(env)) != SQLITE_OK ||
      RegisterFunctions(c->db, env) != SQLITE_OK) {
    // The handle stays in `c` even on failure: its message is read here, and the destructor closes
    // it.
    throw EngineError(kErrTableFile,
                      "cannot open table file \"" + path +
                          "\": " + (c->db != nullptr ? sqlite3_errmsg(c->db) : "out of memory"));
  }
  c->wait.Install(c->db, env);
}

void LeaveWriteAheadLog(sqlite3* db) {
  bool wal = false;
  {
    Statement mode;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode.stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(mode.stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(mode.stmt, 0);
      wal = text != nullptr && os::EqualNoCase(reinterpret_cast<const char*>(text), "wal");
    }
  }
  // The inner block has finalized its statement by now; the journal mode cannot change while one
  // is still running.
  if (wal) sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
}

}  // namespace qbx::engine
