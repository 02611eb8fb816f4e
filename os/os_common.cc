// The buffered output file, the scratch file, the temporary names and folders, and the moves and
// removals with their temporary names, each over an Env.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "os/ascii.h"
#include "os/env.h"
#include "os/os.h"
#include "os/os_raw.h"

namespace qbx::os {
namespace {

constexpr size_t kBufferSize = 1 << 20;
static_assert(kBufferSize >= OutputFile::kMaxInPlace);
// The buffers an OutputFile with a writer thread holds at most: the one being filled, the others
// queued or being handed over.
constexpr size_t kMaxOutputBuffers = 4;

// Copies `from` to `to` on another file system: to a temporary name beside `to`, flushed to disk,
// then moved to `to` without replacing it; then removes `from`.
Status CopyAcross(Env* env, const std::string& from, const std::string& to) {
  if (PathExists(to)) return FileError("move file", to, kErrorAlreadyExists);
  FileHandle in;
  Status status = env->NewFile(from, FileKind::kRead, &in);
  if (!status.ok()) return status;
  TemporaryFile copy(env, to);
  std::unique_ptr<OutputFile> out;
  status = OutputFile::CreateNew(env, copy.path(), &out);
  std::vector<char> buffer(1 << 16);
  for (size_t got = 1; status.ok() && got > 0;) {
    status = env->Read(in, buffer.data(), buffer.size(), &got);
    if (status.ok() && got > 0) status = out->Append(buffer.data(), got);
  }
  env->Close(&in).IgnoreError();
  if (status.ok()) status = out->Close();
  // Moved within its folder: the copy never takes this way again.
  if (status.ok()) status = env->Rename(copy.path(), to);
  if (!status.ok()) return status;
  copy.Keep();
  status = env->RemoveFile(from);
  if (!status.ok())
    env->RemoveFile(to).IgnoreError();  // a move that cannot drop the old name is no move
  return status;
}

}  // namespace

Status FileError(const char* what, const std::string& path, uint32_t code) {
  return Status::Error(code, std::string("cannot ") + what + " \"" + path + "\": " +
                                 ErrorText(code) + " (error " + std::to_string(code) + ")");
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory + "\\" + name;
}

size_t FileNameStart(const std::string& path) {
  const size_t separator = FindLastPathCharacter(path, IsPathSeparator);
  return separator == std::string::npos ? 0 : separator + 1;
}

size_t ExtensionStart(const std::string& path) {
  const size_t dot = FindLastPathCharacter(path, [](char c) { return c == '.'; });
  return dot == std::string::npos || dot < FileNameStart(path) ? path.size() : dot;
}

std::string DirectoryOf(const std::string& path) {
  const size_t start = FileNameStart(path);
  return start == 0 ? "." : start == 1 ? path.substr(0, 1) : path.substr(0, start - 1);
}

bool EndsWithSeparator(const std::string& path) {
  return !path.empty() && FindLastPathCharacter(path, IsPathSeparator) == path.size() - 1;
}

bool HasSeparator(const std::string& path) {
  return FindLastPathCharacter(path, IsPathSeparator) != std::string::npos;
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && FindLastPathCharacter(name, [](char c) {
                                                           return IsPathSeparator(c) || c == ':';
                                                         }) == std::string::npos;
}

Status MoveWithoutReplace(Env* env, const std::string& from, const std::string& to) {
  const Status status = env->Rename(from, to);
  return status.code() == kErrorNotSameDevice ? CopyAcross(env, from, to) : status;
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
  // The tag takes the place of whole characters: half a double-byte character would leave its
  // trail byte, perhaps a backslash's, at the front of the rest.
  size_t cut = stem.size();
  ForEachPathCharacter(stem, [&](size_t at, size_t) {
    if (at >= tag.size() && cut == stem.size()) cut = at;
  });
  return tag + stem.substr(cut) + target_name.substr(stem_end);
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

namespace {

bool EndsWith(const std::string& name, const std::string& suffix) {
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// SQLite's super-journal of a transaction over several files: its main file's name, "-mj" and
// nine hexadecimal digits.
bool IsSuperJournal(const std::string& name) {
  constexpr size_t kDigits = 9;
  const size_t mj = name.size() - std::min(name.size(), kDigits + 3);
  if (mj == 0 || name.compare(mj, 3, "-mj") != 0) return false;
  for (size_t i = mj + 3; i < name.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace

int RemoveLeftovers(Env* env, const std::string& directory, const std::string& target_name,
                    std::vector<uint32_t>* alive) {
  int removed = 0;
  std::vector<std::string> names;
  if (!env->ListFiles(directory, &names).ok()) return 0;
  const std::string journal = "-journal";
  // A super-journal left by a process that died committing says that the journals naming it are
  // to be rolled back; without it they would be taken for committed. SQLite removes it once the
  // last of them is rolled back, so it is a leftover only when no journal is left in its folder.
  bool journals_left = false;
  for (const std::string& name : names) journals_left = journals_left || EndsWith(name, journal);
  for (const std::string& name : names) {
    uint32_t pid;
    size_t at;
    if (!ParseTag(name, &pid, &at) || pid == ProcessId()) continue;
    if (env->ProcessAlive(pid)) {
      if (alive != nullptr && std::find(alive->begin(), alive->end(), pid) == alive->end()) {
        alive->push_back(pid);
      }
      continue;
    }
    if (journals_left && IsSuperJournal(name)) continue;
    const bool journal_file = EndsWith(name, journal);
    const std::string file = journal_file ? name.substr(0, name.size() - journal.size()) : name;
    if (!target_name.empty() && !IsTemporaryNameFor(file, target_name)) continue;
    const std::string path = JoinPath(directory, name);
    if (env->InUseByOthers(path)) continue;
    if (env->RemoveFile(path).ok()) ++removed;
  }
  return removed;
}

namespace {

// A tag no other temporary name of this process has had: "~<process id>-<counter>".
std::string NewTag() {
  static std::atomic<uint32_t> counter{0};  // the server converts on several threads at once
  return std::string(1, kTemporaryPrefix) + ToBase36(ProcessId()) + "-" + ToBase36(++counter);
}

// What this process knows of a directory it removes leftovers from.
struct LeftoverWatch {
  bool known = false;
  FileIdentity directory;        // as this process last left it
  std::vector<uint32_t> others;  // running processes whose temporary files stayed
  uint64_t looked_at = 0;        // Env::NowMicros
};
constexpr uint64_t kLeftoverLookMicros = 60 * uint64_t{1000000};

std::mutex& WatchMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, LeftoverWatch>& Watches() {
  static auto* watches = new std::map<std::string, LeftoverWatch>;  // never destroyed
  return *watches;
}

}  // namespace

void RemoveLeftoversOnChange(Env* env, const std::string& directory) {
  std::lock_guard<std::mutex> lock(WatchMutex());
  LeftoverWatch& watch = Watches()[directory];
  FileIdentity now;
  bool look = !watch.known || !GetDirectoryIdentity(directory, &now) ||
              !now.SameAs(watch.directory) ||
              env->NowMicros() - watch.looked_at >= kLeftoverLookMicros;
  for (size_t i = 0; i < watch.others.size() && !look; ++i) {
    look = !env->ProcessAlive(watch.others[i]);
  }
  if (!look) return;
  // The directory as it is before the look: what the look removes, or another process adds
  // meanwhile, has the next one look again.
  watch.known = GetDirectoryIdentity(directory, &watch.directory);
  watch.others.clear();
  RemoveLeftovers(env, directory, "", &watch.others);
  watch.looked_at = env->NowMicros();
}

namespace {
thread_local OwnDirectoryChange* innermost_change = nullptr;
}  // namespace

OwnDirectoryChange::OwnDirectoryChange(std::string directory)
    : directory_(std::move(directory)), outer_(innermost_change) {
  innermost_change = this;
}

void OwnDirectoryChange::Begin() {
  begun_ = true;
  FileIdentity before;
  if (!GetDirectoryIdentity(directory_, &before)) return;
  std::lock_guard<std::mutex> lock(WatchMutex());
  auto watch = Watches().find(directory_);
  known_before_ =
      watch != Watches().end() && watch->second.known && before.SameAs(watch->second.directory);
}

OwnDirectoryChange::~OwnDirectoryChange() {
  innermost_change = outer_;
  if (!known_before_) return;
  std::lock_guard<std::mutex> lock(WatchMutex());
  // Changes this process made inside this one (a statement's, within an export) are its too.
  auto watch = Watches().find(directory_);
  if (watch == Watches().end() || !watch->second.known) return;
  watch->second.known = GetDirectoryIdentity(directory_, &watch->second.directory);
}

void NoteEntryChange() {
  // One that has begun is inside ones that have too.
  for (OwnDirectoryChange* change = innermost_change; change != nullptr && !change->begun_;
       change = change->outer_) {
    change->Begin();
  }
}

TemporaryFile::TemporaryFile(Env* env, std::string target_path)
    : env_(env), target_(std::move(target_path)) {
  const size_t name_at = FileNameStart(target_);
  do {
    path_ = target_.substr(0, name_at) + TemporaryName(NewTag(), target_.substr(name_at));
  } while (PathExists(path_));
}

TemporaryFile::~TemporaryFile() {
  if (committed_) return;
  env_->RemoveFile(path_).IgnoreError();
}

Status TemporaryFile::Commit() {
  Status status = MoveWithoutReplace(env_, path_, target_);
  if (status.ok()) committed_ = true;
  return status;
}

// --- NameClaim ----------------------------------------------------------------------------------

namespace {

constexpr char kClaimMark = '=';
// The digits of the folded name's hash a claim's name carries: all eight, or as many as keep the
// claim's name no longer than the name claimed, four at the least.
constexpr size_t kClaimHashDigits = 8;
constexpr size_t kClaimHashDigitsAtLeast = 4;
// How long a contender that met another claim waits before it tries again: a random time up to
// this, doubling from the first to the last.
constexpr int kClaimFirstBackoffMicros = 1000;
constexpr int kClaimLastBackoffMicros = 32000;

// FNV-1a: any hash spreads names well enough; equal hashes only make two names wait for each
// other.
std::string HashDigits(const std::string& text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  static const char kDigits[] = "0123456789abcdef";
  std::string digits(kClaimHashDigits, '0');
  for (size_t i = kClaimHashDigits; i-- > 0; hash >>= 4) digits[i] = kDigits[hash & 0xf];
  return digits;
}

// The process id and the hash digits of a claim file's name; false when `name` is none.
bool ParseClaim(const std::string& name, uint32_t* pid, std::string* digits) {
  size_t at;
  if (!ParseTag(name, pid, &at)) return false;
  while (at < name.size() && std::isalnum(static_cast<unsigned char>(name[at])) &&
         !std::isupper(static_cast<unsigned char>(name[at]))) {
    ++at;
  }
  if (at >= name.size() || name[at] != kClaimMark) return false;
  *digits = name.substr(at + 1);
  for (char c : *digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) ||
        std::isupper(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

// The claim files this process holds, by path: one of this process's claims that is not here
// is a leftover of a release that could not remove it, and holds nothing.
std::mutex held_claims_mutex;
std::set<std::string>& HeldClaims() {
  static std::set<std::string>* held = new std::set<std::string>;
  return *held;
}

bool HeldHere(const std::string& path) {
  std::lock_guard<std::mutex> lock(held_claims_mutex);
  return HeldClaims().count(path) != 0;
}

}  // namespace

NameClaim::NameClaim(Env* env, std::string directory, std::string name)
    : env_(env),
      directory_(std::move(directory)),
      name_(std::move(name)),
      hash_(HashDigits(AsciiLower(name_))) {}

NameClaim::~NameClaim() { Release(); }

void NameClaim::Release() {
  if (!file_.open()) return;
  const std::string path = file_.path;
  // Closed first: on Windows an open file cannot be removed.
  env_->Close(&file_).IgnoreError();
  env_->RemoveFile(path).IgnoreError();
  std::lock_guard<std::mutex> lock(held_claims_mutex);
  HeldClaims().erase(path);
}

Status NameClaim::Acquire() {
  const uint64_t deadline = env_->NowMicros() + static_cast<uint64_t>(env_->LockWaitMs()) * 1000;
  // Contenders that met each other wait for different times, so that one of them goes first.
  std::minstd_rand random((ProcessId() * 2654435761u ^ static_cast<uint32_t>(env_->NowMicros())) |
                          1);
  int backoff = kClaimFirstBackoffMicros;
  for (;;) {
    const std::string tag = NewTag();
    const size_t digits =
        std::clamp(name_.size() > tag.size() + 1 ? name_.size() - tag.size() - 1 : 0,
                   kClaimHashDigitsAtLeast, kClaimHashDigits);
    const std::string own = tag + kClaimMark + hash_.substr(0, digits);
    const std::string path = JoinPath(directory_, own);
    Status status = env_->NewFile(path, FileKind::kNew, &file_);
    // A dead process's file under the same tag: the next tag.
    if (status.code() == kErrorAlreadyExists && env_->NowMicros() < deadline) continue;
    if (!status.ok()) return FileError("create file", path, status.code());
    {
      std::lock_guard<std::mutex> lock(held_claims_mutex);
      HeldClaims().insert(path);
    }
    names_.clear();
    status = env_->ListFiles(directory_, &names_);
    if (!status.ok()) {
      Release();
      return FileError("list folder", directory_, status.code());
    }
    bool contested = false;
    for (const std::string& other : names_) {
      uint32_t pid;
      std::string other_digits;
      if (other == own || !ParseClaim(other, &pid, &other_digits)) continue;
      const size_t common = std::min(other_digits.size(), digits);
      if (other_digits.compare(0, common, hash_, 0, common) != 0) continue;
      const std::string other_path = JoinPath(directory_, other);
      if (pid == ProcessId() ? HeldHere(other_path)
                             : env_->ProcessAlive(pid) || env_->InUseByOthers(other_path)) {
        contested = true;
      } else {
        env_->RemoveFile(other_path).IgnoreError();  // a dead process's claim holds nothing
      }
    }
    if (!contested) return Status::OK();
    Release();
    if (env_->NowMicros() >= deadline) {
      return Status::Error(kErrorBusy, "cannot claim the name \"" + name_ + "\" in \"" +
                                           directory_ +
                                           "\": another process is making a file of that name");
    }
    env_->SleepForMicroseconds(static_cast<int>(random() % static_cast<uint32_t>(backoff)) + 1);
    backoff = std::min(backoff * 2, kClaimLastBackoffMicros);
  }
}

// --- TemporaryDirectory -------------------------------------------------------------------------

TemporaryDirectory::~TemporaryDirectory() {
  if (created()) env_->RemoveTree(path_).IgnoreError();
}

Status TemporaryDirectory::Create(Env* env) {
  env_ = env;
  const std::string base = env->TemporaryDirectoryPath();
  std::random_device random;
  Status status;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Written with the platform's separator: programs hand the path to other tools as it is.
    const std::string candidate = NativePath(JoinPath(
        base, "qbx-" + ToBase36(ProcessId()) + "-" + ToBase36(random()) + ToBase36(random())));
    // Nothing that is there already is taken: the folder is ours alone.
    status = env->MakePrivateDirectory(candidate);
    if (status.ok()) {
      path_ = candidate;
      return status;
    }
    if (status.code() != kErrorAlreadyExists) break;
  }
  return status;
}

// --- OutputFile ---------------------------------------------------------------------------------

Status OutputFile::CreateNew(Env* env, const std::string& path, std::unique_ptr<OutputFile>* file) {
  return CreateNew(env, path, raw::OutputWriteback().own_thread, file);
}

Status OutputFile::CreateNew(Env* env, const std::string& path, bool own_thread,
                             std::unique_ptr<OutputFile>* file) {
  FileHandle handle;
  const Status status = env->NewFile(path, FileKind::kNew, &handle);
  if (!status.ok()) return FileError("create file", path, status.code());
  file->reset(new OutputFile(env, std::move(handle), own_thread));
  return status;
}

// The thread that hands an OutputFile's full buffers to the system, in order.
struct OutputFile::Writer {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<char>> queued;  // full, waiting, in the order they were filled
  std::vector<std::vector<char>> spare;  // emptied, to be filled again
  size_t buffers = 1;                    // made so far, the one being filled too
  bool busy = false;                     // one is being handed over
  bool stop = false;
  Status failed;  // the first failure; nothing more is handed over after it
  std::thread thread;
};

OutputFile::OutputFile(Env* env, FileHandle file, bool own_thread)
    : env_(env), file_(std::move(file)), own_thread_(own_thread) {
  buffer_.reserve(kBufferSize);
}

OutputFile::~OutputFile() {
  if (!file_.open()) return;
  if (writer_ != nullptr) {
    Drain().IgnoreError();
    StopWriter();
  }
  if (!buffer_.empty()) env_->Append(file_, buffer_.data(), buffer_.size()).IgnoreError();
  env_->Close(&file_).IgnoreError();
}

Status OutputFile::Append(const void* data, size_t size) {
  if (buffer_.size() + size > kBufferSize) {
    Status status;
    if (size >= kBufferSize || !Queue(&status)) {
      status = Flush();
      if (!status.ok()) return status;
      if (size >= kBufferSize) return HandOver(data, size);
    } else if (!status.ok()) {
      return status;
    }
  }
  const char* bytes = static_cast<const char*>(data);
  buffer_.insert(buffer_.end(), bytes, bytes + size);
  return Status::OK();
}

Status OutputFile::AppendInPlace(size_t size, char fill, char** room) {
  *room = nullptr;
  if (buffer_.size() + size > kBufferSize) {
    Status status;
    if (!Queue(&status)) {
      status = Flush();
      if (!status.ok()) return status;
    } else if (!status.ok()) {
      return status;
    }
  }
  // Within the buffer's capacity (kBufferSize >= kMaxInPlace): no bytes move.
  const size_t at = buffer_.size();
  buffer_.resize(at + size, fill);
  *room = buffer_.data() + at;
  return Status::OK();
}

Status OutputFile::WriteAt(uint64_t offset, const void* data, size_t size) {
  Status status = Flush();
  if (status.ok()) status = env_->WriteAt(file_, offset, data, size);
  return status.ok() ? status : FileError("write file", path(), status.code());
}

Status OutputFile::Flush() {
  if (!file_.open()) return Status::OK();
  if (writer_ != nullptr) return Drain();
  if (buffer_.empty()) return Status::OK();
  const Status status = HandOver(buffer_.data(), buffer_.size());
  if (status.ok()) buffer_.clear();
  return status;
}

Status OutputFile::HandOver(const void* data, size_t size) {
  Status status = env_->Append(file_, data, size);
  if (!status.ok()) return FileError("write file", path(), status.code());
  handed_over_ += size;
  if (handed_over_ - written_back_ < raw::OutputWriteback().step) return status;
  status = env_->StartWriteback(file_, written_back_, handed_over_ - written_back_);
  if (!status.ok()) return FileError("flush file", path(), status.code());
  written_back_ = handed_over_;
  return status;
}

bool OutputFile::Queue(Status* status) {
  if (writer_ == nullptr) {
    if (!own_thread_) return false;
    writer_ = std::make_unique<Writer>();  // before the thread, which works on it at once
    try {
      writer_->thread = std::thread([this] { WriterLoop(); });
    } catch (const std::system_error&) {
      writer_.reset();
      own_thread_ = false;  // no thread: the bytes are handed over here
      return false;
    }
  }
  std::unique_lock<std::mutex> lock(writer_->mutex);
  if (!writer_->failed.ok()) {
    *status = writer_->failed;
    return true;
  }
  writer_->queued.push_back(std::move(buffer_));
  writer_->changed.notify_all();
  if (writer_->spare.empty() && writer_->buffers < kMaxOutputBuffers) {
    ++writer_->buffers;
    lock.unlock();
    buffer_ = std::vector<char>();
    buffer_.reserve(kBufferSize);
    return true;
  }
  writer_->changed.wait(lock, [this] { return !writer_->spare.empty(); });
  buffer_ = std::move(writer_->spare.back());
  writer_->spare.pop_back();
  return true;
}

Status OutputFile::Drain() {
  if (!buffer_.empty()) {
    Status status;
    Queue(&status);
    if (!status.ok()) return status;
  }
  std::unique_lock<std::mutex> lock(writer_->mutex);
  writer_->changed.wait(lock, [this] { return writer_->queued.empty() && !writer_->busy; });
  return writer_->failed;
}

void OutputFile::StopWriter() {
  {
    std::lock_guard<std::mutex> lock(writer_->mutex);
    writer_->stop = true;
  }
  writer_->changed.notify_all();
  writer_->thread.join();
  writer_.reset();
}

void OutputFile::WriterLoop() {
  std::unique_lock<std::mutex> lock(writer_->mutex);
  for (;;) {
    writer_->changed.wait(lock, [this] { return writer_->stop || !writer_->queued.empty(); });
    if (writer_->queued.empty()) return;
    std::vector<char> full = std::move(writer_->queued.front());
    writer_->queued.pop_front();
    writer_->busy = true;
    const bool skip = !writer_->failed.ok();
    lock.unlock();
    const Status status = skip ? Status::OK() : HandOver(full.data(), full.size());
    full.clear();
    lock.lock();
    if (!status.ok() && writer_->failed.ok()) writer_->failed = status;
    writer_->spare.push_back(std::move(full));
    writer_->busy = false;
    writer_->changed.notify_all();
  }
}

Status OutputFile::Close() {
  if (!file_.open()) return Status::OK();
  Status status = Flush();
  if (!status.ok()) return status;
  if (writer_ != nullptr) StopWriter();
  status = env_->Sync(file_);
  if (!status.ok()) return FileError("flush file", path(), status.code());
  status = env_->Close(&file_);
  return status.ok() ? status : FileError("close file", path(), status.code());
}

// --- ScratchFile --------------------------------------------------------------------------------

Status ScratchFile::Create(Env* env, const std::string& directory,
                           std::unique_ptr<ScratchFile>* file) {
  const std::string dir = directory.empty() ? env->TemporaryDirectoryPath() : directory;
  static std::atomic<uint32_t> counter{0};  // the server converts on several threads at once
  FileHandle handle;
  std::string path;
  Status status;
  // Names another process's scratch files took are passed over, a hundred at most.
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = dir + "\\qbx-scratch-" + std::to_string(ProcessId()) + "-" + std::to_string(++counter);
    status = env->NewFile(path, FileKind::kScratch, &handle);
    if (status.code() != kErrorAlreadyExists) break;
  }
  if (!status.ok()) return FileError("create scratch file", path, status.code());
  file->reset(new ScratchFile(env, std::move(handle)));
  return status;
}

ScratchFile::ScratchFile(Env* env, FileHandle file) : env_(env), file_(std::move(file)) {
  buffer_.reserve(kBufferSize);
}

ScratchFile::~ScratchFile() { env_->Close(&file_).IgnoreError(); }

Status ScratchFile::WriteBuffer() {
  const Status status = env_->Append(file_, buffer_.data(), buffer_.size());
  if (!status.ok()) return FileError("write scratch file", file_.path, status.code());
  buffer_.clear();
  return status;
}

Status ScratchFile::Append(const void* data, size_t size) {
  if (buffer_.size() + size > kBufferSize) {
    Status status = WriteBuffer();
    if (!status.ok()) return status;
    if (size >= kBufferSize) {
      status = env_->Append(file_, data, size);
      return status.ok() ? status : FileError("write scratch file", file_.path, status.code());
    }
  }
  const char* bytes = static_cast<const char*>(data);
  buffer_.insert(buffer_.end(), bytes, bytes + size);
  return Status::OK();
}

Status ScratchFile::Rewind() {
  if (!reading_ && !buffer_.empty()) {
    const Status status = WriteBuffer();
    if (!status.ok()) return status;
  }
  const Status status = env_->Rewind(file_);
  if (!status.ok()) return FileError("read scratch file", file_.path, status.code());
  reading_ = true;
  buffer_.assign(kBufferSize, 0);
  read_pos_ = read_end_ = 0;
  return status;
}

Status ScratchFile::Read(void* data, size_t size, bool* complete) {
  char* out = static_cast<char*>(data);
  *complete = false;
  while (size > 0) {
    if (read_pos_ == read_end_) {
      read_pos_ = 0;
      const Status status = env_->Read(file_, buffer_.data(), buffer_.size(), &read_end_);
      if (!status.ok()) return FileError("read scratch file", file_.path, status.code());
      if (read_end_ == 0) return status;
    }
    const size_t n = std::min(size, read_end_ - read_pos_);
    std::memcpy(out, buffer_.data() + read_pos_, n);
    read_pos_ += n;
    out += n;
    size -= n;
  }
  *complete = true;
  return Status::OK();
}

}  // namespace qbx::os
