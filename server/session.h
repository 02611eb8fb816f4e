// The server's side of one client's session: a method per request of the wire protocol, each
// taking the decoded request and returning its answer, on a local engine session of the client's
// own. It mirrors the engine's remote session, which sends these requests. Paths come and go in
// the client's form and are mapped through the shares here. A method throws the EngineError (or
// other Exception) that the client is to be told as a failure.
#ifndef QBX_SERVER_SESSION_H_
#define QBX_SERVER_SESSION_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/client.h"
#include "net/messages.h"
#include "os/env.h"
#include "server/log.h"
#include "server/shares.h"

namespace qbx::engine {
class LocalSession;
}  // namespace qbx::engine

namespace qbx::server {

class Session {
 public:
  // The engine session stands on `env`, which must outlive this object; its statements keep
  // within `limits`.
  Session(const Shares& shares, os::Env* env, Log& log, std::string peer,
          engine::SessionLimits limits = {});
  // The open table load (its file removed) and result sets first, then the engine session; then the
  // files of conversions handed to the client that it has not moved away.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  net::Done Open(const net::Open& request);
  net::Done Execute(const net::Execute& request);
  net::ResultOpened OpenResult(const net::OpenResult& request);
  net::Converted Convert(const net::Convert& request);
  net::TableFound FindTable(const net::FindTable& request);
  net::Done CopyStructure(const net::CopyStructure& request);
  net::Done CloseResult(const net::CloseResult& request);
  net::Done BeginLoad(const net::BeginLoad& request);
  net::RowsLoaded LoadRows(const net::LoadRows& request);
  net::Done FinishLoad(const net::FinishLoad& request);
  net::Done AbandonLoad(const net::AbandonLoad& request);

  // Told after each request whether its answer reached the client. When it did not, or the client
  // was told of a failure instead, the files a conversion wrote for it are removed: nobody will
  // move them. When it did, they stay the connection's until it ends: the client moves them
  // right after the answer, and what it has not moved by the end of the connection goes then.
  void Answered(bool reached);

  // Stops the request that runs on this session, from any thread, as soon as its engine takes its
  // next step: the client that asked for it is gone. A statement stopped so is rolled back like
  // any that fails; a conversion fails and leaves no file.
  void Interrupt();

  // An engine text with the server paths it quotes named as the client knows them: the data
  // directory as the client named it, other paths through the shares.
  std::string ClientText(std::string text) const;

 private:
  engine::Session& OpenSession();

  const Shares& shares_;
  os::Env* env_;
  Log& log_;
  const engine::SessionLimits limits_;
  const std::string peer_;
  std::unique_ptr<engine::Session> session_;
  // session_, as what it is; read by Interrupt from another thread.
  std::atomic<engine::LocalSession*> local_{nullptr};
  size_t share_ = 0;
  std::string directory_;         // the data directory, as the server sees it
  std::string client_directory_;  // and as the client named it
  std::map<uint32_t, std::unique_ptr<engine::ResultSet>> results_;
  uint32_t next_result_ = 1;
  uint32_t latest_result_ = 0;               // what the latest OpenResult opened; 0: none
  engine::ConvertedTable converted_;         // what the last request's conversion wrote
  std::vector<std::string> handed_;          // files of conversions the client was told of
  std::unique_ptr<engine::TableLoad> load_;  // the open table load, if any
};

}  // namespace qbx::server

#endif  // QBX_SERVER_SESSION_H_
