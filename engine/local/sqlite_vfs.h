// SQLite's file layer on the engine's ground: a VFS that wraps the platform's default one (unix or
// Win32) and hands each of its file operations (open, read, write, truncate, sync, size, lock,
// unlock, delete, access) to an os::Env as a DatabaseFileCall, which carries it out through the
// default VFS. Every table file, journal and super-journal the engine opens goes through it, so a
// ground that fails or ends the process at a file operation does so for SQLite's own too.
// The default VFS opens its files by os::OpenGuard's open call, so that a thread's guard confines
// what SQLite opens for the engine to the files the guard admits.
#ifndef QBX_ENGINE_LOCAL_SQLITE_VFS_H_
#define QBX_ENGINE_LOCAL_SQLITE_VFS_H_

#include "os/env.h"

namespace qbx::engine {

// The file control (sqlite3_file_control) that hands the writes of a file to a thread of their
// own from then on, for a file that one connection alone uses: each other operation on it waits
// for them, a write's failure fails the next operation. For a table file built whole, where the
// writes are most of the file layer's work.
constexpr int kWriteBehindControl = 0x71620001;

// The name of the VFS registered for `env` ("qbx-env-N"), to hand to sqlite3_open_v2. Registered
// the first time it is asked for, never unregistered (one per Env object in the process's life).
const char* VfsFor(os::Env* env);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_SQLITE_VFS_H_
