// One client of the server: its hello and authentication, then its requests, each decoded as the
// message its frame type names and answered by the client's own Session (server/session.h). When
// the client goes (in order, by a failure, by the idle timeout or the server's stop), its session
// goes with it: an open transaction is rolled back, a conversion's files not yet handed over are
// removed, and its locks are freed.
#ifndef QBX_SERVER_CONNECTION_H_
#define QBX_SERVER_CONNECTION_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "net/messages.h"
#include "net/protocol.h"
#include "net/stream.h"
#include "net/tls_stream.h"
#include "os/env.h"
#include "server/log.h"
#include "server/session.h"
#include "server/shares.h"

namespace qbx::server {

struct ServerSettings {
  std::string listen = net::DefaultAddress();  // empty: no plain listener
  std::string listen_tls;                      // empty: no TLS listener
  // The TLS listener's certificate and key; set when listen_tls is.
  std::shared_ptr<const net::TlsServerContext> tls;
  Shares shares;
  std::string key;  // empty: no key asked
  int max_clients = 256;
  int hello_timeout_ms = 5000;
  int idle_timeout_ms = 30 * 60 * 1000;
  // The longest a frame may take to arrive once its first byte has.
  int frame_timeout_ms = 60 * 1000;
  // The ground of the listeners and of every session; it must outlive the server.
  os::Env* env = os::Env::Default();
};

class Connection {
 public:
  // With `tls`, the connection starts with the TLS handshake, within the hello timeout.
  Connection(std::unique_ptr<net::Stream> stream, const net::TlsServerContext* tls,
             const ServerSettings& settings, Log& log, const std::atomic<bool>& stopping);
  ~Connection();

  // Serves the client until it goes. Never throws.
  void Serve();

  // Answers a client the server has no room for: (after the handshake, with `tls`) reads its
  // hello and refuses it. Never throws.
  static void RefuseBusy(std::unique_ptr<net::Stream> stream, const net::TlsServerContext* tls,
                         int hello_timeout_ms);

 private:
  // Returns false when the client did not pass.
  bool Greet();
  // Waits for the next request; false when the client should go (closed, idle, server stopping).
  bool NextRequest(net::Frame* request);
  // Decodes one request and hands it to the session; false after a close.
  bool Answer(const net::Frame& request);
  // Runs `method` of the session on `request`, and sends its answer or the failure it raised.
  template <typename Request>
  void Handle(const Request& request, typename Request::Answer (Session::*method)(const Request&));
  // What is left of the hello timeout, counted from the connect; at least 1 ms.
  int HelloTimeLeft() const;

  std::unique_ptr<net::Stream> stream_;
  const net::TlsServerContext* tls_;
  const ServerSettings& settings_;
  Log& log_;
  const std::atomic<bool>& stopping_;
  const std::chrono::steady_clock::time_point connected_;
  std::string peer_;
  std::unique_ptr<Session> session_;
};

}  // namespace qbx::server

#endif  // QBX_SERVER_CONNECTION_H_
