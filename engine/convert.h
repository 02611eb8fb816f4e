// Writing a result set as a FoxPro 2.x DBF table with its FPT memo file.
#ifndef QBX_ENGINE_CONVERT_H_
#define QBX_ENGINE_CONVERT_H_

#include <string>
#include <vector>

#include "engine/client.h"
#include "engine/row_source.h"

namespace qbx::engine {

// The most characters of a path the engine writes a file at.
constexpr size_t kMaxFilePath = 260;

// Reads every remaining row of `rows` once and writes them as a DBF table at `table_path` (a host
// path), with a memo file beside it when the result has memo fields: the table's name with its
// extension replaced by FPT (appended when it has none). Never overwrites: an existing table or
// memo file fails. Writes under temporary names and renames both into place only when complete, so
// a failure leaves nothing behind. Memory stays bounded whatever the number of rows. Returns the
// files it wrote. Throws EngineError.
ConvertedTable ConvertToDbf(RowSource& rows, const std::string& table_path);

// The memo file's path for a table path.
std::string MemoPathFor(const std::string& table_path);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_CONVERT_H_
