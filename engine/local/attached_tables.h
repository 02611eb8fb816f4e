// The table files a session's SQLite connection has attached, each as a schema named after its
// table. Invariants:
//   1. An attached schema is named after its table, in lower case, and holds exactly that table
//      and the columns table.
//   2. A file joins when a statement first names its table, also inside a transaction (SQLite
//      lets a file be attached there; the file then takes part in the transaction from its first
//      use on). A file a transaction has used stays attached until it ends: SQLite refuses to
//      detach it, so one transaction can use at most kMaxAttached tables.
//   3. At most kMaxAttached files are attached; the one used longest ago gives way to a new one.
//   4. A file with a table's name that is no table of the engine (not SQLite, damaged, without
//      the columns table or the table), or one the session's filter does not admit, is never
//      attached (nor opened, in the second case): a statement naming it learns why.
//   5. A file is looked at through a connection of its own before it is attached, unless it is
//      the very file (the same identity: file system, file number, size and times) that proved a
//      table of the engine at an earlier look and has not changed since.
#ifndef QBX_ENGINE_LOCAL_ATTACHED_TABLES_H_
#define QBX_ENGINE_LOCAL_ATTACHED_TABLES_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/local/table_files.h"
#include "os/env.h"
#include "os/os.h"

struct sqlite3;

namespace qbx::engine {
struct Fence;
class SqlText;
}  // namespace qbx::engine

namespace qbx::engine {

// Below SQLITE_MAX_ATTACHED, leaving room for the engine's own.
constexpr size_t kMaxAttached = 120;

class AttachedTables {
 public:
  // REQUIRES: `env` and `db` outlive this object.
  // REQUIRES: `fence` is the connection's and outlives this object.
  AttachedTables(os::Env* env, sqlite3* db, std::string directory, Fence* fence,
                 FileFilter admits = {});

  // Attaches the tables among `names` that the directory holds, each looked up by its name (no
  // listing of the directory), letting go of files that another session removed or replaced.
  // Throws EngineError (kErrTooManyTables) when more than kMaxAttached would be needed at once by
  // a statement or a transaction.
  void Attach(const std::vector<std::string>& names);
  // Outside a transaction, lets go of the attached files that another process removed or
  // replaced since they were attached: writing on would write into a removed file.
  void LetGoOfMoved();
  // Attaches `table` and returns its schema name; throws EngineError (kErrTableNotFound).
  std::string SchemaOf(const std::string& table);
  // The schema of the table whose file holds index `index` (attached now), or "" when none does.
  std::string SchemaOfIndex(const std::string& index);
  // Why the file named like `table` is no table of the engine (or one not admitted), or null
  // when there is no such file.
  const EngineError* WhyNotATable(const std::string& table) const;
  // Detaches `schema` if it is attached.
  void Detach(const std::string& schema);
  // Detaches every file no statement uses any more.
  void DetachUnused();
  // Forgets the cached declared types of `schema` (after its columns changed).
  void ForgetTypes(const std::string& schema) { types_.erase(schema); }

  bool IsAttached(const std::string& schema) const { return attached_.count(schema) != 0; }
  // The table name (the file's base name) of an attached schema.
  std::string TableName(const std::string& schema) const;
  // The declared type of a column of an attached schema, or "" when unknown.
  std::string DeclaredType(const char* schema, const char* column) const;
  // The code page of the texts of an attached schema's table, or 0 when its file does not say.
  unsigned CodePage(const char* schema) const;
  // The attached tables `sql` names, quoted, as a list for messages: "a", "b" or "c".
  std::string NamedIn(const SqlText& sql) const;
  // The attached schemas, `first` (when attached) ahead of the others.
  std::vector<std::string> Schemas(const std::string& first) const;
  const std::string& directory() const { return directory_; }
  // How long a statement waits for another process's lock (the Env's).
  int lock_wait_ms() const { return env_->LockWaitMs(); }

 private:
  struct Attached {
    std::string file;  // file name in the data directory
    uint64_t last_used = 0;
  };
  bool InTransaction() const;
  void DetachOrThrow(const std::string& schema);
  bool TryDetach(const std::string& schema);
  // Lets go of the file used longest ago that nothing holds, for a new one.
  void MakeRoom(uint64_t stamp);
  // Attaches `file` as `schema` when it is a table of the engine, else records why not.
  void AttachFile(const std::string& schema, const std::string& file, uint64_t stamp);

  // Throws EngineError (kErrLocked): `table` stayed locked for as long as a statement waits.
  [[noreturn]] void ThrowLocked(const std::string& table) const;

  os::Env* env_;
  sqlite3* db_;
  std::string directory_;
  Fence* fence_;
  const FileFilter admits_;
  std::map<std::string, EngineError> foreign_;  // lower-case table name -> why it is no table
  // Lower-case table name -> its file as it was when it last proved a table of the engine: a file
  // of the same identity needs no second look.
  std::map<std::string, os::FileIdentity> checked_;
  std::map<std::string, Attached> attached_;                                 // by schema name
  mutable std::map<std::string, std::map<std::string, std::string>> types_;  // schema -> column
  mutable std::map<std::string, unsigned> code_pages_;                       // by schema
  uint64_t use_counter_ = 0;
};

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_ATTACHED_TABLES_H_
