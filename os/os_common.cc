// The buffered output file, the scratch file, the moves and removals with their temporary names,
// and the fault seam in front of them, built on the raw primitives that os_posix.cc and
// os_win32.cc provide.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <utility>

#include "os/exception.h"
#include "os/os.h"
#include "os/os_raw.h"

namespace qbx::os {
namespace {

constexpr size_t kBufferSize = 1 << 20;
FaultHook* g_fault_hook = nullptr;

[[noreturn]] void ThrowFileError(const char* what, const std::string& path, uint32_t error) {
  throw Exception(std::string("cannot ") + what + " file \"" + path + "\": " + ErrorText(error) +
                  " (error " + std::to_string(error) + ")");
}

uint32_t Injected(FileOp op, const std::string& path, const std::string& to = "") {
  return g_fault_hook != nullptr ? g_fault_hook->OnFileOp(op, path, to) : kErrorSuccess;
}

// Copies `from` to `to` on another file system: to a temporary name beside `to`, flushed to disk,
// then moved to `to` without replacing it; then removes `from`.
uint32_t CopyAcross(const std::string& from, const std::string& to) {
  if (PathExists(to)) return kErrorAlreadyExists;
  std::ifstream in(NativePath(from), std::ios::binary);
  if (!in) return RegularFileExists(from) ? kErrorAccessDenied : kErrorFileNotFound;
  TemporaryFile copy(to);
  uint32_t error = kErrorSuccess;
  std::unique_ptr<OutputFile> out = OutputFile::CreateNew(copy.path(), &error);
  if (out == nullptr) return error;
  try {
    std::vector<char> buffer(1 << 16);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      if (in.gcount() > 0) out->Append(buffer.data(), static_cast<size_t>(in.gcount()));
    }
    if (!in.eof()) return kErrorGenFailure;
    out->Close();
  } catch (const Exception&) {
    return out->last_error() != kErrorSuccess ? out->last_error() : kErrorGenFailure;
  }
  // Moved within its folder: the copy never takes this way again.
  error = Injected(FileOp::kMove, copy.path(), to);
  if (error == kErrorSuccess) error = raw::MoveNoReplace(copy.path(), to);
  if (error != kErrorSuccess) return error;
  copy.Keep();
  error = RemoveFile(from);
  if (error != kErrorSuccess) RemoveFile(to);  // a move that cannot drop the old name is no move
  return error;
}

}  // namespace

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory + "\\" + name;
}

size_t FileNameStart(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? 0 : separator + 1;
}

size_t ExtensionStart(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  return dot == std::string::npos || dot < FileNameStart(path) ? path.size() : dot;
}

std::string DirectoryOf(const std::string& path) {
  const size_t start = FileNameStart(path);
  return start == 0 ? "." : start == 1 ? path.substr(0, 1) : path.substr(0, start - 1);
}

bool PathExists(const std::string& path) {
  return RegularFileExists(path) || DirectoryExists(path);
}

void SetFaultHook(FaultHook* hook) { g_fault_hook = hook; }

uint32_t MoveWithoutReplace(const std::string& from, const std::string& to) {
  const uint32_t injected = Injected(FileOp::kMove, from, to);
  if (injected != kErrorSuccess) return injected;
  const uint32_t error = raw::MoveNoReplace(from, to);
  return error == kErrorNotSameDevice ? CopyAcross(from, to) : error;
}

uint32_t RemoveFile(const std::string& path) {
  const uint32_t injected = Injected(FileOp::kRemove, path);
  return injected != kErrorSuccess ? injected : raw::Remove(path);
}

// --- TemporaryFile ------------------------------------------------------------------------------

namespace {

std::string ToBase36(uint32_t n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n != 0);
  return digits;
}

// The process id in a temporary name's tag, "~<pid>-<counter>", and where the tag's counter
// begins; false when `name` has no such tag.
bool ParseTag(const std::string& name, uint32_t* pid, size_t* counter_at) {
  if (name.size() < 4 || name[0] != kTemporaryPrefix) return false;
  uint64_t value = 0;
  size_t i = 1;
  for (; i < name.size() && i < 9; ++i) {
    const char c = name[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    value = value * 36 + static_cast<uint64_t>(digit);
  }
  if (i == 1 || i >= name.size() || name[i] != '-' || value > UINT32_MAX) return false;
  const char next = i + 1 < name.size() ? name[i + 1] : '\0';
  if (!((next >= '0' && next <= '9') || (next >= 'a' && next <= 'z'))) return false;
  *pid = static_cast<uint32_t>(value);
  *counter_at = i + 1;
  return true;
}

std::string TemporaryName(const std::string& tag, const std::string& target_name) {
  const size_t stem_end = ExtensionStart(target_name);
  const std::string stem = target_name.substr(0, stem_end);
  return tag + stem.substr(std::min(tag.size(), stem.size())) + target_name.substr(stem_end);
}

}  // namespace

