// TCP sockets on Windows through Winsock 2: non-blocking sockets throughout, every wait bounded by
// WSAPoll, so that a connect, a read or a write never waits longer than its timeout.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After the two above: it needs their types.
#include <mstcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "os/os_raw.h"
#include "os/socket.h"

// The keep-alive probes' count, an option of IPPROTO_TCP since Windows 10 that older MinGW
// headers do not name.
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

namespace qbx::os {
namespace {

// Winsock must be started before other socket calls. ConnectTcp and Listen both come here first;
// call_once lets one thread do the work while others wait for it. The outcome is kept, so a failed
// start is not tried again.
bool StartNetwork() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

// Handles are kept as intptr_t so that the header needs no Winsock types; this turns one back.
SOCKET ToSocket(intptr_t handle) { return static_cast<SOCKET>(handle); }

// The short text for a Winsock error. An unlisted one keeps its number, as in "socket error
// 10013", so that it can still be looked up.
std::string Reason(int e) {
  switch (e) {
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return "connection reset by the peer";
    case WSAETIMEDOUT:
      return "timed out";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return "network unreachable";
    case WSAEADDRINUSE:
      return "address already in use";
    default:
      return "socket error " + std::to_string(e);
  }
}

// The Status carries the Winsock number itself as its code, whereas TimedOut below carries
// kErrorTimedOut. Callers must fetch WSAGetLastError() before another Winsock call replaces it.
Status Failure(int e) { return Status::Error(static_cast<uint32_t>(e), Reason(e)); }

Status TimedOut() { return Status::Error(kErrorTimedOut, "timed out"); }

// An IPv6 address is put in brackets, the form SplitHostPort demands, since its own colons would
// hide where the port begins.
std::string AddressText(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

bool IsLoopbackAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
}

// Returns 1 when ready, 0 on timeout, -1 on failure.
int WaitFor(SOCKET s, short events, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  // A timeout of 0 or less turns into -1, a wait without end, which is how Socket's default
  // timeout of 0 takes effect.
  const int ready = WSAPoll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
  return ready == SOCKET_ERROR ? -1 : ready;
}

// Sets up a connection's socket, before connect or after accept. Non-blocking mode is what makes
// connect return at once in ConnectTcp and keeps send and recv from waiting past WSAPoll.
// TCP_NODELAY sends small writes without delay.
void Prepare(SOCKET s) {
  u_long non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
  const char one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

}  // namespace

Socket::Socket(intptr_t handle, std::string peer) : handle_(handle), peer_(std::move(peer)) {}

// Closes the handle this object took over; copying is deleted, so no second object closes it
// again.
Socket::~Socket() { closesocket(ToSocket(handle_)); }

// Waits for room before each send, with the full timeout each time, so a long transfer may take
// longer in all as long as it keeps moving. When it fails, part of the data may already be on its
// way.
Status Socket::SendAll(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const int ready = WaitFor(ToSocket(handle_), POLLWRNORM, timeout_ms_);
    if (ready == 0) return TimedOut();
    if (ready < 0) return Failure(WSAGetLastError());
    // send takes its length as an int, so a piece is capped at 1 MiB (1048576 bytes). If each
    // piece is taken whole, 3000000 bytes go out as 1048576, 1048576 and 902848.
    const int chunk = size > (1 << 20) ? (1 << 20) : static_cast<int>(size);
    const int sent = send(ToSocket(handle_), bytes, chunk, 0);
    if (sent == SOCKET_ERROR) {
      const int e = WSAGetLastError();
      // The socket can lose its room between the wait and the send; that is no failure, so it
      // waits again.
      if (e == WSAEWOULDBLOCK || e == WSAEINTR) continue;
      return Failure(e);
    }
    // Advances by what was really taken, which may be less than the chunk.
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return Status::OK();
}

// Returns after the first recv that succeeds, so a caller that needs a fixed number of bytes must
// loop. `size` must be above 0, because 0 bytes received stands for an orderly close.
Status Socket::Receive(void* data, size_t size, size_t* received) {
  *received = 0;
  // Keeps the length within an int; a larger buffer gets at most 1 MiB per call.
  const int chunk = size > (1 << 20) ? (1 << 20) : static_cast<int>(size);
  for (;;) {
    const int ready = WaitFor(ToSocket(handle_), POLLRDNORM, timeout_ms_);
    if (ready == 0) return TimedOut();
    if (ready < 0) return Failure(WSAGetLastError());
    const int got = recv(ToSocket(handle_), static_cast<char*>(data), chunk, 0);
    if (got == SOCKET_ERROR) {
      const int e = WSAGetLastError();
      if (e == WSAEWOULDBLOCK || e == WSAEINTR) continue;
      return Failure(e);
    }
    *received = static_cast<size_t>(got);
    return Status::OK();
  }
}

// Times are in milliseconds here. For 30000: idle is 10000 and, with 4 probes, the interval 20000
// / 4 = 5000, together 30000. With 10 probes the interval is 2000, which adds up to the same.
void Socket::SetKeepAlive(int dead_after_ms) {
  const SOCKET s = ToSocket(handle_);
  const DWORD total = static_cast<DWORD>(std::max(1000, dead_after_ms));
  const DWORD idle = total / 3;
  // Windows sends 10 probes unless told another count (Windows 10 and Wine take one).
  DWORD count = 10;
  const DWORD wanted = 4;
  // Must come before the interval is worked out, since that depends on whether the system took the
  // count.
  if (setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&wanted),
                 sizeof wanted) == 0) {
    count = wanted;
  }
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = idle;
  // The floor of 100 ms matters for short times: at 1000 ms with 10 probes, 667 / 10 = 66 is
  // raised to 100, so giving up takes about 1333 ms.
  values.keepaliveinterval = std::max<DWORD>(100, (total - idle) / count);
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

bool Socket::WaitReadable(int wait_ms) {
  WSAPOLLFD p{};
  p.fd = ToSocket(handle_);
  p.events = POLLRDNORM;
  // A failed poll (SOCKET_ERROR) also gives true, so the caller goes on to Receive rather than
  // waiting on. A `wait_ms` of 0 only looks.
  return WSAPoll(&p, 1, wait_ms) != 0;
}

bool Socket::PeerGone() {
  WSAPOLLFD p{};
  p.fd = ToSocket(handle_);
  p.events = POLLRDNORM;
  if (WSAPoll(&p, 1, 0) <= 0) return false;
  // These two are reported without being asked for in `events`.
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  char byte = 0;
  // Readable may mean data or an orderly close. Peeking one byte tells them apart and leaves the
  // data for Receive.
  const int got = recv(p.fd, &byte, 1, MSG_PEEK);
  if (got == 0) return true;
  // Unread data hides a close behind it until it has been read.
  if (got > 0) return false;
  const int e = WSAGetLastError();
  // These three errors do not show a lost connection; another one does.
  return e != WSAEWOULDBLOCK && e != WSAEINTR && e != WSAEMSGSIZE;
}

namespace raw {

// Goes through the addresses of `host` until one connects, and otherwise returns the last failure.
// If Winsock does not start or the name is not found, it returns before touching *socket_out.
Status ConnectTcp(const std::string& host, uint16_t port, int timeout_ms,
                  std::unique_ptr<Socket>* socket_out) {
  if (!StartNetwork()) return Status::Error(kErrorGenFailure, "network not available");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return Status::Error(kErrorHostNotFound, "host not found");
  }
  // Shared by all addresses, so a slow first one leaves less time for the next. The name lookup is
  // not counted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Status status = Failure(WSAECONNREFUSED);
  std::unique_ptr<Socket> connected;
  for (addrinfo* a = found; a != nullptr && connected == nullptr; a = a->ai_next) {
    const SOCKET s = socket(a->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
      status = Failure(WSAGetLastError());
      continue;
    }
    // Must precede connect: on a blocking socket, connect would wait for as long as the system
    // likes, whatever the deadline.
    Prepare(s);
    int so_error = 0;
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      so_error = WSAGetLastError();
      if (so_error == WSAEWOULDBLOCK) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // A refused connect shows as writable with an error on some systems and as an error
        // event on others: select reports both.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        // Splits the rest into seconds and microseconds: 2500 ms gives 2 and 500000. Past the
        // deadline both are 0, and select only looks once.
        timeval wait{static_cast<long>(left > 0 ? left / 1000 : 0),
                     static_cast<long>(left > 0 ? (left % 1000) * 1000 : 0)};
        // Winsock ignores the first argument, so 0 will do.
        const int ready = select(0, nullptr, &writable, &failed, &wait);
        int len = sizeof so_error;
        so_error = 0;
        if (ready == 0) {
          so_error = WSAETIMEDOUT;
        } else if (ready < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR,
                                           reinterpret_cast<char*>(&so_error), &len) != 0) {
          so_error = WSAGetLastError();
        }
      }
    }
    if (so_error != 0) {
      status =
          so_error == WSAETIMEDOUT
              ? Status::Error(kErrorTimedOut,
                              "timed out after " + std::to_string(timeout_ms / 1000) + " seconds")
              : Failure(so_error);
      // The handle has no owner until a Socket is made, so a failed attempt closes it here.
      closesocket(s);
      continue;
    }
    connected = std::make_unique<Socket>(static_cast<intptr_t>(s), AddressText(a->ai_addr));
    status = Status::OK();
  }
  freeaddrinfo(found);
  *socket_out = std::move(connected);
  return status;
}

