// The file system and network functions the rest of the system stands on, with one POSIX and one
// Win32 implementation behind this header. Paths are host texts in the ANSI code page; a backslash
// separates path components on every platform, so POSIX paths may be written either way.
// Failures are reported through results, never by throwing, except where a function says so.
#ifndef QBX_OS_OS_H_
#define QBX_OS_OS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qbx::os {

// Windows error codes, used on every platform so that hosts and tests see the same numbers.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFilenameExcedRange = 206;

// True when `path` exists and is a directory (a trailing separator is allowed).
bool DirectoryExists(const std::string& path);

// True when `path` exists and is not a directory.
bool RegularFileExists(const std::string& path);

// Moves a file. Never replaces: an existing target fails with kErrorAlreadyExists. Works across
// file systems. Returns kErrorSuccess or the Windows error code of the failure.
uint32_t MoveWithoutReplace(const std::string& from, const std::string& to);

// Deletes a file. Returns kErrorSuccess or the Windows error code of the failure.
uint32_t RemoveFile(const std::string& path);

// Names (not paths) of the regular files in `directory`, in no particular order. Empty when the
// directory cannot be read.
std::vector<std::string> ListFiles(const std::string& directory);

// Host paths. A backslash or a slash separates folders on every platform.
// `directory`, a single backslash, and `name`, as every path the system builds is joined: the
// directory text is used as it is, even when it ends in a separator already.
std::string JoinPath(const std::string& directory, const std::string& name);
// Where the file name of `path` begins: after its last separator (0 when it has none).
size_t FileNameStart(const std::string& path);
// Where the extension of the file name of `path` begins (at its last dot), or path.size() when the
// name has no dot.
size_t ExtensionStart(const std::string& path);
// The folder part of `path`, without the last separator ("." for a bare file name).
std::string DirectoryOf(const std::string& path);
// True when a file or a directory is at `path`.
bool PathExists(const std::string& path);

// The absolute path of the existing `path`, with '.', '..' and every symbolic link resolved and
// written with the platform's separator, or "" when nothing is at `path`.
std::string CanonicalPath(const std::string& path);

// `path` as the platform's own file functions take it: backslashes become '/' on POSIX.
std::string NativePath(const std::string& path);

// `path` in the encoding SQLite expects for file names (UTF-8), from the host's ANSI code page.
std::string SqliteFileName(const std::string& path);

// The text of a Windows error code, for messages ("The file exists.").
std::string ErrorText(uint32_t code);

// Process id, for names of temporary files.
uint32_t ProcessId();

// The value of an environment variable, or "" when it is not set.
std::string GetEnv(const char* name);

// Opens a TCP connection to host:port and closes it again, giving up after timeout_ms.
// Returns "" on success, or a short reason ("connection refused", "timed out").
std::string ProbeTcp(const std::string& host, uint16_t port, int timeout_ms);

// A file written front to back through a buffer, with the position of the next byte known.
// Write failures throw qbx::Exception naming the file.
class OutputFile {
 public:
  // Creates a new file; fails with kErrorAlreadyExists when one is there. On failure returns null
  // and sets *error.
  static std::unique_ptr<OutputFile> CreateNew(const std::string& path, uint32_t* error);

  ~OutputFile();  // closes; the file stays
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Append(const void* data, size_t size);
  // Rewrites bytes already written (after Flush they are on disk; before, in the buffer or on
  // disk).
  void WriteAt(uint64_t offset, const void* data, size_t size);
  uint64_t Size() const { return size_; }
  void Flush();
  // Flushes and closes; throws on failure. Further calls do nothing.
  void Close();
  const std::string& path() const { return path_; }

 private:
  OutputFile(std::string path, intptr_t handle);
  void WriteRaw(const void* data, size_t size);

  std::string path_;
  intptr_t handle_;
  uint64_t size_ = 0;
  std::vector<char> buffer_;
};

// A scratch file, readable by this user only, that goes away with the object (or the process):
// written front to back, then read back from its start. Failures throw qbx::Exception.
class ScratchFile {
 public:
  // Creates the file in `directory` (the platform's temporary directory when empty).
  explicit ScratchFile(const std::string& directory = "");
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  void Append(const void* data, size_t size);
  // Ends writing and starts reading at the first byte.
  void Rewind();
  // Reads exactly `size` bytes; returns false at the end of the file.
  bool Read(void* data, size_t size);

 private:
  void FillBuffer();

  std::string path_;
  intptr_t handle_;
  std::vector<char> buffer_;
  size_t read_pos_ = 0;
  size_t read_end_ = 0;
  bool reading_ = false;
};

// The first character of every temporary file name: no table or result a host names begins with it.
constexpr char kTemporaryPrefix = '~';

// A file under construction beside its target: a name in the target's folder that no file has
// yet, keeping the extension and no longer than the target where the name allows (its first
// characters give way to the prefix, the process and a counter), so that a target path short
// enough for the platform can be written under its temporary name too. The file, and any files
// added with RemoveAlso, are removed when the object goes away unless it was committed.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string target_path);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  // Also removes `path() + suffix` unless committed: a file a writer keeps beside the one it
  // writes.
  void RemoveAlso(const std::string& suffix) { suffixes_.push_back(suffix); }
  // Moves the file to its target, never replacing one. Returns kErrorSuccess, after which nothing
  // is removed, or the move's Windows error code.
  uint32_t Commit();

 private:
  std::string target_;
  std::string path_;
  std::vector<std::string> suffixes_;
  bool committed_ = false;
};

// A test seam: while a hook is installed, the named operations consult it first and fail with its
// code when it returns one other than kErrorSuccess. Production code never installs one.
class FaultHook {
 public:
  virtual ~FaultHook() = default;
  virtual uint32_t OnMove(const std::string& /*from*/, const std::string& /*to*/) {
    return kErrorSuccess;
  }
  virtual uint32_t OnWrite(const std::string& /*path*/) { return kErrorSuccess; }
};
void SetFaultHook(FaultHook* hook);  // null removes it

}  // namespace qbx::os

#endif  // QBX_OS_OS_H_
