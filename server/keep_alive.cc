// The Working frames' thread.
#include "server/keep_alive.h"

#include <algorithm>
#include <chrono>

#include "net/messages.h"

namespace qbx::server {

int KeepAliveIntervalMs(uint32_t wait_ms) {
  return static_cast<int>(std::clamp<uint32_t>(wait_ms / 3, 250, 10 * 1000));
}

KeepAlive::KeepAlive(net::Stream& stream, int interval_ms)
    : stream_(stream), interval_ms_(interval_ms) {
  if (interval_ms_ > 0) thread_ = std::thread([this] { Run(); });
}

KeepAlive::~KeepAlive() {
  try {
    Stop();
  } catch (const net::NetError&) {
    // The owner did not ask; the next use of the stream fails all the same.
  }
}

void KeepAlive::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (!failure_.empty()) throw net::NetError(failure_);
}

void KeepAlive::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, std::chrono::milliseconds(interval_ms_), [this] { return stopping_; }))
      return;
    try {
      net::WriteMessage(stream_, net::Working{});
    } catch (const net::NetError& e) {
      failure_ = std::string("a Working frame could not be sent: ") + e.what();
      return;
    }
  }
}

}  // namespace qbx::server
