// A host process for the crash tests: runs one export through the library and, when told, ends at
// once (as a crash would) at the n-th file operation of the export, on a ground handed to the
// library for that. Built for the tests only.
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

// crash_child select|copy|ddl DATA DEST DIE_AT: DIE_AT 0 runs to the end (or to a kill).
int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string mode = argv[1];
  DieAt env(std::strtol(argv[4], nullptr, 10));
  qbx::SetLibraryEnvForTesting(&env);
  SetAllServerTypes(1);
  if (InitDB(argv[2], 0) != 103) return 3;
  env.armed = true;
  int result = -1;
  if (mode == "select") {
    char name[] = "R.DBF";
    result = SelectDB(0, "SELECT * FROM t ORDER BY id", argv[3], name);
  } else if (mode == "copy") {
    result = CopyDB(0, "t", argv[3], "C.qdt");
  } else if (mode == "ddl") {
    result = ExecDB(0, "CREATE TABLE n (a INTEGER, b CHAR(5))");
  }
  env.armed = false;
  CloseDB();
  return result == 1 ? 0 : 1;
}