bool IsTemporaryNameFor(const std::string& name, const std::string& target_name) {
  uint32_t pid;
  size_t at;
  if (!ParseTag(name, &pid, &at)) return false;
  // The counter's digits may run on into what is left of the target's stem: try every end.
  for (size_t end = at + 1; end <= name.size(); ++end) {
    const char c = name[end - 1];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) break;
    if (TemporaryName(name.substr(0, end), target_name) == name) return true;
  }
  return false;
}

int RemoveLeftovers(const std::string& directory, const std::string& target_name) {
  int removed = 0;
  for (const std::string& name : ListFiles(directory)) {
    uint32_t pid;
    size_t at;
    if (!ParseTag(name, &pid, &at) || pid == ProcessId() || ProcessAlive(pid)) continue;
    const std::string journal = "-journal";
    const bool journal_file =
        name.size() > journal.size() &&
        name.compare(name.size() - journal.size(), journal.size(), journal) == 0;
    const std::string file = journal_file ? name.substr(0, name.size() - journal.size()) : name;
    if (!target_name.empty() && !IsTemporaryNameFor(file, target_name)) continue;
    const std::string path = JoinPath(directory, name);
    if (raw::InUseByOthers(path)) continue;
    if (RemoveFile(path) == kErrorSuccess) ++removed;
  }
  return removed;
}

TemporaryFile::TemporaryFile(std::string target_path) : target_(std::move(target_path)) {
  static std::atomic<uint32_t> counter{0};  // the server converts on several threads at once
  const size_t name_at = FileNameStart(target_);
  do {
    const std::string tag =
        std::string(1, kTemporaryPrefix) + ToBase36(ProcessId()) + "-" + ToBase36(++counter);
    path_ = target_.substr(0, name_at) + TemporaryName(tag, target_.substr(name_at));
  } while (PathExists(path_));
}

TemporaryFile::~TemporaryFile() {
  if (committed_) return;
  RemoveFile(path_);
}

uint32_t TemporaryFile::Commit() {
  const uint32_t error = MoveWithoutReplace(path_, target_);
  if (error == kErrorSuccess) committed_ = true;
  return error;
}

// --- OutputFile ---------------------------------------------------------------------------------

std::unique_ptr<OutputFile> OutputFile::CreateNew(const std::string& path, uint32_t* error) {
  uint32_t code = Injected(FileOp::kCreate, path);
  intptr_t handle = raw::kInvalidHandle;
  if (code == kErrorSuccess) handle = raw::CreateNewFile(path, &code);
  if (handle == raw::kInvalidHandle) {
    if (error != nullptr) *error = code;
    return nullptr;
  }
  return std::unique_ptr<OutputFile>(new OutputFile(path, handle));
}

OutputFile::OutputFile(std::string path, intptr_t handle)
    : path_(std::move(path)), handle_(handle) {
  buffer_.reserve(kBufferSize);
}

OutputFile::~OutputFile() {
  if (handle_ != raw::kInvalidHandle) {
    uint32_t ignored;
    if (!buffer_.empty()) raw::WriteAll(handle_, buffer_.data(), buffer_.size(), &ignored);
    raw::CloseFile(handle_, &ignored);
  }
}

void OutputFile::WriteRaw(const void* data, size_t size) {
  uint32_t error = Injected(FileOp::kWrite, path_);
  if (error != kErrorSuccess || !raw::WriteAll(handle_, data, size, &error)) {
    last_error_ = error;
    ThrowFileError("write", path_, error);
  }
}

void OutputFile::Append(const void* data, size_t size) {
  size_ += size;
  if (buffer_.size() + size > kBufferSize) {
    Flush();
    if (size >= kBufferSize) {
      WriteRaw(data, size);
      return;
    }
  }
  const char* bytes = static_cast<const char*>(data);
  buffer_.insert(buffer_.end(), bytes, bytes + size);
}

