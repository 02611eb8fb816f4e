// The ground as one object: the files, sockets, clock and process checks the system uses, behind
// an interface that the engine and the library are handed. Env::Default() is the real operating
// system; an EnvWrapper forwards every call to another Env, so that a test wraps the real one to
// fail or slow the calls it chooses. The file calls work on open handles, as a database's own file
// layer does, so that SQLite's file layer can be served by the same object.
#ifndef QBX_OS_ENV_H_
#define QBX_OS_ENV_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/status.h"

namespace qbx::os {

class Listener;
class Socket;

// How NewFile opens a file.
enum class FileKind {
  // A new file for reading and writing; fails with kErrorAlreadyExists when one is there. Locked
  // for this process while it is open: a writer's file is never taken for a dead process's
  // leftover.
  kNew,
  // A new file as kNew, readable by this user only, that goes away when it is closed (or the
  // process ends): nothing of it is left behind.
  kScratch,
  // An existing file, for reading.
  kRead,
};

// An open file of an Env: the handle it gave and the host path the file was opened by.
struct FileHandle {
  static constexpr intptr_t kClosed = -1;
  intptr_t value = kClosed;
  std::string path;
  bool open() const { return value != kClosed; }
};

// The file operations of the database's own file layer (SQLite's VFS), which a DatabaseFileCall
// carries out.
enum class DatabaseFileOp {
  kOpen,
  kRead,
  kWrite,
  kTruncate,
  kSync,
  kFileSize,
  kLock,  // taking or testing a lock
  kUnlock,
  kDelete,
  kAccess,  // asking whether a file exists or may be written
};

// How long a statement waits for a lock that another process holds on a table file.
constexpr int kDefaultLockWaitMs = 5000;

// A moment of the local calendar and clock.
struct LocalTime {
  int year = 1970;  // 1-9999
  int month = 1;    // 1-12
  int day = 1;      // 1-31
  int hour = 0;     // 0-23
  int minute = 0;
  int second = 0;
};

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // The operating system. It lives as long as the process.
  static Env* Default();

  // --- Files. Paths are host paths (see os.h); failures name the file.
  // Opens `path` as `kind` says into *file (left closed on failure).
  virtual Status NewFile(const std::string& path, FileKind kind, FileHandle* file) = 0;
  // Writes all bytes at the file's position, which moves past them.
  virtual Status Append(const FileHandle& file, const void* data, size_t size) = 0;
  // Writes all bytes at `offset`; the position is left at the end of the file.
  virtual Status WriteAt(const FileHandle& file, uint64_t offset, const void* data,
                         size_t size) = 0;
  // Reads up to `size` bytes at the position into `data`; *read is 0 at the end of the file.
  virtual Status Read(const FileHandle& file, void* data, size_t size, size_t* read) = 0;
  // Moves the position to the first byte.
  virtual Status Rewind(const FileHandle& file) = 0;
  // Has the system write the file's data to disk.
  virtual Status Sync(const FileHandle& file) = 0;
  // Has the system start writing `size` bytes at `offset` to disk, without waiting for them: a
  // later Sync then finds less left to write. Where the system has no such call (Windows) it
  // writes the file's data to disk and waits; an OutputFile calls it there from a thread of its
  // own.
  virtual Status StartWriteback(const FileHandle& file, uint64_t offset, uint64_t size) = 0;
  // Closes the file; it is closed afterwards even when this fails.
  virtual Status Close(FileHandle* file) = 0;
  // Renames a file on one file system, never replacing the target (kErrorAlreadyExists);
  // kErrorNotSameDevice across file systems (MoveWithoutReplace copies then).
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Deletes a file (not a directory).
  virtual Status RemoveFile(const std::string& path) = 0;
  // Names (not paths) of the regular files in `directory`, in no particular order.
  virtual Status ListFiles(const std::string& directory, std::vector<std::string>* names) = 0;
  // True when another process holds a lock on the file or has it open in a way that keeps it
  // from being removed.
  virtual bool InUseByOthers(const std::string& path) = 0;
  // Makes a new directory that only this user may enter; fails when anything is at `path`.
  virtual Status MakePrivateDirectory(const std::string& path) = 0;
  // Removes the directory at `path` with everything in it.
  virtual Status RemoveTree(const std::string& path) = 0;
  // The folder for scratch files and temporary directories, without a trailing separator.
  virtual std::string TemporaryDirectoryPath() = 0;
  // One operation `op` of the database's file layer on the file `path` (the name that layer has
  // for it: UTF-8, "" for its nameless scratch files): `run` does it through the platform's own
  // file functions and keeps its outcome for the database. The default Env runs it and returns
  // ok. A failure returned without running it reaches the database as that operation's failure
  // (kErrorDiskFull as a full disk).
  virtual Status DatabaseFileCall(DatabaseFileOp op, const std::string& path,
                                  const std::function<void()>& run) = 0;

