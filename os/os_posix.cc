// The file system functions on POSIX. Backslashes in host paths are separators here as
// on Windows, and failures are reported with the Windows error codes hosts know.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "os/open_guard.h"
#include "os/os.h"
#include "os/os_raw.h"

namespace qbx::os {
namespace {

// Serves file, lock, process, clock and environment requests through POSIX calls and gives
// failures back as Windows error codes. Paths go through NativePath before they reach the system.
// A failed call on a path, such as open or unlink, is translated by LastError, which can tell a
// missing file from a missing folder; a failed call on an open handle goes straight to MapErrno,
// where an errno without a case becomes kErrorGenFailure. Both start from errno, so no other call
// may come between the failure and its translation. Handles are file descriptors widened to
// intptr_t, and the caller ends each with CloseFile.
uint32_t MapErrno(int e) {
  switch (e) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case EROFS:
      return kErrorWriteProtect;
    case EEXIST:
      return kErrorAlreadyExists;
    case EXDEV:
      return kErrorNotSameDevice;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EFBIG:
      return kErrorFileTooLarge;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    default:
      return kErrorGenFailure;
  }
}

// ENOENT means a missing file when the folder exists and a missing path otherwise, as on Windows.
uint32_t MapMissing(const std::string& native_path) {
  const size_t slash = native_path.find_last_of('/');
  // The slash stays in the parent so that the root survives: "/a/b" gives "/a/", "/b" gives "/"
  // and a bare "b" gives ".".
  const std::string parent = slash == std::string::npos ? "." : native_path.substr(0, slash + 1);
  struct stat st;
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? kErrorFileNotFound
                                                               : kErrorPathNotFound;
}

uint32_t LastError(const std::string& native_path) {
  // Copied first, because the stat in MapMissing may overwrite errno.
  const int e = errno;
  return e == ENOENT ? MapMissing(native_path) : MapErrno(e);
}

}  // namespace

std::string NativePath(const std::string& path) {
  std::string native = path;
  // In code pages such as 932 the second byte of a two-byte character can equal the backslash, so
  // only characters of length 1 are changed. Each change replaces one byte by one, which keeps
  // offsets in path valid in native.
  ForEachPathCharacter(path, [&](size_t at, size_t length) {
    if (length == 1 && native[at] == '\\') native[at] = '/';
  });
  return native;
}

std::string SqliteFileName(const std::string& path) { return NativePath(path); }

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Anything that exists and is not a directory counts, devices and pipes included. stat follows
// symbolic links, so a link whose target is gone counts as missing.
bool RegularFileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(NativePath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// One look, for a probe of a name that is usually free: a file or a directory, links followed.
bool PathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(NativePath(path).c_str(), &st) == 0;
}

namespace {

bool GetIdentity(const std::string& path, bool directory, FileIdentity* identity) {
  struct stat st;
  if (path.empty() || stat(NativePath(path).c_str(), &st) != 0 ||
      S_ISDIR(st.st_mode) != directory) {
    return false;
  }
  constexpr int64_t kNanos = 1000000000;
  identity->device = static_cast<uint64_t>(st.st_dev);
  identity->file = static_cast<uint64_t>(st.st_ino);
  identity->size = static_cast<uint64_t>(st.st_size);
  identity->modified = int64_t{st.st_mtim.tv_sec} * kNanos + st.st_mtim.tv_nsec;
  identity->changed = int64_t{st.st_ctim.tv_sec} * kNanos + st.st_ctim.tv_nsec;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t latest = std::max(identity->modified, identity->changed);
  identity->settled = int64_t{now.tv_sec} * kNanos + now.tv_nsec - latest > 2 * kNanos;
  return true;
}

}  // namespace

bool GetFileIdentity(const std::string& path, FileIdentity* identity) {
  return GetIdentity(path, false, identity);
}

bool GetDirectoryIdentity(const std::string& path, FileIdentity* identity) {
  return GetIdentity(path, true, identity);
}

std::string FileNameOnDisk(const std::string& path) {
  return RegularFileExists(path) ? path.substr(FileNameStart(path)) : std::string();
}

