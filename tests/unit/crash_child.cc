// A host process for the crash tests: runs one operation through the library (an export, a
// structure copy, a CREATE TABLE, a statement, a transaction over two tables, or that
// transaction's COMMIT alone) and, when told, ends at once (as a crash would) at the n-th file
// operation of it, SQLite's own among them, on a ground handed to the library for that. Built for
// the tests only.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "library/library_env.h"
#include "library/quilbrexAds.h"
#include "tests/unit/file_op_env.h"

namespace {

// Ends the process at the n-th file operation once armed, before it happens.
class DieAt : public qbx::test::FileOpEnv {
 public:
  explicit DieAt(long n) : n_(n) {}
  uint32_t OnFileOp(qbx::test::FileOp, const std::string&, const std::string&) override {
    if (armed && ++calls_ == n_) _exit(86);
    return qbx::os::kErrorSuccess;
  }
  bool armed = false;

 private:
  long n_;
  long calls_ = 0;
};

}  // namespace

// The statements of the "transaction" and "commit" modes: 10 units move from u's row 1 to its
// row 2, and t's row 1 changes with them.
constexpr const char* kTransaction[] = {"BEGIN", "UPDATE t SET notes = 'changed' WHERE id = 1",
                                        "UPDATE u SET v = v - 10 WHERE id = 1",
                                        "UPDATE u SET v = v + 10 WHERE id = 2"};

// crash_child select|copy|ddl|update|insert|delete|transaction|commit DATA DEST DIE_AT: DIE_AT 0
// runs to the end (or to a kill).
int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string mode = argv[1];
  DieAt env(std::strtol(argv[4], nullptr, 10));
  qbx::SetLibraryEnvForTesting(&env);
  SetAllServerTypes(1);
  if (InitDB(argv[2], 0) != 103) return 3;
  int result = -1;
  if (mode == "commit") {
    for (const char* statement : kTransaction) {
      if (ExecDB(0, statement) != 1) return 4;
    }
  }
  env.armed = true;
  if (mode == "select") {
    char name[] = "R.DBF";
    result = SelectDB(0, "SELECT * FROM t ORDER BY id", argv[3], name);
  } else if (mode == "copy") {
    result = CopyDB(0, "t", argv[3], "C.qdt");
  } else if (mode == "ddl") {
    result = ExecDB(0, "CREATE TABLE n (a INTEGER, b CHAR(5))");
  } else if (mode == "update") {
    result = ExecDB(0, "UPDATE t SET notes = 'changed' WHERE id = 1");
  } else if (mode == "insert") {
    result = ExecDB(0, "INSERT INTO t SELECT id + 1000000, notes FROM t");
  } else if (mode == "delete") {
    result = ExecDB(0, "DELETE FROM t WHERE id > 1");
  } else if (mode == "transaction") {
    result = 1;
    for (const char* statement : kTransaction) {
      if (result == 1) result = ExecDB(0, statement);
    }
    if (result == 1) result = ExecDB(0, "COMMIT");
  } else if (mode == "commit") {
    result = ExecDB(0, "COMMIT");
  }
  env.armed = false;
  CloseDB();
  return result == 1 ? 0 : 1;
}
