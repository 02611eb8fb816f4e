// Every file operation (SQLite's own among them) of an export, a DDL statement, a structure copy,
// a statement and a transaction over two tables failed in turn on a ground handed to the library:
// the call reports it, leaves no half file and no stray file, every table whole with its old rows
// or its new ones (a transaction's tables all old or all new), and the library works afterwards.
// QUILBREX_SWEEP_ROWS sets the size of the table the operations work on, and QUILBREX_SWEEP_LONG
// adds statement kinds (bench/crash_sweep.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "library/library_env.h"
#include "library/quilbrexAds.h"
#include "os/os.h"
#include "tests/unit/data_check.h"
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

bool IsPrivate(const std::string& name) {
  return name[0] == os::kTemporaryPrefix || name.find("-journal") != std::string::npos;
}

int SweepRows() {
  const int rows = std::atoi(os::GetEnv("QUILBREX_SWEEP_ROWS").c_str());
  return rows > 2 ? rows : 2;
}

// t (id, notes) holds rows 1 to `rows`, row 1 "memo one"; u (id, v) holds (1, 100) and (2, 0).
void MakeTables(int rows) {
  ASSERT_EQ(ExecDB(0, "CREATE TABLE t (id INTEGER, notes MEMO)"), 1);
  ASSERT_EQ(ExecDB(0, "INSERT INTO t VALUES (1, 'memo one'), (2, NULL)"), 1);
  for (int first = 3; first <= rows; first += 500) {
    std::string insert = "INSERT INTO t VALUES ";
    for (int id = first; id < first + 500 && id <= rows; ++id) {
      insert +=
          (id == first ? "(" : ", (") + std::to_string(id) + ", 'memo " + std::to_string(id) + "')";
    }
    ASSERT_EQ(ExecDB(0, insert.c_str()), 1);
  }
  ASSERT_EQ(ExecDB(0, "CREATE TABLE u (id INTEGER, v INTEGER)"), 1);
  ASSERT_EQ(ExecDB(0, "INSERT INTO u VALUES (1, 100), (2, 0)"), 1);
}

// The rows of t's row 1 and of u, old or new.
enum class Rows { kOld, kNew, kNeither };

Rows RowOneOfT(const std::string& rows) {
  if (rows.rfind("1|memo one;", 0) == 0) return Rows::kOld;
  if (rows.rfind("1|changed;", 0) == 0) return Rows::kNew;
  return Rows::kNeither;
}

Rows RowsOfU(const std::string& rows) {
  if (rows == "1|100;2|0;") return Rows::kOld;
  if (rows == "1|90;2|10;") return Rows::kNew;
  return Rows::kNeither;
}

// Checks every table file of `data` whole, with old rows or new ones; a transaction's tables
// both old or both new, a reported success new. Returns how many tables it checked.
int CheckTables(const TempDir& data, bool succeeded, bool transaction, bool changes_rows) {
  int checked = 0;
  Rows t_state = Rows::kNeither;
  Rows u_state = Rows::kNeither;
  for (const std::string& name : test::ListFiles(data.path())) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".qdt") != 0) continue;
    const std::string table = name.substr(0, name.size() - 4);
    const test::TableState state = test::ReadTable(data / name, table);
    EXPECT_TRUE(state.whole) << name << ": " << state.why;
    ++checked;
    if (table == "t") {
      t_state = RowOneOfT(state.rows);
      EXPECT_NE(t_state, Rows::kNeither) << state.rows;
    } else if (table == "u") {
      u_state = RowsOfU(state.rows);
      EXPECT_NE(u_state, Rows::kNeither) << state.rows;
    }
  }
  if (transaction) {
    EXPECT_EQ(t_state, u_state) << "a transaction over two tables half kept";
  }
  if (changes_rows && succeeded) {
    EXPECT_EQ(t_state, Rows::kNew);
  }
  return checked;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FaultSweep, EveryFileOperationFailedInTurn) {
  std::vector<Operation> operations = {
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
      {"ExecDB UPDATE",
       [](const TempDir&) { return ExecDB(0, "UPDATE t SET notes = 'changed' WHERE id = 1"); },
       {},
       {}},
      {"ExecDB transaction over two tables",
       [](const TempDir&) {
         return ExecDB(
             0,
             "BEGIN; UPDATE t SET notes = 'changed' WHERE id = 1; "
             "UPDATE u SET v = v - 10 WHERE id = 1; UPDATE u SET v = v + 10 WHERE id = 2; "
             "COMMIT");
       },
       {},
       {}},
  };
  if (!os::GetEnv("QUILBREX_SWEEP_LONG").empty()) {
    operations.push_back(
        {"ExecDB INSERT",
         [](const TempDir&) { return ExecDB(0, "INSERT INTO t SELECT id + 100000, notes FROM t"); },
         {},
         {}});
    operations.push_back({"ExecDB DELETE",
                          [](const TempDir&) { return ExecDB(0, "DELETE FROM t WHERE id > 1"); },
                          {},
                          {}});
  }
  const int rows = SweepRows();
  int failed_ops = 0;
  int tables_checked = 0;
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
      MakeTables(rows);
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
      const std::string id = operation.id;
      if (calls < n) {  // ran to the end without meeting the fault: every operation was tried
        EXPECT_EQ(result, 1) << getLastErrorDB();
        EXPECT_GT(n, 1);
        break;
      }
      ++failed_ops;
      SCOPED_TRACE("failed " + std::to_string(static_cast<int>(faults.failed_op)) + " on " +
                   faults.failed_path + " giving " + std::to_string(result));
      std::vector<std::string> expected_out;
      std::vector<std::string> expected_data = {"t.qdt", "u.qdt"};
      if (result == 1) {
        expected_out = operation.out_files;
        expected_data.insert(expected_data.end(), operation.data_files.begin(),
                             operation.data_files.end());
        if (id == "ExecDB DROP TABLE") expected_data = {"u.qdt"};
      } else {
        EXPECT_TRUE(result == -1 || result == -98) << result;
        EXPECT_NE(std::string(getLastErrorDB()), "Edit");
      }
      if (result == 1 && !expected_out.empty() && expected_out[0] == "R.DBF") {
        xbase::DbfReader reader(out / "R.DBF");
        std::vector<xbase::DbfCell> cells;
        EXPECT_TRUE(reader.Next(&cells));
      }
      // Every table whole, its rows old or new, as the next session finds it; nothing stray
      // once the session has ended.
      EXPECT_EQ(CloseDB(), 1);
      // A failed removal of a private file leaves it behind, recognisable as such.
      auto without_private = [&](std::vector<std::string> names) {
        names.erase(std::remove_if(names.begin(), names.end(), test::IsSessionFile), names.end());
        if (failed_a_removal)
          names.erase(std::remove_if(names.begin(), names.end(), IsPrivate), names.end());
        return Sorted(names);
      };
      EXPECT_EQ(without_private(test::ListFiles(out.path())), Sorted(expected_out));
      EXPECT_EQ(without_private(test::ListFiles(data.path())), Sorted(expected_data));
      tables_checked += CheckTables(
          data, result == 1, id.find("transaction") != std::string::npos,
          id.find("UPDATE") != std::string::npos || id.find("transaction") != std::string::npos);
      ASSERT_EQ(InitDB(data.path().c_str(), 0), 103);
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
      ASSERT_LT(n, 400 + rows) << "the sweep does not end";
    }
  }
  std::printf("[ sweep    ] %d file operations failed in turn, %d tables checked\n", failed_ops,
              tables_checked);
}

}  // namespace
}  // namespace qbx
