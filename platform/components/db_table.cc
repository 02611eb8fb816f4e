// The table component over the engine's table files.
#include "platform/components/db_table.h"

#include "engine/client.h"

namespace qbx {

TDbTable::TDbTable(std::string name) : TDbDataset(std::move(name)) {}
TDbTable::~TDbTable() = default;

// A name change under an open table would leave TableName() naming one table while table_ still
// describes another.
void TDbTable::SetTableName(const std::string& name) {
  if (Active()) Raise(kOpenDatasetText);
  table_name_ = name;
}

void TDbTable::DoOpen() {
  // Connecting stays outside Guarded: a connect error passes on unchanged, while a failed lookup
  // is given the component's name.
  EnsureConnected();
  Guarded([this] {
    table_ = std::make_unique<engine::TableFile>(DbConnection->session().FindTable(table_name_));
  });
}

void TDbTable::DoClose() { table_.reset(); }

void TDbTable::CopyTableStructure(const std::string& path) {
  if (!Active()) Raise(kClosedDatasetText);
  Guarded([&] { engine::DbCopyTableStructure(DbConnection->session(), *table_, path); });
}

}  // namespace qbx
