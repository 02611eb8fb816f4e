// Threads that read parts of one file beside the calling thread, which reads the first part: when
// the group goes, however the caller leaves it (a failure in the first part among the ways), every
// thread is told to stop and is joined, so none outlives what it reads into.
#ifndef QBX_TOOLS_PART_THREADS_H_
#define QBX_TOOLS_PART_THREADS_H_

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace qbx::tools {

class PartThreads {
 public:
  PartThreads() = default;
  ~PartThreads() {
    stop_.store(true);
    Join();
  }
  PartThreads(const PartThreads&) = delete;
  PartThreads& operator=(const PartThreads&) = delete;

  // Runs `read` on a thread of its own; it looks at stop() now and then.
  template <typename Read>
  void Start(Read&& read) {
    threads_.emplace_back(std::forward<Read>(read));
  }
  // Waits for every thread started.
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  // True once the group is going: a thread still reading may stop.
  const std::atomic<bool>* stop() const { return &stop_; }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace qbx::tools

#endif  // QBX_TOOLS_PART_THREADS_H_
