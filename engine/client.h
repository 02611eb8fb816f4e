// The engine's entry points for the data-access components: connecting to a data directory through
// a server of the chosen types, writing a result set as a table, copying a table's structure.
#ifndef QBX_ENGINE_CLIENT_H_
#define QBX_ENGINE_CLIENT_H_

#include <memory>
#include <string>

#include "engine/session.h"

namespace qbx::engine {

// Server types, as a set of bits.
enum ServerType : unsigned {
  kServerRemote = 1,
  kServerLocal = 2,
  kServerInternet = 4,
};

enum class TableType { kDefault, kNtx, kCdx, kNative, kVfp };

// Settings read when a remote or Internet server is tried.
constexpr char kServerVariable[] = "QUILBREX_SERVER";
constexpr char kDefaultServer[] = "127.0.0.1:6470";
constexpr char kInternetServerVariable[] = "QUILBREX_INTERNET_SERVER";
constexpr int kConnectTimeoutMs = 3000;
// The most characters of a connect path the engine accepts.
constexpr size_t kMaxConnectPath = 254;

// Opens a session on `connect_path` through the first server of `server_types` that answers, tried
// in the order remote, Internet, local. Throws EngineError saying what was tried and why it failed.
std::unique_ptr<Session> DbConnect(const std::string& connect_path, unsigned server_types);

// Writes the rest of `cursor`'s result set as a new table of `type` at `path`. Only kCdx tables
// (DBF with FPT memos) are written. Throws EngineError.
void DbConvertTable(Cursor& cursor, const std::string& path, TableType type);

// Creates a new, empty native table at `path` with the structure of `table`. Throws EngineError.
void DbCopyTableStructure(const Session& session, const TableFile& table, const std::string& path);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_CLIENT_H_
