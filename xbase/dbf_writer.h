// A streaming writer of a FoxPro 2.x table (DBF) and its memo file (FPT): the hot path of every
// query result the engine hands to a host. Records and memo blocks are built in place in the files'
// own buffers; the
// record count and the memo file's next free block are patched in when the writing finishes.
// xbase/FORMAT.md describes the bytes.
#ifndef QBX_XBASE_DBF_WRITER_H_
#define QBX_XBASE_DBF_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/exception.h"
#include "os/os.h"

namespace qbx::xbase {

struct FieldSpec {
  std::string name;  // 1-10 bytes A-Z, 0-9, _ or from 0x80 up; starts with a letter
  char type = 0;     // kTypeCharacter, kTypeNumeric, kTypeFloat, kTypeDate, kTypeLogical, kTypeMemo
  size_t length = 0;
  size_t decimals = 0;
};

// True for a day of the calendar a date field holds: years 1 to 9999, real months and days.
bool IsStorableDate(int year, int month, int day);

class DbfWriter {
 public:
  enum class ErrorKind {
    kFileExists,    // the table or memo file is already there
    kWrite,         // a file could not be created, written or closed
    kFileTooLarge,  // the next write would take a file past kMaxFileSize
    kBadLayout,     // the fields break a rule of the format (name, length, count, record size)
  };

  class Error : public Exception {
   public:
    Error(ErrorKind kind, const std::string& message) : Exception(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

   private:
    ErrorKind kind_;
  };

  // Creates the table at `table_path` and, when a field is M, the memo file at `memo_path`; both
  // must not exist. Writes the header at once, marked with `code_page`, the code page of the texts
  // (0: the host's, os::AnsiCodePage). The files are written through `env`, which must outlive the
  // writer. Throws Error.
  DbfWriter(const std::string& table_path, const std::string& memo_path,
            std::vector<FieldSpec> fields, os::Env* env = os::Env::Default(),
            unsigned code_page = 0);
  // Closes the files without finishing them: an unfinished table stays on disk, with a record
  // count of 0, for the caller to remove.
  ~DbfWriter();
  DbfWriter(const DbfWriter&) = delete;
  DbfWriter& operator=(const DbfWriter&) = delete;

  // Starts the next record with every field blank (the form of an empty or NULL value).
  // Throws Error when the table would grow past kMaxFileSize or kMaxRecords.
  void BeginRecord();

  // The setters fill one field of the current record. `field` is the index in the field list and
  // must name a field of the setter's type. A setter that returns false has left the field
  // unchanged: the value cannot be written exactly in that field. REQUIRES: BeginRecord() was
  // called for this record.

  // C: false when the text is longer than the field.
  bool SetText(int field, const char* data, size_t size);
  // N, F: false when the number is wider than the field.
  bool SetInteger(int field, int64_t value);
  // N, F: rounded to the field's decimals (see FormatRealField); false when not finite or too wide.
  bool SetReal(int field, double value);
  // D: false unless year-month-day is a date of the years 1-9999.
  bool SetDate(int field, int year, int month, int day);
  // L.
  void SetLogical(int field, bool value);
  // M: writes the memo to the memo file (type text or binary) and its block number into the field.
  // An empty memo leaves the field blank. Throws Error on a write failure or when the memo file
  // would grow past kMaxFileSize.
  void SetMemo(int field, const char* data, size_t size, bool binary);

  // Writes the end-of-file mark, the record count and the memo file's next free block, and closes
  // both files. Throws Error.
  void Finish();

  uint32_t record_count() const { return record_count_; }
  const std::vector<FieldSpec>& fields() const { return fields_; }

 private:
  void CheckLayout() const;
  // The header, its date of last update `today`.
  void WriteHeader(const os::LocalTime& today);
  void WriteMemoHeader();
  // Throws Error (kWrite) with the message of a failed `status`.
  void Check(const os::Status& status) const;

  std::string table_path_;
  std::string memo_path_;
  std::vector<FieldSpec> fields_;
  unsigned code_page_;
  std::vector<size_t> offsets_;  // displacement of each field in the record
  size_t header_length_ = 0;
  size_t record_length_ = 0;
  bool has_memo_ = false;

  std::unique_ptr<os::OutputFile> table_;
  std::unique_ptr<os::OutputFile> memo_;
  // The current record, in the table file's buffer (OutputFile::AppendInPlace): valid until the
  // next call on the table file.
  char* record_ = nullptr;
  uint32_t record_count_ = 0;
  uint32_t next_free_block_ = 0;
  std::vector<char> memo_padding_;
  bool finished_ = false;
};

}  // namespace qbx::xbase

#endif  // QBX_XBASE_DBF_WRITER_H_
