// Writing a result set as a FoxPro 2.x DBF table with its FPT memo file.
#ifndef QBX_ENGINE_CONVERT_CONVERT_H_
#define QBX_ENGINE_CONVERT_CONVERT_H_

#include <string>
#include <vector>

#include "engine/client.h"
#include "engine/convert/row_source.h"

namespace qbx::engine {

// The most characters of a path the engine writes a file at.
constexpr size_t kMaxFilePath = 260;

// Reads every remaining row of `rows` once and writes them as a DBF table for `table_path` (a host
// path), with a memo file when the result has memo fields, both under temporary names of their
// own beside `table_path` and the memo path (MemoPathFor): nothing is written at either, so files
// there, or conversions of others for the same path, are never touched. Returns the two private
// files, complete and flushed to disk; the caller moves or removes them. A failure leaves nothing
// behind. Memory stays bounded whatever the number of rows. Every file goes through `env`.
// Throws EngineError.
ConvertedTable ConvertToDbf(os::Env* env, RowSource& rows, const std::string& table_path);

// The memo file's path for a table path: its extension replaced by FPT (appended when it has
// none), the name readers look for beside the table.
std::string MemoPathFor(const std::string& table_path);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_CONVERT_CONVERT_H_
