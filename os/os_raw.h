// The few raw file primitives each platform provides for the buffered files of os_common.cc.
// Internal to os.
#ifndef QBX_OS_OS_RAW_H_
#define QBX_OS_OS_RAW_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qbx::os::raw {

constexpr intptr_t kInvalidHandle = -1;

// Creates a new file for reading and writing, locked for this process while it is open; fails when
// it exists. Returns kInvalidHandle and sets *error (a Windows error code) on failure.
intptr_t CreateNewFile(const std::string& path, uint32_t* error);
// Creates a new scratch file as CreateNewFile does, readable by this user only, that goes away
// when it is closed (or the process ends): nothing of it is left behind.
intptr_t CreateScratchFile(const std::string& path, uint32_t* error);
// Writes all bytes at the current position; returns false on failure and sets *error.
bool WriteAll(intptr_t handle, const void* data, size_t size, uint32_t* error);
// Writes all bytes at `offset`, leaving the current position at the end of the file.
bool WriteAllAt(intptr_t handle, uint64_t offset, const void* data, size_t size, uint32_t* error);
// Moves the position to the start of the file.
bool SeekToStart(intptr_t handle, uint32_t* error);
// Reads up to `size` bytes; returns the count (0 at the end) or -1 on failure.
int64_t ReadSome(intptr_t handle, void* data, size_t size, uint32_t* error);
bool CloseFile(intptr_t handle, uint32_t* error);
// Has the system write the file's data to disk.
bool SyncFile(intptr_t handle, uint32_t* error);
// Deletes a file (not a directory).
uint32_t Remove(const std::string& path);
// True when another process holds a lock on the file or has it open in a way that keeps it from
// being removed.
bool InUseByOthers(const std::string& path);
// Renames a file on one file system, never replacing the target; kErrorNotSameDevice across file
// systems.
uint32_t MoveNoReplace(const std::string& from, const std::string& to);
// The folder for scratch files, ending without a separator.
std::string TempDirectory();

}  // namespace qbx::os::raw

#endif  // QBX_OS_OS_RAW_H_
