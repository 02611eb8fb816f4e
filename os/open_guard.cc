// The thread's guard on SQLite's opens; the open call that honours it is the platform's
// (os_posix.cc, os_win32.cc).
#include "os/open_guard.h"

#include "os/os_raw.h"

namespace qbx::os {
namespace {

thread_local const PathFilter* guard_admits = nullptr;
thread_local bool guard_refused = false;
thread_local bool in_file_open = false;

}  // namespace

OpenGuard::OpenGuard(const PathFilter* admits)
    : outer_admits_(guard_admits), outer_refused_(guard_refused) {
  guard_admits = admits != nullptr && *admits ? admits : nullptr;
  guard_refused = false;
}

OpenGuard::~OpenGuard() {
  guard_admits = outer_admits_;
  guard_refused = outer_refused_ || guard_refused;
}

bool OpenGuard::Refused() { return guard_refused; }

OpenGuard::FileOpen::FileOpen() : outer_(in_file_open) { in_file_open = true; }

OpenGuard::FileOpen::~FileOpen() { in_file_open = outer_; }

namespace raw {

const PathFilter* CurrentOpenGuard() { return in_file_open ? guard_admits : nullptr; }
void NoteOpenRefused() { guard_refused = true; }

}  // namespace raw
}  // namespace qbx::os
