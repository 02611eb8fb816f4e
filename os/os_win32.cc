// The file system functions on Windows, through the ANSI ("A") entry points so that
// host paths in the ANSI code page pass unchanged. Errors are the system's own codes from
// GetLastError; only SQLite's file names are converted, to the UTF-8 it expects.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "os/open_guard.h"
#include "os/os.h"
#include "os/os_raw.h"

namespace qbx::os {
namespace {

HANDLE ToHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

DWORD Attributes(const std::string& path) {
  return path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path.c_str());
}

// Converts between code pages through UTF-16. Returns "" when `text` cannot be converted.
std::string Recode(const std::string& text, UINT from, UINT to) {
  if (text.empty()) return text;
  const int source_size = static_cast<int>(text.size());
  const int wide_size = MultiByteToWideChar(from, 0, text.data(), source_size, nullptr, 0);
  if (wide_size <= 0) return "";
  std::wstring wide(static_cast<size_t>(wide_size), L'\0');
  MultiByteToWideChar(from, 0, text.data(), source_size, &wide[0], wide_size);
  const int out_size =
      WideCharToMultiByte(to, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
  if (out_size <= 0) return "";
  std::string out(static_cast<size_t>(out_size), '\0');
  WideCharToMultiByte(to, 0, wide.data(), wide_size, &out[0], out_size, nullptr, nullptr);
  return out;
}

}  // namespace

std::string NativePath(const std::string& path) { return path; }

std::string SqliteFileName(const std::string& path) { return Recode(path, CP_ACP, CP_UTF8); }

bool DirectoryExists(const std::string& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool RegularFileExists(const std::string& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// One look, for a probe of a name that is usually free: a file or a directory.
bool PathExists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool GetFileIdentity(const std::string& path, FileIdentity* identity) {
  // Opened for its attributes only, sharing everything: no other program is kept from anything.
  HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool got = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (!got || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  auto number = [](DWORD high, DWORD low) { return (uint64_t{high} << 32) | low; };
  identity->device = info.dwVolumeSerialNumber;
  identity->file = number(info.nFileIndexHigh, info.nFileIndexLow);
  identity->size = number(info.nFileSizeHigh, info.nFileSizeLow);
  identity->modified = static_cast<int64_t>(
      number(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  identity->changed = static_cast<int64_t>(
      number(info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime));
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  constexpr int64_t kTicksPerSecond = 10000000;  // of 100 ns
  const int64_t latest = std::max(identity->modified, identity->changed);
  identity->settled = static_cast<int64_t>(number(now.dwHighDateTime, now.dwLowDateTime)) - latest >
                      2 * kTicksPerSecond;
  return true;
}

bool GetDirectoryIdentity(const std::string& path, FileIdentity* identity) {
  // The attributes alone, without opening the directory: its times and no number.
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return false;
  }
  auto number = [](DWORD high, DWORD low) { return (uint64_t{high} << 32) | low; };
  *identity = FileIdentity{};
  identity->modified = static_cast<int64_t>(
      number(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  identity->changed = static_cast<int64_t>(
      number(info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime));
  return true;
}

std::string FileNameOnDisk(const std::string& path) {
  // A pattern would match other names; the one name looked up finds its own entry alone.
  if (path.empty() || path.find_first_of("*?") != std::string::npos) return "";
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(path.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return "";
  FindClose(find);
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "";
  return entry.cFileName;
}

namespace raw {

uint32_t Remove(const std::string& path) {
  return DeleteFileA(path.c_str()) ? kErrorSuccess : GetLastError();
}

// A writer's open handle (opened without FILE_SHARE_DELETE) already keeps the file from being
// deleted; a lock on any byte of it shows here as the failure to take one on the whole file.
bool InUseByOthers(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  OVERLAPPED whole{};
  const bool locked = !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                  MAXDWORD, MAXDWORD, &whole);
  if (!locked) UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(file);
  return locked;
}

}  // namespace raw

std::string ErrorText(uint32_t code) {
  char* buffer = nullptr;
  const DWORD size = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&buffer), 0,
      nullptr);
  std::string text = size > 0 && buffer != nullptr ? std::string(buffer, size)
                                                   : "Unknown error " + std::to_string(code) + ".";
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

uint32_t FromSystemError(int system_error) { return static_cast<uint32_t>(system_error); }

void IgnoreFileSizeSignal() {}

uint64_t FileSizeLimitSignals() { return 0; }

uint32_t ProcessId() { return GetCurrentProcessId(); }

std::string GetEnv(const char* name) {
  // Read through the process environment block, so values a host sets with
  // SetEnvironmentVariableA are seen (the C runtime's copy does not follow them).
  std::vector<char> value(256);
  for (;;) {
    const DWORD size =
        GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) return "";
    if (size < value.size()) return std::string(value.data(), size);
    value.resize(size);
  }
}

std::string CanonicalPath(const std::string& path) {
  if (Attributes(path) == INVALID_FILE_ATTRIBUTES) return "";
  char full[MAX_PATH];
  const DWORD size = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
  if (size == 0 || size >= MAX_PATH) return "";
  return std::string(full, size);
}

// SQLite's Win32 layer opens by the name alone; the engine checks a table file's path before it
// opens it (links there need rights a server rarely grants).
const char* GuardedOpenCallName() { return nullptr; }

SystemCall GuardedOpenCall() { return nullptr; }

uint16_t AnsiCodePage() { return static_cast<uint16_t>(GetACP()); }

bool IsLeadByte(uint16_t code_page, unsigned char byte) {
  return IsDBCSLeadByteEx(code_page, byte) != 0;
}

namespace raw {

namespace {

// The entries of `directory` but "." and "..", each handed to `visit`.
template <typename Visit>
uint32_t ForEachEntry(const std::string& directory, Visit visit) {
  std::string pattern = directory;
  const size_t last =
      FindLastPathCharacter(pattern, [](char c) { return IsPathSeparator(c) || c == ':'; });
  if (!pattern.empty() && last != pattern.size() - 1) pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(pattern.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND ? kErrorSuccess : code;  // an empty drive root
  }
  uint32_t code = kErrorSuccess;
  do {
    const std::string name = entry.cFileName;
    if (name != "." && name != "..") code = visit(entry);
  } while (code == kErrorSuccess && FindNextFileA(find, &entry));
  FindClose(find);
  return code;
}

}  // namespace

uint32_t ListFiles(const std::string& directory, std::vector<std::string>* names) {
  return ForEachEntry(directory, [names](const WIN32_FIND_DATAA& entry) {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      names->emplace_back(entry.cFileName);
    }
    return kErrorSuccess;
  });
}

bool ProcessAlive(uint32_t pid) {
  if (pid == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

LocalTime LocalNow() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  LocalTime out;
  out.year = local.wYear;
  out.month = local.wMonth;
  out.day = local.wDay;
  out.hour = local.wHour;
  out.minute = local.wMinute;
  out.second = local.wSecond;
  return out;
}

uint32_t OpenFile(const std::string& path, FileKind kind, intptr_t* handle) {
  HANDLE file = INVALID_HANDLE_VALUE;
  switch (kind) {
    case FileKind::kNew:
      file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      break;
    case FileKind::kScratch:
      file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      break;
    case FileKind::kRead:
      file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    // CREATE_NEW reports an existing file as ERROR_FILE_EXISTS; callers expect the code a move
    // gives for the same case.
    const DWORD code = GetLastError();
    return code == ERROR_FILE_EXISTS ? kErrorAlreadyExists : code;
  }
  *handle = reinterpret_cast<intptr_t>(file);
  return kErrorSuccess;
}

uint32_t WriteAll(intptr_t handle, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(ToHandle(handle), bytes, chunk, &written, nullptr)) return GetLastError();
    if (written == 0) return kErrorDiskFull;
    bytes += written;
    size -= written;
  }
  return kErrorSuccess;
}

uint32_t WriteAllAt(intptr_t handle, uint64_t offset, const void* data, size_t size) {
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(ToHandle(handle), position, nullptr, FILE_BEGIN)) return GetLastError();
  const uint32_t code = WriteAll(handle, data, size);
  if (code != kErrorSuccess) return code;
  position.QuadPart = 0;
  if (!SetFilePointerEx(ToHandle(handle), position, nullptr, FILE_END)) return GetLastError();
  return kErrorSuccess;
}

uint32_t SeekToStart(intptr_t handle) {
  LARGE_INTEGER start;
  start.QuadPart = 0;
  return SetFilePointerEx(ToHandle(handle), start, nullptr, FILE_BEGIN) ? kErrorSuccess
                                                                        : GetLastError();
}

uint32_t ReadSome(intptr_t handle, void* data, size_t size, size_t* read_count) {
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  DWORD read = 0;
  if (!ReadFile(ToHandle(handle), data, chunk, &read, nullptr)) return GetLastError();
  *read_count = read;
  return kErrorSuccess;
}

uint32_t SyncFile(intptr_t handle) {
  return FlushFileBuffers(ToHandle(handle)) ? kErrorSuccess : GetLastError();
}

// Windows has no call that starts writing a range without waiting for it: FlushFileBuffers writes
// everything and waits, so an OutputFile calls it from a thread of its own, every 32 MiB (each
// call also has the disk empty its cache).
uint32_t StartWriteback(intptr_t handle, uint64_t, uint64_t) { return SyncFile(handle); }

WritebackPlan OutputWriteback() { return WritebackPlan{32u << 20, true}; }

uint32_t CloseFile(intptr_t handle) {
  return CloseHandle(ToHandle(handle)) ? kErrorSuccess : GetLastError();
}

// The folder inherits the access control list of its parent, the user's own temporary folder.
uint32_t MakePrivateDirectory(const std::string& path) {
  if (CreateDirectoryA(path.c_str(), nullptr)) return kErrorSuccess;
  const DWORD code = GetLastError();
  return code == ERROR_FILE_EXISTS ? kErrorAlreadyExists : code;
}

uint32_t RemoveTree(const std::string& path) {
  const uint32_t code = ForEachEntry(path, [&path](const WIN32_FIND_DATAA& entry) {
    const std::string child = path + "\\" + entry.cFileName;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return RemoveTree(child);
    return DeleteFileA(child.c_str()) ? kErrorSuccess : static_cast<uint32_t>(GetLastError());
  });
  if (code != kErrorSuccess) return code;
  return RemoveDirectoryA(path.c_str()) ? kErrorSuccess : GetLastError();
}

uint32_t MoveNoReplace(const std::string& from, const std::string& to) {
  // MoveFileA alone would rename a whole directory; only files are moved here, as on POSIX.
  const DWORD attributes = Attributes(from);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return kErrorAccessDenied;
  }
  // Without MOVEFILE_REPLACE_EXISTING an existing target fails with ERROR_ALREADY_EXISTS; without
  // MOVEFILE_COPY_ALLOWED a move across volumes fails with ERROR_NOT_SAME_DEVICE, and the caller
  // copies.
  return MoveFileExA(from.c_str(), to.c_str(), 0) ? kErrorSuccess : GetLastError();
}

std::string TempDirectory() {
  char buffer[MAX_PATH + 1];
  const DWORD size = GetTempPathA(sizeof buffer, buffer);
  std::string dir = size > 0 && size < sizeof buffer ? std::string(buffer, size) : ".";
  while (dir.size() > 1 && EndsWithSeparator(dir)) dir.pop_back();
  return dir;
}

}  // namespace raw
}  // namespace qbx::os
