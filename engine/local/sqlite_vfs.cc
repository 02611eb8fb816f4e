// The VFS of the engine's ground: each operation of the default VFS run as a DatabaseFileCall of
// the Env; a call the Env fails without running becomes the SQLite code of that operation's
// failure. The rest (names, randomness, sleep, time, shared memory of WAL files) is the default
// VFS's alone; extension loading is built out, so libraries are not loaded.
#include "engine/local/sqlite_vfs.h"

#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "os/open_guard.h"
#include "os/os.h"

namespace qbx::engine {
namespace {

using os::DatabaseFileOp;

struct Vfs {
  sqlite3_vfs base;  // first: SQLite sees a sqlite3_vfs
  sqlite3_vfs* real;
  os::Env* env;
  std::string name;
};

// Pages read ahead of a scan. SQLite reads a database a page at a time, one call of the system
// each (in the DLL two, a seek and the read, about a microsecond together under Wine): a read that
// goes on from where the reads before it ended fills a window from there, one call for
// kReadAhead bytes, and the pages the scan asks for next come from the window. A window holds
// only while this connection has a lock on the file: then no other connection writes it, the
// file keeping a rollback journal (a table file in WAL mode is turned back when it is attached;
// until then a file that maps the shared memory of WAL reads no window). It goes with any lock
// or unlock, write, truncation or file control of this connection, and its memory (SQLite's,
// counted with the session's) with the lock's release.
constexpr int kReadAhead = 64 * 1024;

class WriteBehind;

// An open file: ours, with the default VFS's file after it.
struct File {
  sqlite3_file base;  // first: SQLite sees a sqlite3_file
  os::Env* env;
  const char* name;        // valid until xClose (SQLite's promise for xOpen's name), or null
  std::string* path;       // the name as the Env's calls take it, made once for all of them; owned
  bool table_file;         // a main database file that outlives its connection
  bool reads_ahead;        // a main database file that has not mapped WAL's shared memory
  int lock;                // the lock this connection holds, as far as it knows (SQLITE_LOCK_...)
  sqlite3_int64 read_end;  // where the last read ended
  sqlite3_int64 size;      // the file's size while the lock holds, once read; -1: not read
  char* window;            // kReadAhead bytes from SQLite's allocator, or null
  sqlite3_int64 window_start;  // the offset of window[0]
  int window_size;             // the bytes the window holds; 0: none
  WriteBehind* behind;  // while the file's writes are handed to a thread (kWriteBehindControl)
  sqlite3_file* real;
};

Vfs* VfsOf(sqlite3_vfs* vfs) { return reinterpret_cast<Vfs*>(vfs); }
File* FileOf(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

// Runs `work` (returning an SQLite code) as the Env's call `op` on `name`; a call the Env fails
// without running yields `failed` (SQLITE_FULL for a full disk where the operation writes). The
// call runs for every page read and written: what it hands the Env is one pointer, which
// std::function holds without allocating.
template <typename Work>
int Call(os::Env* env, DatabaseFileOp op, const std::string& name, int failed, Work&& work) {
  struct Outcome {
    std::remove_reference_t<Work>* work;
    int rc;
    bool ran;
  } outcome{&work, SQLITE_OK, false};
  Outcome* const o = &outcome;
  const os::Status status = env->DatabaseFileCall(op, name, [o] {
    o->ran = true;
    o->rc = (*o->work)();
  });
  if (status.ok() || outcome.ran) return outcome.rc;
  const bool writes = op == DatabaseFileOp::kWrite || op == DatabaseFileOp::kTruncate ||
                      op == DatabaseFileOp::kSync;
  return writes && status.code() == os::kErrorDiskFull ? SQLITE_FULL : failed;
}

template <typename Work>
int FileCall(sqlite3_file* file, DatabaseFileOp op, int failed, Work&& work) {
  File* f = FileOf(file);
  return Call(f->env, op, *f->path, failed, work);
}

// The writes of a file carried out on a thread of their own, in the order they came, runs of
// adjacent ones joined into one; every other operation on the file waits until they are done,
// so it finds the file as the writes left it. A write that fails makes the next operation fail
// with its code, and no write after it is carried out.
class WriteBehind {
 public:
  explicit WriteBehind(File* file) : file_(file), thread_(&WriteBehind::Carry, this) {}
  ~WriteBehind() {
    Drain();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  int Write(const void* data, int amount, sqlite3_int64 offset) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return queued_ < kMaxQueued || failure_ != SQLITE_OK; });
    if (failure_ != SQLITE_OK) return failure_;
    const auto* bytes = static_cast<const char*>(data);
    // Taken after the last run when it continues it and the thread has not begun writing it.
    if (queue_.size() > (writing_ ? 1u : 0u) && queue_.back().end() == offset &&
        queue_.back().bytes.size() + amount <= kMaxRun) {
      queue_.back().bytes.insert(queue_.back().bytes.end(), bytes, bytes + amount);
    } else {
      queue_.push_back(Run{offset, std::vector<char>(bytes, bytes + amount)});
    }
    queued_ += static_cast<size_t>(amount);
    // The thread is woken for a good share of writes at once, not for each.
    if (!awake_ && queued_ >= kWakeBytes) work_.notify_one();
    return SQLITE_OK;
  }

