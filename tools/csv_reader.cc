// The CSV reader: a small state machine over a buffered file.
#include "tools/csv_reader.h"

#include <filesystem>

#include "os/exception.h"
#include "os/os.h"

namespace qbx::tools {
namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

}  // namespace

CsvReader::CsvReader(const std::string& path, char delimiter)
    : path_(path), delimiter_(delimiter), buffer_(kBufferSize) {
  const std::string native = os::NativePath(path);
  file_ = std::fopen(native.c_str(), "rb");
  if (file_ == nullptr) throw Exception("cannot open \"" + path + "\"");
  std::error_code error;
  // The overload with an error code does not throw. An exception here would leave the file open,
  // since the destructor does not run for an object whose constructor fails.
  const uintmax_t size = std::filesystem::file_size(native, error);
  file_size_ = error ? 0 : static_cast<uint64_t>(size);
}

CsvReader::~CsvReader() {
  if (file_ != nullptr) std::fclose(file_);
}

void CsvReader::Rewind() {
  std::rewind(file_);
  // Emptying the buffer makes the next Peek read from the file again instead of returning bytes
  // from the old place.
  position_ = end_ = 0;
  consumed_ = 0;
  line_ = 1;
  record_line_ = 0;
  at_start_ = true;
}

// The column is the number of the field in its record, from 1, not a character position.
void CsvReader::Fail(uint64_t line, size_t column, const std::string& what) const {
  throw Exception("\"" + path_ + "\", line " + std::to_string(line) + ", column " +
                  std::to_string(column) + ": " + what);
}

bool CsvReader::Fill() {
  // The buffer is overwritten only when all its bytes are consumed, so callers must take what they
  // need before they ask for more.
  if (position_ < end_) return true;
  end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
  position_ = 0;
  if (end_ == 0 && std::ferror(file_)) throw Exception("cannot read \"" + path_ + "\"");
  return end_ > 0;
}

int CsvReader::Peek() {
  if (position_ >= end_ && !Fill()) return -1;
  // The cast keeps a byte 0xFF apart from the -1 that means the end.
  return static_cast<unsigned char>(buffer_[position_]);
}

bool CsvReader::Next(std::vector<CsvField>* fields) {
  if (at_start_) {
    at_start_ = false;
    // A byte order mark is not part of the first field's name.
    for (const char* p = kByteOrderMark; *p != '\0' && Peek() == static_cast<unsigned char>(*p);) {
      Skip();
      ++p;
    }
  }
  // Empty lines between records carry no record.
  for (;;) {
    const int c = Peek();
    if (c == -1) return false;
    if (c == '\n') {
      Skip();
      ++line_;
    } else if (c == '\r') {
      Skip();
      if (Peek() == '\n') Skip();
      ++line_;
    } else {
      break;
    }
  }
  record_line_ = line_;
  size_t count = 0;
  size_t record_bytes = 0;
  for (;;) {
    // Fields from the previous record are reused along with their strings' storage. The resize at
    // the end drops the surplus, such as two fields when three follow a record of five.
    if (count == fields->size()) fields->emplace_back();
    CsvField& field = (*fields)[count++];
    field.text.clear();
    field.quoted = false;
    // A quoted field can span lines, so the place where it began is kept for the message about a
    // missing closing quote.
    const uint64_t field_line = line_;
    if (Peek() == '"') {
      field.quoted = true;
      Skip();
      for (;;) {
        const int c = Peek();
        if (c == -1)
          Fail(field_line, count, "the quoted field is not closed before the end of the file");
        Skip();
        if (c == '"') {
          // A doubled quote is consumed as a pair and adds one quote to the text: "a""b" gives
          // a"b. Any other byte after a quote ends the field.
          if (Peek() != '"') break;
          Skip();
        } else if (c == '\n') {
          ++line_;
        } else if (c == '\r' && Peek() != '\n') {
          ++line_;
        }
        field.text += static_cast<char>(c);
        if (++record_bytes > kMaxRecordBytes) {
          Fail(field_line, count,
               "the record is longer than " + std::to_string(kMaxRecordBytes >> 20) +
                   " MiB; is a quote not closed?");
        }
      }
      const int after = Peek();
      // Peek returns 0 to 255, so the delimiter is cast too; where char is signed, one above 127
      // would otherwise never match.
      if (after != static_cast<unsigned char>(delimiter_) && after != '\r' && after != '\n' &&
          after != -1) {
        Fail(line_, count, "text follows the closing quote of the field");
      }
    } else {
      // An unquoted field runs to the next delimiter or line break; the text is taken in chunks.
      for (;;) {
        if (position_ >= end_ && !Fill()) break;
        size_t stop = position_;
        while (stop < end_) {
          const char c = buffer_[stop];
          if (c == delimiter_ || c == '\r' || c == '\n' || c == '"') break;
          ++stop;
        }
        field.text.append(buffer_.data() + position_, stop - position_);
        record_bytes += stop - position_;
        // These bytes bypass Skip, so they are counted here to keep bytes_read() right.
        consumed_ += stop - position_;
        position_ = stop;
        if (record_bytes > kMaxRecordBytes) {
          Fail(line_, count,
               "the record is longer than " + std::to_string(kMaxRecordBytes >> 20) + " MiB");
        }
        // Stopping at the end of the buffer does not end the field: the loop refills and appends
        // the rest.
        if (stop < end_) break;
      }
      if (Peek() == '"') {
        Fail(line_, count,
             "a quote inside a field that does not begin with one (quote the field "
             "and double the quote)");
      }
    }
    const int c = Peek();
    if (c == static_cast<unsigned char>(delimiter_)) {
      Skip();
      // A delimiter always starts another field, so a line "a," has two, the second empty.
      continue;
    }
    if (c == '\r') {
      Skip();
      if (Peek() == '\n') Skip();
      ++line_;
    } else if (c == '\n') {
      Skip();
      ++line_;
    }
    // Reached at the end of the file too, so a last record without a line break is still returned.
    break;
  }
  fields->resize(count);
  return true;
}

}  // namespace qbx::tools