  // --- Sockets.
  // Connects to host:port (a name or an IPv4 or IPv6 address), trying each address the name has,
  // giving up after `timeout_ms` in all. The message is the reason alone ("connection refused").
  virtual Status ConnectTcp(const std::string& host, uint16_t port, int timeout_ms,
                            std::unique_ptr<Socket>* socket) = 0;
  // Listens on host:port (port 0 picks a free one). The message is the reason alone.
  virtual Status Listen(const std::string& host, uint16_t port,
                        std::unique_ptr<Listener>* listener) = 0;

  // --- Processes.
  // True when a process with this id runs on this machine (or may run: one this process may not
  // query counts as running).
  virtual bool ProcessAlive(uint32_t pid) = 0;

  // --- The clock.
  // Microseconds since some fixed moment, never going back: for measuring waits.
  virtual uint64_t NowMicros() = 0;
  // The date and time of day where the process runs.
  virtual LocalTime LocalNow() = 0;
  virtual void SleepForMicroseconds(int micros) = 0;
  // How long a statement waits for a lock that another process holds before it gives up.
  virtual int LockWaitMs() = 0;
};

// Forwards every call to another Env. A test derives from it and overrides the calls it fails,
// slows or watches.
class EnvWrapper : public Env {
 public:
  // REQUIRES: `target` outlives the wrapper.
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Status NewFile(const std::string& path, FileKind kind, FileHandle* file) override {
    return target_->NewFile(path, kind, file);
  }
  Status Append(const FileHandle& file, const void* data, size_t size) override {
    return target_->Append(file, data, size);
  }
  Status WriteAt(const FileHandle& file, uint64_t offset, const void* data, size_t size) override {
    return target_->WriteAt(file, offset, data, size);
  }
  Status Read(const FileHandle& file, void* data, size_t size, size_t* read) override {
    return target_->Read(file, data, size, read);
  }
  Status Rewind(const FileHandle& file) override { return target_->Rewind(file); }
  Status Sync(const FileHandle& file) override { return target_->Sync(file); }
  Status StartWriteback(const FileHandle& file, uint64_t offset, uint64_t size) override {
    return target_->StartWriteback(file, offset, size);
  }
  Status Close(FileHandle* file) override { return target_->Close(file); }
  Status Rename(const std::string& from, const std::string& to) override {
    return target_->Rename(from, to);
  }
  Status RemoveFile(const std::string& path) override { return target_->RemoveFile(path); }
  Status ListFiles(const std::string& directory, std::vector<std::string>* names) override {
    return target_->ListFiles(directory, names);
  }
  bool InUseByOthers(const std::string& path) override { return target_->InUseByOthers(path); }
  Status MakePrivateDirectory(const std::string& path) override {
    return target_->MakePrivateDirectory(path);
  }
  Status RemoveTree(const std::string& path) override { return target_->RemoveTree(path); }
  std::string TemporaryDirectoryPath() override { return target_->TemporaryDirectoryPath(); }
  Status DatabaseFileCall(DatabaseFileOp op, const std::string& path,
                          const std::function<void()>& run) override {
    return target_->DatabaseFileCall(op, path, run);
  }
  Status ConnectTcp(const std::string& host, uint16_t port, int timeout_ms,
                    std::unique_ptr<Socket>* socket) override {
    return target_->ConnectTcp(host, port, timeout_ms, socket);
  }
  Status Listen(const std::string& host, uint16_t port,
                std::unique_ptr<Listener>* listener) override {
    return target_->Listen(host, port, listener);
  }
  bool ProcessAlive(uint32_t pid) override { return target_->ProcessAlive(pid); }
  uint64_t NowMicros() override { return target_->NowMicros(); }
  LocalTime LocalNow() override { return target_->LocalNow(); }
  void SleepForMicroseconds(int micros) override { target_->SleepForMicroseconds(micros); }
  int LockWaitMs() override { return target_->LockWaitMs(); }

 private:
  Env* target_;
};

}  // namespace qbx::os

#endif  // QBX_OS_ENV_H_
