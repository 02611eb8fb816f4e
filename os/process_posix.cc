// Stop requests through SIGTERM and SIGINT, interrupt requests through SIGINT, and owner-only
// files through their mode bits.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "os/os.h"
#include "os/process.h"

namespace qbx::os {
namespace {

// Turns signals into flags that ordinary code polls, and checks and writes files meant for their
// owner alone. The handlers only set an atomic flag; a stop request stays set, while
// TakeInterruptRequest clears an interrupt. Both watchers claim SIGINT, so the handler installed
// last decides which flag Ctrl+C sets.
std::atomic<bool> stop_requested{false};
std::atomic<bool> interrupt_requested{false};
std::atomic<bool> interrupts_watched{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets these");

extern "C" void OnStopSignal(int) { stop_requested.store(true); }
extern "C" void OnInterruptSignal(int) { interrupt_requested.store(true); }

}  // namespace

void WatchStopRequests() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return stop_requested.load(); }

void WatchInterruptRequests() {
  if (interrupts_watched.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = OnInterruptSignal;
  // The library's own reads and writes go on across the signal.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

// Reading and clearing are one step, so two threads cannot take the same request; signals that
// arrive between calls merge into one.
bool TakeInterruptRequest() { return interrupt_requested.exchange(false); }

namespace {

Status Errno() { return Status::Error(kErrorAccessDenied, strerror(errno)); }

}  // namespace

Status CheckPrivateFile(const std::string& path) {
  struct stat st {};
  if (stat(NativePath(path).c_str(), &st) != 0) return Errno();
  if (!S_ISREG(st.st_mode)) return Status::Error(kErrorAccessDenied, "it is not a regular file");
  // Mode 0640 leaves 0040 under this mask and is refused; 0600 leaves nothing.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Status::Error(kErrorAccessDenied,
                         "its group or other users may read or change it (chmod 600 it)");
  }
  return Status::OK();
}

Status WritePrivateFile(const std::string& path, const std::string& content) {
  // The mode applies from creation, so the file is never open to others while it is being filled.
  const int fd = open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errno();
  const char* bytes = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = write(fd, bytes, left);
    if (n < 0) {
      // The reason is taken before close and unlink can change errno.
      const Status why = Errno();
      close(fd);
      unlink(NativePath(path).c_str());
      return why;
    }
    bytes += n;
    left -= static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) return Errno();
  return Status::OK();
}

}  // namespace qbx::os
