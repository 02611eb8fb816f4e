// The query component: an SQL text that is executed for its effect or opened as a result set,
// which can then be written as a table file.
#ifndef QBX_PLATFORM_COMPONENTS_DB_QUERY_H_
#define QBX_PLATFORM_COMPONENTS_DB_QUERY_H_

#include <memory>
#include <string>

#include "engine/client.h"
#include "platform/components/db_dataset.h"
#include "platform/components/string_list.h"

namespace qbx {
class TDbQuery : public TDbDataset {
 public:
  explicit TDbQuery(std::string name);
  ~TDbQuery() override;

  // A change of the text closes an open result set. Its :name parameters are left unbound, so
  // they are NULL when the statement runs.
  TStringList SQL;

  // Executes the text without opening a result set; a result set it yields is closed at once.
  void ExecSQL();
  // Writes the open result set as a new table of `type` for `path`, under private names beside it
  // that the caller then moves or removes (see engine::ConvertedTable).
  void ConvertTable(const std::string& path, TDbTableType type);
  // Open, then ConvertTable(path, type), in one step where the engine's session makes it one
  // (through a server: one round trip). Each part fails as it would alone: a failed open leaves
  // the query closed, a failed conversion leaves it open.
  void OpenAndConvert(const std::string& path, TDbTableType type);
  // The private files the last ConvertTable wrote: the table, and the memo file or "".
  const std::string& ConvertedTablePath() const { return converted_.table_path; }
  const std::string& ConvertedMemoPath() const { return converted_.memo_path; }

 protected:
  void DoOpen() override;
  void DoClose() override;

 private:
  std::unique_ptr<engine::ResultSet> cursor_;
  engine::ConvertedTable converted_;
};

}  // namespace qbx

#endif  // QBX_PLATFORM_COMPONENTS_DB_QUERY_H_
