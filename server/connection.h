// One client of the server: its hello and authentication, then its requests, each decoded as the
// message its frame type names and answered by the client's own Session (server/session.h). When
// the client goes (in order, by a failure, by the idle timeout or the server's stop), its session
// goes with it: an open transaction is rolled back, a conversion's files not yet handed over are
// removed, and its locks are freed. A client whose hello says how long it waits is sent Working
// frames while each request runs, and one that answers nothing, not even the system's probes, for
// that long (by default engine::kDefaultServerTimeoutS) is dropped as gone. A request whose client
// is found gone while it runs (closed, reset, given up) is interrupted at once: a long statement
// or conversion stops within moments, rolled back, its files removed.
#ifndef QBX_SERVER_CONNECTION_H_
#define QBX_SERVER_CONNECTION_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/messages.h"
#include "net/protocol.h"
#include "net/read_ahead.h"
#include "net/stream.h"
#include "net/tls_stream.h"
#include "os/env.h"
#include "server/log.h"
#include "server/session.h"
#include "server/shares.h"

namespace qbx::server {

// How long a served statement may run unless the server is told otherwise.
constexpr int kDefaultStatementTimeoutS = 60;

struct ServerSettings {
  std::string listen = net::DefaultAddress();  // empty: no plain listener
  std::string listen_tls;                      // empty: no TLS listener
  // The TLS listener's certificate and key; set when listen_tls is.
  std::shared_ptr<const net::TlsServerContext> tls;
  Shares shares;
  std::string key;  // empty: no key asked
  int max_clients = 256;
  // Of those, the most that have not yet passed the hello and the key (0: a quarter of
  // max_clients, at least 1), and the most of those from one address.
  int max_pending = 0;
  int max_pending_per_address = 8;
  // What each client's statements may take: by default a statement may run for a minute.
  engine::SessionLimits limits = {kDefaultStatementTimeoutS * 1000};
  // From the connect to the hello passed and the key proved.
  int hello_timeout_ms = 5000;
  int idle_timeout_ms = 30 * 60 * 1000;
  // The longest a frame may take to arrive once its first byte has.
  int frame_timeout_ms = 60 * 1000;
  // The ground of the listeners and of every session; it must outlive the server.
  os::Env* env = os::Env::Default();
};

class GreetingDeadline;
class KeepAlive;

// The answer a client the server has no room for is told, as a whole frame.
std::string BusyFrame();

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // With `tls`, the connection starts with the TLS handshake. From `accepted` on, the handshake,
  // the hello and the key's proof must be done within the hello timeout, and until they are, a
  // frame may hold at most net::kMaxGreetingFrameSize bytes; the connection ends as soon as
  // `dropped` is set before then. `passed` is called once they are done.
  Connection(std::unique_ptr<net::Stream> stream, const net::TlsServerContext* tls,
             Clock::time_point accepted, const ServerSettings& settings, Log& log,
             const std::atomic<bool>& stopping, const std::atomic<bool>& dropped,
             std::function<void()> passed);
  ~Connection();

  // Serves the client until it goes. Never throws.
  void Serve();

  // Answers a TLS client the server has no room for: after the handshake, reads its hello and
  // refuses it as busy, all within the hello timeout from `accepted`. Never throws.
  static void RefuseBusy(std::unique_ptr<net::Stream> stream, const net::TlsServerContext* tls,
                         Clock::time_point accepted, int hello_timeout_ms);

 private:
  // Returns false when the client did not pass.
  bool Greet();
  // Waits for the next request; false when the client should go (closed, idle, server stopping).
  bool NextRequest(net::Frame* request);
  // Decodes one request and hands it to the session; false after a close.
  bool Answer(net::Frame& request);
  // Decodes `frame` as a `Request`, lets go of the frame's bytes, runs `method` of the session on
  // it and sends its answer or the failure it raised.
  template <typename Request>
  void Handle(net::Frame& frame, typename Request::Answer (Session::*method)(const Request&));
  // Sends `message` after the answers not sent yet; with `may_wait`, it waits with them while a
  // whole next request has been read ahead, whose answer will take them along.
  template <typename Message>
  void Reply(const Message& message, bool may_wait);
  void SendReplies();

  std::unique_ptr<net::Stream> stream_;
  GreetingDeadline* deadline_;             // the innermost layer of stream_
  net::ReadAheadStream* ahead_ = nullptr;  // its outermost, once the client passed the greeting
  std::string message_bytes_;              // answers not sent yet
  const net::TlsServerContext* tls_;
  const ServerSettings& settings_;
  Log& log_;
  const std::atomic<bool>& stopping_;
  std::function<void()> passed_;
  std::string peer_;
  int keep_alive_ms_ = 0;  // how often Working frames go while a request runs; 0: never
  std::unique_ptr<Session> session_;
  std::unique_ptr<KeepAlive> watch_;  // from the greeting on; ends before session_
};

}  // namespace qbx::server

#endif  // QBX_SERVER_CONNECTION_H_
