// Several processes on one data directory: host processes (the qbx tool, through the exports) that
// update one table at the same time lose no update, and a writer that cannot get a lock gives up
// with the engine's "locked" error; hosts that export under one file name at the same time each get
// their own result files; processes that make a table of one name in different letter case (by
// CREATE TABLE and by structure copies) leave exactly one file, and a claim on a name that a killed
// process left blocks no one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/local/cursor.h"
#include "engine/local/local_session.h"
#include "os/ascii.h"
#include "os/os.h"
#include "tests/unit/test_support.h"
#include "xbase/dbf_reader.h"

namespace qbx::engine {
namespace {

using test::TempDir;

// Starts `qbx exec DIR SQL...` with its output in `output_path`; returns its process id.
pid_t StartExec(const std::string& dir, const std::vector<std::string>& statements,
                const std::string& output_path) {
  std::vector<std::string> args = {QBX_TOOL_PATH, "exec", dir};
  args.insert(args.end(), statements.begin(), statements.end());
  return test::Spawn(args, output_path);
}

using test::WaitFor;

std::string One(LocalSession& session, const std::string& sql) {
  std::unique_ptr<Cursor> cursor = session.OpenCursor(sql + "\n");
  if (cursor == nullptr || !cursor->Next()) return "<no row>";
  const Value v = cursor->Get(0);
  return v.kind == ValueKind::kInteger ? std::to_string(v.integer) : "<not an integer>";
}

TEST(Concurrency, ProcessesUpdatingOneTableLoseNoUpdate) {
  TempDir dir;
  {
    LocalSession session(dir.path());
    session.Execute("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)\n");
    session.Execute("CREATE TABLE log (who SMALLINT, k INTEGER)\n");
  }
  constexpr int kProcesses = 3;
  constexpr int kRounds = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<std::string> statements;
    for (int i = 0; i < kRounds; ++i) {
      statements.push_back("UPDATE counter SET n = n + 1");
      statements.push_back("INSERT INTO log VALUES (" + std::to_string(p) + ", " +
                           std::to_string(i) + ")");
      if (i % 10 == 0) {
        // A transaction of two statements: both or neither.
        statements.push_back("BEGIN TRANSACTION");
        statements.push_back("UPDATE counter SET n = n + 1");
        statements.push_back("INSERT INTO log VALUES (" + std::to_string(p) + ", -1)");
        statements.push_back("COMMIT");
      }
    }
    children.push_back(
        StartExec(dir.path(), statements, dir / ("out" + std::to_string(p) + ".txt")));
    ASSERT_GT(children.back(), 0);
  }
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(WaitFor(children[p]), 0)
        << test::ReadFile(dir / ("out" + std::to_string(p) + ".txt"));
  }
  LocalSession session(dir.path());
  const int per_process = kRounds + kRounds / 10;
  EXPECT_EQ(One(session, "SELECT n FROM counter"), std::to_string(kProcesses * per_process));
  EXPECT_EQ(One(session, "SELECT count(*) FROM log"), std::to_string(kProcesses * per_process));
  EXPECT_EQ(One(session, "SELECT count(DISTINCT who * 1000 + k) FROM log WHERE k >= 0"),
            std::to_string(kProcesses * kRounds));
}

// The error code and message of `sql` on `session`, or "" when it succeeds.
std::string Failure(LocalSession& session, const std::string& sql) {
  try {
    session.Execute(sql + "\n");
    return "";
  } catch (const EngineError& e) {
    return std::to_string(e.code()) + " " + e.what();
  }
}

// A ground whose clock moves only when the engine sleeps on it, with a lock wait of its own: a
// wait of any length passes at once, and how long the engine waited is there to read.
class SleepingClock : public os::EnvWrapper {
 public:
  explicit SleepingClock(int lock_wait_ms)
      : EnvWrapper(os::Env::Default()), lock_wait_ms_(lock_wait_ms) {}
  uint64_t NowMicros() override { return slept_micros; }
  void SleepForMicroseconds(int micros) override { slept_micros += static_cast<uint64_t>(micros); }
  int LockWaitMs() override { return lock_wait_ms_; }
  uint64_t slept_micros = 0;

 private:
  int lock_wait_ms_;
};

