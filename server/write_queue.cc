// Writers of one table taking turns, and the groups committed together.
#include "server/write_queue.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "engine/errors.h"
#include "engine/local/local_session.h"

namespace qbx::server {
namespace {

// A group is bounded so that the writers behind it wait for a bounded transaction.
constexpr size_t kMaxGroup = 256;

// A statement stopped by the session's time or memory limit: in a group it costs the group's
// transaction, so it is told its failure and the others run again without it.
bool PastLimit(const engine::EngineError& e) {
  return e.code() == engine::kErrTimeLimit || e.code() == engine::kErrMemoryLimit;
}

bool Locked(const std::exception_ptr& error) {
  // A null pointer means the statement succeeded, which is how RunGroup asks about a writer that
  // ran without trouble.
  if (error == nullptr) return false;
  try {
    std::rethrow_exception(error);
  } catch (const engine::EngineError& e) {
    return e.code() == engine::kErrLocked;
  } catch (...) {
    return false;
  }
}

// A copy of `error` for one writer: each client's thread rethrows an object of its own.
std::exception_ptr CopyOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const engine::EngineError& e) {
    // The engine's code and text survive the copy; other exceptions keep only their message. The
    // error must not be null, since rethrowing a null pointer is undefined.
    return std::make_exception_ptr(engine::EngineError(e.code(), e.text()));
  } catch (const std::exception& e) {
    return std::make_exception_ptr(std::runtime_error(e.what()));
  } catch (...) {
    return std::make_exception_ptr(std::runtime_error("unknown failure"));
  }
}

// Does not throw what the statement throws but stores it, and clears on success an error left by
// an earlier attempt in a group.
void RunAlone(engine::LocalSession& runner, const std::string& sql, std::exception_ptr* error) {
  try {
    runner.Execute(sql);
    *error = nullptr;
  } catch (...) {
    *error = std::current_exception();
  }
}

void RollBack(engine::LocalSession& runner) {
  try {
    runner.Execute("ROLLBACK");
  } catch (...) {
    // The runner is dropped below when it stays in its transaction.
  }
}

}  // namespace

// Defined here because the header only declares LocalSession, and destroying the runners needs the
// complete type.
WriteQueue::~WriteQueue() = default;

WriteQueue& WriteQueue::Shared() {
  static WriteQueue* queue = new WriteQueue;  // never destroyed: sessions may outlive statics
  return *queue;
}

// Erasing a line nobody waits in keeps the map from growing with every table ever written. Only
// the front writer is woken, as no other could take the turn.
void WriteQueue::Pass(const std::string& key) {
  auto line = lines_.find(key);
  line->second.busy = false;
  if (line->second.waiting.empty()) {
    lines_.erase(line);
  } else {
    line->second.waiting.front()->wake.notify_one();
  }
}

void WriteQueue::Execute(engine::LocalSession& session, os::Env* env, const std::string& directory,
                         const std::function<bool(const std::string&)>& admits,
                         const std::string& sql) {
  const engine::LocalSession::Writes writes = session.WritesOf(sql);
  if (writes.tables.empty()) return session.Execute(sql);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(env->LockWaitMs());
  std::vector<std::string> keys;
  for (const std::string& table : writes.tables) keys.push_back(directory + '\n' + table);

  Writer me(&sql, writes.groupable);
  std::unique_lock<std::mutex> lock(mutex_);
  // Turns are taken in the order of the keys, so that two writers never wait for each other.
  for (size_t held = 0; held < keys.size(); ++held) {
    Line& line = lines_[keys[held]];
    line.waiting.push_back(&me);
    auto my_turn = [&] { return me.taken || (line.waiting.front() == &me && !line.busy); };
    while (!my_turn()) {
      if (me.wake.wait_until(lock, deadline) == std::cv_status::timeout && !my_turn()) {
        line.waiting.erase(std::find(line.waiting.begin(), line.waiting.end(), &me));
        if (line.waiting.empty() && !line.busy) lines_.erase(keys[held]);
        for (size_t i = 0; i < held; ++i) Pass(keys[i]);
        lock.unlock();
        session.ThrowLockWaitOver(writes.tables[held]);
      }
    }
    if (me.taken) {
      while (!me.done) me.wake.wait(lock);
      if (me.error != nullptr) std::rethrow_exception(me.error);
      return;
    }
    line.waiting.pop_front();
    line.busy = true;
  }

  // Every table is this writer's now; the simple writers behind it on its table join it.
  std::vector<Writer*> group{&me};
  if (me.groupable) {
    Line& line = lines_[keys[0]];
    while (!line.waiting.empty() && line.waiting.front()->groupable && group.size() < kMaxGroup) {
      line.waiting.front()->taken = true;
      group.push_back(line.waiting.front());
      line.waiting.pop_front();
    }
  }
  std::unique_ptr<engine::LocalSession>* runner = group.size() > 1 ? &runners_[keys[0]] : nullptr;
  lock.unlock();

  if (runner == nullptr) {
    RunAlone(session, sql, &me.error);
  } else {
    try {
      if (*runner == nullptr)
        *runner = std::make_unique<engine::LocalSession>(directory, env, admits, session.limits());
      RunGroup(**runner, group);
      if ((*runner)->InTransaction()) runner->reset();
    } catch (...) {
      TellAll(group, 0, std::current_exception());
    }
  }

  lock.lock();
  for (Writer* w : group) {
    if (w == &me) continue;
    w->done = true;
    w->wake.notify_one();
  }
  for (const std::string& key : keys) Pass(key);
  lock.unlock();
  if (me.error != nullptr) std::rethrow_exception(me.error);
}

void WriteQueue::TellAll(const std::vector<Writer*>& group, size_t first,
                         const std::exception_ptr& error) {
  for (size_t i = first; i < group.size(); ++i) group[i]->error = CopyOf(error);
}

void WriteQueue::RunGroup(engine::LocalSession& runner, const std::vector<Writer*>& group) {
  for (size_t first = 0; first < group.size(); ++first) {
    if (group[first]->settled) continue;
    if (first + 1 < group.size() && RunTogether(runner, group, first)) return;
    if (group[first]->settled) continue;
    // Alone, as it would run without the queue.
    RunAlone(runner, *group[first]->sql, &group[first]->error);
    if (Locked(group[first]->error)) {
      TellAll(group, first + 1, group[first]->error);
      return;
    }
  }
}

bool WriteQueue::RunTogether(engine::LocalSession& runner, const std::vector<Writer*>& group,
                             size_t first) {
  try {
    runner.Execute("BEGIN");
    for (size_t i = first; i < group.size(); ++i) {
      Writer& w = *group[i];
      if (w.settled) continue;
      w.error = nullptr;
      runner.Execute("SAVEPOINT qbx_writer");
      try {
        runner.Execute(*w.sql);
      } catch (const engine::EngineError& e) {
        if (e.code() == engine::kErrLocked) {
          RollBack(runner);
          return false;
        }
        if (PastLimit(e)) {
          w.error = std::current_exception();
          w.settled = true;
          RollBack(runner);
          return false;
        }
        w.error = std::current_exception();
        runner.Execute("ROLLBACK TO qbx_writer");
      }
      runner.Execute("RELEASE qbx_writer");
    }
    runner.Execute("COMMIT");
    return true;
  } catch (const engine::EngineError& e) {
    RollBack(runner);
    if (e.code() == engine::kErrLocked) return false;
    TellAll(group, first, std::current_exception());
    return true;
  } catch (...) {
    RollBack(runner);
    TellAll(group, first, std::current_exception());
    return true;
  }
}

}  // namespace qbx::server
