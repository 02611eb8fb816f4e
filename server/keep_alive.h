// A watch on the client while its request runs: Working frames, so that a client which waits for
// an answer only so long learns that the server is still at it, however long the request
// legitimately takes; and a look at the connection, so that the request of a client that went
// (closed, reset, or given up by the system's keep-alive) is stopped at once instead of running
// on for nobody.
#ifndef QBX_SERVER_KEEP_ALIVE_H_
#define QBX_SERVER_KEEP_ALIVE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "net/stream.h"

namespace qbx::server {

// The Working frames' interval for a client that waits at most `wait_ms` for a frame: a third of
// it, so that a frame delayed on the way still comes in time, within 250 ms and 10 s.
int KeepAliveIntervalMs(uint32_t wait_ms);

// How often the connection of a running request is looked at.
constexpr int kPeerCheckMs = 100;
// How long after a request the watch still wakes every kPeerCheckMs, and so finds the next
// request by itself, before it sleeps until a request wakes it: the requests of a busy
// connection begin without waking another thread, and an idle one's watch does not wake at all.
constexpr int kWatchLingerMs = 1000;

// One connection's watch, on a thread of its own from its making to its end. Between Begin and
// End the stream is the watch's alone: it sends a Working frame every `interval_ms` (0: none), and
// looks at the connection every kPeerCheckMs, both counted from Begin (a watch that lingers
// finds the request at its next look, up to kPeerCheckMs late, and looks at once if it is due).
// When it finds the client gone (the connection closed or broken, or a frame could not be sent), it
// calls `gone` then and every kPeerCheckMs until End, so that a request that started a new step
// meanwhile is stopped too. Invariants:
//   1. The stream is touched by one thread at a time: the owner outside Begin..End, the watch
//      inside it; End returns only when the watch has let go.
//   2. `gone` is called only between Begin and End, on the watch's thread.
class KeepAlive {
 public:
  KeepAlive(net::Stream& stream, int interval_ms, std::function<void()> gone);
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // A request starts: the stream is the watch's until End.
  void Begin();
  // The request ended: the stream is the owner's again. Throws the NetError saying how the
  // client was found gone, if it was (its answer cannot reach it either).
  void End();

 private:
  void Run();

  net::Stream& stream_;
  const int interval_ms_;
  const std::function<void()> gone_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;  // guarded by mutex_: between Begin and End
  bool asleep_ = false;   // guarded by mutex_: the watch waits for a Begin's wake, untimed
  std::chrono::steady_clock::time_point begun_;  // guarded by mutex_: the latest Begin
  bool ending_ = false;                          // guarded by mutex_: the watch ends
  uint64_t request_ = 0;                         // guarded by mutex_: counts Begin calls
  std::string failure_;  // guarded by mutex_: how the client was found gone; "" while it is not
  std::thread thread_;
};

}  // namespace qbx::server

#endif  // QBX_SERVER_KEEP_ALIVE_H_
