// The connection component over the engine's DbConnect.
#include "platform/components/db_connection.h"

#include "engine/client.h"

namespace qbx {

TDbConnection::TDbConnection() = default;
TDbConnection::~TDbConnection() = default;

void TDbConnection::Connect() {
  if (session_ != nullptr) return;
  // The server-type bits of the component and of the engine are the same.
  session_ = engine::DbConnect(ConnectPath, DbServerTypes, env_);
}

void TDbConnection::Disconnect() { session_.reset(); }

}  // namespace qbx
