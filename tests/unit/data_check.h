// What the tests that fail or crash file operations check in a data directory afterwards: the
// session's private main file, and each table file whole, with its rows.
#ifndef QBX_TESTS_UNIT_DATA_CHECK_H_
#define QBX_TESTS_UNIT_DATA_CHECK_H_

#include <sqlite3.h>

#include <string>

#include "engine/local/local_session.h"
#include "os/os.h"

namespace qbx::test {

// True for the name of the private main file an open session keeps in its data directory.
inline bool IsSessionFile(const std::string& name) {
  return os::IsTemporaryNameFor(name, engine::kMainFileTarget);
}

// A table file as the next session finds it: whole when integrity_check says "ok", and then its
// rows in the order of the first column ("1|memo one;2|;"). It is opened for writing, as a session
// does, so a journal left hot by a process that died is rolled back first.
struct TableState {
  bool whole = false;
  std::string rows;
  std::string why;
};

inline TableState ReadTable(const std::string& path, const std::string& table) {
  TableState state;
  sqlite3* db = nullptr;
  auto query = [&](const std::string& sql, std::string* out) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = SQLITE_ROW;
    while (rc == SQLITE_ROW && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        *out += (i == 0 ? "" : "|") + std::string(text != nullptr ? (const char*)text : "");
      }
      *out += ";";
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) state.why = sqlite3_errmsg(db);
    return rc == SQLITE_DONE;
  };
  std::string check;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      query("PRAGMA integrity_check", &check)) {
    state.whole = check == "ok;";
    if (!state.whole) state.why = check;
    if (state.whole) state.whole = query("SELECT * FROM \"" + table + "\" ORDER BY 1", &state.rows);
  } else if (state.why.empty()) {
    state.why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  }
  sqlite3_close(db);
  return state;
}

}  // namespace qbx::test

#endif  // QBX_TESTS_UNIT_DATA_CHECK_H_
