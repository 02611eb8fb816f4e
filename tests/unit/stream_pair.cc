// Loopback TCP connections as streams, for the tests of what runs on top of a stream.
#include "tests/unit/stream_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace qbx::test {
namespace {

// Wraps a connected TCP socket as a net::Stream and builds such streams over loopback.
// LoopbackPair makes both ends within one thread, while ConnectFrom makes just the client end
// towards an address that already listens. Reads and writes first poll the descriptor under the
// stream's timeout, and a time-out or socket error becomes a net::NetError that starts with the
// peer's address. The stream owns its descriptor and closes it when destroyed.
class SocketStream : public net::Stream {
 public:
  SocketStream(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~SocketStream() override { close(fd_); }

  // send may take only part of the data, so the loop moves on by what was sent. The timeout starts
  // anew for each part and does not bound the whole write.
  void WriteAll(const void* data, size_t size) override {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      Wait(POLLOUT, "write");
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would by
      // default end the whole test process.
      const ssize_t sent = send(fd_, bytes, size, MSG_NOSIGNAL);
      if (sent < 0) Fail("write");
      bytes += sent;
      size -= static_cast<size_t>(sent);
    }
  }

  // Returns 0 once the peer has ended its writing, since poll reports that as readable too.
  size_t ReadSome(void* data, size_t size) override {
    Wait(POLLIN, "read");
    const ssize_t got = recv(fd_, data, size, 0);
    if (got < 0) Fail("read");
    return static_cast<size_t>(got);
  }

  void SetTimeout(int timeout_ms) override { timeout_ms_ = timeout_ms; }
  void SetKeepAlive(int) override {}
  bool WaitReadable(int wait_ms) override {
    pollfd entry{fd_, POLLIN, 0};
    return poll(&entry, 1, wait_ms) != 0;
  }
  std::string PeerAddress() const override { return peer_; }

 private:
  void Wait(short events, const char* what) {
    pollfd entry{fd_, events, 0};
    // A timeout of 0 or less becomes -1, which makes poll wait without limit.
    const int ready = poll(&entry, 1, timeout_ms_ > 0 ? timeout_ms_ : -1);
    if (ready == 0) throw net::NetError(peer_ + ": " + what + " timed out");
    if (ready < 0) Fail(what);
  }
  [[noreturn]] void Fail(const char* what) {
    throw net::NetError(peer_ + ": " + what + " failed: " + std::strerror(errno));
  }

  int fd_;
  std::string peer_;
  int timeout_ms_ = 5000;
};

std::string AddressText(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

StreamPair LoopbackPair() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  Require(listener >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the kernel picks a free one; getsockname writes it back into the
  // address that the client connects to.
  Require(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "listen on 127.0.0.1");
  // The kernel completes the connect from the listen queue, so it returns before accept is called
  // and one thread can do both.
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  Require(
      client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
      "connect to 127.0.0.1");
  sockaddr_in peer{};
  length = sizeof peer;
  const int server = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
  close(listener);
  Require(server >= 0, "accept");
  // Without Nagle's algorithm small writes leave at once and do not wait for earlier ones to be
  // acknowledged.
  const int on = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {std::make_unique<SocketStream>(client, AddressText(address)),
          std::make_unique<SocketStream>(server, AddressText(peer))};
}

std::unique_ptr<net::Stream> ConnectFrom(const std::string& address, const std::string& source) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  Require(fd >= 0, "socket");
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, address.substr(0, address.rfind(':')).c_str(), &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  // Binding before the connect fixes the source address; the source port stays 0, so the kernel
  // chooses it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return nullptr;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::make_unique<SocketStream>(fd, address);
}

}  // namespace qbx::test
