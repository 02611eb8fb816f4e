// The TCP byte stream: socket failures become NetErrors naming the peer.
#include "net/socket_stream.h"

namespace qbx::net {

std::unique_ptr<SocketStream> SocketStream::Connect(os::Env* env, const std::string& address,
                                                    int timeout_ms) {
  std::string host;
  uint16_t port = 0;
  if (!os::SplitHostPort(address, &host, &port) || port == 0) {
    throw NetError("\"" + address + "\" is not a host:port address");
  }
  std::unique_ptr<os::Socket> socket;
  const os::Status status = env->ConnectTcp(host, port, timeout_ms, &socket);
  if (!status.ok()) throw NetError(status.message());
  return std::make_unique<SocketStream>(std::move(socket));
}

void SocketStream::WriteAll(const void* data, size_t size) {
  const os::Status status = socket_->SendAll(data, size);
  if (!status.ok()) throw NetError("writing to " + socket_->peer() + ": " + status.message());
}

size_t SocketStream::ReadSome(void* data, size_t size) {
  size_t received = 0;
  const os::Status status = socket_->Receive(data, size, &received);
  if (!status.ok()) throw NetError("reading from " + socket_->peer() + ": " + status.message());
  return received;
}

}  // namespace qbx::net