// Uses only the first address found; an empty host means the wildcard address, through null and
// AI_PASSIVE. *listener is set on success only.
Status Listen(const std::string& host, uint16_t port, std::unique_ptr<Listener>* listener) {
  if (!StartNetwork()) return Status::Error(kErrorGenFailure, "network not available");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints,
                  &found) != 0 ||
      found == nullptr) {
    return Status::Error(kErrorHostNotFound, "host \"" + host + "\" not found");
  }
  const SOCKET s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
  // SO_REUSEADDR is not set, unlike on POSIX: on Windows it would let another socket bind a port
  // already in use.
  if (s == INVALID_SOCKET || bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 ||
      listen(s, 128) != 0) {
    // Reads the error before closesocket can replace it.
    Status status = Failure(WSAGetLastError());
    if (s != INVALID_SOCKET) closesocket(s);
    freeaddrinfo(found);
    return status;
  }
  freeaddrinfo(found);
  u_long non_blocking = 1;
  // Keeps accept from blocking when the waiting client is gone by the time Accept calls it.
  ioctlsocket(s, FIONBIO, &non_blocking);
  sockaddr_storage bound{};
  int len = sizeof bound;
  // Finds the real port when the caller asked for port 0 and the system chose one.
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
  const auto* address = reinterpret_cast<const sockaddr*>(&bound);
  const uint16_t bound_port = ntohs(address->sa_family == AF_INET6
                                        ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  *listener = std::make_unique<Listener>(static_cast<intptr_t>(s), bound_port,
                                         IsLoopbackAddress(address), AddressText(address));
  return Status::OK();
}

}  // namespace raw

