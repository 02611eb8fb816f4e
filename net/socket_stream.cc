// The TCP byte stream: socket failures become NetErrors naming the peer, a wait that ran out a
// TimeoutError.
#include "net/socket_stream.h"

namespace qbx::net {

std::unique_ptr<SocketStream> SocketStream::Connect(os::Env* env, const std::string& address,
                                                    int timeout_ms) {
  std::string host;
  uint16_t port = 0;
  // Port 0 is refused with the same text as an address that does not parse, before any connection
  // is tried.
  if (!os::SplitHostPort(address, &host, &port) || port == 0) {
    throw NetError("\"" + address + "\" is not a host:port address");
  }
  std::unique_ptr<os::Socket> socket;
  const os::Status status = env->ConnectTcp(host, port, timeout_ms, &socket);
  if (!status.ok()) throw NetError(status.message());
  return std::make_unique<SocketStream>(std::move(socket));
}

void SocketStream::Check(const os::Status& status, const char* doing) const {
  if (status.ok()) return;
  const std::string text = doing + socket_->peer() + ": " + status.message();
  // A TimeoutError is a NetError too, so callers that tell the two apart must catch it first.
  if (status.code() == os::kErrorTimedOut) throw TimeoutError(text);
  throw NetError(text);
}

void SocketStream::WriteAll(const void* data, size_t size) {
  Check(socket_->SendAll(data, size), "writing to ");
}

size_t SocketStream::ReadSome(void* data, size_t size) {
  size_t received = 0;
  // A successful receive of 0 bytes is passed on as 0, which ReadFull takes as the end of the
  // stream.
  Check(socket_->Receive(data, size, &received), "reading from ");
  return received;
}

}  // namespace qbx::net
