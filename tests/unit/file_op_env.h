// A ground for the tests that fail or watch file operations: each creation, write, flush to disk,
// move and removal is shown to OnFileOp first and, when that returns a code other than
// kErrorSuccess, fails with it without being done. Header-only, so that the crash child (a host
// binary of its own) shares it with the unit tests.
#ifndef QBX_TESTS_UNIT_FILE_OP_ENV_H_
#define QBX_TESTS_UNIT_FILE_OP_ENV_H_

#include <cstdint>
#include <string>

#include "os/env.h"
#include "os/status.h"

namespace qbx::test {

enum class FileOp { kCreate, kWrite, kFlush, kMove, kRemove };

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
  os::Status RemoveFile(const std::string& path) override {
    const uint32_t code = OnFileOp(FileOp::kRemove, path, "");
    return code != os::kErrorSuccess ? os::FileError("remove file", path, code)
                                     : EnvWrapper::RemoveFile(path);
  }
};

}  // namespace qbx::test

#endif  // QBX_TESTS_UNIT_FILE_OP_ENV_H_