  // Waits until every write is done; the first failure's code, else SQLITE_OK.
  int Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++draining_;
    work_.notify_one();
    done_.wait(lock, [this] { return queue_.empty(); });
    --draining_;
    return failure_;
  }

 private:
  // The unix VFS writes at most 128 KiB - 1 at a time (it masks the length to 17 bits).
  static constexpr size_t kMaxRun = 64 << 10;
  static constexpr size_t kWakeBytes = 512 << 10;
  static constexpr size_t kMaxQueued = 4 << 20;

  struct Run {
    sqlite3_int64 offset;
    std::vector<char> bytes;
    sqlite3_int64 end() const { return offset + static_cast<sqlite3_int64>(bytes.size()); }
  };

  // The thread: carries out the writes in turn.
  void Carry() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      awake_ = false;
      work_.wait(lock, [this] {
        return queued_ >= kWakeBytes || (draining_ > 0 && !queue_.empty()) || stop_;
      });
      awake_ = true;
      if (queue_.empty()) return;  // stopped
      while (!queue_.empty()) {
        Run& run = queue_.front();
        int rc = failure_;
        if (rc == SQLITE_OK) {
          writing_ = true;
          lock.unlock();
          sqlite3_file* real = file_->real;
          rc = Call(file_->env, DatabaseFileOp::kWrite, *file_->path, SQLITE_IOERR_WRITE, [&] {
            return real->pMethods->xWrite(real, run.bytes.data(),
                                          static_cast<int>(run.bytes.size()), run.offset);
          });
          lock.lock();
          writing_ = false;
          if (rc != SQLITE_OK && failure_ == SQLITE_OK) failure_ = rc;
        }
        queued_ -= run.bytes.size();
        queue_.pop_front();
        done_.notify_all();
      }
    }
  }

  File* file_;
  std::mutex mutex_;
  std::condition_variable work_;  // the thread waits for writes
  std::condition_variable done_;  // writers and drainers wait for room or for the end
  std::deque<Run> queue_;
  size_t queued_ = 0;
  bool writing_ = false;  // the thread writes the first run
  bool awake_ = true;     // the thread is not waiting
  int draining_ = 0;
  bool stop_ = false;
  int failure_ = SQLITE_OK;
  std::thread thread_;
};

// The code of the file's handed writes once they are done, for an operation that must not run
// before them.
int Settled(sqlite3_file* file) {
  WriteBehind* behind = FileOf(file)->behind;
  return behind != nullptr ? behind->Drain() : SQLITE_OK;
}

void DropWindow(File* f) {
  f->window_size = 0;
  f->size = -1;
}

void FreeWindow(File* f) {
  DropWindow(f);
  sqlite3_free(f->window);
  f->window = nullptr;
}

int Close(sqlite3_file* file) {
  // Closing is no operation of its own: a close that failed would leave the lock it releases.
  File* f = FileOf(file);
  delete f->behind;  // after its writes
  f->behind = nullptr;
  const int rc = f->real->pMethods->xClose(f->real);
  FreeWindow(f);
  delete f->path;
  f->path = nullptr;
  return rc;
}