void OutputFile::WriteAt(uint64_t offset, const void* data, size_t size) {
  Flush();
  uint32_t error = Injected(FileOp::kWrite, path_);
  if (error != kErrorSuccess || !raw::WriteAllAt(handle_, offset, data, size, &error)) {
    last_error_ = error;
    ThrowFileError("write", path_, error);
  }
  if (offset + size > size_) size_ = offset + size;
}

void OutputFile::Flush() {
  if (handle_ == raw::kInvalidHandle || buffer_.empty()) return;
  WriteRaw(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void OutputFile::Close() {
  if (handle_ == raw::kInvalidHandle) return;
  Flush();
  uint32_t error = Injected(FileOp::kFlush, path_);
  if (error != kErrorSuccess || !raw::SyncFile(handle_, &error)) {
    last_error_ = error;
    ThrowFileError("flush", path_, error);
  }
  const intptr_t handle = std::exchange(handle_, raw::kInvalidHandle);
  if (!raw::CloseFile(handle, &error)) {
    last_error_ = error;
    ThrowFileError("close", path_, error);
  }
}

// --- ScratchFile --------------------------------------------------------------------------------

ScratchFile::ScratchFile(const std::string& directory) : handle_(raw::kInvalidHandle) {
  const std::string dir = directory.empty() ? raw::TempDirectory() : directory;
  static std::atomic<uint32_t> counter{0};  // the server converts on several threads at once
  uint32_t error = kErrorSuccess;
  for (int attempt = 0; attempt < 100 && handle_ == raw::kInvalidHandle; ++attempt) {
    path_ = dir + "\\qbx-scratch-" + std::to_string(ProcessId()) + "-" + std::to_string(++counter);
    error = Injected(FileOp::kCreate, path_);
    if (error != kErrorSuccess) break;
    handle_ = raw::CreateScratchFile(path_, &error);
    if (handle_ == raw::kInvalidHandle && error != kErrorAlreadyExists) break;
  }
  if (handle_ == raw::kInvalidHandle) ThrowFileError("create scratch", path_, error);
  buffer_.reserve(kBufferSize);
}

ScratchFile::~ScratchFile() {
  uint32_t ignored;
  raw::CloseFile(handle_, &ignored);
}

void ScratchFile::Append(const void* data, size_t size) {
  if (buffer_.size() + size > kBufferSize) {
    uint32_t error = Injected(FileOp::kWrite, path_);
    if (error != kErrorSuccess) ThrowFileError("write scratch", path_, error);
    if (!raw::WriteAll(handle_, buffer_.data(), buffer_.size(), &error)) {
      ThrowFileError("write scratch", path_, error);
    }
    buffer_.clear();
    if (size >= kBufferSize) {
      if (!raw::WriteAll(handle_, data, size, &error))
        ThrowFileError("write scratch", path_, error);
      return;
    }
  }
  const char* bytes = static_cast<const char*>(data);
  buffer_.insert(buffer_.end(), bytes, bytes + size);
}

void ScratchFile::Rewind() {
  uint32_t error = reading_ || buffer_.empty() ? kErrorSuccess : Injected(FileOp::kWrite, path_);
  if (error != kErrorSuccess) ThrowFileError("write scratch", path_, error);
  if (!reading_ && !buffer_.empty() &&
      !raw::WriteAll(handle_, buffer_.data(), buffer_.size(), &error)) {
    ThrowFileError("write scratch", path_, error);
  }
  if (!raw::SeekToStart(handle_, &error)) ThrowFileError("read scratch", path_, error);
  reading_ = true;
  buffer_.assign(kBufferSize, 0);
  read_pos_ = read_end_ = 0;
}

void ScratchFile::FillBuffer() {
  uint32_t error;
  const int64_t n = raw::ReadSome(handle_, buffer_.data(), buffer_.size(), &error);
  if (n < 0) ThrowFileError("read scratch", path_, error);
  read_pos_ = 0;
  read_end_ = static_cast<size_t>(n);
}

bool ScratchFile::Read(void* data, size_t size) {
  char* out = static_cast<char*>(data);
  while (size > 0) {
    if (read_pos_ == read_end_) {
      FillBuffer();
      if (read_end_ == 0) return false;
    }
    const size_t n = std::min(size, read_end_ - read_pos_);
    std::memcpy(out, buffer_.data() + read_pos_, n);
    read_pos_ += n;
    out += n;
    size -= n;
  }
  return true;
}

}  // namespace qbx::os
