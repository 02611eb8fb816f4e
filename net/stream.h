// The network layer's view of a connection: a stream of bytes to a peer, over a TCP socket or TLS
// on top of one. The wire protocol of the database server is written against this interface alone,
// so the same framing serves the plain remote type and the Internet type.
#ifndef QBX_NET_STREAM_H_
#define QBX_NET_STREAM_H_

#include <cstddef>
#include <string>

#include "os/exception.h"

namespace qbx::net {

// A failure of the connection: refused, reset, timed out, closed in the middle of a frame, or a
// failed TLS handshake. The message says what failed and names the peer.
class NetError : public Exception {
 public:
  using Exception::Exception;
};

// A read or a write whose wait ran out: the peer sent nothing, or took nothing, for the
// stream's timeout.
class TimeoutError : public NetError {
 public:
  using NetError::NetError;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Writes every byte. Throws NetError.
  virtual void WriteAll(const void* data, size_t size) = 0;
  // Reads between 1 and `size` bytes, waiting at most the stream's timeout; returns 0 when the
  // peer closed the stream in order. Throws NetError on failure, TimeoutError on timeout.
  virtual size_t ReadSome(void* data, size_t size) = 0;
  // The longest a read or a write waits, in milliseconds; 0 waits without end.
  virtual void SetTimeout(int timeout_ms) = 0;
  // Has the connection beneath found dead when the peer answers nothing, not even the system's
  // probes, for about `dead_after_ms` (os::Socket::SetKeepAlive). A stream over another passes
  // it on; one with no socket beneath does nothing.
  virtual void SetKeepAlive(int dead_after_ms) = 0;
  // True when a read would not wait (bytes, an end or a failure are there), after waiting at most
  // `wait_ms` for it. A stream that cannot tell says true, and its read waits by the timeout.
  virtual bool WaitReadable(int wait_ms) {
    (void)wait_ms;
    return true;
  }
  // True when the peer is known to be gone (closed, reset, given up by the system), told without
  // waiting or reading (os::Socket::PeerGone). A stream that cannot tell says false.
  virtual bool PeerGone() { return false; }
  // The peer for messages: "127.0.0.1:6470", "[::1]:6470".
  virtual std::string PeerAddress() const = 0;
};

}  // namespace qbx::net

#endif  // QBX_NET_STREAM_H_
