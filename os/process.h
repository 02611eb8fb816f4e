// What a long-running server needs of its process and its files: a stop request from the system
// (SIGTERM or SIGINT on POSIX, a console close or Ctrl+C on Windows), and files only their owner
// may read, for keys.
#ifndef QBX_OS_PROCESS_H_
#define QBX_OS_PROCESS_H_

#include <string>

#include "os/status.h"

namespace qbx::os {

// Catches the system's stop requests from now on; StopRequested() then turns true.
void WatchStopRequests();
bool StopRequested();

// Ok when the file at `path` may be read by its owner only; else the message says why not ("its
// group or other users may read or change it (chmod 600 it)").
Status CheckPrivateFile(const std::string& path);

// Writes `content` to a new file at `path` that only its owner may read. Never replaces a file.
// The message of a failure is the reason alone.
Status WritePrivateFile(const std::string& path, const std::string& content);

}  // namespace qbx::os

#endif  // QBX_OS_PROCESS_H_
