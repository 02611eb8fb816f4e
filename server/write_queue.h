// The writers of the server's sessions, in a queue per table. A statement run for its effect
// outside a transaction waits its turn on every table it names, first come first served, instead
// of polling the table file's lock against the server's other sessions; it waits no longer than a
// statement waits for a lock (the Env's LockWaitMs), and is then told what a statement that waited
// on the lock is told. The writer at the head runs its statement, and with it the simple writers
// (LocalSession::WritesOf) queued behind it on the same table: one transaction and one commit for
// all, each statement in a savepoint of its own, so that each writer is told its own outcome and
// a failure undoes that statement alone. Invariants:
//   1. A table's writers run one group at a time, in the order they came; a writer told its
//      outcome was committed (or failed) before it was told.
//   2. A group commits whole or not at all: one SQLite transaction on the table's file, which
//      other processes writing the file directly wait for like any other.
//   3. Statements of an explicit transaction, queries and statements naming no table do not queue.
//   4. When the table's lock is refused to a group (a transaction of another session or process
//      held it past the wait), nothing of it is kept: its first writer runs alone, as it would
//      without the queue, and its outcome stands for the others when the lock was refused again.
#ifndef QBX_SERVER_WRITE_QUEUE_H_
#define QBX_SERVER_WRITE_QUEUE_H_

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/env.h"

namespace qbx::engine {
class LocalSession;
}  // namespace qbx::engine

namespace qbx::server {

class WriteQueue {
 public:
  WriteQueue() = default;
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // The queue of the server's sessions.
  static WriteQueue& Shared();

  // Runs `sql`, an Execute request's text, for `session` on `directory` (the session's data
  // directory, as the server sees it). Throws what running it alone would. A group runs on a
  // session of the queue's that opens only the table files `admits` admits.
  // REQUIRES: `session` is in no transaction, stands on `env` and admits what `admits` does;
  // every session of one directory gives the same `admits`.
  void Execute(engine::LocalSession& session, os::Env* env, const std::string& directory,
               const std::function<bool(const std::string&)>& admits, const std::string& sql);

 private:
  struct Writer {
    Writer(const std::string* text, bool simple) : sql(text), groupable(simple) {}
    const std::string* sql;
    bool groupable;
    std::condition_variable wake;
    bool taken = false;  // in the group of the writer at the head
    bool done = false;   // told its outcome
    // Its statement failed past the session's limits in a group: that is its outcome, and it
    // runs no more.
    bool settled = false;
    std::exception_ptr error;
  };
  struct Line {
    std::deque<Writer*> waiting;
    bool busy = false;  // a writer runs
  };

  // Lets the next writer of `key` go. REQUIRES: mutex_ is held.
  void Pass(const std::string& key);
  // Tells group[first..] `error`, each a copy of its own.
  static void TellAll(const std::vector<Writer*>& group, size_t first,
                      const std::exception_ptr& error);
  static void RunGroup(engine::LocalSession& runner, const std::vector<Writer*>& group);
  // Runs group[first..] in one transaction; false, with nothing kept, when the lock was refused.
  static bool RunTogether(engine::LocalSession& runner, const std::vector<Writer*>& group,
                          size_t first);

  std::mutex mutex_;
  std::map<std::string, Line> lines_;  // by directory and table
  // The session each table's groups run on; only the writer at the head of the line uses it.
  std::map<std::string, std::unique_ptr<engine::LocalSession>> runners_;
};

}  // namespace qbx::server

#endif  // QBX_SERVER_WRITE_QUEUE_H_
