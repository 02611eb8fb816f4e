// Placeholder until the DBF conversion lands.
#include "engine/convert.h"

#include "engine/errors.h"

namespace qbx::engine {

void ConvertToDbf(RowSource&, const std::string&) {
  throw EngineError(kErrWrite, "conversion not built yet");
}

std::string MemoPathFor(const std::string& table_path) { return table_path + ".FPT"; }

}  // namespace qbx::engine