// Fills the window from `offset`, when the file holds `amount` bytes there and more after them:
// SQLITE_OK when the window holds [offset, offset + amount) then, SQLITE_NOTFOUND when no window
// is read (the end of the file, no memory), or the failure of the file's size or read.
int FillWindow(File* f, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = f->real;
  // Read once a lock: no other connection changes it then, and this one's changes drop it.
  sqlite3_int64 size = f->size;
  int rc = SQLITE_OK;
  if (size < 0) {
    rc = FileCall(&f->base, DatabaseFileOp::kFileSize, SQLITE_IOERR_FSTAT,
                  [&] { return real->pMethods->xFileSize(real, &size); });
    if (rc != SQLITE_OK) return rc;
    f->size = size;
  }
  const sqlite3_int64 left = size - offset;
  if (left <= amount) return SQLITE_NOTFOUND;  // the last page: read as it is
  const int length = left < kReadAhead ? static_cast<int>(left) : kReadAhead;
  if (f->window == nullptr) f->window = static_cast<char*>(sqlite3_malloc(kReadAhead));
  if (f->window == nullptr) return SQLITE_NOTFOUND;
  rc = FileCall(&f->base, DatabaseFileOp::kRead, SQLITE_IOERR_READ,
                [&] { return real->pMethods->xRead(real, f->window, length, offset); });
  if (rc != SQLITE_OK) {
    // The file shrank since its size was read (it cannot while the lock is held): as it is.
    f->size = -1;
    return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_NOTFOUND : rc;
  }
  f->window_start = offset;
  f->window_size = length;
  return SQLITE_OK;
}

