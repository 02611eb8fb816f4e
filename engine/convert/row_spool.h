// The rows of a result kept in a scratch file while the layout of its fields waits for the values:
// written once, then read back once, so that no rows stay in memory.
#ifndef QBX_ENGINE_CONVERT_ROW_SPOOL_H_
#define QBX_ENGINE_CONVERT_ROW_SPOOL_H_

#include <memory>
#include <string>
#include <vector>

#include "engine/convert/row_source.h"
#include "os/os.h"

namespace qbx::engine {

// Each value: its kind byte, then an 8-byte integer or double, or a 4-byte size and the bytes.
class RowSpool {
 public:
  // The scratch file lies beside the table being written, on the disk that receives the result,
  // made through `env`. Throws EngineError (kErrWrite) when it cannot be made.
  RowSpool(os::Env* env, const std::string& directory);

  // Appends the current row of `rows`, its first `columns` values.
  void Write(const RowSource& rows, size_t columns);
  // Ends writing; reading starts at the first row.
  void Rewind(size_t columns);
  // Reads the next row written; its values stay valid until the next call.
  const std::vector<Value>& Read();

 private:
  void Put(const void* data, size_t size);
  void Take(void* data, size_t size);

  std::unique_ptr<os::ScratchFile> file_;
  std::vector<char> row_;
  std::vector<Value> values_;
  std::vector<std::string> bytes_;
};

}  // namespace qbx::engine

#endif  // QBX_ENGINE_CONVERT_ROW_SPOOL_H_
