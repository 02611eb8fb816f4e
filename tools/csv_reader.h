// A reader of comma-separated values as RFC 4180 defines them: records end with CRLF (a lone LF is
// taken too), fields are separated by commas (or another delimiter byte), a field in double quotes
// may hold commas, quotes (doubled) and line breaks. It reads a record at a time through a fixed
// buffer, so memory does not grow with the file, and it refuses malformed text with the line and
// column where it is.
#ifndef QBX_TOOLS_CSV_READER_H_
#define QBX_TOOLS_CSV_READER_H_

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace qbx::tools {

struct CsvField {
  std::string text;
  bool quoted =
      false;  // written in double quotes ("" is an empty text, nothing is a missing value)
};

class CsvReader {
 public:
  // The longest record taken; a longer one is refused (most often a quote that is not closed).
  static constexpr size_t kMaxRecordBytes = 64 * 1024 * 1024;

  // Opens the file (a host path), whose fields are separated by `delimiter` (not a quote or a line
  // break). Throws qbx::Exception when it cannot be opened.
  explicit CsvReader(const std::string& path, char delimiter = ',');
  ~CsvReader();
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // Reads the next record into `fields`. Lines that are empty are skipped. False at the end of the
  // file. Throws qbx::Exception naming the file, the line and the column of malformed text.
  bool Next(std::vector<CsvField>* fields);
  // The line (from 1) on which the record Next() read last begins.
  uint64_t line() const { return record_line_; }
  // Bytes consumed since the reading started (at the start of the file, or where Start put it),
  // and the file's size, for progress.
  uint64_t bytes_read() const { return consumed_; }
  uint64_t file_size() const { return file_size_; }
  // Starts again at the beginning of the file.
  void Rewind();

  // For reading the file in parts. Starts reading at byte `offset`, which is taken to be on line
  // `line`; a byte order mark is looked for only at offset 0.
  void Start(uint64_t offset, uint64_t line);
  // Skips the bytes up to the next LF and the LF, wherever they are (inside quotes or not).
  void SkipLine();
  // Skips empty lines (and, at the start of the file, a byte order mark): false at the end of
  // the file, else the next record begins at position(), on next_line().
  bool AtRecord();
  // The offset in the file of the next byte to read, and the line it is on.
  uint64_t position() const { return start_ + consumed_; }
  uint64_t next_line() const { return line_; }

 private:
  [[noreturn]] void Fail(uint64_t line, size_t column, const std::string& what) const;
  bool Fill();  // more bytes into the buffer; false at the end of the file
  int Peek();   // the next byte, or -1 at the end
  void Skip() { ++position_, ++consumed_; }

  std::string path_;
  char delimiter_;
  bool stops_[256] = {};  // the bytes that end an unquoted field's text
  std::ifstream file_;
  uint64_t file_size_ = 0;
  uint64_t start_ = 0;  // the offset reading started at
  std::vector<char> buffer_;
  size_t position_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;
  uint64_t line_ = 1;         // the line the next byte is on
  uint64_t record_line_ = 0;  // the line the last record began on
  bool at_start_ = true;      // nothing read yet: a byte order mark may come
};

}  // namespace qbx::tools

#endif  // QBX_TOOLS_CSV_READER_H_