int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  if (const int rc = Settled(file); rc != SQLITE_OK) return rc;
  File* f = FileOf(file);
  const sqlite3_int64 after = f->read_end;
  f->read_end = offset + amount;
  if (f->window_size > 0 && offset >= f->window_start &&
      offset + amount <= f->window_start + f->window_size) {
    std::memcpy(data, f->window + (offset - f->window_start), static_cast<size_t>(amount));
    return SQLITE_OK;
  }
  // A read at or a little past where the last one ended: the next of a scan.
  if (f->reads_ahead && f->lock >= SQLITE_LOCK_SHARED && amount < kReadAhead && offset >= after &&
      offset - after < kReadAhead) {
    const int rc = FillWindow(f, amount, offset);
    if (rc == SQLITE_OK) {
      std::memcpy(data, f->window, static_cast<size_t>(amount));
      return SQLITE_OK;
    }
    if (rc != SQLITE_NOTFOUND) return rc;
  }
  sqlite3_file* real = f->real;
  return FileCall(file, DatabaseFileOp::kRead, SQLITE_IOERR_READ,
                  [&] { return real->pMethods->xRead(real, data, amount, offset); });
}
int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  DropWindow(FileOf(file));
  if (WriteBehind* behind = FileOf(file)->behind) return behind->Write(data, amount, offset);
  sqlite3_file* real = FileOf(file)->real;
  return FileCall(file, DatabaseFileOp::kWrite, SQLITE_IOERR_WRITE,
                  [&] { return real->pMethods->xWrite(real, data, amount, offset); });
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = Settled(file); rc != SQLITE_OK) return rc;
  DropWindow(FileOf(file));
  sqlite3_file* real = FileOf(file)->real;
  return FileCall(file, DatabaseFileOp::kTruncate, SQLITE_IOERR_TRUNCATE,
                  [&] { return real->pMethods->xTruncate(real, size); });
}
int Sync(sqlite3_file* file, int flags) {
  if (const int rc = Settled(file); rc != SQLITE_OK) return rc;
  sqlite3_file* real = FileOf(file)->real;
  return FileCall(file, DatabaseFileOp::kSync, SQLITE_IOERR_FSYNC,
                  [&] { return real->pMethods->xSync(real, flags); });
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = Settled(file); rc != SQLITE_OK) return rc;
  sqlite3_file* real = FileOf(file)->real;
  return FileCall(file, DatabaseFileOp::kFileSize, SQLITE_IOERR_FSTAT,
                  [&] { return real->pMethods->xFileSize(real, size); });
}
int Lock(sqlite3_file* file, int level) {
  if (const int rc = Settled(file); rc != SQLITE_OK) return rc;
  File* f = FileOf(file);
  DropWindow(f);
  sqlite3_file* real = f->real;
  const int rc = FileCall(file, DatabaseFileOp::kLock, SQLITE_IOERR_LOCK,
                          [&] { return real->pMethods->xLock(real, level); });
  if (rc == SQLITE_OK && level > f->lock) f->lock = level;
  // A file that another process removed (DROP TABLE, perhaps CREATE TABLE again) while this
  // connection had it open, waiting for the lock, is neither read nor written: its journal would
  // bear the name of the journal of the file now there. Once the first lock is held, the file
  // cannot be removed until it goes.
  if (rc == SQLITE_OK && level == SQLITE_LOCK_SHARED && f->table_file) {
    int moved = 0;
    if (real->pMethods->xFileControl(real, SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
        moved != 0) {
      real->pMethods->xUnlock(real, SQLITE_LOCK_NONE);
      f->lock = SQLITE_LOCK_NONE;
      return SQLITE_READONLY_DBMOVED;
    }
  }
  return rc;
}
int Unlock(sqlite3_file* file, int level) {
  if (const int rc = Settled(file); rc != SQLITE_OK) return rc;
  File* f = FileOf(file);
  sqlite3_file* real = f->real;
  // Whatever the outcome, no window is read until the next lock is known to be held.
  f->lock = SQLITE_LOCK_NONE;
  if (level == SQLITE_LOCK_NONE) {
    FreeWindow(f);
  } else {
    DropWindow(f);
  }
  const int rc = FileCall(file, DatabaseFileOp::kUnlock, SQLITE_IOERR_UNLOCK,
                          [&] { return real->pMethods->xUnlock(real, level); });
  if (rc == SQLITE_OK) f->lock = level;
  return rc;
}
int CheckReservedLock(sqlite3_file* file, int* held) {
  if (const int rc = Settled(file); rc != SQLITE_OK) return rc;
  sqlite3_file* real = FileOf(file)->real;
  const int rc = FileCall(file, DatabaseFileOp::kLock, SQLITE_IOERR_CHECKRESERVEDLOCK,
                          [&] { return real->pMethods->xCheckReservedLock(real, held); });
  // SQLite asks this to tell whether the journal beside the file's name is a dead writer's, to
  // be rolled back. Once the name holds another file (a table dropped and made again by another
  // process), the journal there is that file's, its writer holding that file's lock: for this
  // file, left without a name, it counts as held, or a reader of this one would roll back the
  // live writer's journal into a removed file and take it away from the writer.
  int moved = 0;
  if (rc == SQLITE_OK && *held == 0 &&
      real->pMethods->xFileControl(real, SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
      moved != 0) {
    *held = 1;
  }
  return rc;
}
int FileControl(sqlite3_file* file, int op, void* arg) {
  File* f = FileOf(file);
  DropWindow(f);
  if (op == kWriteBehindControl) {
    if (f->behind == nullptr) f->behind = new WriteBehind(f);
    return SQLITE_OK;
  }
  // A hint of the size the file grows to, which SQLite gives as its writes go on, would only
  // wait for them: it is a hint, and the writes make the file that large themselves.
  if (op == SQLITE_FCNTL_SIZE_HINT && f->behind != nullptr) return SQLITE_OK;
  if (const int rc = Settled(file); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int SectorSize(sqlite3_file* file) {
  sqlite3_file* real = FileOf(file)->real;
  return real->pMethods->xSectorSize(real);
}
int DeviceCharacteristics(sqlite3_file* file) {
  sqlite3_file* real = FileOf(file)->real;
  return real->pMethods->xDeviceCharacteristics(real);
}
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
  File* f = FileOf(file);
  f->reads_ahead = false;  // WAL: a checkpoint of another connection writes under a lock
  DropWindow(f);
  sqlite3_file* real = f->real;
  return real->pMethods->xShmMap(real, region, size, extend, memory);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = FileOf(file)->real;
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
  sqlite3_file* real = FileOf(file)->real;
  real->pMethods->xShmBarrier(real);
}
int ShmUnmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* real = FileOf(file)->real;
  return real->pMethods->xShmUnmap(real, delete_flag);
}

// Version 2 of the file methods: with the shared memory that WAL files need, without memory
// mapping (the engine maps no files).
const sqlite3_io_methods kFileMethods = {
    2,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    nullptr,
    nullptr,
};

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  Vfs* v = VfsOf(vfs);
  File* f = FileOf(file);
  f->base.pMethods = nullptr;
  f->env = v->env;
  f->name = name;
  f->path = new (std::nothrow) std::string(name != nullptr ? name : "");
  if (f->path == nullptr) return SQLITE_NOMEM;
  f->table_file = name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 &&
                  (flags & SQLITE_OPEN_DELETEONCLOSE) == 0;
  f->reads_ahead = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  f->lock = SQLITE_LOCK_NONE;
  f->read_end = 0;
  f->size = -1;
  f->window = nullptr;
  f->window_start = 0;
  f->window_size = 0;
  f->behind = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->real->pMethods = nullptr;
  if ((flags & SQLITE_OPEN_CREATE) != 0) os::NoteEntryChange();  // a journal, perhaps
  const int rc = Call(v->env, DatabaseFileOp::kOpen, *f->path, SQLITE_CANTOPEN, [&] {
    const os::OpenGuard::FileOpen guarded;
    return v->real->xOpen(v->real, name, f->real, flags, out_flags);
  });
  // SQLite closes a file whose methods are set even when its open failed; one it does not close
  // lets go of its name here.
  if (f->real->pMethods != nullptr) {
    f->base.pMethods = &kFileMethods;
  } else {
    delete f->path;
    f->path = nullptr;
  }
  return rc;
}
int Delete(sqlite3_vfs* vfs, const char* name, int sync_directory) {
  Vfs* v = VfsOf(vfs);
  os::NoteEntryChange();
  return Call(v->env, DatabaseFileOp::kDelete, name != nullptr ? name : "", SQLITE_IOERR_DELETE,
              [&] { return v->real->xDelete(v->real, name, sync_directory); });
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  Vfs* v = VfsOf(vfs);
  return Call(v->env, DatabaseFileOp::kAccess, name != nullptr ? name : "", SQLITE_IOERR_ACCESS,
              [&] { return v->real->xAccess(v->real, name, flags, result); });
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* real = VfsOf(vfs)->real;
  return real->xFullPathname(real, name, size, out);
}
int Randomness(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* real = VfsOf(vfs)->real;
  return real->xRandomness(real, size, out);
}
int Sleep(sqlite3_vfs* vfs, int micros) {
  sqlite3_vfs* real = VfsOf(vfs)->real;
  return real->xSleep(real, micros);
}
int CurrentTime(sqlite3_vfs* vfs, double* now) {
  sqlite3_vfs* real = VfsOf(vfs)->real;
  return real->xCurrentTime(real, now);
}
int GetLastError(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* real = VfsOf(vfs)->real;
  return real->xGetLastError(real, size, out);
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  sqlite3_vfs* real = VfsOf(vfs)->real;
  return real->xCurrentTimeInt64(real, now);
}

}  // namespace

