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
  converted_ = engine::ConvertedTable{};
  Guarded([&] {
    // The engine writes one kind of table; the others this component names are refused here.
    if (type != ttDbCDX) {
      throw engine::EngineError(
          engine::kErrWrite,
          "result sets are written only as CDX tables, not as the type asked for");
    }
    converted_ = engine::DbConvertTable(DbConnection->session(), *cursor_, path);
  });
}

}  // namespace qbx
