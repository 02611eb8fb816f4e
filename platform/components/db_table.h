// The table component: one native table, opened by name, whose structure can be copied into a new,
// empty table file.
#ifndef QBX_PLATFORM_COMPONENTS_DB_TABLE_H_
#define QBX_PLATFORM_COMPONENTS_DB_TABLE_H_

#include <memory>
#include <string>

#include "platform/components/db_dataset.h"

namespace qbx {
namespace engine {
struct TableFile;
}

class TDbTable : public TDbDataset {
 public:
  explicit TDbTable(std::string name);
  ~TDbTable() override;

  const std::string& TableName() const { return table_name_; }
  // Refused while the table is open.
  void SetTableName(const std::string& name);

  // Creates a new, empty table at `path` with the open table's structure.
  void CopyTableStructure(const std::string& path);

 protected:
  void DoOpen() override;
  void DoClose() override;

 private:
  std::string table_name_;
  std::unique_ptr<engine::TableFile> table_;
};

}  // namespace qbx

#endif  // QBX_PLATFORM_COMPONENTS_DB_TABLE_H_
