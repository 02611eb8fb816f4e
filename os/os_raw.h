// The raw primitives each platform provides for the default Env (env.cc): each returns
// kErrorSuccess or the Windows error code of its failure, and the Env turns that into a Status
// naming the file. Internal to os.
#ifndef QBX_OS_OS_RAW_H_
#define QBX_OS_OS_RAW_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/env.h"
#include "os/open_guard.h"

namespace qbx::os::raw {

// Opens `path` as `kind` says (see FileKind) into *handle.
uint32_t OpenFile(const std::string& path, FileKind kind, intptr_t* handle);
// Writes all bytes at the current position.
uint32_t WriteAll(intptr_t handle, const void* data, size_t size);
// Writes all bytes at `offset`, leaving the current position at the end of the file.
uint32_t WriteAllAt(intptr_t handle, uint64_t offset, const void* data, size_t size);
// Reads up to `size` bytes; *read is 0 at the end.
uint32_t ReadSome(intptr_t handle, void* data, size_t size, size_t* read);
// Moves the position to the start of the file.
uint32_t SeekToStart(intptr_t handle);
// Has the system write the file's data to disk.
uint32_t SyncFile(intptr_t handle);
// Starts writing a range of the file to disk (see Env::StartWriteback): without waiting where the
// system has a call for that, else by writing the file's data to disk and waiting.
uint32_t StartWriteback(intptr_t handle, uint64_t offset, uint64_t size);
// How an OutputFile has the system write it back as it grows: a StartWriteback every `step`
// bytes, and, where that call waits for the disk, the bytes handed to the system and written back
// on a thread of the file's own while the next ones are gathered.
struct WritebackPlan {
  uint64_t step;
  bool own_thread;
};
WritebackPlan OutputWriteback();
uint32_t CloseFile(intptr_t handle);
// Deletes a file (not a directory).
uint32_t Remove(const std::string& path);
// Renames a file on one file system, never replacing the target; kErrorNotSameDevice across file
// systems.
uint32_t MoveNoReplace(const std::string& from, const std::string& to);
// The regular files of `directory`.
uint32_t ListFiles(const std::string& directory, std::vector<std::string>* names);
// See Env::InUseByOthers.
bool InUseByOthers(const std::string& path);
// A new directory only this user may enter.
uint32_t MakePrivateDirectory(const std::string& path);
// Removes a directory with everything in it.
uint32_t RemoveTree(const std::string& path);
// The folder for scratch files, ending without a separator.
std::string TempDirectory();
bool ProcessAlive(uint32_t pid);
LocalTime LocalNow();

// Env::ConnectTcp and Env::Listen: their failures are reasons already, and come as a Status.
Status ConnectTcp(const std::string& host, uint16_t port, int timeout_ms,
                  std::unique_ptr<Socket>* socket);
Status Listen(const std::string& host, uint16_t port, std::unique_ptr<Listener>* listener);

// The innermost OpenGuard's filter on this thread while SQLite's layer opens a database's file
// (OpenGuard::FileOpen), else nullptr; and the note that it refused.
const PathFilter* CurrentOpenGuard();
void NoteOpenRefused();

}  // namespace qbx::os::raw

#endif  // QBX_OS_OS_RAW_H_
