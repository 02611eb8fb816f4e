// Fuzz target for the DBF reader and its FPT and DBT memo files: the input is split into a table
// and a memo file, written to a scratch folder (the memo under both names), and every record is
// read. A malformed pair must fail with the
// reader's exception, never crash or read out of bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "os/exception.h"
#include "os/os.h"
#include "xbase/dbf_reader.h"

namespace {

// Made on the first input, removed with its files when the fuzzer exits.
const std::string& Folder() {
  static qbx::os::TemporaryDirectory folder;
  if (!folder.created() && !folder.Create().ok()) std::abort();
  return folder.path();
}

void Write(const std::string& path, const char* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes give the table's share of the input; the rest is the memo file.
  if (size < 2) return 0;
  const size_t table_size = std::min(size - 2, static_cast<size_t>(data[0] | data[1] << 8));
  const char* bytes = reinterpret_cast<const char*>(data) + 2;
  const std::string table = Folder() + "/T.DBF";
  Write(table, bytes, table_size);
  Write(Folder() + "/T.FPT", bytes + table_size, size - 2 - table_size);
  Write(Folder() + "/T.DBT", bytes + table_size, size - 2 - table_size);
  try {
    qbx::xbase::DbfReader reader(table);
    std::vector<qbx::xbase::DbfCell> cells;
    for (int i = 0; i < 10000 && reader.Next(&cells); ++i) {
      if (cells.size() != reader.fields().size()) std::abort();
    }
  } catch (const qbx::Exception&) {
  }
  return 0;
}
