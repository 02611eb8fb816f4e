// Interrupted writes and the files of a table under races: a writer killed in the middle of a
// transaction, a write past the process's file size limit, a full disk and a read-only file system
// each leave the table whole, and the next session that touches it rolls its journal back (or says
// why it cannot); a table dropped while another process uses it, or made by several at once in
// different letter case, never leaves a stray file; a file in write-ahead-log mode keeps its rows
// and leaves no -wal or -shm file.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/local/cursor.h"
#include "engine/local/local_session.h"
#include "engine/local/sqlite_handles.h"
#include "tests/unit/data_check.h"
#include "tests/unit/test_support.h"

namespace qbx::engine {
namespace {

using test::TempDir;

std::string One(LocalSession& session, const std::string& sql) {
  std::unique_ptr<Cursor> cursor = session.OpenCursor(sql + "\n");
  if (cursor == nullptr || !cursor->Next()) return "<no row>";
  const Value v = cursor->Get(0);
  return v.kind == ValueKind::kInteger ? std::to_string(v.integer) : std::string(v.data, v.size);
}

// The failure text of running `sql` in a new session on `dir`, "" when it runs.
std::string RunIn(const std::string& dir, const std::string& sql) {
  return test::Failure([&] {
    LocalSession session(dir);
    session.Execute(sql + "\n");
  });
}

// A table of `rows` rows whose texts are long enough that changing them all overflows SQLite's
// page cache: the file itself is written before the transaction commits.
void MakeTable(const std::string& dir, int rows) {
  LocalSession session(dir);
  session.Execute("CREATE TABLE t (id INTEGER, v MEMO)\n");
  session.Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(rows) +
                  ") INSERT INTO t SELECT i, 'old' || substr(hex(zeroblob(200)), 1, 300) FROM n\n");
}

// Runs `body` in a child process and returns what it wrote into its report, as lines
// "key<TAB>value"; the child's exit status goes to *status (-1 when a signal ended it).
std::map<std::string, std::string> InChild(const std::function<void(std::ostream&)>& body,
                                           int* status) {
  TempDir out;
  const std::string report = out / "report";
  const pid_t child = fork();
  if (child == 0) {
    std::ostringstream lines;
    body(lines);
    test::WriteFile(report, lines.str());
    _exit(0);
  }
  *status = test::WaitFor(child);
  std::map<std::string, std::string> values;
  std::istringstream lines(test::ReadFile(report));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) values[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return values;
}

// Starts a child that changes every row of t inside a transaction and waits, the transaction
// open, until it is killed; returns once the change has reached the files.
pid_t StartWriterToKill(const std::string& dir) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    LocalSession session(dir);
    session.Execute("BEGIN; UPDATE t SET v = 'new'; INSERT INTO t VALUES (-1, 'new')\n");
    if (write(ready[1], "r", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  const bool started = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return started ? child : -1;
}

void KillWriter(pid_t child) {
  if (child <= 0) return;
  kill(child, SIGKILL);
  test::WaitFor(child);
}

TEST(Recovery, AWriterKilledMidTransactionLeavesTheOldRowsToTheNextSession) {
  TempDir dir;
  MakeTable(dir.path(), 20000);
  const pid_t child = StartWriterToKill(dir.path());
  ASSERT_GT(child, 0);
  ASSERT_TRUE(test::Exists(dir / "t.qdt-journal"));
  KillWriter(child);
  {
    LocalSession session(dir.path());
    EXPECT_EQ(One(session, "SELECT count(*) FROM t WHERE v LIKE 'old%'"), "20000");
    EXPECT_EQ(One(session, "SELECT count(*) FROM t"), "20000");
    EXPECT_FALSE(test::Exists(dir / "t.qdt-journal"));
    EXPECT_NO_THROW(session.Execute("UPDATE t SET v = 'x' WHERE id = 1\n"));
  }
  EXPECT_NE(RunIn(dir.path(), "CREATE TABLE t (a INTEGER)").find("Error 6003: table \"t\" already"),
            std::string::npos);
}

TEST(Recovery, EveryWayInRollsTheJournalBack) {
  // The first session may touch the table through any statement or call; none sees the change
  // of the writer that died.
  const std::string changed = "SELECT count(*) FROM t WHERE v = 'new'";
  const std::vector<std::function<std::string(LocalSession&)>> first = {
      [&](LocalSession& s) { return One(s, changed); },
      [&](LocalSession& s) {
        s.Execute("DELETE FROM t WHERE id = 1\n");
        return One(s, changed);
      },
      [&](LocalSession& s) {
        s.Execute("BEGIN; INSERT INTO t VALUES (0, 'old'); COMMIT\n");
        return One(s, changed);
      },
      [&](LocalSession& s) {
        s.CopyTableStructure(s.FindTable("t"), test::TempDir() / "c.qdt");
        return One(s, changed);
      },
      [](LocalSession& s) {
        s.Execute("DROP TABLE t\n");
        return std::string("0");
      },
  };
  for (size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE("way " + std::to_string(i));
    TempDir dir;
    MakeTable(dir.path(), 20000);
    const pid_t child = StartWriterToKill(dir.path());
    ASSERT_GT(child, 0);
    KillWriter(child);
    LocalSession session(dir.path());
    std::string result;
    EXPECT_EQ(test::Failure([&] { result = first[i](session); }), "");
    EXPECT_EQ(result, "0");
    EXPECT_FALSE(test::Exists(dir / "t.qdt-journal"));
  }
}

TEST(Recovery, AWritePastTheFileSizeLimitFailsAsSuchAndLeavesTheTableUsable) {
  TempDir dir;
  MakeTable(dir.path(), 100);
  int status = 0;
  const auto report = InChild(
      [&](std::ostream& out) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = 256 * 1024;
        setrlimit(RLIMIT_FSIZE, &limit);
        out << "error\t"
            << RunIn(dir.path(),
                     "INSERT INTO t SELECT 1000, hex(zeroblob(300000)) FROM t WHERE id < 3")
            << "\n";
      },
      &status);
  EXPECT_EQ(status, 0) << "the signal of the file size limit ended the process";
  EXPECT_NE(report.at("error").find("Error 7003: cannot write table \"t\": file too large"),
            std::string::npos)
      << report.at("error");
  LocalSession session(dir.path());
  EXPECT_EQ(One(session, "SELECT count(*) FROM t"), "100");
  EXPECT_NO_THROW(session.Execute("INSERT INTO t VALUES (101, 'x')\n"));
  EXPECT_FALSE(test::Exists(dir / "t.qdt-journal"));
}

// Runs `body` in a child with a mount namespace of its own, where `dir` is a fresh file system
// of `kilobytes` (gone with the child).
std::map<std::string, std::string> OnSmallFileSystem(
    const std::string& dir, int kilobytes, const std::function<void(std::ostream&)>& body) {
  int status = 0;
  auto report = InChild(
      [&](std::ostream& out) {
        // As root a mount namespace of its own; otherwise one inside a user namespace.
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
          out << "setup\tno mount namespace: " << strerror(errno) << "\n";
          return;
        }
        const std::string size = "size=" + std::to_string(kilobytes) + "k";
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0) {
          out << "setup\tno tmpfs: " << strerror(errno) << "\n";
          return;
        }
        out << "setup\tok\n";
        body(out);
      },
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(report["setup"], "ok");
  return report;
}

