// Reading a file at any offset through one buffered window, for the table and memo readers:
// records are read front to back and memos mostly in the order they were written, so nearly every
// read is served from the window without a seek.
#ifndef QBX_XBASE_FILE_WINDOW_H_
#define QBX_XBASE_FILE_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace qbx::xbase {

class FileWindow {
 public:
  FileWindow() = default;
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;

  // Opens `path` (a host path) for reading; false when it cannot be opened.
  bool Open(const std::string& path);
  uint64_t size() const { return size_; }

  // Copies the `count` bytes at `offset` to `out`. False when they are not all in the file or the
  // file cannot be read.
  bool Read(uint64_t offset, size_t count, char* out);

 private:
  static constexpr size_t kWindowSize = 256 * 1024;

  std::ifstream file_;
  uint64_t size_ = 0;
  std::vector<char> window_;
  uint64_t window_start_ = 0;
  size_t window_length_ = 0;
};

}  // namespace qbx::xbase

#endif  // QBX_XBASE_FILE_WINDOW_H_
