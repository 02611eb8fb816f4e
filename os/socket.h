// TCP sockets for the database server and its clients: reading and writing with a timeout and
// accepting, over IPv4 and IPv6; an Env (env.h) connects and listens. One POSIX and one Win32
// source implement this header. Failures come back as a Status whose message is a short reason
// ("connection refused", "timed out"); the network layer above turns them into its own errors.
#ifndef QBX_OS_SOCKET_H_
#define QBX_OS_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "os/status.h"

namespace qbx::os {

// A connected TCP socket, closed when the object goes away. On POSIX the socket is non-blocking
// (as the Env's connects and accepts make it): the timeout is kept by waiting for it.
class Socket {
 public:
  Socket(intptr_t handle, std::string peer);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends every byte, waiting at most the timeout for room each time.
  Status SendAll(const void* data, size_t size);
  // Receives between 1 and `size` bytes into `data`, waiting at most the timeout; *received is 0
  // when the peer closed the connection in order.
  Status Receive(void* data, size_t size, size_t* received);
  // True when a Receive would not wait (data, an orderly close or an error is there), after
  // waiting at most `wait_ms` milliseconds for it.
  bool WaitReadable(int wait_ms);
  // True when the peer has closed or reset the connection, or the system has given it up (its
  // keep-alive went unanswered), told at once without waiting or reading. Bytes not read yet do
  // not hide a close behind them where the system reports one apart (Linux); elsewhere a close is
  // seen once they are read.
  bool PeerGone();
  // The longest SendAll and Receive wait, in milliseconds; 0 waits without end.
  void SetTimeout(int timeout_ms) { timeout_ms_ = timeout_ms; }
  // Has the system probe a peer that sends nothing (TCP keep-alive) and give the connection up
  // when the peer has answered neither a probe nor data for about `dead_after_ms` (at least 1 s):
  // a first probe after a third of it, then probes spread over the rest. On Linux the same bound
  // holds for data sent and not acknowledged (TCP_USER_TIMEOUT); on Windows the probes' count is
  // set where the system lets it be, and is otherwise the system's (10). A failure then comes
  // back from the next Receive or SendAll (kErrorTimedOut), or makes WaitReadable true. Best
  // effort: an option the system refuses is left as it was.
  void SetKeepAlive(int dead_after_ms);
  // "127.0.0.1:6470", "[::1]:6470".
  const std::string& peer() const { return peer_; }

 private:
  intptr_t handle_;
  std::string peer_;
  int timeout_ms_ = 0;
};

// A listening TCP socket, closed when the object goes away.
class Listener {
 public:
  // Takes over the listening socket `handle` (Env::Listen makes one).
  Listener(intptr_t handle, uint16_t port, bool loopback, std::string address)
      : handle_(handle), port_(port), loopback_(loopback), address_(std::move(address)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits at most `wait_ms` for a client; *socket stays null (with an ok Status) when none came.
  Status Accept(int wait_ms, std::unique_ptr<Socket>* socket);
  uint16_t port() const { return port_; }
  // True when the socket listens on a loopback address only (127.0.0.0/8 or ::1).
  bool loopback() const { return loopback_; }
  // "127.0.0.1:6470", "[::1]:6470".
  const std::string& address() const { return address_; }

 private:
  intptr_t handle_;
  uint16_t port_;
  bool loopback_;
  std::string address_;
};

// Splits "host:port" or "[v6]:port" into its parts. Returns false when it is not of that form.
bool SplitHostPort(const std::string& address, std::string* host, uint16_t* port);

}  // namespace qbx::os

#endif  // QBX_OS_SOCKET_H_
