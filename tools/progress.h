// Progress of a long step on standard error: shown only when standard error is a terminal and the
// step has run for a second, redrawn a few times a second on one line, cleared at the end. The
// working thread only stores counts; a thread of the meter's own draws them.
#ifndef QBX_TOOLS_PROGRESS_H_
#define QBX_TOOLS_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qbx::tools {

class Progress {
 public:
  // `label` names the step ("import", "select"); `total_bytes` is the size of the file it reads,
  // 0 when it reads none (then no share is shown).
  Progress(std::string label, uint64_t total_bytes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Rows done and bytes of the file read so far. A step that never calls it (a query the library
  // runs in one call) shows its time alone while it runs.
  void Update(uint64_t rows, uint64_t bytes) {
    rows_.store(rows, std::memory_order_relaxed);
    bytes_.store(bytes, std::memory_order_relaxed);
    rows_known_.store(true, std::memory_order_relaxed);
  }
  // The step is done: stops drawing and, when progress was shown, leaves a last line with the
  // rows and their rate. A meter destroyed without it (the step failed) clears its line instead.
  void Finish(uint64_t rows);

 private:
  void Stop();
  void Run();
  void Draw(bool last);

  std::string label_;
  uint64_t total_bytes_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<uint64_t> rows_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> rows_known_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool shown_ = false;
  size_t drawn_width_ = 0;
  std::thread drawer_;
};

}  // namespace qbx::tools

#endif  // QBX_TOOLS_PROGRESS_H_
