// The buffered window over a file that the DBF and FPT readers read through.
#include "xbase/file_window.h"

#include <algorithm>
#include <cstring>

#include "os/os.h"

namespace qbx::xbase {

// Serves reads at any offset from one buffer, refilled from the requested offset on a miss; Open
// must succeed first, as it sets the size that Read checks against.
bool FileWindow::Open(const std::string& path) {
  file_.open(os::NativePath(path), std::ios::binary);
  if (!file_) return false;
  file_.seekg(0, std::ios::end);
  const std::streamoff end = file_.tellg();
  if (end < 0) return false;
  size_ = static_cast<uint64_t>(end);
  return true;
}

bool FileWindow::Read(uint64_t offset, size_t count, char* out) {
  // Subtracting avoids the overflow that offset + count could cause.
  if (offset > size_ || count > size_ - offset) return false;
  if (offset >= window_start_ && offset + count <= window_start_ + window_length_) {
    std::memcpy(out, window_.data() + (offset - window_start_), count);
    return true;
  }
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset));
  // Large reads bypass the window and leave its contents valid.
  if (count >= kWindowSize) {
    return static_cast<bool>(file_.read(out, static_cast<std::streamsize>(count)));
  }
  window_.resize(kWindowSize);
  window_start_ = offset;
  window_length_ = static_cast<size_t>(std::min<uint64_t>(kWindowSize, size_ - offset));
  if (!file_.read(window_.data(), static_cast<std::streamsize>(window_length_))) {
    // An empty window keeps later reads from using partly filled data.
    window_length_ = 0;
    return false;
  }
  std::memcpy(out, window_.data(), count);
  return true;
}

}  // namespace qbx::xbase
