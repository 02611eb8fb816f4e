// A host process for the crash tests: runs one export through the library and, when told, ends at
// once (as a crash would) at the n-th file operation of the fault seam. Built for the tests only.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "library/quilbrexAds.h"
#include "os/os.h"

namespace {

// Ends the process at the n-th file operation, before it happens.
class DieAt : public qbx::os::FaultHook {
 public:
  explicit DieAt(long n) : n_(n) {}
  uint32_t OnFileOp(qbx::os::FileOp, const std::string&, const std::string&) override {
    if (++calls_ == n_) _exit(86);
    return qbx::os::kErrorSuccess;
  }

 private:
  long n_;
  long calls_ = 0;
};

}  // namespace

// crash_child select|copy|ddl DATA DEST DIE_AT: DIE_AT 0 runs to the end (or to a kill).
int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string mode = argv[1];
  DieAt hook(std::strtol(argv[4], nullptr, 10));
  SetAllServerTypes(1);
  if (InitDB(argv[2], 0) != 103) return 3;
  qbx::os::SetFaultHook(&hook);
  int result = -1;
  if (mode == "select") {
    char name[] = "R.DBF";
    result = SelectDB(0, "SELECT * FROM t ORDER BY id", argv[3], name);
  } else if (mode == "copy") {
    result = CopyDB(0, "t", argv[3], "C.qdt");
  } else if (mode == "ddl") {
    result = ExecDB(0, "CREATE TABLE n (a INTEGER, b CHAR(5))");
  }
  qbx::os::SetFaultHook(nullptr);
  CloseDB();
  return result == 1 ? 0 : 1;
}
