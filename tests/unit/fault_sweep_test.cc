// Every file operation of an export, a DDL statement and a structure copy failed in turn on a
// ground handed to the library: the call reports it, leaves no half file and no stray file, and
// the library works afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "library/library_env.h"
#include "library/quilbrexAds.h"
#include "os/os.h"
#include "tests/unit/file_op_env.h"
#include "tests/unit/test_support.h"
#include "xbase/dbf_reader.h"

namespace qbx {
namespace {

using test::FileOp;
using test::TempDir;

// Once armed, counts the file operations and fails the n-th (never, for 0) with "disk full".
class FailNth : public test::FileOpEnv {
 public:
  explicit FailNth(int n) : n_(n) {}
  uint32_t OnFileOp(FileOp op, const std::string& path, const std::string& to) override {
    if (!armed || ++calls != n_) return os::kErrorSuccess;
    failed_op = op;
    failed_to = to;
    failed_path = path;
    return os::kErrorDiskFull;
  }
  bool armed = false;
  int calls = 0;
  FileOp failed_op = FileOp::kCreate;
  std::string failed_path;
  std::string failed_to;

 private:
  int n_;
};

struct Operation {
  const char* id;
  std::function<int(const TempDir& out)> run;
  // The files a success leaves in the destination and the data directory (beside t.qdt).
  std::vector<std::string> out_files;
  std::vector<std::string> data_files;
};

bool IsPrivate(const std::string& name) { return name[0] == os::kTemporaryPrefix; }

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FaultSweep, EveryFileOperationFailedInTurn) {
  const Operation operations[] = {
      {"SelectDB",
       [](const TempDir& out) {
         char name[] = "R.DBF";
         return SelectDB(0, "SELECT * FROM t ORDER BY id", out.path().c_str(), name);
       },
       {"R.DBF", "R.FPT"},
       {}},
      {"SelectDB without memo",
       [](const TempDir& out) {
         char name[] = "R.DBF";
         return SelectDB(0, "SELECT id + 0.5 AS x FROM t", out.path().c_str(), name);
       },
       {"R.DBF"},
       {}},
      {"ExecDB CREATE TABLE",
       [](const TempDir&) { return ExecDB(0, "CREATE TABLE n (a INTEGER, b CHAR(5))"); },
       {},
       {"n.qdt"}},
      {"ExecDB DROP TABLE", [](const TempDir&) { return ExecDB(0, "DROP TABLE t"); }, {}, {}},
      {"CopyDB",
       [](const TempDir& out) { return CopyDB(0, "t", out.path().c_str(), "C.qdt"); },
       {"C.qdt"},
       {}},
  };
  for (const Operation& operation : operations) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(operation.id) + ", operation " + std::to_string(n));
      TempDir data;
      TempDir out;
      CloseDB();
      FailNth faults(n);
      SetLibraryEnvForTesting(&faults);
      // The library lets go of the ground before it goes, however the case ends.
      struct Restore {
        ~Restore() {
          CloseDB();
          SetLibraryEnvForTesting(nullptr);
        }
      } restore;
      SetAllServerTypes(1);
      ASSERT_EQ(InitDB(data.path().c_str(), 0), 103);
      ASSERT_EQ(ExecDB(0, "CREATE TABLE t (id INTEGER, notes MEMO)"), 1);
      ASSERT_EQ(ExecDB(0, "INSERT INTO t VALUES (1, 'memo one'), (2, NULL)"), 1);
      int result;
      int calls;
      bool failed_a_removal;
      {
        faults.armed = true;
        result = operation.run(out);
        faults.armed = false;
        calls = faults.calls;
        failed_a_removal = faults.failed_op == FileOp::kRemove;
        // SelectDB reports the failed move of a result file to the destination as -98.
        const bool select = std::string(operation.id).rfind("SelectDB", 0) == 0;
        if (select && calls >= n && faults.failed_op == FileOp::kMove &&
            os::DirectoryOf(faults.failed_to) == out.path() && result != 1) {
          EXPECT_EQ(result, -98);
          EXPECT_EQ(std::string(getLastErrorDB()).rfind("RenameFile error 112 !\r", 0), 0u)
              << getLastErrorDB();
        }
      }
      if (calls < n) {  // ran to the end without meeting the fault: every operation was tried
        EXPECT_EQ(result, 1) << getLastErrorDB();
        EXPECT_GT(n, 1);
        break;
      }
      std::vector<std::string> expected_out;
      std::vector<std::string> expected_data = {"t.qdt"};
      if (result == 1) {
        expected_out = operation.out_files;
        expected_data.insert(expected_data.end(), operation.data_files.begin(),
                             operation.data_files.end());
        if (std::string(operation.id) == "ExecDB DROP TABLE") expected_data.clear();
      } else {
        EXPECT_TRUE(result == -1 || result == -98) << result;
        EXPECT_NE(std::string(getLastErrorDB()), "Edit");
      }
      // A failed removal of a private file leaves it behind, recognisable as such.
      auto without_private = [&](std::vector<std::string> names) {
        if (failed_a_removal)
          names.erase(std::remove_if(names.begin(), names.end(), IsPrivate), names.end());
        return Sorted(names);
      };
      EXPECT_EQ(without_private(test::ListFiles(out.path())), Sorted(expected_out));
      EXPECT_EQ(without_private(test::ListFiles(data.path())), Sorted(expected_data));
      if (result == 1 && !expected_out.empty() && expected_out[0] == "R.DBF") {
        xbase::DbfReader reader(out / "R.DBF");
        std::vector<xbase::DbfCell> cells;
        EXPECT_TRUE(reader.Next(&cells));
      }
      // Usable afterwards: the same call without the fault, into a fresh destination.
      TempDir again;
      if (std::string(operation.id) == "ExecDB CREATE TABLE" && result == 1) {
        EXPECT_EQ(ExecDB(0, "DROP TABLE n"), 1) << getLastErrorDB();
      }
      if (std::string(operation.id) == "ExecDB DROP TABLE" && result == 1) {
        EXPECT_EQ(ExecDB(0, "CREATE TABLE t (id INTEGER)"), 1) << getLastErrorDB();
      }
      EXPECT_EQ(CloseDB(), 1);
      ASSERT_EQ(InitDB(data.path().c_str(), 0), 103);
      EXPECT_EQ(operation.run(again), 1) << getLastErrorDB();
      ASSERT_LT(n, 200) << "the sweep does not end";
    }
  }
}

}  // namespace
}  // namespace qbx
