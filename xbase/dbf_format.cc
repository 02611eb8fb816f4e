// The names of the format's files.
#include "xbase/dbf_format.h"

#include "os/os.h"

namespace qbx::xbase {

std::string MemoPathForTable(const std::string& table_path, const char* extension) {
  return table_path.substr(0, os::ExtensionStart(table_path)) + "." + extension;
}

}  // namespace qbx::xbase
