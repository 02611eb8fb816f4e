// The default Env: the operating system, through the raw primitives of os_posix.cc and
// os_win32.cc, with every failure turned into a Status that names the file.
#include "os/env.h"

#include <chrono>
#include <thread>

#include "os/os.h"
#include "os/os_raw.h"

namespace qbx::os {
namespace {

// The system's code stays the cause and `what` says which step failed. On success FileError is
// never called, so the common path builds no message.
Status Result(uint32_t code, const char* what, const std::string& path) {
  return code == kErrorSuccess ? Status::OK() : FileError(what, path, code);
}

// Holds no fields: what a call needs comes in through its arguments or the FileHandle, so one
// object can serve every caller without a lock of its own.
class DefaultEnv : public Env {
 public:
  Status NewFile(const std::string& path, FileKind kind, FileHandle* file) override {
    // Must come before the open: an OwnDirectoryChange on this thread has to read the folder as it
    // was before the new entry. kRead adds no entry, so it is left out.
    if (kind != FileKind::kRead) NoteEntryChange();
    // The handle is received in a local and copied to *file only after success, so a failed open
    // leaves the caller's FileHandle as it was.
    intptr_t handle = FileHandle::kClosed;
    const uint32_t code = raw::OpenFile(path, kind, &handle);
    if (code != kErrorSuccess) {
      return FileError(kind == FileKind::kRead ? "open file" : "create file", path, code);
    }
    file->value = handle;
    file->path = path;
    return Status::OK();
  }
  Status Append(const FileHandle& file, const void* data, size_t size) override {
    return Result(raw::WriteAll(file.value, data, size), "write file", file.path);
  }
  Status WriteAt(const FileHandle& file, uint64_t offset, const void* data, size_t size) override {
    return Result(raw::WriteAllAt(file.value, offset, data, size), "write file", file.path);
  }
  Status Read(const FileHandle& file, void* data, size_t size, size_t* read) override {
    *read = 0;
    return Result(raw::ReadSome(file.value, data, size, read), "read file", file.path);
  }
  Status Rewind(const FileHandle& file) override {
    return Result(raw::SeekToStart(file.value), "read file", file.path);
  }
  Status Sync(const FileHandle& file) override {
    return Result(raw::SyncFile(file.value), "flush file", file.path);
  }
  Status StartWriteback(const FileHandle& file, uint64_t offset, uint64_t size) override {
    return Result(raw::StartWriteback(file.value, offset, size), "flush file", file.path);
  }
  Status Close(FileHandle* file) override {
    // Closing a closed handle succeeds, so a second Close does no harm.
    if (!file->open()) return Status::OK();
    const uint32_t code = raw::CloseFile(file->value);
    // Cleared before the code is looked at: even after a failed close the old value is not used
    // again, when the system may already have given it to another file. The path stays, for the
    // message.
    file->value = FileHandle::kClosed;
    return Result(code, "close file", file->path);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    NoteEntryChange();
    // A failure names the source, even when the target is the cause, as with kErrorAlreadyExists.
    return Result(raw::MoveNoReplace(from, to), "move file", from);
  }
  Status RemoveFile(const std::string& path) override {
    NoteEntryChange();
    return Result(raw::Remove(path), "remove file", path);
  }
  Status ListFiles(const std::string& directory, std::vector<std::string>* names) override {
    // Names left from an earlier call would otherwise mix with this listing.
    names->clear();
    return Result(raw::ListFiles(directory, names), "list folder", directory);
  }
  bool InUseByOthers(const std::string& path) override { return raw::InUseByOthers(path); }
  Status MakePrivateDirectory(const std::string& path) override {
    NoteEntryChange();
    return Result(raw::MakePrivateDirectory(path), "create folder", path);
  }
  Status RemoveTree(const std::string& path) override {
    NoteEntryChange();
    return Result(raw::RemoveTree(path), "remove folder", path);
  }
  std::string TemporaryDirectoryPath() override { return raw::TempDirectory(); }
  Status DatabaseFileCall(DatabaseFileOp, const std::string&,
                          const std::function<void()>& run) override {
    // The operation's own outcome stays with `run`; the ok below says only that it was carried
    // out.
    run();
    return Status::OK();
  }
  Status ConnectTcp(const std::string& host, uint16_t port, int timeout_ms,
                    std::unique_ptr<Socket>* socket) override {
    // Passed on without Result, since there is no file to name.
    return raw::ConnectTcp(host, port, timeout_ms, socket);
  }
  Status Listen(const std::string& host, uint16_t port,
                std::unique_ptr<Listener>* listener) override {
    return raw::Listen(host, port, listener);
  }
  bool ProcessAlive(uint32_t pid) override { return raw::ProcessAlive(pid); }
  uint64_t NowMicros() override {
    // The steady clock does not jump when the system's time is set. Its start is arbitrary, so
    // only differences count: two readings 2.5 ms apart differ by about 2500.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  LocalTime LocalNow() override { return raw::LocalNow(); }
  void SleepForMicroseconds(int micros) override {
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
  }
  int LockWaitMs() override { return kDefaultLockWaitMs; }
};

}  // namespace

Env* Env::Default() {
  // The first call makes the object; threads that arrive together wait for that and get the same
  // one.
  static DefaultEnv* env = new DefaultEnv;  // never destroyed: threads may use it to the end
  return env;
}

}  // namespace qbx::os
