// A byte stream over a TCP socket: the plain transport of the remote server type, and the
// transport beneath TLS for the Internet type.
#ifndef QBX_NET_SOCKET_STREAM_H_
#define QBX_NET_SOCKET_STREAM_H_

#include <memory>
#include <string>

#include "net/stream.h"
#include "os/env.h"
#include "os/socket.h"

namespace qbx::net {

class SocketStream : public Stream {
 public:
  explicit SocketStream(std::unique_ptr<os::Socket> socket) : socket_(std::move(socket)) {}

  // Connects through `env` to `address` ("host:port", "[v6]:port") within `timeout_ms`. Throws
  // NetError naming the address and the reason.
  static std::unique_ptr<SocketStream> Connect(os::Env* env, const std::string& address,
                                               int timeout_ms);

  void WriteAll(const void* data, size_t size) override;
  size_t ReadSome(void* data, size_t size) override;
  void SetTimeout(int timeout_ms) override { socket_->SetTimeout(timeout_ms); }
  void SetKeepAlive(int dead_after_ms) override { socket_->SetKeepAlive(dead_after_ms); }
  bool WaitReadable(int wait_ms) override { return socket_->WaitReadable(wait_ms); }
  bool PeerGone() override { return socket_->PeerGone(); }
  std::string PeerAddress() const override { return socket_->peer(); }

  os::Socket& socket() { return *socket_; }

 private:
  // Throws for a failed `status` of `doing` ("reading from ") the peer.
  void Check(const os::Status& status, const char* doing) const;

  std::unique_ptr<os::Socket> socket_;
};

}  // namespace qbx::net

#endif  // QBX_NET_SOCKET_STREAM_H_