TEST(Concurrency, AWriterGivesUpOnALockHeldTooLong) {
  TempDir dir;
  LocalSession holder(dir.path());
  SleepingClock clock(7000);  // not the default wait: the engine's comes from its ground
  LocalSession writer(dir.path(), &clock);
  holder.Execute("CREATE TABLE t (n INTEGER)\n");
  holder.Execute("BEGIN TRANSACTION\n");
  holder.Execute("INSERT INTO t VALUES (1)\n");
  const std::string failure = Failure(writer, "UPDATE t SET n = n + 1");
  // It waited the whole lock wait, and not much longer, on its ground's clock.
  EXPECT_GE(clock.slept_micros, 7000u * 1000);
  EXPECT_LT(clock.slept_micros, 7100u * 1000);
  EXPECT_EQ(failure.rfind("6005 Error 6005: table \"t\" is locked", 0), 0u) << failure;
  EXPECT_NE(failure.find("gave up after 7 seconds"), std::string::npos) << failure;
  // Nor is the table's file removed under the transaction.
  clock.slept_micros = 0;
  const std::string drop = Failure(writer, "DROP TABLE t");
  EXPECT_EQ(drop.rfind("6005 Error 6005: table \"t\" is in use", 0), 0u) << drop;
  EXPECT_NE(drop.find("gave up after 7 seconds"), std::string::npos) << drop;
  EXPECT_GE(clock.slept_micros, 7000u * 1000);
  EXPECT_TRUE(test::Exists(dir / "t.qdt"));
  holder.Execute("COMMIT\n");
  EXPECT_EQ(Failure(writer, "UPDATE t SET n = n + 1"), "");
  EXPECT_EQ(One(writer, "SELECT n FROM t"), "2");
}

TEST(Concurrency, TransactionsThatWouldWaitForEachOtherFailAtOnce) {
  TempDir dir;
  LocalSession a(dir.path());
  LocalSession b(dir.path());
  a.Execute("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (0)\n");
  a.Execute("BEGIN; SELECT n FROM t\n");
  b.Execute("BEGIN; SELECT n FROM t\n");
  a.Execute("UPDATE t SET n = n + 1\n");
  const std::string failure = Failure(b, "UPDATE t SET n = n + 10");
  EXPECT_EQ(failure.rfind("6005 ", 0), 0u) << failure;
  EXPECT_NE(failure.find("roll it back"), std::string::npos) << failure;
  b.Execute("ROLLBACK\n");
  a.Execute("COMMIT\n");
  EXPECT_EQ(One(b, "SELECT n FROM t"), "1");
}

// Every process exports under R.DBF from one data directory into a directory of its own, half of
// them results with memo fields: each gets exactly its own table, with its memo file when its
// result has memo fields, and nothing else.
TEST(Concurrency, HostsExportingUnderOneNameGetTheirOwnFiles) {
  TempDir data;
  {
    LocalSession session(data.path());
    session.Execute("CREATE TABLE t (id INTEGER, notes MEMO)\n");
    session.Execute("INSERT INTO t VALUES (1, 'a memo'), (2, NULL)\n");
  }
  constexpr int kProcesses = 6;
  constexpr int kRounds = 4;
  TempDir out;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const std::string dest = out / ("d" + std::to_string(round) + "_" + std::to_string(p));
      ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
      const std::string who = "'P" + std::to_string(p) + "' AS who";
      const std::string sql = p % 2 == 0 ? "SELECT id, " + who + ", notes FROM t ORDER BY id"
                                         : "SELECT id, " + who + " FROM t ORDER BY id";
      children.push_back(
          test::Spawn({QBX_TOOL_PATH, "select", data.path(), dest, "R.DBF", sql}, dest + ".log"));
      ASSERT_GT(children.back(), 0);
    }
    for (int p = 0; p < kProcesses; ++p) {
      const std::string dest = out / ("d" + std::to_string(round) + "_" + std::to_string(p));
      EXPECT_EQ(test::WaitFor(children[p]), 0) << test::ReadFile(dest + ".log");
      EXPECT_EQ(test::Exists(dest + "/R.FPT"), p % 2 == 0) << dest;
      std::vector<std::string> files = test::ListFiles(dest);
      EXPECT_EQ(files.size(), p % 2 == 0 ? 2u : 1u) << dest;
      if (!test::Exists(dest + "/R.DBF")) continue;
      xbase::DbfReader reader(dest + "/R.DBF");
      std::vector<xbase::DbfCell> cells;
      ASSERT_TRUE(reader.Next(&cells)) << dest;
      EXPECT_EQ(cells[1].text, "P" + std::to_string(p)) << dest;
      if (p % 2 == 0) {
        EXPECT_EQ(cells[2].text, "a memo") << dest;
      }
    }
  }
  for (const std::string& name : test::ListFiles(data.path())) EXPECT_EQ(name, "t.qdt");
}

