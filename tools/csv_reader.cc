// The CSV reader: a small state machine over a buffered file.
#include "tools/csv_reader.h"

#include <cstring>
#include <filesystem>

#include "os/exception.h"
#include "os/os.h"

namespace qbx::tools {
namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// The line breaks in `size` bytes: each LF, and each CR that no LF follows (a CR at the end is
// one: the caller leaves a CR that the next bytes could follow out).
uint64_t LineBreaks(const char* text, size_t size) {
  uint64_t lines = 0;
  const char* const end = text + size;
  for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, '\n', end - p)));) {
    ++lines;
    ++p;
  }
  for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, '\r', end - p)));) {
    ++p;
    if (p == end || *p != '\n') ++lines;
  }
  return lines;
}

}  // namespace

CsvReader::CsvReader(const std::string& path, char delimiter)
    : path_(path), delimiter_(delimiter), buffer_(kBufferSize) {
  for (const char c : {delimiter, '\r', '\n', '"'}) stops_[static_cast<unsigned char>(c)] = true;
  const std::string native = os::NativePath(path);
  file_.open(native, std::ios::binary);
  if (!file_) throw Exception("cannot open \"" + path + "\"");
  // A pipe has no size; it is read once, front to back.
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(native, error);
  file_size_ = error ? 0 : static_cast<uint64_t>(size);
}

CsvReader::~CsvReader() = default;

void CsvReader::Rewind() { Start(0, 1); }

void CsvReader::Start(uint64_t offset, uint64_t line) {
  if (offset != start_ || consumed_ != 0 || end_ != 0) {
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(offset));
    if (!file_) {
      throw Exception("cannot go back in \"" + path_ +
                      "\" to read it again (a pipe is read once: declare the columns)");
    }
  }
  start_ = offset;
  position_ = end_ = 0;
  consumed_ = 0;
  line_ = line;
  record_line_ = 0;
  at_start_ = offset == 0;
}

void CsvReader::SkipLine() {
  for (;;) {
    if (position_ >= end_ && !Fill()) return;
    const char* const begin = buffer_.data() + position_;
    const void* found = std::memchr(begin, '\n', end_ - position_);
    const size_t size =
        found != nullptr ? static_cast<const char*>(found) + 1 - begin : end_ - position_;
    position_ += size;
    consumed_ += size;
    if (found != nullptr) return;
  }
}

bool CsvReader::AtRecord() {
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
      return true;
    }
  }
}

// The column is the number of the field in its record, from 1, not a character position.
void CsvReader::Fail(uint64_t line, size_t column, const std::string& what) const {
  throw Exception("\"" + path_ + "\", line " + std::to_string(line) + ", column " +
                  std::to_string(column) + ": " + what);
}

bool CsvReader::Fill() {
  if (position_ < end_) return true;
  position_ = end_ = 0;
  if (file_.eof()) return false;
  file_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  end_ = static_cast<size_t>(file_.gcount());
  if (end_ == 0 && !file_.eof()) throw Exception("cannot read \"" + path_ + "\"");
  return end_ > 0;
}

int CsvReader::Peek() {
  if (position_ >= end_ && !Fill()) return -1;
  // The cast keeps a byte 0xFF apart from the -1 that means the end.
  return static_cast<unsigned char>(buffer_[position_]);
}

bool CsvReader::Next(std::vector<CsvField>* fields) {
  if (!AtRecord()) return false;
  record_line_ = line_;
  size_t count = 0;
  size_t record_bytes = 0;
  for (;;) {
    if (count == fields->size()) fields->emplace_back();
    CsvField& field = (*fields)[count++];
    field.text.clear();
    field.quoted = false;
    const uint64_t field_line = line_;
    if (Peek() == '"') {
      field.quoted = true;
      Skip();
      // The text is taken in chunks up to the next quote, counting the line breaks in each.
      for (;;) {
        if (position_ >= end_ && !Fill()) {
          Fail(field_line, count, "the quoted field is not closed before the end of the file");
        }
        const char* const begin = buffer_.data() + position_;
        const size_t left = end_ - position_;
        const void* quote = std::memchr(begin, '"', left);
        size_t size = quote != nullptr ? static_cast<const char*>(quote) - begin : left;
        // A CR that ends the buffer is a line break of its own only if no LF follows: it is
        // taken by itself, below, once the next bytes are in.
        const bool cr_last = quote == nullptr && size > 0 && begin[size - 1] == '\r';
        if (cr_last) --size;
        line_ += LineBreaks(begin, size);
        field.text.append(begin, size);
        record_bytes += size;
        consumed_ += size;
        position_ += size;
        if (record_bytes > kMaxRecordBytes) {
          Fail(field_line, count,
               "the record is longer than " + std::to_string(kMaxRecordBytes >> 20) +
                   " MiB; is a quote not closed?");
        }
        if (cr_last) {
          Skip();
          field.text += '\r';
          ++record_bytes;
          if (Peek() != '\n') ++line_;
          continue;
        }
        if (quote == nullptr) continue;
        Skip();  // the quote
        if (Peek() != '"') break;
        Skip();
        field.text += '"';
        ++record_bytes;
      }
      const int after = Peek();
      if (after != static_cast<unsigned char>(delimiter_) && after != '\r' && after != '\n' &&
          after != -1) {
        Fail(line_, count, "text follows the closing quote of the field");
      }
    } else {
      // An unquoted field runs to the next delimiter or line break; the text is taken in chunks.
      for (;;) {
        if (position_ >= end_ && !Fill()) break;
        size_t stop = position_;
        while (stop < end_ && !stops_[static_cast<unsigned char>(buffer_[stop])]) ++stop;
        field.text.append(buffer_.data() + position_, stop - position_);
        record_bytes += stop - position_;
        consumed_ += stop - position_;
        position_ = stop;
        if (record_bytes > kMaxRecordBytes) {
          Fail(line_, count,
               "the record is longer than " + std::to_string(kMaxRecordBytes >> 20) + " MiB");
        }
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
    break;
  }
  fields->resize(count);
  return true;
}

}  // namespace qbx::tools
