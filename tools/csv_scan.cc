// The first pass of a CSV import, in parts on several threads.
#include "tools/csv_scan.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "os/exception.h"
#include "tools/part_threads.h"

namespace qbx::tools {
namespace {

// Records between two calls of the progress callback.
constexpr uint64_t kProgressRows = 4096;

struct Part {
  uint64_t from = 0;        // where its reading starts
  uint64_t limit = 0;       // the records that begin before it are the part's
  uint64_t begin = 0;       // where its first record begins
  uint64_t first_line = 0;  // the line it begins on (counted from where the reading started)
  uint64_t end = 0;         // where the first record at or after `limit` begins, or the file's end
  uint64_t lines = 0;       // lines from `begin` to `end`
  uint64_t bytes = 0;       // bytes read so far, for progress
  uint64_t rows = 0;
  bool failed = false;  // a failure stopped it (or it was told to stop)
  std::vector<ColumnInference> columns;
};

// The records of `part` from where `reader` is: the first that begins there after empty lines,
// up to the first that begins at or after the part's limit. Throws what reading them throws;
// returns false when `stop` said to stop.
bool ReadPart(const CsvScan& scan, CsvReader* reader, Part* part, const std::atomic<bool>* stop,
              bool report) {
  part->columns.assign(scan.columns, ColumnInference());
  part->rows = 0;
  std::vector<CsvField> fields;
  bool more = reader->AtRecord();
  part->first_line = reader->next_line();
  part->begin = reader->position();
  const uint64_t started = reader->bytes_read();
  while (more && reader->position() < part->limit) {
    // A part on a thread of its own stops when told; the calling thread's stops on an interrupt.
    if (stop != nullptr) {
      if (stop->load(std::memory_order_relaxed)) return false;
    } else if (scan.interrupted && scan.interrupted()) {
      throw Exception("interrupted");
    }
    reader->Next(&fields);
    scan.check_fields(*reader, fields.size());
    const size_t n = std::min(fields.size(), scan.columns);
    for (size_t i = 0; i < n; ++i) part->columns[i].Add(fields[i].text);
    if (++part->rows % kProgressRows == 0) {
      part->bytes = reader->bytes_read() - started;
      if (report && scan.progress) scan.progress(part->rows, part->bytes);
    }
    more = reader->AtRecord();
  }
  part->end = reader->position();
  part->lines = reader->next_line() - part->first_line;
  part->bytes = reader->bytes_read() - started;
  return true;
}

void Merge(const Part& part, std::vector<ColumnInference>* columns) {
  for (size_t i = 0; i < columns->size(); ++i) (*columns)[i].Merge(part.columns[i]);
}

}  // namespace

std::vector<ColumnInference> ScanColumns(const CsvScan& scan, CsvReader* first) {
  const uint64_t size = first->file_size();
  const uint64_t span = size > scan.offset ? size - scan.offset : 0;
  unsigned count = std::max(1u, std::min({scan.parts, std::thread::hardware_concurrency(),
                                          static_cast<unsigned>(std::min<uint64_t>(
                                              span / std::max<uint64_t>(scan.min_part_bytes, 1),
                                              std::numeric_limits<unsigned>::max()))}));
  std::vector<Part> parts(count);
  for (unsigned i = 0; i < count; ++i) {
    parts[i].from = scan.offset + span * i / count;
    parts[i].limit =
        i + 1 < count ? scan.offset + span * (i + 1) / count : std::numeric_limits<uint64_t>::max();
  }

  // Every part but the first on a thread of its own, guessing where its first record begins.
  PartThreads threads;
  for (unsigned i = 1; i < count; ++i) {
    threads.Start([&scan, stop = threads.stop(), part = &parts[i]] {
      try {
        CsvReader reader(scan.path, scan.delimiter);
        reader.Start(part->from - 1, 1);
        reader.SkipLine();  // past the first LF at or after `from - 1`
        part->failed = !ReadPart(scan, &reader, part, stop, false);
      } catch (...) {
        part->failed = true;  // read again below, where the failure shows with its line
      }
    });
  }

  // The first part here, where it is known to begin; its failures are the first in the file.
  ReadPart(scan, first, &parts[0], nullptr, true);
  threads.Join();

  // Each part in turn, read again from where the one before ended when it began elsewhere.
  std::vector<ColumnInference> columns(scan.columns);
  Merge(parts[0], &columns);
  uint64_t at = parts[0].end;
  uint64_t line = parts[0].first_line + parts[0].lines;  // the line `at` is on
  uint64_t rows = parts[0].rows, bytes = parts[0].bytes;
  for (unsigned i = 1; i < count; ++i) {
    Part& part = parts[i];
    if (part.failed || part.begin != at) {
      CsvReader reader(scan.path, scan.delimiter);
      reader.Start(at, line);
      ReadPart(scan, &reader, &part, nullptr, false);
    }
    Merge(part, &columns);
    at = part.end;
    line += part.lines;
    rows += part.rows;
    bytes += part.bytes;
    if (scan.progress) scan.progress(rows, bytes);
  }
  return columns;
}

}  // namespace qbx::tools