TEST(Recovery, AFullDiskAndAReadOnlyFileSystemAreReportedAsSuch) {
  TempDir dir;
  auto report = OnSmallFileSystem(dir.path(), 24 * 1024, [&](std::ostream& out) {
    MakeTable(dir.path(), 20000);
    out << "full\t" << RunIn(dir.path(), "INSERT INTO t SELECT id, hex(zeroblob(4000)) FROM t")
        << "\n";
    {
      LocalSession session(dir.path());
      out << "rows\t" << One(session, "SELECT count(*) FROM t") << "\n";
      out << "update\t"
          << test::Failure([&] { session.Execute("UPDATE t SET v = 'small' WHERE id = 5\n"); })
          << "\n";
    }
    // A writer killed, then the file system made read-only: the journal cannot be rolled back.
    const pid_t child = StartWriterToKill(dir.path());
    out << "journal\t" << test::Exists(dir / "t.qdt-journal") << "\n";
    KillWriter(child);
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      out << "readonly\tcannot remount: " << strerror(errno) << "\n";
      return;
    }
    out << "hot\t" << RunIn(dir.path(), "SELECT count(*) FROM t") << "\n";
    out << "create\t" << RunIn(dir.path(), "CREATE TABLE u (a INTEGER)") << "\n";
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", MS_REMOUNT, nullptr) != 0) return;
    LocalSession session(dir.path());
    out << "after\t" << One(session, "SELECT count(*) FROM t WHERE id = -1") << "\n";
  });
  EXPECT_NE(report["full"].find("Error 7003: cannot write table \"t\": disk full"),
            std::string::npos)
      << report["full"];
  EXPECT_EQ(report["rows"], "20000");
  EXPECT_EQ(report["journal"], "1");
  EXPECT_EQ(report["readonly"], "");
  EXPECT_EQ(report["update"], "");
  EXPECT_NE(report["hot"].find("Error 7003: table file \"" + dir.path() +
                               "\\t.qdt\" holds an unfinished write that must be rolled back"),
            std::string::npos)
      << report["hot"];
  EXPECT_EQ(report["hot"].find("damaged"), std::string::npos) << report["hot"];
  EXPECT_NE(report["create"].find("Error 7003"), std::string::npos) << report["create"];
  EXPECT_NE(report["create"].find("The media is write protected."), std::string::npos)
      << report["create"];
  EXPECT_EQ(report["after"], "0");
}

