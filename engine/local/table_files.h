// Native tables as files of the data directory: their names, the listing of a directory's tables,
// and the operations on whole files: creating a table, removing it, finding one by name or path,
// and copying its structure into a new file. Every new file is built under a temporary name and
// moved into place only when complete, never over an existing file. Every file operation goes
// through the Env given.
#ifndef QBX_ENGINE_LOCAL_TABLE_FILES_H_
#define QBX_ENGINE_LOCAL_TABLE_FILES_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/client.h"
#include "engine/local/local_session.h"
#include "engine/local/sqlite_handles.h"
#include "engine/local/statement_policy.h"
#include "os/env.h"
#include "os/os.h"

namespace qbx::engine {

struct ParsedStatement;

// Throws EngineError (kErrNotShared) naming the table `named` when `admits` is set and does not
// admit the file at `path`, its links followed. A path that leads nowhere passes: no file is
// there to open.
void CheckAdmittedFile(const FileFilter& admits, const std::string& path, const std::string& named);

// The failure for the table `named` (the client's text) whose file lies outside what a session
// admits.
EngineError NotSharedError(const std::string& named);

// Throws what CheckAdmittedFile throws for `named` when the thread's os::OpenGuard refused to open
// a file (a link out of the shares swapped in after the check): for a failure that follows.
void ThrowIfOpenRefused(const std::string& named);

// True for a name a native table may have: letters, digits, _ and $ (the code page's characters
// beyond ASCII too, a double-byte character whatever its trail byte), not main or temp, not
// beginning with sqlite_ or qbx_.
bool ValidTableName(const std::string& name);

// The table name of a file name: the name without its extension.
std::string TableNameOfFile(const std::string& file);

// The native tables of `directory`: lower-case table name -> file name. Only files whose base name
// is a valid table name count; others (temporary files among them) are no tables.
std::map<std::string, std::string> ListTableFiles(os::Env* env, const std::string& directory);

// The file name of table `name` in `directory`, "" when the directory holds none: looked up by
// its own name first (a file system that ignores letter case finds any letter-case form of it so),
// then by its name in lower case, and only then in a listing of the directory. Only a valid table
// name has a file.
std::string TableFileName(os::Env* env, const std::string& directory, const std::string& name);

// How the build of a new table file fails: the failure for a target that exists already, and the
// code and the words before SQLite's message when the script fails.
struct NewTableFailures {
  EngineError exists;
  int script_code;
  std::string script_prefix;
};

// A new table file under construction: made under a temporary name beside `target_path`, its
// `script` run inside a transaction that stays open on db() for more of the engine's own writes
// (no journal: a file that fails is removed whole). Removed when the object goes away unless
// Commit moved it into place.
class NewTableFile {
 public:
  // Throws EngineError.
  NewTableFile(os::Env* env, const std::string& target_path, const std::string& script,
               NewTableFailures failures);
  ~NewTableFile();
  NewTableFile(const NewTableFile&) = delete;
  NewTableFile& operator=(const NewTableFile&) = delete;

  sqlite3* db() const { return connection_.db; }
  const std::string& target() const { return file_.target(); }

  // Commits the transaction (the file flushed to disk), closes the file and moves it to its
  // target, never over an existing file nor beside one whose name differs only in letter case.
  // Throws EngineError.
  void Commit();

 private:
  os::Env* env_;
  NewTableFailures failures_;
  Fence fence_;
  os::TemporaryFile file_;
  FileConnection connection_;  // closed before file_ removes the file
};

// What a CREATE TABLE statement makes in a directory: the file's path, the script that builds it,
// and the columns with their declared types.
struct NewTableDefinition {
  std::string name;
  std::string path;
  std::string script;
  std::vector<std::pair<std::string, std::string>> columns;  // name, declared type
  NewTableFailures Failures(const std::string& directory) const;
};

// Reads `statement` (CREATE TABLE) for `directory`. Throws EngineError for a column list the
// engine does not take or a path too long.
NewTableDefinition DefineNewTable(const std::string& directory, const ParsedStatement& statement);

// Creates the table file of a CREATE TABLE statement in `directory`. Throws EngineError.
void CreateTableFile(os::Env* env, const std::string& directory, const ParsedStatement& statement);

// Removes the file `file` of table `table` from `directory` once no other process uses it.
void RemoveTableFile(os::Env* env, const std::string& directory, const std::string& file,
                     const std::string& table);

// Finds a table by its name, its file name or a path (relative to `directory`) and checks that it
// is a native table, refusing before it looks at it a file that `admits` does not admit. Throws
// EngineError.
TableFile FindTableFile(os::Env* env, const std::string& directory, const std::string& name_or_path,
                        const FileFilter& admits = {});

// Creates a new, empty native table at `target_path` with the structure of `table`.
void CopyTableFileStructure(os::Env* env, const TableFile& table, const std::string& target_path);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_TABLE_FILES_H_
