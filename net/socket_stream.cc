// The TCP byte stream: socket failures become NetErrors naming the peer.
#include "net/socket_stream.h"

namespace qbx::net {

std::unique_ptr<SocketStream> SocketStream::Connect(const std::string& address, int timeout_ms) {
  std::string host;
  uint16_t port = 0;
  if (!os::SplitHostPort(address, &host, &port) || port == 0) {
    throw NetError("\"" + address + "\" is not a host:port address");
  }
  std::string why;
  std::unique_ptr<os::Socket> socket = os::ConnectTcp(host, port, timeout_ms, &why);
  if (socket == nullptr) throw NetError(why);
  return std::make_unique<SocketStream>(std::move(socket));
}

void SocketStream::WriteAll(const void* data, size_t size) {
  const std::string why = socket_->SendAll(data, size);
  if (!why.empty()) throw NetError("writing to " + socket_->peer() + ": " + why);
}

size_t SocketStream::ReadSome(void* data, size_t size) {
  size_t received = 0;
  const std::string why = socket_->Receive(data, size, &received);
  if (!why.empty()) throw NetError("reading from " + socket_->peer() + ": " + why);
  return received;
}

}  // namespace qbx::net