TEST(Recovery, AFileInWriteAheadLogModeKeepsItsRowsAndLeavesNoLogBehind) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    TempDir dir;
    MakeTable(dir.path(), 10);
    // Another program sets the file to write-ahead-log mode and ends with a row in the log.
    const pid_t child = fork();
    if (child == 0) {
      FileConnection c;
      OpenTableFile(os::Env::Default(), dir / "t.qdt", SQLITE_OPEN_READWRITE, &c);
      sqlite3* db = c.db;
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", nullptr, nullptr,
                   nullptr);
      const int rc =
          sqlite3_exec(db, "INSERT INTO t VALUES (11, 'in the log')", nullptr, nullptr, nullptr);
      _exit(rc == SQLITE_OK ? 0 : 1);
    }
    ASSERT_EQ(test::WaitFor(child), 0);
    ASSERT_TRUE(test::Exists(dir / "t.qdt-wal"));
    {
      LocalSession session(dir.path());
      EXPECT_EQ(One(session, "SELECT v FROM t WHERE id = 11"), "in the log");
      if (drop) session.Execute("DROP TABLE t\n");
    }
    EXPECT_EQ(test::ListFiles(dir.path()),
              drop ? std::vector<std::string>{} : std::vector<std::string>{"t.qdt"});
    if (!drop) {
      LocalSession session(dir.path());
      EXPECT_EQ(One(session, "SELECT count(*) FROM t"), "11");
    }
  }
}

// Runs `body(i)` in `processes` children at once for about `seconds` or `rounds` rounds each,
// whichever ends first; each child returns the failures it saw that it should not have.
std::vector<std::string> Race(int processes, int rounds, int seconds,
                              const std::function<std::string(int, int)>& body) {
  TempDir out;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      std::string failures;
      for (int round = 0; round < rounds && std::chrono::steady_clock::now() < end; ++round) {
        failures += body(p, round);
      }
      test::WriteFile(out / std::to_string(p), failures);
      _exit(0);
    }
    children.push_back(child);
  }
  std::vector<std::string> failures;
  for (size_t p = 0; p < children.size(); ++p) {
    EXPECT_EQ(test::WaitFor(children[p]), 0);
    const std::string seen = test::ReadFile(out / std::to_string(p));
    if (!seen.empty()) failures.push_back(seen);
  }
  return failures;
}

