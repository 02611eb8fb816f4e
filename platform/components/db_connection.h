// The connection component: a data directory (the connect path) reached through a server of the
// chosen types. Datasets connect it on demand.
#ifndef QBX_PLATFORM_COMPONENTS_DB_CONNECTION_H_
#define QBX_PLATFORM_COMPONENTS_DB_CONNECTION_H_

#include <memory>
#include <string>

#include "os/env.h"

namespace qbx {
namespace engine {
class Session;
}

// Server types as a set of bits: stDB_REMOTE | stDB_LOCAL | stDB_INTERNET.
enum TDbServerType : unsigned { stDB_REMOTE = 1, stDB_LOCAL = 2, stDB_INTERNET = 4 };
using TDbServerTypes = unsigned;

class TDbConnection {
 public:
  TDbConnection();
  ~TDbConnection();
  TDbConnection(const TDbConnection&) = delete;
  TDbConnection& operator=(const TDbConnection&) = delete;

  TDbServerTypes DbServerTypes = stDB_REMOTE;
  std::string ConnectPath;

  bool IsConnected() const { return session_ != nullptr; }
  // Connects unless connected. A failed connect throws the engine's error unchanged.
  void Connect();
  // Disconnects; nothing happens when not connected.
  void Disconnect();

  // REQUIRES: IsConnected().
  engine::Session& session() const { return *session_; }

  // The ground the next Connect gives the session (Env::Default() unless set); it must outlive
  // the session.
  os::Env* env() const { return env_; }
  void set_env(os::Env* env) { env_ = env; }

 private:
  os::Env* env_ = os::Env::Default();
  std::unique_ptr<engine::Session> session_;
};

}  // namespace qbx

#endif  // QBX_PLATFORM_COMPONENTS_DB_CONNECTION_H_