// The files of `directory` named `name` in any letter case.
std::vector<std::string> FilesNamed(const std::string& directory, const std::string& name) {
  std::vector<std::string> found;
  for (const std::string& file : test::ListFiles(directory)) {
    if (os::EqualNoCase(file, name)) found.push_back(file);
  }
  return found;
}

// Every round, six processes make one table name in three letter cases at once, by CREATE TABLE
// and by a structure copy into the data directory: one of them makes the one file of that name,
// each of the others gets the refusal its statement or copy gives for an existing table, and
// nothing of the making (temporary files, claims) is left behind.
TEST(Concurrency, MakersOfOneNameInDifferentCaseLeaveOneFile) {
  TempDir data;
  {
    LocalSession session(data.path());
    session.Execute("CREATE TABLE t (a INTEGER, b CHAR(5))\n");
  }
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::string n = std::to_string(round);
    const std::vector<std::string> forms = {"Race" + n, "RACE" + n, "race" + n};
    struct Maker {
      pid_t pid;
      std::string log;
      std::string refusal;
    };
    std::vector<Maker> makers;
    for (size_t f = 0; f < forms.size(); ++f) {
      const std::string log = data / ("exec" + n + "_" + std::to_string(f) + ".log");
      makers.push_back({test::Spawn({QBX_TOOL_PATH, "exec", data.path(),
                                     "CREATE TABLE " + forms[f] + " (a INTEGER)"},
                                    log),
                        log, "Error 6003"});
      const std::string copy_log = data / ("copy" + n + "_" + std::to_string(f) + ".log");
      makers.push_back({test::Spawn({QBX_TOOL_PATH, "copy", data.path(), "t", data.path(),
                                     forms[(f + 1) % forms.size()] + ".qdt"},
                                    copy_log),
                        copy_log, "Error 7001"});
    }
    int made = 0;
    for (const Maker& maker : makers) {
      ASSERT_GT(maker.pid, 0);
      const int status = test::WaitFor(maker.pid);
      const std::string log = test::ReadFile(maker.log);
      if (status == 0) {
        ++made;
      } else {
        EXPECT_EQ(status, 1) << log;
        EXPECT_NE(log.find(maker.refusal), std::string::npos) << log;
      }
    }
    EXPECT_EQ(made, 1) << "round " << round;
    EXPECT_EQ(FilesNamed(data.path(), "race" + n + ".qdt").size(), 1u) << "round " << round;
  }
  for (const std::string& name : test::ListFiles(data.path())) {
    EXPECT_NE(name[0], os::kTemporaryPrefix) << name;
  }
}

// A process killed while it held the claim on a name: the next maker of that name (in another
// letter case) is not held up by it, and the claim it left goes, as does one on another name
// when a session opens the folder.
TEST(Concurrency, AClaimOfAKilledProcessBlocksNoOne) {
  TempDir data;
  for (const char* name : {"Stale.qdt", "Other.qdt"}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      os::NameClaim claim(os::Env::Default(), data.path(), name);
      if (!claim.Acquire().ok()) _exit(1);
      (void)!write(ready[1], "k", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    ASSERT_EQ(test::WaitFor(child), -1);
  }
  ASSERT_EQ(test::ListFiles(data.path()).size(), 2u);
  const test::ToolRun run = test::RunTool({"exec", data.path(), "CREATE TABLE STALE (a INTEGER)"});
  // A claim taken for live would have kept it waiting, then refused (6005).
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(test::ListFiles(data.path()), std::vector<std::string>{"STALE.qdt"});
}

}  // namespace
}  // namespace qbx::engine