Listener::~Listener() { closesocket(ToSocket(handle_)); }

Status Listener::Accept(int wait_ms, std::unique_ptr<Socket>* socket) {
  socket->reset();
  // A null *socket with an ok Status tells the caller to try again, so a server can look at other
  // things, such as StopRequested(), between waits. `wait_ms` must be above 0 for the wait to end
  // without a client.
  if (WaitFor(ToSocket(handle_), POLLRDNORM, wait_ms) <= 0) return Status::OK();
  sockaddr_storage peer{};
  int len = sizeof peer;
  const SOCKET s = accept(ToSocket(handle_), reinterpret_cast<sockaddr*>(&peer), &len);
  if (s == INVALID_SOCKET) {
    const int e = WSAGetLastError();
    // WSAECONNRESET means that the client gave up before it was accepted. That concerns this
    // client alone, so the listener carries on as if none had come.
    return e != WSAEWOULDBLOCK && e != WSAEINTR && e != WSAECONNRESET ? Failure(e) : Status::OK();
  }
  // Gives the accepted socket the same settings as a connected one, before a Socket takes it over.
  Prepare(s);
  *socket = std::make_unique<Socket>(static_cast<intptr_t>(s),
                                     AddressText(reinterpret_cast<sockaddr*>(&peer)));
  return Status::OK();
}

}  // namespace qbx::os
