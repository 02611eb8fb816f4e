// The file system functions the rest of the system stands on, with one POSIX and one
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
// file systems: there the file is copied to a temporary name beside the target, flushed to disk,
// moved to the target name the same way (so the target name only ever holds the whole file), and
// the source removed. Returns kErrorSuccess or the Windows error code of the failure.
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

// True when a process with this id runs on this machine (or may run: one this process may not
// query counts as running).
bool ProcessAlive(uint32_t pid);

// The value of an environment variable, or "" when it is not set.
std::string GetEnv(const char* name);

// The code page of the host's 8-bit texts: GetACP() on Windows; on POSIX the setting
// QUILBREX_CODE_PAGE (kCodePageSetting), 1252 when it is unset. 0 when the setting is not a number
// from 1 to 65535.
constexpr char kCodePageSetting[] = "QUILBREX_CODE_PAGE";
constexpr uint16_t kDefaultCodePage = 1252;
uint16_t AnsiCodePage();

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
  // Hands the buffered bytes to the system.
  void Flush();
  // Flushes, has the system write the file to disk, and closes; throws on failure. Further calls
  // do nothing.
  void Close();
  const std::string& path() const { return path_; }
  // The Windows error code of the last failure, kErrorSuccess before one.
  uint32_t last_error() const { return last_error_; }

 private:
  OutputFile(std::string path, intptr_t handle);
  void WriteRaw(const void* data, size_t size);

  std::string path_;
  intptr_t handle_;
  uint64_t size_ = 0;
  uint32_t last_error_ = kErrorSuccess;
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
// characters give way to the tag "~<process id>-<counter>", both in base 36), so that a target path
// short enough for the platform can be written under its temporary name too. The file is removed
// when the object goes away unless it was committed or kept.
//
// A process that dies leaves its temporary files behind; RemoveLeftovers recognises them by the
// tag. A process id only identifies a process on its own machine, and a data directory may be
// shared by several, so a leftover is removed only when no process of its id runs here and no one
// holds a lock on it or has it open for writing: OutputFile holds a lock on every file it writes
// until it is closed (on Windows its open handle alone keeps the file from being deleted), and
// SQLite holds one on a table file while it writes a transaction. A file of a live process of
// another machine whose id is not in use here, between the moment its writer closes it and the
// moment it is moved to its target, is the one case this cannot tell apart.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string target_path);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  // Moves the file to its target, never replacing one. Returns kErrorSuccess, after which nothing
  // is removed, or the move's Windows error code.
  uint32_t Commit();
  // Leaves the file under its temporary name: from here on the caller moves or removes it.
  void Keep() { committed_ = true; }

 private:
  std::string target_;
  std::string path_;
  bool committed_ = false;
};

// True when `name` (a file name) is a temporary name made by TemporaryFile for a target named
// `target_name`, by any process.
bool IsTemporaryNameFor(const std::string& name, const std::string& target_name);

// Removes from `directory` the temporary files that dead processes left: names with the tag of a
// TemporaryFile (or such a name and a suffix, as SQLite's journals have) whose process does not
// run, which nobody has locked or open for writing. With `target_name`, only the temporary names
// for that target. Returns how many files were removed.
int RemoveLeftovers(const std::string& directory, const std::string& target_name = "");

// The test seam, for the file operations a test fails on purpose: every file creation, write,
// flush to disk, move and removal made through this header consults the installed hook first and
// fails with its code when it returns one other than kErrorSuccess (a create, move or removal
// then does nothing). It covers the files this system writes itself (the result tables and their
// memo files, the temporary copies of moves, the scratch files) and every move and removal, also
// of table files. The writes SQLite makes inside a table file go through SQLite's own file layer
// and are not seen here. Production code never installs a hook.
enum class FileOp { kCreate, kWrite, kFlush, kMove, kRemove };
class FaultHook {
 public:
  virtual ~FaultHook() = default;
  // `path` is the file operated on; `to` is the target of a move, else "".
  virtual uint32_t OnFileOp(FileOp op, const std::string& path, const std::string& to) = 0;
};
void SetFaultHook(FaultHook* hook);  // null removes it

}  // namespace qbx::os

#endif  // QBX_OS_OS_H_
