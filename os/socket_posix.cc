// TCP sockets on POSIX: non-blocking connects bounded by poll, reads and writes that wait through
// poll for at most the socket's timeout (tried first, so that a read of bytes already there or a
// write the socket takes at once is one system call), and no SIGPIPE on a write to a closed peer.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "os/os_raw.h"
#include "os/socket.h"

namespace qbx::os {
namespace {

// Turns an errno value into a Status. Four cases get their own text; the rest share
// kErrorGenFailure and the system's wording. Callers must pass errno before another call can
// change it.
Status Failure(int e) {
  switch (e) {
    case ECONNREFUSED:
      return Status::Error(kErrorConnectionRefused, "connection refused");
    case ECONNRESET:
      return Status::Error(kErrorConnectionReset, "connection reset by the peer");
    case EPIPE:
      return Status::Error(kErrorConnectionReset, "connection closed by the peer");
    case ETIMEDOUT:
      return Status::Error(kErrorTimedOut, "timed out");
    default:
      return Status::Error(kErrorGenFailure, strerror(e));
  }
}

// For a wait that ran out: poll returns 0 then without setting errno, so Failure has nothing to
// translate. The result equals Failure(ETIMEDOUT).
Status TimedOut() { return Status::Error(kErrorTimedOut, "timed out"); }

// Brackets keep the colons of an IPv6 address apart from the one before the port, so SplitHostPort
// can take the text apart again. A family other than AF_INET6 is read as IPv4.
std::string AddressText(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  port = ntohs(v4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

bool IsLoopbackAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
}

// Waits for `events` on `fd`; returns 1 when ready, 0 on timeout, -1 on failure (errno set).
int WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    // A timeout of 0 or less becomes -1, poll's wait without end. A caller whose time has run out
    // must therefore not pass 0 (ConnectTcp checks this itself).
    const int ready = poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

}  // namespace

Socket::Socket(intptr_t handle, std::string peer) : handle_(handle), peer_(std::move(peer)) {}

// The object owns the descriptor; with copying deleted, it is closed once.
Socket::~Socket() { close(static_cast<int>(handle_)); }

// Writes first and polls only when the system has no room. The timeout starts anew with each wait,
// so it bounds a stall, not the whole call. After a failure part of the data may already have been
// sent.
Status Socket::SendAll(const void* data, size_t size) {
  const int fd = static_cast<int>(handle_);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure(errno);
      const int ready = WaitFor(fd, POLLOUT, timeout_ms_);
      if (ready == 0) return TimedOut();
      if (ready < 0) return Failure(errno);
      continue;
    }
    // send may take fewer bytes than offered: of 1000 bytes it may take 600, and the next round
    // then offers the other 400.
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return Status::OK();
}

// `size` must be above 0: a recv of no bytes returns 0, which the caller would take for an orderly
// close.
Status Socket::Receive(void* data, size_t size, size_t* received) {
  const int fd = static_cast<int>(handle_);
  *received = 0;
  for (;;) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure(errno);
      const int ready = WaitFor(fd, POLLIN, timeout_ms_);
      if (ready == 0) return TimedOut();
      if (ready < 0) return Failure(errno);
      continue;
    }
    *received = static_cast<size_t>(got);
    return Status::OK();
  }
}

// Splits the time into a first idle third and probes over the rest. For 30000 ms: total 30, idle
// 10, interval 20 / 4 = 5, count 20 / 5 = 4, so 10 + 4 * 5 = 30 seconds.
void Socket::SetKeepAlive(int dead_after_ms) {
  const int fd = static_cast<int>(handle_);
  // Rounds up to whole seconds, the unit of the options below: 1500 ms becomes 2.
  const int total = std::max(1, (dead_after_ms + 999) / 1000);  // seconds
  const int idle = std::max(1, total / 3);
  const int interval = std::max(1, (total - idle) / 4);
  // Derived from the rounded interval, so short times still add up: for a total of 10, idle is 3,
  // interval 7 / 4 = 1 and count 7, again 10 seconds.
  const int count = std::max(1, (total - idle) / interval);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#ifdef TCP_USER_TIMEOUT
  const unsigned int user_timeout_ms = static_cast<unsigned int>(total) * 1000;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
#endif
}

