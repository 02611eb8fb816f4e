// Working frames to a client while its request runs: the client, which waits for an answer only
// so long, learns that the server is still at it, however long the request legitimately takes.
#ifndef QBX_SERVER_KEEP_ALIVE_H_
#define QBX_SERVER_KEEP_ALIVE_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "net/stream.h"

namespace qbx::server {

// The Working frames' interval for a client that waits at most `wait_ms` for a frame: a third of
// it, so that a frame delayed on the way still comes in time, within 250 ms and 10 s.
int KeepAliveIntervalMs(uint32_t wait_ms);

// Sends a Working frame on `stream` every `interval_ms` from a thread of its own, from its making
// until Stop. The stream is the sender's alone meanwhile: its owner runs the request and touches
// it again only after Stop. An interval of 0 sends nothing and starts no thread.
class KeepAlive {
 public:
  KeepAlive(net::Stream& stream, int interval_ms);
  ~KeepAlive();  // stops
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Ends the sending and waits for the thread. Throws the NetError with which a frame could not
  // be sent (the client is gone: its answer cannot reach it either).
  void Stop();

 private:
  void Run();

  net::Stream& stream_;
  const int interval_ms_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::string failure_;    // written by the thread, read after it ends
  std::thread thread_;
};

}  // namespace qbx::server

#endif  // QBX_SERVER_KEEP_ALIVE_H_
