// What a process needs of the system's signals and of its files: a stop request (SIGTERM or
// SIGINT on POSIX, a console close or Ctrl+C on Windows) for a long-running server, an interrupt
// request (Ctrl+C) for a host that asked for one, and files only their owner may read, for keys.
#ifndef QBX_OS_PROCESS_H_
#define QBX_OS_PROCESS_H_

#include <string>

#include "os/status.h"

namespace qbx::os {

// Catches the system's stop requests from now on; StopRequested() then turns true.
void WatchStopRequests();
bool StopRequested();

// The setting through which a host asks that Ctrl+C interrupt the running statement rather than end
// the process, and the value that asks it.
constexpr char kCtrlCSetting[] = "QUILBREX_CTRL_C";
constexpr char kCtrlCInterrupts[] = "interrupt";

// From now on Ctrl+C (SIGINT on POSIX; Ctrl+C and Ctrl+Break on a Windows console) raises the
// interrupt request instead of ending the process. Installed once; later calls do nothing.
void WatchInterruptRequests();
// True when an interrupt request was raised since the last call, which clears it. Safe on any
// thread.
bool TakeInterruptRequest();

// Ok when the file at `path` may be read by its owner only; else the message says why not ("its
// group or other users may read or change it (chmod 600 it)").
Status CheckPrivateFile(const std::string& path);

// Writes `content` to a new file at `path` that only its owner may read. Never replaces a file.
// The message of a failure is the reason alone.
Status WritePrivateFile(const std::string& path, const std::string& content);

}  // namespace qbx::os

#endif  // QBX_OS_PROCESS_H_
