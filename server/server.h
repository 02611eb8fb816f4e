// The server's listener: accepts clients, serves each on a thread of its own up to the most
// clients allowed, refuses the rest as busy, and on a stop request lets every client's request
// in flight finish before it returns.
#ifndef QBX_SERVER_SERVER_H_
#define QBX_SERVER_SERVER_H_

#include "server/connection.h"
#include "server/log.h"

namespace qbx::server {

// Listens as `settings` say and serves until a stop request. Returns the process's exit code:
// 0 after a stop, 2 when it cannot listen or may not (a non-loopback address without a key).
int RunServer(const ServerSettings& settings, Log& log);

}  // namespace qbx::server

#endif  // QBX_SERVER_SERVER_H_
