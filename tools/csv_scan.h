// The first pass of a CSV import: the inference of each column's type from all its values, the
// file read in parts on several threads. A part begins at the first line break after its share of
// the file; that guess is right unless the line break is inside quotes, which shows when the part
// before it ends elsewhere: such a part is read again from where the part before ended. So the
// result, and the failure met first in the file with its line, are those of one reading front to
// back.
#ifndef QBX_TOOLS_CSV_SCAN_H_
#define QBX_TOOLS_CSV_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/csv_inference.h"
#include "tools/csv_reader.h"

namespace qbx::tools {

struct CsvScan {
  std::string path;
  char delimiter = ',';
  size_t columns = 0;
  // Where the records begin (after the header), and the line that is: where the reader is.
  uint64_t offset = 0;
  uint64_t line = 1;
  // Called with the reader that read a record and the record's number of fields; throws for a
  // record that is refused.
  std::function<void(const CsvReader&, size_t)> check_fields;
  // Called now and then with the records and the bytes read so far, on the calling thread.
  std::function<void(uint64_t, uint64_t)> progress;
  // True when the scan is to stop ("interrupted").
  std::function<bool()> interrupted;
  // At most this many parts, each of at least this many bytes.
  unsigned parts = 8;
  uint64_t min_part_bytes = 4 << 20;
};

// The inference of each column over every record from scan.offset to the end of the file, where
// `reader` is (it reads the first part; the other parts open the file again, so a file with no
// size, a pipe, is read in one part). Throws qbx::Exception, as a reading front to back would.
std::vector<ColumnInference> ScanColumns(const CsvScan& scan, CsvReader* reader);

}  // namespace qbx::tools

#endif  // QBX_TOOLS_CSV_SCAN_H_