// `wait_ms` goes to poll unchanged: here 0 looks without waiting, unlike in WaitFor.
bool Socket::WaitReadable(int wait_ms) {
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  const int ready = poll(&p, 1, wait_ms);
  // A poll failure other than EINTR counts as readable, so that the caller goes on to Receive
  // instead of waiting again.
  return ready != 0 && !(ready < 0 && errno == EINTR);
}

bool Socket::PeerGone() {
  const int fd = static_cast<int>(handle_);
#ifdef POLLRDHUP
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  // poll reports POLLHUP and POLLERR even though only POLLRDHUP was asked for.
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  char byte = 0;
  // MSG_PEEK leaves the byte in place for the next Receive. A result of 0 is the peer's orderly
  // close.
  const ssize_t got = recv(fd, &byte, 1, MSG_PEEK);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

namespace raw {

// Tries the addresses of `host` in turn until one connects; if none does, the last one's failure
// is returned. When the name lookup fails, *socket_out is left untouched.
Status ConnectTcp(const std::string& host, uint16_t port, int timeout_ms,
                  std::unique_ptr<Socket>* socket_out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return Status::Error(kErrorHostNotFound, "host not found");
  }
  // One deadline for all addresses together, counted from the end of the name lookup.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Status status = Failure(ECONNREFUSED);
  std::unique_ptr<Socket> connected;
  for (addrinfo* a = found; a != nullptr && connected == nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      status = Failure(errno);
      continue;
    }
    int so_error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      so_error = errno;
      if (so_error == EINPROGRESS) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // With no time left this must count as a timeout at once: WaitFor would take 0 as a wait
        // without end.
        const int ready = left > 0 ? WaitFor(fd, POLLOUT, static_cast<int>(left)) : 0;
        socklen_t len = sizeof so_error;
        if (ready == 0) {
          so_error = ETIMEDOUT;
        } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
          so_error = errno;
        }
      }
    }
    if (so_error != 0) {
      status =
          so_error == ETIMEDOUT
              ? Status::Error(kErrorTimedOut,
                              "timed out after " + std::to_string(timeout_ms / 1000) + " seconds")
              : Failure(so_error);
      // No Socket owns the descriptor yet, so it is closed here before the next address is tried.
      close(fd);
      continue;
    }
    const int one = 1;
    // Sends small writes at once instead of holding them back to be merged (Nagle's algorithm).
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    connected = std::make_unique<Socket>(fd, AddressText(a->ai_addr));
    status = Status::OK();
  }
  freeaddrinfo(found);
  *socket_out = std::move(connected);
  return status;
}

// Binds the first address found and tries no other. On failure *listener is left untouched.
Status Listen(const std::string& host, uint16_t port, std::unique_ptr<Listener>* listener) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // An empty host becomes null, which together with AI_PASSIVE yields the wildcard address.
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints,
                  &found) != 0 ||
      found == nullptr) {
    return Status::Error(kErrorHostNotFound, "host \"" + host + "\" not found");
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  // SO_REUSEADDR lets a restarted server bind its port while old connections still linger in
  // TIME_WAIT. It must be set before bind.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 128) != 0) {
    // Built before close, which may change errno.
    Status status = Failure(errno);
    if (fd >= 0) close(fd);
    freeaddrinfo(found);
    return status;
  }
  freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asks for the address really bound: with port 0 the system picks a free one, and the Listener
  // must report that.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const auto* address = reinterpret_cast<const sockaddr*>(&bound);
  const uint16_t bound_port = ntohs(address->sa_family == AF_INET6
                                        ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  *listener =
      std::make_unique<Listener>(fd, bound_port, IsLoopbackAddress(address), AddressText(address));
  return Status::OK();
}

}  // namespace raw

Listener::~Listener() { close(static_cast<int>(handle_)); }

// Reports a client that vanished before it was accepted like a wait in which none came: ok, with
// *socket null.
Status Listener::Accept(int wait_ms, std::unique_ptr<Socket>* socket) {
  socket->reset();
  const int ready = WaitFor(static_cast<int>(handle_), POLLIN, wait_ms);
  if (ready <= 0) return Status::OK();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // The new socket does not take O_NONBLOCK from the listening one on Linux, so the flags ask for
  // it; Socket's timeouts depend on it.
  const int fd = accept4(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    return errno != EAGAIN && errno != EINTR && errno != ECONNABORTED ? Failure(errno)
                                                                      : Status::OK();
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  *socket = std::make_unique<Socket>(fd, AddressText(reinterpret_cast<sockaddr*>(&peer)));
  return Status::OK();
}

}  // namespace qbx::os
