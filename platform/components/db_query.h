// The query component: an SQL text that is executed for its effect or opened as a result set,
// which can then be written as a table file.
#ifndef QBX_PLATFORM_COMPONENTS_DB_QUERY_H_
#define QBX_PLATFORM_COMPONENTS_DB_QUERY_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/components/db_dataset.h"
#include "platform/components/string_list.h"

namespace qbx {
namespace engine {
class ResultSet;
}

class TDbQuery : public TDbDataset {
 public:
  explicit TDbQuery(std::string name);
  ~TDbQuery() override;

  // A change of the text closes an open result set and reads the statement's parameters.
  TStringList SQL;
  bool ParamCheck = true;
  TDbTableType SourceTableType = ttDbNative;
  // The names of the statement's :name parameters; they are bound as empty values.
  const std::vector<std::string>& Params() const { return params_; }

  // Executes the text without opening a result set; a result set it yields is closed at once.
  void ExecSQL();
  // Writes the open result set as a new table of `type` at `path`.
  void ConvertTable(const std::string& path, TDbTableType type);
  // The memo file the last ConvertTable wrote beside its table, or "" when it wrote none.
  const std::string& ConvertedMemoPath() const { return converted_memo_path_; }

 protected:
  void DoOpen() override;
  void DoClose() override;

 private:
  void SqlChanged();

  std::unique_ptr<engine::ResultSet> cursor_;
  std::vector<std::string> params_;
  std::string converted_memo_path_;
};

}  // namespace qbx

#endif  // QBX_PLATFORM_COMPONENTS_DB_QUERY_H_
