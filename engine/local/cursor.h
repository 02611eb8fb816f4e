// An open result set of the local engine: a stream of rows over one SQLite statement, with the
// declared types of the table columns its values come from.
#ifndef QBX_ENGINE_LOCAL_CURSOR_H_
#define QBX_ENGINE_LOCAL_CURSOR_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/client.h"
#include "engine/convert/row_source.h"
#include "engine/sql/sql_text.h"

struct sqlite3_stmt;

namespace qbx::engine {

class LocalSession;

// Its session must outlive it.
class Cursor : public ResultSet, public RowSource {
 public:
  ~Cursor() override;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  const std::vector<ResultColumn>& Columns() const override { return columns_; }
  bool Next() override;
  Value Get(int column) const override;

  // Ends reading before the last row: the statement lets go of the tables it holds, so other
  // processes may write them. Next() returns false from then on.
  void StopReading();

  const LocalSession* session() const { return session_; }

 private:
  friend class LocalSession;
  // `sql` is the statement's text, as SQLite read it.
  Cursor(LocalSession* session, sqlite3_stmt* statement, bool has_row, SqlText sql);

  // Ends the cursor's hold on its tables; called once, when it has read its last row or stops.
  void Finish();
  // Fetches the next row from SQLite, the statement's deadline armed.
  int Step();
  // The result's columns with their declared types (when `typed`); throws EngineError when the
  // types cannot be read.
  void ReadColumns(sqlite3_stmt* statement, int count, bool typed);

  LocalSession* session_;
  std::shared_ptr<bool> session_alive_;
  sqlite3_stmt* statement_;
  SqlText sql_;
  std::vector<ResultColumn> columns_;
  bool row_pending_;       // the first row was fetched when the cursor opened
  uint64_t deadline_ = 0;  // the statement's (StatementClock), armed while a row is fetched
  bool began_in_transaction_ = false;
  // Rows are fetched inside the session's open guard and memory charge already (a conversion of
  // the whole result), so Next() sets neither for each row.
  bool inside_session_guards_ = false;
  bool done_;
};

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_CURSOR_H_
