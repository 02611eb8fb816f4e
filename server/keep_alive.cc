// The watch's thread: Working frames and a look at the connection while a request runs.
#include "server/keep_alive.h"

#include <algorithm>
#include <chrono>

#include "net/messages.h"

namespace qbx::server {

// Shares one connection's stream between its owner and a watching thread through a single mutex.
// The watch holds the mutex except inside its waits, so Begin and End take effect only while it
// waits. A failure it finds travels in failure_ to End, which throws it on the owner's thread.
int KeepAliveIntervalMs(uint32_t wait_ms) {
  // A wait of 3000 gives 1000; 600 gives 200, raised to 250; 60000 gives 20000, cut to 10000. Even
  // 0 gives 250, not the 0 that means no frames.
  return static_cast<int>(std::clamp<uint32_t>(wait_ms / 3, 250, 10 * 1000));
}

KeepAlive::KeepAlive(net::Stream& stream, int interval_ms, std::function<void()> gone)
    : stream_(stream), interval_ms_(interval_ms), gone_(std::move(gone)) {
  thread_ = std::thread([this] { Run(); });
}

KeepAlive::~KeepAlive() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void KeepAlive::Begin() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    ++request_;
    failure_.clear();
    begun_ = std::chrono::steady_clock::now();
    // Read under the mutex that the watch holds when it sets asleep_: the watch either sees
    // running_ before it sleeps, or is seen asleep here and woken.
    wake = asleep_;
  }
  if (wake) wake_.notify_one();
}

void KeepAlive::End() {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    failure.swap(failure_);
  }
  if (!failure.empty()) throw net::NetError(failure);
}

void KeepAlive::Run() {
  using Clock = std::chrono::steady_clock;
  const auto check = std::chrono::milliseconds(kPeerCheckMs);
  std::unique_lock<std::mutex> lock(mutex_);
  auto idle_since = Clock::now();
  for (;;) {
    auto woken = [this] { return ending_ || running_; };
    if (!woken()) {
      if (Clock::now() - idle_since < std::chrono::milliseconds(kWatchLingerMs)) {
        wake_.wait_for(lock, check, woken);  // no Begin wakes a lingering watch
      } else {
        asleep_ = true;
        wake_.wait(lock, woken);
        asleep_ = false;
      }
      continue;
    }
    if (ending_) return;
    const uint64_t request = request_;
    // The number tells two requests apart when an End and the next Begin both pass during one
    // wait; running_ alone would look unchanged.
    auto same_request = [&] { return !ending_ && running_ && request_ == request; };
    auto next_check = begun_ + check;
    auto next_working = begun_ + std::chrono::milliseconds(interval_ms_);
    // The stream is this thread's while the mutex is held and the request runs.
    while (same_request()) {
      const auto until = interval_ms_ > 0 ? std::min(next_check, next_working) : next_check;
      if (wake_.wait_until(lock, until, [&] { return !same_request(); })) break;
      next_check = Clock::now() + check;
      if (failure_.empty() && stream_.PeerGone()) {
        failure_ = stream_.PeerAddress() + ": the client closed the connection or it broke, " +
                   "while its request ran";
      }
      if (failure_.empty() && interval_ms_ > 0 && Clock::now() >= next_working) {
        try {
          net::WriteMessage(stream_, net::Working{});
        } catch (const net::NetError& e) {
          failure_ = std::string("a Working frame could not be sent: ") + e.what();
        }
        next_working = Clock::now() + std::chrono::milliseconds(interval_ms_);
      }
      // Runs with the mutex held, so End blocks until it returns, and gone_ must not call Begin or
      // End itself.
      if (!failure_.empty()) gone_();
    }
    idle_since = Clock::now();
  }
}

}  // namespace qbx::server
