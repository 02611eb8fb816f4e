// The query component over the engine's session and cursor.
#include "platform/components/db_query.h"

#include <algorithm>

#include "engine/client.h"
#include "engine/convert.h"
#include "engine/sql_text.h"
#include "platform/os/os.h"

namespace qbx {

TDbQuery::TDbQuery(std::string name) : TDbDataset(std::move(name)) {
  SQL.OnChange = [this] { SqlChanged(); };
}

TDbQuery::~TDbQuery() = default;

void TDbQuery::SqlChanged() {
  Close();
  params_.clear();
  if (!ParamCheck) return;
  for (const engine::Token& t : engine::Tokenize(SQL.Text())) {
    if (t.kind == engine::Token::kParameter && t.text[0] == ':') {
      const std::string name = t.text.substr(1);
      if (std::find(params_.begin(), params_.end(), name) == params_.end()) params_.push_back(name);
    }
  }
}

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
  converted_memo_path_.clear();
  Guarded([&] { engine::DbConvertTable(*cursor_, path, engine_type); });
  // The engine never writes over an existing memo file, so one there now is this conversion's.
  const std::string memo = engine::MemoPathFor(path);
  if (os::RegularFileExists(memo)) converted_memo_path_ = memo;
}

}  // namespace qbx
