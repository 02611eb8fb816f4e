// The query component over the engine's session and cursor.
#include "platform/components/db_query.h"

#include <exception>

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

void TDbQuery::OpenAndConvert(const std::string& path, TDbTableType type) {
  if (Active() || type != ttDbCDX) {
    Open();
    ConvertTable(path, type);
    return;
  }
  EnsureConnected();
  converted_ = engine::ConvertedTable{};
  std::exception_ptr failed;
  try {
    converted_ = DbConnection->session().OpenAndConvert(SQL.Text(), path, &cursor_);
  } catch (...) {
    failed = std::current_exception();
  }
  // The result set is open once the session holds it, whatever the conversion did.
  if (cursor_ != nullptr) Opened();
  if (failed) Guarded([&] { std::rethrow_exception(failed); });
  if (cursor_ == nullptr) Raise(kNoCursorText);
}

}  // namespace qbx
