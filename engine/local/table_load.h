// The local engine's table load: a new table file built under a temporary name, filled through
// one prepared INSERT with bound values inside one transaction, and moved into place when
// finished (see engine::TableLoad).
#ifndef QBX_ENGINE_LOCAL_TABLE_LOAD_H_
#define QBX_ENGINE_LOCAL_TABLE_LOAD_H_

#include <memory>
#include <string>

#include "engine/client.h"
#include "engine/local/local_session.h"
#include "os/env.h"

namespace qbx::engine {

struct ParsedStatement;

// Begins the load of the new table `statement` (CREATE TABLE) declares in `directory`; the file is
// moved into place as CREATE TABLE moves its own (NewTableFile), so a name taken meanwhile in any
// letter case is refused then. Throws EngineError.
std::unique_ptr<TableLoad> BeginTableLoad(os::Env* env, const std::string& directory,
                                          const ParsedStatement& statement);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_TABLE_LOAD_H_
