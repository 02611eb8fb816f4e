// The query component over the engine's session and cursor.
#include "platform/components/db_query.h"

#include "engine/client.h"

namespace qbx {

TDbQuery::TDbQuery(std::string name) : TDbDataset(std::move(name)) {
  SQL.OnChange = [this] { Close(); };
}

TDbQuery::~TDbQuery() = default;

void TDbQuery::DoOpen() {
  EnsureConnected();
  Guarded([this] { cursor_ = DbConnection->session().Open(SQL.Text()); });
  if (cursor_ == nullptr) Raise(kNoCursorText);
}

void TDbQuery::DoClose() { cursor_.reset(); }

void TDbQuery::ExecSQL() {
  Close();
  EnsureConnected();
  Guarded([this] { DbConnection->session().Execute(SQL.Text()); });
}

void TDbQuery::ConvertTable(const std::string& path, TDbTableType type) {
  if (!Active()) Raise(kClosedDatasetText);
  const engine::TableType engine_type = type == ttDbCDX      ? engine::TableType::kCdx
                                        : type == ttDbNTX    ? engine::TableType::kNtx
                                        : type == ttDbNative ? engine::TableType::kNative
                                        : type == ttDbVFP    ? engine::TableType::kVfp
                                                             : engine::TableType::kDefault;
  converted_ = engine::ConvertedTable{};
  Guarded([&] {
    converted_ = engine::DbConvertTable(DbConnection->session(), *cursor_, path, engine_type);
  });
}

}  // namespace qbx
