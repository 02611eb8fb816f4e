// A session of the local engine on one data directory. Native tables are files NAME.qdt in the
// directory, each an SQLite database with that one table; the session attaches the files that a
// statement names and runs the statement through SQLite, after carrying out itself what concerns
// the files (CREATE TABLE, DROP TABLE) and rewriting the host dialect. Invariants:
//   1. Outside a transaction, and with no cursor unfinished, the session holds no table file open:
//      other processes may remove or replace its tables.
//   2. A statement looks up the tables it names, by name, and no other: SQLite says which names
//      it misses, and those join (inside a transaction too). Its cost does not grow with the
//      number of tables in the directory.
//   3. Every failure leaves the directory as it was.
#ifndef QBX_ENGINE_LOCAL_LOCAL_SESSION_H_
#define QBX_ENGINE_LOCAL_LOCAL_SESSION_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client.h"
#include "os/open_guard.h"
#include "os/os.h"

struct sqlite3;

namespace qbx::engine {

class AttachedTables;
class Cursor;
struct Fence;
struct LockWait;
struct StatementClock;
class MemoryAccount;
struct ParsedStatement;
class SqlText;

// Which table files a session may open, by their real paths (every link followed); empty: all.
using FileFilter = os::PathFilter;

// The target name of a session's main file (see os::TemporaryFile), a private file in the data
// directory that lives as long as the session.
constexpr char kMainFileTarget[] = "session";

class LocalSession : public Session {
 public:
  // Opens the data directory on the ground `env`, which must outlive the session; throws
  // EngineError (kErrDirectory) when it cannot be read. With `admits`, the session opens no table
  // file, by a statement, a name or a path, that it does not admit: such a table is refused with
  // kErrNotShared, before the file is opened; and SQLite's own opens for the session (tables,
  // journals) are confined to it by an os::OpenGuard, as the file is opened. Its statements keep
  // within `limits`.
  LocalSession(const std::string& data_directory, os::Env* env = os::Env::Default(),
               FileFilter admits = {}, SessionLimits limits = {});
  ~LocalSession() override;
  LocalSession(const LocalSession&) = delete;
  LocalSession& operator=(const LocalSession&) = delete;

  void Execute(const std::string& sql) override;
  std::unique_ptr<ResultSet> Open(const std::string& sql) override;
  ConvertedTable ConvertTable(ResultSet& result, const std::string& path) override;
  TableFile FindTable(const std::string& name_or_path) override;
  void CopyTableStructure(const TableFile& table, const std::string& target_path) override;
  std::unique_ptr<TableLoad> BeginLoad(const std::string& create_table) override;

  // As Open, with the cursor's rows at hand.
  std::unique_ptr<Cursor> OpenCursor(const std::string& sql);

  bool InTransaction() const;
  const SessionLimits& limits() const { return limits_; }

  // Stops the statement or conversion running on this session at its next step, failing it with
  // kErrInterrupted; a no-op when none runs. May be called from any thread while the session lives.
  void Interrupt();

  // What a writer queue needs to know of an Execute text before it runs it: the tables of the
  // directory it names (lower case, sorted), and whether it may run inside a transaction that
  // commits other clients' statements too, each in a savepoint of its own, with the same outcome
  // as alone: one INSERT, UPDATE, DELETE or REPLACE that neither rolls back nor keeps a failed
  // part (OR ROLLBACK, OR FAIL) and reads no connection's counters (changes(),
  // last_insert_rowid()).
  struct Writes {
    std::vector<std::string> tables;
    bool groupable = false;
  };
  Writes WritesOf(const std::string& sql) const;

  // The failure a statement on `table` (lower case) is told when it waited for the table's lock
  // as long as statements wait: the text a statement waiting on the file lock is told.
  [[noreturn]] void ThrowLockWaitOver(const std::string& table) const;

 private:
  friend class Cursor;

  void RunSql(const std::string& sql, std::unique_ptr<Cursor>* cursor);
  void RunStatement(SqlText text, std::unique_ptr<Cursor>* cursor);
  // The names in `sql` that SQLite resolves to something else while no table of that name is
  // attached, so that they are looked up before it sees the statement.
  std::vector<std::string> NamesResolvedWithoutTable(const SqlText& sql) const;
  void CreateTable(const ParsedStatement& statement);
  // Refuses a CREATE TABLE of a name no table may have, one taken, or inside a transaction. False
  // when the name is taken and the statement says IF NOT EXISTS: there is nothing to make.
  bool CheckNewTable(const ParsedStatement& statement) const;
  void DropTable(const ParsedStatement& statement);
  void AlterTable(const ParsedStatement& statement);
  // Lets go of every table file when no transaction and no unfinished cursor needs them.
  void ReleaseIdleTables();
  // Throws the engine's error for SQLite's failure `rc` of `sql`, a statement that began in a
  // transaction when `in_transaction`.
  [[noreturn]] void Fail(int rc, const SqlText& sql) const;
  [[noreturn]] void Fail(int rc, const SqlText& sql, bool in_transaction) const;
  void Exec(const std::string& sql);  // for the engine's own statements

  os::Env* env_;
  std::string directory_;
  const FileFilter admits_;
  const SessionLimits limits_;
  // What SQLite holds for the session, charged while the session runs it (ChargeTo).
  struct AccountOwner {
    MemoryAccount* account;
    explicit AccountOwner(int64_t limit);
    AccountOwner(const AccountOwner&) = delete;
    AccountOwner& operator=(const AccountOwner&) = delete;
    ~AccountOwner();
  } account_;
  // The running statement's deadline, looked at by SQLite's progress handler.
  std::unique_ptr<StatementClock> clock_;
  std::unique_ptr<os::TemporaryFile> main_file_;  // the connection's main database
  sqlite3* db_ = nullptr;
  std::unique_ptr<LockWait> lock_wait_;
  std::unique_ptr<Fence> fence_;
  std::unique_ptr<AttachedTables> tables_;
  int unfinished_cursors_ = 0;
  // A statement failed: a commit over several tables may have left its super-journal.
  mutable bool failed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// True when `word` is one of SQLite's keywords (in any letter case).
bool IsSqlKeyword(std::string_view word);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_LOCAL_SESSION_H_