// The failure of `run`, unless it is one of the `expected` codes.
std::string Unexpected(const std::function<void()>& run, const std::vector<int>& expected) {
  try {
    run();
  } catch (const EngineError& e) {
    for (int code : expected) {
      if (e.code() == code) return "";
    }
    return std::string(e.what()) + "\n";
  }
  return "";
}

TEST(Recovery, DroppingATableWhileOthersUseItLeavesNoFileBehind) {
  TempDir dir;
  const auto failures = Race(3, 150, 20, [&](int p, int) {
    LocalSession session(dir.path());
    if (p == 0) {
      return Unexpected(
          [&] {
            session.Execute("CREATE TABLE r (a INTEGER); INSERT INTO r VALUES (1)\n");
            session.Execute("DROP TABLE r\n");
          },
          {kErrLocked});
    }
    return Unexpected(
        [&] { session.Execute(p == 1 ? "UPDATE r SET a = a + 1\n" : "SELECT a FROM r\n"); },
        {kErrTableNotFound, kErrLocked});
  });
  EXPECT_TRUE(failures.empty()) << failures[0];
  for (const std::string& name : test::ListFiles(dir.path())) {
    EXPECT_EQ(name, "r.qdt");
    EXPECT_GT(test::ReadFile(dir / name).size(), 0u);
  }
  EXPECT_EQ(RunIn(dir.path(), "DROP TABLE IF EXISTS r; CREATE TABLE r (a INTEGER)"), "");
}

// A ground that runs `on_first_wait` the first time the engine waits for a lock.
class FirstWait : public os::EnvWrapper {
 public:
  explicit FirstWait(std::function<void()> on_first_wait)
      : EnvWrapper(os::Env::Default()), on_first_wait_(std::move(on_first_wait)) {}
  void SleepForMicroseconds(int micros) override {
    if (on_first_wait_) {
      auto run = std::move(on_first_wait_);
      on_first_wait_ = nullptr;
      run();
    }
    EnvWrapper::SleepForMicroseconds(micros);
  }

 private:
  std::function<void()> on_first_wait_;
};

// A statement of a session that had the table attached, waiting for its lock while another
// process drops the table and makes it again, writes neither the removed file nor the new one (the
// two would share a journal's name) and says that the table was dropped.
TEST(Recovery, AStatementWaitingWhileItsTableIsDroppedAndMadeAgainChangesNeither) {
  TempDir dir;
  ASSERT_EQ(RunIn(dir.path(), "CREATE TABLE r (a INTEGER); INSERT INTO r VALUES (1)"), "");
  // The other process's DROP TABLE holds the file's lock while it removes it.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "r.qdt").c_str(), &holder), SQLITE_OK);
  FirstWait ground([&] {
    EXPECT_EQ(std::remove((dir / "r.qdt").c_str()), 0);
    EXPECT_EQ(RunIn(dir.path(), "CREATE TABLE r (a INTEGER); INSERT INTO r VALUES (100)"), "");
    sqlite3_close(holder);
    holder = nullptr;
  });
  LocalSession session(dir.path(), &ground);
  EXPECT_EQ(One(session, "SELECT a FROM r"), "1");
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string failure = test::Failure([&] { session.Execute("UPDATE r SET a = a + 1\n"); });
  EXPECT_EQ(holder, nullptr) << "the statement never waited";
  // Where it waited decides the words: dropped while it ran, or not found.
  EXPECT_EQ(failure.rfind("Error 6002: table \"r\" ", 0), 0u) << failure;
  LocalSession after(dir.path());
  EXPECT_EQ(One(after, "SELECT group_concat(a) FROM r"), "100");
  for (const std::string& name : test::ListFiles(dir.path())) {
    if (!test::IsSessionFile(name)) {
      EXPECT_EQ(name, "r.qdt");  // no journal left
    }
  }
  if (holder != nullptr) sqlite3_close(holder);
}

}  // namespace
}  // namespace qbx::engine
