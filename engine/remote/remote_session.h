// A session served by a database server: every operation is one request of the wire protocol
// (server/PROTOCOL.md) and its answer (a server of an older version is spoken to in its version,
// after it refused this one's hello), and the server's engine errors come back with their numbers
// and texts unchanged. Paths travel as the client machine writes them; the server maps them
// through its shares. Invariants:
//   1. Once the connection fails, it stays lost: every later operation throws kErrConnectionLost
//      and nothing is retried or reconnected.
//   2. Closed result sets are told to the server with the next request, in the same write.
//   3. No wait for the server lasts longer than the session's wait: the server that agreed in
//      its welcome sends Working frames while a request runs, and a server silent for the wait
//      (nor answering the system's TCP probes) loses the connection with kErrConnectionLost,
//      naming the address and what was waited for.
//   4. A table load's AddAhead leaves at most TableLoad::kMaxBatchesAhead batches unanswered, and
//      the load reads every answer it is owed before the session sends anything else.
#ifndef QBX_ENGINE_REMOTE_REMOTE_SESSION_H_
#define QBX_ENGINE_REMOTE_REMOTE_SESSION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/client.h"
#include "net/messages.h"
#include "net/stream.h"

namespace qbx::engine {

// The server cannot serve a session at all (not reachable, silent, another protocol, busy, the
// key refused): the connect goes on with the next server type.
class ServerUnavailable : public Exception {
 public:
  using Exception::Exception;
};

class RemoteSession : public Session {
 public:
  // Connects through `env` to the server at `address` within `timeout_ms`, says hello (asking for
  // Working frames often enough for `wait_ms`, the longest any later wait lasts), proves the key
  // of `key_file` when the server asks for one, and opens `connect_path` there. With
  // `tls_ca_file` the conversation runs inside TLS, the server's certificate verified against the
  // CAs of that file and the host part of `address`; the connect, the handshake and the hello share
  // `timeout_ms`. Throws ServerUnavailable, or the EngineError with which the server refused the
  // open.
  static std::unique_ptr<RemoteSession> Connect(os::Env* env, const std::string& address,
                                                const std::string& connect_path,
                                                const std::string& key_file, int timeout_ms,
                                                int wait_ms, const std::string& tls_ca_file = "");

  RemoteSession(std::unique_ptr<net::Stream> stream, std::string address, int wait_ms);
  ~RemoteSession() override;  // closes the session on the server, as far as it still answers
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  void Execute(const std::string& sql) override;
  std::unique_ptr<ResultSet> Open(const std::string& sql) override;
  ConvertedTable ConvertTable(ResultSet& result, const std::string& path) override;
  // With a server of version 3 or later, in one round trip.
  ConvertedTable OpenAndConvert(const std::string& sql, const std::string& path,
                                std::unique_ptr<ResultSet>* result) override;
  TableFile FindTable(const std::string& name_or_path) override;
  void CopyTableStructure(const TableFile& table, const std::string& target_path) override;
  // Refused (kErrNoServer) by a server of a protocol version without table loads.
  std::unique_ptr<TableLoad> BeginLoad(const std::string& create_table) override;

  // The protocol version spoken with the server.
  uint16_t version() const { return version_; }

 private:
  class RemoteResult;
  class RemoteLoad;

  // Connect, with a hello of `version`. When `older` is given and the server refuses the version,
  // saying it speaks an older one, returns null with that version in *older (the server has
  // closed the connection).
  static std::unique_ptr<RemoteSession> ConnectAs(os::Env* env, const std::string& address,
                                                  const std::string& connect_path,
                                                  const std::string& key_file, int timeout_ms,
                                                  int wait_ms, const std::string& tls_ca_file,
                                                  uint16_t version, uint16_t* older);

  // Sends `request` (after the closes of result sets let go) and returns its answer. Throws the
  // error a failure answer carries, or kErrConnectionLost: the one place that turns what the
  // stream and the protocol throw into the session's errors.
  template <typename Request>
  typename Request::Answer Call(const Request& request);
  // Sends `request` and reads its answer, or the failure the server answered with: returns false
  // then. Throws NetError (TimeoutError when the wait ran out, with sending_ telling which way)
  // and ProtocolError as the stream and the messages do.
  template <typename Request>
  bool Exchange(const Request& request, typename Request::Answer* answer, net::Failure* failure);
  // Writes the closes of the result sets let go, then `requests` (encoded frames), in one write,
  // and reads the closes' answers. Throws as Exchange does.
  void Send(const std::string& requests);
  // Reads the answer to the next request sent, passing over Working frames: false with *failure
  // set when the server answered with a failure. Throws as Exchange does.
  template <typename Answer>
  bool Receive(Answer* answer, net::Failure* failure);
  // Runs `work`, an exchange with the server, turning what the stream and the protocol throw into
  // kErrConnectionLost; `awaited` says what the exchange waits for when it throws. A lost
  // connection throws before `work` runs.
  template <typename Work>
  void Guard(const std::string& awaited, const Work& work);
  [[noreturn]] void Lose(const std::string& why);
  // Loses the connection after the server was silent for the wait; `awaited` says what for.
  [[noreturn]] void LoseSilent(const std::string& awaited);

  std::unique_ptr<net::Stream> stream_;
  std::string address_;
  int wait_ms_;           // the longest a read or write waits, once the server sends Working frames
  bool sending_ = false;  // the request is being written, not its answer awaited
  std::string lost_;      // why the connection was lost; empty while it holds
  std::vector<uint32_t> closed_results_;
  uint16_t version_ = net::kOldestProtocolVersion;
  bool load_open_ = false;
};

}  // namespace qbx::engine

#endif  // QBX_ENGINE_REMOTE_REMOTE_SESSION_H_
