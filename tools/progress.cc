// The progress meter.
#include "tools/progress.h"

#include <algorithm>
#include <cstdio>

#include "tools/console.h"

namespace qbx::tools {
namespace {

// Draws a one-line meter on standard error from a thread of its own, started only when that stream
// is a terminal. The thread waits out a quiet period, then redraws from atomic counts until Stop
// sets stop_ under the mutex and joins it. After the join no other thread draws, which lets Finish
// and the destructor use shown_ and drawn_width_ without the lock.
constexpr auto kQuietPeriod = std::chrono::seconds(1);
constexpr auto kRedrawPeriod = std::chrono::milliseconds(250);

}  // namespace

Progress::Progress(std::string label, uint64_t total_bytes)
    : label_(std::move(label)),
      total_bytes_(total_bytes),
      start_(std::chrono::steady_clock::now()) {
  if (console::ErrorsGoToTerminal()) drawer_ = std::thread([this] { Run(); });
}

Progress::~Progress() {
  Stop();
  if (shown_) {
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawn_width_), "");
    std::fflush(stderr);
  }
}

void Progress::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A true result means stop_ was set within the first second; shown_ then stays false and a short
  // step prints nothing.
  if (wake_.wait_for(lock, kQuietPeriod, [this] { return stop_; })) return;
  while (!stop_) {
    Draw(false);
    wake_.wait_for(lock, kRedrawPeriod, [this] { return stop_; });
  }
}

void Progress::Draw(bool last) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const uint64_t rows = rows_.load(std::memory_order_relaxed);
  char line[160];
  int width;
  if (!rows_known_.load(std::memory_order_relaxed) && !last) {
    width = std::snprintf(line, sizeof line, "%s: running, %.0f s", label_.c_str(), seconds);
  } else {
    const double rate = seconds > 0 ? rows / seconds : 0;
    width = std::snprintf(line, sizeof line, "%s: %llu rows in %.1f s, %.0f rows/s", label_.c_str(),
                          static_cast<unsigned long long>(rows), seconds, rate);
    if (total_bytes_ > 0 && !last && width > 0 && static_cast<size_t>(width) < sizeof line) {
      const double share = 100.0 * bytes_.load(std::memory_order_relaxed) / total_bytes_;
      width += std::snprintf(line + width, sizeof line - width, ", %.0f%% of the file", share);
    }
  }
  if (width < 0) return;
  // snprintf returns the length the full text would have had, so a width of 200 is cut to the 159
  // characters line can hold.
  const size_t length = std::min(static_cast<size_t>(width), sizeof line - 1);
  // The old line is overwritten with blanks where the new one is shorter.
  std::fprintf(stderr, "\r%s%*s", line,
               static_cast<int>(drawn_width_ > length ? drawn_width_ - length : 0), "");
  if (last) std::fputc('\n', stderr);
  std::fflush(stderr);
  drawn_width_ = length;
  shown_ = true;
}

void Progress::Stop() {
  // Not joinable when no thread was started or an earlier Stop joined it, so the destructor may
  // follow Finish.
  if (!drawer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  drawer_.join();
}

void Progress::Finish(uint64_t rows) {
  Stop();
  if (shown_) {
    rows_.store(rows);
    // Passing true prints the row count even when Update was never called.
    Draw(true);
    shown_ = false;  // the last line stays
  }
}

}  // namespace qbx::tools