// Tells whether a byte opens a two-byte character. In 932, 0x83 does, while 0xB1 lies between the
// two ranges and stands alone; in 936 the same 0xB1 is a lead byte. Under a code page not listed,
// each byte is its own character.
bool IsLeadByte(uint16_t code_page, unsigned char byte) {
  switch (code_page) {
    case 932:
      return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case 936:
    case 949:
    case 950:
      return byte >= 0x81 && byte <= 0xFE;
    default:
      return false;
  }
}

namespace raw {

uint32_t Remove(const std::string& path) {
  const std::string native = NativePath(path);
  struct stat st;
  // Refused before unlink, whose errno for a directory differs between systems.
  if (stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  return unlink(native.c_str()) == 0 ? kErrorSuccess : LastError(native);
}

// F_GETLK only asks whether a write lock could be placed and sets l_type to F_UNLCK when nothing
// conflicts. Locks of this process are not reported. A file that cannot be opened counts as free,
// but a failed query counts as locked.
bool InUseByOthers(const std::string& path) {
  const int fd = open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // the whole file: any lock on any byte of it
  const bool locked = fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
  close(fd);
  return locked;
}

}  // namespace raw

std::string ErrorText(uint32_t code) {
  switch (code) {
    case kErrorSuccess:
      return "The operation completed successfully.";
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorPathNotFound:
      return "The system cannot find the path specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorNotSameDevice:
      return "The system cannot move the file to a different disk drive.";
    case kErrorWriteProtect:
      return "The media is write protected.";
    case kErrorDiskFull:
      return "There is not enough space on the disk.";
    case kErrorFileTooLarge:
      return "The file size exceeds the limit allowed and cannot be saved.";
    case kErrorBusy:
      return "The requested resource is in use.";
    case kErrorAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case kErrorFilenameExcedRange:
      return "The filename or extension is too long.";
    default:
      return "A device attached to the system is not functioning.";
  }
}

uint32_t FromSystemError(int system_error) { return MapErrno(system_error); }

namespace {
// Written inside a signal handler, which is what volatile sig_atomic_t is for.
volatile sig_atomic_t file_size_signals = 0;
void CountFileSizeSignal(int) { file_size_signals = file_size_signals + 1; }
}  // namespace

void IgnoreFileSizeSignal() {
  // Only the default, which ends the process, gives way; a host's own handler stays. The
  // handler only counts: the write that crossed the limit fails with EFBIG.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction now {};
    // With SA_SIGINFO set the handler is held in sa_sigaction, so sa_handler alone cannot show
    // that the default is in place.
    if (sigaction(SIGXFSZ, nullptr, &now) != 0 || now.sa_handler != SIG_DFL ||
        (now.sa_flags & SA_SIGINFO) != 0) {
      return;
    }
    struct sigaction count {};
    count.sa_handler = &CountFileSizeSignal;
    sigemptyset(&count.sa_mask);
    count.sa_flags = SA_RESTART;
    sigaction(SIGXFSZ, &count, nullptr);
  });
}

uint64_t FileSizeLimitSignals() { return static_cast<uint64_t>(file_size_signals); }

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

