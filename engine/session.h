// A session of the local engine on one data directory. Native tables are files NAME.qdt in the
// directory, each an SQLite database with that one table; the session attaches the files that a
// statement names and runs the statement through SQLite, after carrying out itself what concerns the
// files (CREATE TABLE, DROP TABLE) and rewriting the host dialect.
#ifndef QBX_ENGINE_SESSION_H_
#define QBX_ENGINE_SESSION_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/row_source.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qbx::engine {

class Session;
struct LockWait;
struct ParsedStatement;

// An open result set. Its session must outlive it.
class Cursor : public RowSource {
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

 private:
  friend class Session;
  Cursor(Session* session, sqlite3_stmt* statement, bool has_row);

  // Ends the cursor's hold on its tables; called once, when it has read its last row or stops.
  void Finish();

  Session* session_;
  std::shared_ptr<bool> session_alive_;
  sqlite3_stmt* statement_;
  std::vector<ResultColumn> columns_;
  bool row_pending_;  // the first row was fetched when the cursor opened
  bool done_;
};

// A native table found in the data directory (or at a path) and checked to be one.
struct TableFile {
  std::string path;  // host path of the file
  std::string name;  // its SQL name: the file's base name
};

class Session {
 public:
  // Opens the data directory; throws EngineError (kErrDirectory) when it cannot be read.
  explicit Session(const std::string& data_directory);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& data_directory() const { return directory_; }

  // Runs every statement of `sql` for its effect; result sets are discarded unread.
  void Execute(const std::string& sql);

  // Runs the statements of `sql`; the last one's result set stays open in the returned cursor.
  // Returns null when the last statement yields no result set (it has run all the same).
  std::unique_ptr<Cursor> Open(const std::string& sql);

  // Finds a table by its name, its file name (NAME.qdt) or a path (relative to the data
  // directory), and checks that it is a native table. Throws EngineError.
  TableFile FindTable(const std::string& name_or_path) const;

  // Creates a new, empty native table at `target_path` with the structure of `table`: its columns
  // and declared types, constraints and indexes. Never overwrites. Throws EngineError.
  void CopyTableStructure(const TableFile& table, const std::string& target_path) const;

  // The declared type of a column of an attached table, or "" when unknown.
  std::string DeclaredType(const char* schema, const char* column) const;

 private:
  friend class Cursor;
  struct Attached {
    std::string file;  // file name in the data directory
    uint64_t last_used = 0;
  };

  void RunStatement(const std::string& text, std::unique_ptr<Cursor>* cursor);
  void RunSql(const std::string& sql, std::unique_ptr<Cursor>* cursor);
  void CreateTable(const ParsedStatement& statement);
  void DropTable(const ParsedStatement& statement);
  void AlterTable(const ParsedStatement& statement);
  // Attaches the tables among `names`; every table of the directory when `all`.
  void AttachTables(const std::vector<std::string>& names, bool all);
  std::string SchemaOf(const std::string& table);  // attaches the table; throws when missing
  std::map<std::string, std::string> TableFiles() const;  // lower-case name -> file name
  bool InTransaction() const;
  // Detaches every table file when no transaction and no unfinished cursor needs them, so that an
  // idle session holds no file open and other processes may remove or replace its tables.
  void ReleaseIdleTables();
  [[noreturn]] void Fail(int rc, const std::string& sql) const;
  // The attached tables `sql` names, quoted, as a list for messages: "a", "b" or "c".
  std::string TablesNamedIn(const std::string& sql) const;
  void Exec(const std::string& sql);  // for the engine's own statements

  std::string directory_;
  sqlite3* db_ = nullptr;
  std::map<std::string, Attached> attached_;  // by lower-case table name
  mutable std::map<std::string, std::map<std::string, std::string>> types_;  // schema -> column -> type
  uint64_t use_counter_ = 0;
  int unfinished_cursors_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<LockWait> lock_wait_;
};

}  // namespace qbx::engine

#endif  // QBX_ENGINE_SESSION_H_
