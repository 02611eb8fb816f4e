// A ground for the tests that fail or watch file operations: each creation, write, flush to disk,
// move and removal, and each file operation of SQLite's file layer (open, read, write, truncate,
// sync, size, lock, unlock, delete, access), is shown to OnFileOp first and, when that returns a
// code other than kErrorSuccess, fails with it without being done. Header-only, so that the crash
// child (a host binary of its own) shares it with the unit tests.
#ifndef QBX_TESTS_UNIT_FILE_OP_ENV_H_
#define QBX_TESTS_UNIT_FILE_OP_ENV_H_

#include <cstdint>
#include <functional>
#include <string>

#include "os/env.h"
#include "os/status.h"

namespace qbx::test {

enum class FileOp {
  kCreate,
  kWrite,
  kFlush,
  kMove,
  kRemove,
  // SQLite's own operations besides its writes, flushes and removals.
  kOpen,
  kRead,
  kTruncate,
  kSize,
  kLock,
  kUnlock,
  kAccess,
};

class FileOpEnv : public os::EnvWrapper {
 public:
  FileOpEnv() : EnvWrapper(os::Env::Default()) {}

  // `path` is the file operated on; `to` is the target of a move, else "".
  virtual uint32_t OnFileOp(FileOp op, const std::string& path, const std::string& to) = 0;

  os::Status NewFile(const std::string& path, os::FileKind kind, os::FileHandle* file) override {
    if (kind == os::FileKind::kRead) return EnvWrapper::NewFile(path, kind, file);
    const uint32_t code = OnFileOp(FileOp::kCreate, path, "");
    return code != os::kErrorSuccess ? os::FileError("create file", path, code)
                                     : EnvWrapper::NewFile(path, kind, file);
  }
  os::Status Append(const os::FileHandle& file, const void* data, size_t size) override {
    const uint32_t code = OnFileOp(FileOp::kWrite, file.path, "");
    return code != os::kErrorSuccess ? os::FileError("write file", file.path, code)
                                     : EnvWrapper::Append(file, data, size);
  }
  os::Status WriteAt(const os::FileHandle& file, uint64_t offset, const void* data,
                     size_t size) override {
    const uint32_t code = OnFileOp(FileOp::kWrite, file.path, "");
    return code != os::kErrorSuccess ? os::FileError("write file", file.path, code)
                                     : EnvWrapper::WriteAt(file, offset, data, size);
  }
  os::Status Sync(const os::FileHandle& file) override {
    const uint32_t code = OnFileOp(FileOp::kFlush, file.path, "");
    return code != os::kErrorSuccess ? os::FileError("flush file", file.path, code)
                                     : EnvWrapper::Sync(file);
  }
  os::Status Rename(const std::string& from, const std::string& to) override {
    const uint32_t code = OnFileOp(FileOp::kMove, from, to);
    return code != os::kErrorSuccess ? os::FileError("move file", from, code)
                                     : EnvWrapper::Rename(from, to);
  }
  os::Status DatabaseFileCall(os::DatabaseFileOp op, const std::string& path,
                              const std::function<void()>& run) override {
    const uint32_t code = OnFileOp(Of(op), path, "");
    if (code != os::kErrorSuccess) return os::FileError("operate on file", path, code);
    return EnvWrapper::DatabaseFileCall(op, path, run);
  }
  os::Status RemoveFile(const std::string& path) override {
    const uint32_t code = OnFileOp(FileOp::kRemove, path, "");
    return code != os::kErrorSuccess ? os::FileError("remove file", path, code)
                                     : EnvWrapper::RemoveFile(path);
  }

 private:
  static FileOp Of(os::DatabaseFileOp op) {
    switch (op) {
      case os::DatabaseFileOp::kOpen:
        return FileOp::kOpen;
      case os::DatabaseFileOp::kRead:
        return FileOp::kRead;
      case os::DatabaseFileOp::kWrite:
        return FileOp::kWrite;
      case os::DatabaseFileOp::kTruncate:
        return FileOp::kTruncate;
      case os::DatabaseFileOp::kSync:
        return FileOp::kFlush;
      case os::DatabaseFileOp::kFileSize:
        return FileOp::kSize;
      case os::DatabaseFileOp::kLock:
        return FileOp::kLock;
      case os::DatabaseFileOp::kUnlock:
        return FileOp::kUnlock;
      case os::DatabaseFileOp::kDelete:
        return FileOp::kRemove;
      case os::DatabaseFileOp::kAccess:
        return FileOp::kAccess;
    }
    return FileOp::kAccess;
  }
};

}  // namespace qbx::test

#endif  // QBX_TESTS_UNIT_FILE_OP_ENV_H_
