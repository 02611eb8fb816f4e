// Host processes that die in the middle of an export, a DDL statement or a structure copy: ended
// at each file operation in turn through the fault seam, and killed with SIGKILL at random moments.
// Afterwards every target is absent or complete, and once the next session has opened the data
// directory (and the next export has gone to the destination) no stray file is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/local/local_session.h"
#include "library/quilbrexAds.h"
#include "os/os.h"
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
}

// Checks what a dead child left: targets complete or absent; after a new session and the next
// export, only the tables and the results.
void CheckAfterDeath(const std::string& data, const std::string& out, const std::string& mode) {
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
  { engine::LocalSession next(data); }
  // The next export or copy to the destination clears what was left there.
  SetAllServerTypes(1);
  ASSERT_EQ(InitDB(data.c_str(), 0), 103);
  char name[] = "R.DBF";
  if (mode == "select") SelectDB(0, "SELECT id FROM t WHERE id = 1", out.c_str(), name);
  if (mode == "copy") CopyDB(0, "t", out.c_str(), "C.qdt");
  CloseDB();
  for (const std::string& name : test::ListFiles(data)) {
    EXPECT_TRUE(name == "t.qdt" || (mode == "ddl" && name == "n.qdt")) << name;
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
  for (const std::string mode : {"select", "ddl", "copy"}) {
    for (long n = 1;; ++n) {
      SCOPED_TRACE(mode + " dies at operation " + std::to_string(n));
      TempDir data;
      MakeData(data.path(), 3);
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
      CheckAfterDeath(data.path(), out, mode);
      if (local_out == nullptr) std::system(("rm -rf '" + out + "'").c_str());
      if (code == 0) break;  // ran to the end: it died at every operation before
      EXPECT_EQ(code, 86);
      ASSERT_LT(n, 200);
    }
  }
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
    CheckAfterDeath(data.path(), out, "select");
    std::system(("rm -rf '" + out + "'").c_str());
  }
}

}  // namespace
}  // namespace qbx