const char* VfsFor(os::Env* env) {
  static std::mutex mutex;
  static auto* registered = new std::map<os::Env*, std::unique_ptr<Vfs>>;  // never destroyed
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<Vfs>& vfs = (*registered)[env];
  if (vfs == nullptr) {
    sqlite3_initialize();
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    // Before any file of the engine's is opened: every one is opened through VfsFor.
    static const bool guarded = [real] {
      return os::GuardedOpenCall() == nullptr ||
             real->xSetSystemCall(real, os::GuardedOpenCallName(), os::GuardedOpenCall()) ==
                 SQLITE_OK;
    }();
    (void)guarded;
    vfs = std::make_unique<Vfs>();
    vfs->real = real;
    vfs->env = env;
    vfs->name = "qbx-env-" + std::to_string(registered->size());
    sqlite3_vfs& base = vfs->base;
    base = sqlite3_vfs{};
    base.iVersion = 2;
    base.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    base.mxPathname = real->mxPathname;
    base.zName = vfs->name.c_str();
    base.xOpen = Open;
    base.xDelete = Delete;
    base.xAccess = Access;
    base.xFullPathname = FullPathname;
    base.xRandomness = Randomness;
    base.xSleep = Sleep;
    base.xCurrentTime = CurrentTime;
    base.xGetLastError = GetLastError;
    base.xCurrentTimeInt64 = CurrentTimeInt64;
    sqlite3_vfs_register(&base, 0);
  }
  return vfs->name.c_str();
}

}  // namespace qbx::engine
