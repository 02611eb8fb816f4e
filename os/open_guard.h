// A guard on the files that SQLite's own file layer opens for the engine (table files, their
// journals, the super-journals): while a thread holds one, each such file is opened by its folder
// and its name, the folder's real path taken from the folder as opened and the name never followed
// as a symbolic link, and only when the guard admits the real path so found. So the file opened is
// the file checked, with no moment between the check and the open in which a link swapped into
// the path could lead elsewhere.
#ifndef QBX_OS_OPEN_GUARD_H_
#define QBX_OS_OPEN_GUARD_H_

#include <functional>
#include <string>

namespace qbx::os {

// Which files may be opened, by their real paths (every link resolved).
using PathFilter = std::function<bool(const std::string& real_path)>;

// Guards the opens of SQLite's file layer on this thread from its making to its end; guards nest,
// the innermost one rules. An empty filter (or none) guards nothing.
// REQUIRES: `admits` outlives the guard.
class OpenGuard {
 public:
  explicit OpenGuard(const PathFilter* admits);
  ~OpenGuard();
  OpenGuard(const OpenGuard&) = delete;
  OpenGuard& operator=(const OpenGuard&) = delete;

  // True when the innermost guard of this thread has refused an open since it was made.
  static bool Refused();

  // Marks, while it lives, that SQLite's layer opens a file of a database on this thread (its
  // xOpen): only such opens are guarded, not the other files the layer opens (the system's
  // source of randomness, a folder it flushes).
  class FileOpen {
   public:
    FileOpen();
    ~FileOpen();
    FileOpen(const FileOpen&) = delete;
    FileOpen& operator=(const FileOpen&) = delete;

   private:
    bool outer_;
  };

 private:
  const PathFilter* outer_admits_;
  bool outer_refused_;
};

// The system's open call that SQLite's file layer makes (its name in the layer's table of system
// calls, and a replacement with the call's own signature that honours the thread's OpenGuard), or
// nullptr where there is none to replace: on Windows the paths are checked before the open.
const char* GuardedOpenCallName();
using SystemCall = void (*)(void);
SystemCall GuardedOpenCall();

}  // namespace qbx::os

#endif  // QBX_OS_OPEN_GUARD_H_
