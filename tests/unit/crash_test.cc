// Host processes that die in the middle of an export, a DDL statement, a structure copy, a
// statement, a transaction over two tables or its COMMIT: ended at each file operation in turn
// through the fault seam (SQLite's own among them), and killed with SIGKILL at random moments.
// Afterwards every target is absent or complete, every table whole with its old rows or its new
// ones (the transaction's two tables both old or both new), and once the next session has opened
// the data directory (and the next export has gone to the destination) no stray file is left.
// QUILBREX_SWEEP_ROWS sets the size of the table, and QUILBREX_SWEEP_LONG adds an INSERT and a
// DELETE (bench/crash_sweep.sh).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/local/cursor.h"
#include "engine/local/local_session.h"
#include "library/quilbrexAds.h"
#include "os/os.h"
#include "tests/unit/data_check.h"
#include "tests/unit/test_support.h"
#include "xbase/dbf_reader.h"

namespace qbx {
namespace {

using test::TempDir;

// A destination on another file system than the data directory where the machine has one, so that
// moves there copy.
std::string OtherFileSystemBase(const std::string& data) {
  struct stat a, b;
  if (stat(data.c_str(), &a) == 0 && stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev &&
      access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return "";
}

void MakeData(const std::string& data, int rows) {
  engine::LocalSession session(data);
  session.Execute("CREATE TABLE t (id INTEGER, notes MEMO)\n");
  for (int first = 1; first <= rows; first += 1000) {
    std::string insert = "INSERT INTO t VALUES ";
    for (int id = first; id < first + 1000 && id <= rows; ++id) {
      insert +=
          (id == first ? "(" : ", (") + std::to_string(id) + ", 'memo " + std::to_string(id) + "')";
    }
    session.Execute(insert + "\n");
  }
  session.Execute("CREATE TABLE u (id INTEGER, v INTEGER)\n");
  session.Execute("INSERT INTO u VALUES (1, 100), (2, 0)\n");
}

int tables_checked = 0;

// Every table of `data` whole, t's row 1 and u old or new; after a transaction, both the same.
void CheckTables(const std::string& data, const std::string& mode, int rows) {
  const test::TableState t = test::ReadTable(data + "/t.qdt", "t");
  const test::TableState u = test::ReadTable(data + "/u.qdt", "u");
  ASSERT_TRUE(t.whole) << t.why;
  ASSERT_TRUE(u.whole) << u.why;
  tables_checked += 2;
  const bool t_new = t.rows.find("1|changed;") == 0;
  const bool u_new = u.rows == "1|90;2|10;";
  EXPECT_TRUE(t_new || t.rows.find("1|memo 1;") == 0) << t.rows;
  EXPECT_TRUE(u_new || u.rows == "1|100;2|0;") << u.rows;
  // INSERT doubles t, DELETE leaves its row 1: all of it or none.
  const size_t count = static_cast<size_t>(std::count(t.rows.begin(), t.rows.end(), ';'));
  const size_t new_count = mode == "insert" ? 2 * rows : mode == "delete" ? 1 : rows;
  EXPECT_TRUE(count == static_cast<size_t>(rows) || count == new_count) << count << " rows";
  if (mode == "transaction" || mode == "commit") {
    EXPECT_EQ(t_new, u_new) << "one table of the transaction kept, the other rolled back";
  }
  if (test::Exists(data + "/n.qdt")) {
    EXPECT_TRUE(test::ReadTable(data + "/n.qdt", "n").whole);
    ++tables_checked;
  }
}

// Checks what a dead child left: targets complete or absent; after a new session and the next
// export, only the tables and the results.
void CheckAfterDeath(const std::string& data, const std::string& out, const std::string& mode,
                     int rows) {
  if (mode == "select") {
    if (test::Exists(out + "/R.DBF")) {
      xbase::DbfReader reader(out + "/R.DBF");  // with its memo file beside it
      std::vector<xbase::DbfCell> cells;
      uint64_t n = 0;
      while (reader.Next(&cells)) ++n;
      EXPECT_EQ(n, reader.record_count());
      EXPECT_GT(n, 0u);
    } else if (test::Exists(out + "/R.FPT")) {
      // Died between the two moves: the memo arrived, whole, its table did not.
      EXPECT_GE(test::ReadFile(out + "/R.FPT").size(), 512u);
    }
  } else if (mode == "copy" && test::Exists(out + "/C.qdt")) {
    engine::LocalSession session(out);
    EXPECT_NO_THROW(session.Execute("INSERT INTO C VALUES (1, 'x')\n"));
  }
  CheckTables(data, mode, rows);
  {
    engine::LocalSession next(data);
    std::unique_ptr<engine::Cursor> rows = next.OpenCursor("SELECT count(*) FROM t, u\n");
  }
  // The next export or copy to the destination clears what was left there.
  SetAllServerTypes(1);
  ASSERT_EQ(InitDB(data.c_str(), 0), 103);
  char name[] = "R.DBF";
  if (mode == "select") SelectDB(0, "SELECT id FROM t WHERE id = 1", out.c_str(), name);
  if (mode == "copy") CopyDB(0, "t", out.c_str(), "C.qdt");
  CloseDB();
  // A journal that died before its header was written is no hot journal: SQLite leaves it for the
  // table's next write transaction, which reuses it, and a super-journal stays while a journal
  // is left.
  const std::vector<std::string> names = test::ListFiles(data);
  bool stale_journal = false;
  for (const std::string& name : names) {
    stale_journal = stale_journal || name == "t.qdt-journal" || name == "u.qdt-journal";
  }
  for (const std::string& name : names) {
    const bool journal =
        name == "t.qdt-journal" || name == "u.qdt-journal" ||
        (stale_journal && name[0] == os::kTemporaryPrefix && name.find("-mj") != std::string::npos);
    EXPECT_TRUE(name == "t.qdt" || name == "u.qdt" || journal || (mode == "ddl" && name == "n.qdt"))
        << name;
  }
  for (const std::string& name : test::ListFiles(out)) {
    EXPECT_NE(name[0], os::kTemporaryPrefix) << name;
  }
}

pid_t StartChild(const std::string& mode, const std::string& data, const std::string& out,
                 long die_at, const std::string& log) {
  return test::Spawn({QBX_CRASH_CHILD_PATH, mode, data, out, std::to_string(die_at)}, log);
}

TEST(Crash, DyingAtEveryFileOperation) {
  int crashes = 0;
  tables_checked = 0;
  const int rows = std::max(3, std::atoi(os::GetEnv("QUILBREX_SWEEP_ROWS").c_str()));
  std::vector<std::string> modes = {"select", "ddl", "copy", "update", "transaction", "commit"};
  if (!os::GetEnv("QUILBREX_SWEEP_LONG").empty()) modes.insert(modes.end(), {"insert", "delete"});
  for (const std::string& mode : modes) {
    for (long n = 1;; ++n) {
      SCOPED_TRACE(mode + " dies at operation " + std::to_string(n));
      TempDir data;
      MakeData(data.path(), rows);
      const std::string base = OtherFileSystemBase(data.path());
      std::unique_ptr<TempDir> local_out;
      std::string out;
      if (base.empty() || mode != "select") {
        local_out = std::make_unique<TempDir>();
        out = local_out->path();
      } else {
        out = base + "/qbx-crash-" + std::to_string(getpid()) + "-" + std::to_string(n);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
      }
      TempDir logs;
      const int code = test::WaitFor(StartChild(mode, data.path(), out, n, logs / "child.log"));
      CheckAfterDeath(data.path(), out, mode, rows);
      if (local_out == nullptr) std::system(("rm -rf '" + out + "'").c_str());
      if (code == 0) break;  // ran to the end: it died at every operation before
      EXPECT_EQ(code, 86);
      ++crashes;
      ASSERT_LT(n, 400);
    }
  }
  std::printf("[ sweep    ] %d crashes at file operations, %d tables checked\n", crashes,
              tables_checked);
}

TEST(Crash, KilledAtRandomMoments) {
  constexpr int kRounds = 12;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  std::mt19937 random(12345);
  TempDir data;
  TempDir logs;
  TempDir local;
  MakeData(data.path(), 20000);
  const std::string base = OtherFileSystemBase(data.path());
  // How long an undisturbed export takes, to aim the kills inside it.
  const auto start = std::chrono::steady_clock::now();
  {
    TempDir out;
    ASSERT_EQ(test::WaitFor(StartChild("select", data.path(), out.path(), 0, logs / "c.log")), 0);
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string out = (round % 2 == 0 || base.empty() ? local.path() : base) + "/qbx-kill-" +
                            std::to_string(getpid()) + "-" + std::to_string(round);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const pid_t child = StartChild("select", data.path(), out, 0, logs / "c.log");
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (took + 1)));
    kill(child, SIGKILL);
    test::WaitFor(child);
    CheckAfterDeath(data.path(), out, "select", 20000);
    std::system(("rm -rf '" + out + "'").c_str());
  }
}

}  // namespace
}  // namespace qbx
