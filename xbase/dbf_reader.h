// A reader of xBase tables (DBF) and their memo files: FoxBASE, dBASE III and FoxPro 2.x tables
// (versions 0x02, 0x03 and 0xF5, memos in an FPT file), dBASE III and IV tables with a DBT memo
// file (0x83, 0x8B), and Visual FoxPro ones (0x30 to 0x32, with their binary field types and null
// flags). It checks the structure before relying on it, reads one record at a time through a
// buffered window, and decodes every field to text; xbase/FORMAT.md lists what it takes.
#ifndef QBX_XBASE_DBF_READER_H_
#define QBX_XBASE_DBF_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xbase/file_window.h"

namespace qbx::xbase {

struct DbfField {
  std::string name;
  char type = 0;
  size_t length = 0;
  size_t decimals = 0;
  size_t offset = 0;    // displacement in the record
  uint8_t flags = 0;    // Visual FoxPro field flags (0 in other tables)
  bool memo = false;    // M, G or P: the field refers to the memo file
  bool binary = false;  // a memo of bytes by its declaration: G, P, or M flagged binary
  int null_bit = -1;    // the field's bit in _NullFlags, or -1 when it cannot be null
};

struct DbfCell {
  // C: the text without trailing blanks and NULs. N, F: the number without blanks. D: YYYYMMDD.
  // L: "T" or "F". M, G, P: the memo's bytes. I: the integer. Y: the amount with four decimals.
  // T: "YYYY-MM-DD HH:MM:SS" (rounded to the second). B: the double's shortest exact form (or
  // "nan", "inf", "-inf"). Empty when `blank`.
  std::string text;
  bool blank = false;     // no value: only blanks, L '?', an empty memo, T zero, or null
  bool null = false;      // Visual FoxPro: the field's null flag is set (blank too)
  bool binary = false;    // M, G, P: a memo of bytes (block type other than text, or declared so)
  bool overflow = false;  // N, F: only asterisks, another writer's mark of a value too wide (blank)
};

class DbfReader {
 public:
  // Opens the table and, when it has memo fields, its memo file. Throws qbx::Exception when a file
  // cannot be read or is not a table this reader takes, naming the file and what is wrong.
  explicit DbfReader(const std::string& dbf_path);
  DbfReader(const DbfReader&) = delete;
  DbfReader& operator=(const DbfReader&) = delete;

  const std::string& path() const { return path_; }
  uint8_t version() const { return version_; }
  bool visual_foxpro() const;
  // The last update as stored: year - 1900 (or year % 100 from some writers), month, day.
  int update_year() const { return update_year_; }
  int update_month() const { return update_month_; }
  int update_day() const { return update_day_; }
  uint32_t record_count() const { return record_count_; }
  size_t header_length() const { return header_length_; }
  size_t record_length() const { return record_length_; }
  uint8_t code_page() const { return code_page_; }
  // The table's fields, without the hidden _NullFlags field.
  const std::vector<DbfField>& fields() const { return fields_; }
  const std::string& memo_path() const { return memo_path_; }

  // Leaves memo cells without their bytes (only `binary` and `blank` are set), for a pass that
  // needs the block types alone. On by default.
  void set_read_memo_bytes(bool read) { read_memo_bytes_ = read; }

  // Reads the next record into `cells` (one per field). False after the last record.
  // Throws qbx::Exception on a truncated table or a bad memo reference, naming record and field.
  bool Next(std::vector<DbfCell>* cells);
  // Makes `record` (from 0) the one Next() reads next, for reading the table in parts.
  void Seek(uint32_t record) { next_record_ = record; }
  // The number (from 1) of the record Next() read last.
  uint32_t record_number() const { return next_record_; }
  // The bytes of the record Next() read last, starting with its deletion flag.
  const std::string& raw_record() const { return raw_record_; }
  bool deleted() const;

 private:
  [[noreturn]] void Fail(const std::string& what) const;
  [[noreturn]] void FailAt(const DbfField& field, const std::string& what) const;
  void ReadHeader();
  void ReadDescriptors(const std::string& descriptors);
  void OpenMemoFile();
  void Decode(const DbfField& field, const char* data, DbfCell* cell);
  void ReadMemo(const DbfField& field, const char* data, DbfCell* cell);
  void ReadDbtMemo(const DbfField& field, uint64_t block, DbfCell* cell);

  std::string path_;
  std::string memo_path_;
  FileWindow table_;
  FileWindow memo_;
  uint32_t memo_block_size_ = 0;
  bool dbt_ = false;  // the memo file is a DBT one (dBASE III or IV), not an FPT one
  bool read_memo_bytes_ = true;
  uint8_t version_ = 0;
  int update_year_ = 0;
  int update_month_ = 0;
  int update_day_ = 0;
  uint32_t record_count_ = 0;
  size_t header_length_ = 0;
  size_t record_length_ = 0;
  uint8_t code_page_ = 0;
  std::vector<DbfField> fields_;
  const DbfField* null_flags_ = nullptr;  // into all_fields_
  std::vector<DbfField> all_fields_;      // with _NullFlags
  uint32_t next_record_ = 0;
  std::string raw_record_;
};

// A name for a table's code page mark ("Windows ANSI 1252", "MS-DOS 437"), or "" when unknown.
std::string CodePageName(uint8_t mark);

}  // namespace qbx::xbase

#endif  // QBX_XBASE_DBF_READER_H_