std::string GetEnv(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

std::string CanonicalPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free below. It
  // resolves symbolic links and fails when a part of the path does not exist, which gives "".
  char* resolved = realpath(NativePath(path).c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string out = resolved;
  free(resolved);
  return out;
}

namespace {

// The real path of the folder open as `folder` (opened by the name `name`): the system's own
// record of it, or where that is not at hand, the name resolved now if it is the same folder.
std::string RealPathOfFolder(int folder, const std::string& name) {
  char link[PATH_MAX + 1];
  const std::string fd_link = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t size = readlink(fd_link.c_str(), link, PATH_MAX);
  if (size > 0 && link[0] == '/') return std::string(link, static_cast<size_t>(size));
  const std::string resolved = CanonicalPath(name);
  struct stat opened {
  }, now{};
  if (resolved.empty() || fstat(folder, &opened) != 0 || stat(resolved.c_str(), &now) != 0 ||
      opened.st_dev != now.st_dev || opened.st_ino != now.st_ino) {
    return "";
  }
  return resolved;
}

// open(2) as SQLite's file layer calls it, under the thread's OpenGuard: the folder first, its
// real path from the open folder, then the name within it, never followed as a link. A refused
// file fails with EACCES, unopened and, when it would be made, not made.
int GuardedOpen(const char* path, int flags, int mode) {
  const PathFilter* admits = raw::CurrentOpenGuard();
  if (admits == nullptr) return open(path, flags, mode);
  const std::string name = path;
  const size_t slash = name.rfind('/');
  const std::string folder_name = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : name.substr(0, slash);
  const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  if (file.empty() || file == "." || file == "..") {
    errno = EISDIR;
    return -1;
  }
  const int folder = open(folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  const std::string real_folder = RealPathOfFolder(folder, folder_name);
  const std::string real = real_folder == "/" ? "/" + file : real_folder + "/" + file;
  if (real_folder.empty() || !(*admits)(real)) {
    close(folder);
    raw::NoteOpenRefused();
    errno = EACCES;
    return -1;
  }
  const int fd = openat(folder, file.c_str(), flags | O_NOFOLLOW, static_cast<mode_t>(mode));
  const int error = errno;
  close(folder);
  if (fd < 0 && error == ELOOP) raw::NoteOpenRefused();  // a link put in the file's place
  errno = error;
  return fd;
}

}  // namespace

const char* GuardedOpenCallName() { return "open"; }

SystemCall GuardedOpenCall() { return reinterpret_cast<SystemCall>(&GuardedOpen); }

uint16_t AnsiCodePage() {
  const std::string setting = GetEnv(kCodePageSetting);
  if (setting.empty()) return kDefaultCodePage;
  // The limit of five digits keeps std::stoul from throwing on overflow. "932" gives 932, "cp932"
  // gives 0, and "65536" passes here but gives 0 at the range check below.
  if (setting.size() > 5 || setting.find_first_not_of("0123456789") != std::string::npos) return 0;
  const unsigned long code_page = std::stoul(setting);
  return code_page <= 0xFFFF ? static_cast<uint16_t>(code_page) : 0;
}

namespace raw {

uint32_t ListFiles(const std::string& directory, std::vector<std::string>* names) {
  const std::string native = NativePath(directory);
  DIR* dir = opendir(native.empty() ? "." : native.c_str());
  if (dir == nullptr) return LastError(native);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_type == DT_DIR) continue;
    // Some file systems leave d_type unknown, and only then is a stat spent on the entry.
    if (entry->d_type == DT_UNKNOWN && DirectoryExists(native + "/" + entry->d_name)) continue;
    names->emplace_back(entry->d_name);
  }
  closedir(dir);
  return kErrorSuccess;
}

bool ProcessAlive(uint32_t pid) {
  // kill takes 0 and negative numbers as process groups, so values that would become either are
  // turned away.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  // Signal 0 is a test that delivers nothing. EPERM still means that the process exists, under
  // another user.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// localtime_r: the server reads the clock on several threads at once.
LocalTime LocalNow() {
  const time_t now = time(nullptr);
  struct tm local {};
  LocalTime out;
  if (localtime_r(&now, &local) == nullptr) return out;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become year 2024, month 1.
  out.year = local.tm_year + 1900;
  out.month = local.tm_mon + 1;
  out.day = local.tm_mday;
  out.hour = local.tm_hour;
  out.minute = local.tm_min;
  out.second = local.tm_sec;
  return out;
}

uint32_t OpenFile(const std::string& path, FileKind kind, intptr_t* handle) {
  const std::string native = NativePath(path);
  // O_EXCL makes creation fail with EEXIST, reported as kErrorAlreadyExists, when the name is
  // taken. *handle is set only on success.
  const int flags =
      kind == FileKind::kRead ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
  const int fd = open(native.c_str(), flags, kind == FileKind::kScratch ? 0600 : 0644);
  if (fd < 0) return LastError(native);
  if (kind == FileKind::kNew) {
    // Held until the file is closed: a writer's file is never taken for a dead process's leftover.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // This is the lock InUseByOthers finds from another process. It belongs to the process, and
    // closing any descriptor of the file drops it. A failure to lock does not fail the open.
    fcntl(fd, F_SETLK, &lock);
  } else if (kind == FileKind::kScratch) {
    unlink(native.c_str());  // the open descriptor keeps the data until it is closed
  }
  *handle = fd;
  return kErrorSuccess;
}

uint32_t WriteAll(intptr_t handle, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // write may take fewer bytes than asked: of 10 bytes it may take 4, and the next round offers
    // the other 6. After an error, bytes already taken stay in the file.
    const ssize_t n = write(static_cast<int>(handle), bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MapErrno(errno);
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return kErrorSuccess;
}

uint32_t WriteAllAt(intptr_t handle, uint64_t offset, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // pwrite neither uses nor moves the file position, so a following WriteAll continues where the
    // last one ended.
    const ssize_t n = pwrite(static_cast<int>(handle), bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return MapErrno(errno);
    }
    bytes += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return kErrorSuccess;
}

uint32_t SeekToStart(intptr_t handle) {
  return lseek(static_cast<int>(handle), 0, SEEK_SET) == 0 ? kErrorSuccess : MapErrno(errno);
}

uint32_t ReadSome(intptr_t handle, void* data, size_t size, size_t* read_count) {
  for (;;) {
    const ssize_t n = read(static_cast<int>(handle), data, size);
    // Zero is a success and means the end of the file; fewer bytes than asked is no error either.
    if (n >= 0) {
      *read_count = static_cast<size_t>(n);
      return kErrorSuccess;
    }
    if (errno != EINTR) return MapErrno(errno);
  }
}

uint32_t SyncFile(intptr_t handle) {
  return fsync(static_cast<int>(handle)) == 0 ? kErrorSuccess : MapErrno(errno);
}

uint32_t StartWriteback(intptr_t handle, uint64_t offset, uint64_t size) {
#if defined(__linux__)
  // This starts the writing of dirty pages but neither waits for it nor covers metadata, so
  // durability still needs SyncFile.
  if (sync_file_range(static_cast<int>(handle), static_cast<off_t>(offset),
                      static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE) == 0) {
    return kErrorSuccess;
  }
  // A file system without the call leaves the writing to Sync.
  return errno == ENOSYS || errno == EINVAL || errno == ESPIPE ? kErrorSuccess : MapErrno(errno);
#else
  (void)handle, (void)offset, (void)size;
  return kErrorSuccess;
#endif
}

// sync_file_range starts the writing without waiting: called every 4 MiB as the file grows.
WritebackPlan OutputWriteback() { return WritebackPlan{4u << 20, false}; }

uint32_t CloseFile(intptr_t handle) {
  return close(static_cast<int>(handle)) == 0 ? kErrorSuccess : MapErrno(errno);
}

uint32_t MakePrivateDirectory(const std::string& path) {
  const std::string native = NativePath(path);
  return mkdir(native.c_str(), 0700) == 0 ? kErrorSuccess : LastError(native);
}

uint32_t RemoveTree(const std::string& path) {
  std::error_code error;
  // The overload with an error code does not throw for file system errors, and a path that does
  // not exist counts as removed.
  std::filesystem::remove_all(NativePath(path), error);
  return error ? MapErrno(error.value()) : kErrorSuccess;
}

uint32_t MoveNoReplace(const std::string& from, const std::string& to) {
  const std::string src = NativePath(from);
  const std::string dst = NativePath(to);
  struct stat st;
  // Checked first so that a missing source is reported against its own folder; later failures are
  // looked up against the target's.
  if (stat(src.c_str(), &st) != 0) return LastError(src);
  if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  // A hard link never replaces an existing name; the source name is dropped once the link stands.
  if (link(src.c_str(), dst.c_str()) == 0) {
    if (unlink(src.c_str()) == 0) return kErrorSuccess;
    // Saved before the second unlink can change errno.
    const uint32_t error = MapErrno(errno);
    unlink(dst.c_str());  // a move that cannot drop the old name is no move
    return error;
  }
  int e = errno;
  if (e == EPERM || e == ENOTSUP) {
    // A file system without hard links: a rename that refuses to replace.
    if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
      return kErrorSuccess;
    }
    e = errno;
  }
  if (e == EXDEV) return kErrorNotSameDevice;
  // LastError reads errno, so the chosen error is put back. ENOENT here usually means that the
  // target's folder is missing, which gives kErrorPathNotFound.
  errno = e;
  return LastError(dst);
}

std::string TempDirectory() {
  const char* dir = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. "/var/tmp//" is cut to "/var/tmp", while "/" stays whole.
  std::string result = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

}  // namespace raw
}  // namespace qbx::os
