// A small reader of FoxPro 2.x tables (DBF) and their memo files (FPT), for the tests and for
// `qbx show`. It checks the structure it relies on and decodes every field to text; memos are
// fetched from the memo file. Records are read one at a time, so a table of any size can be shown.
#ifndef QBX_XBASE_DBF_READER_H_
#define QBX_XBASE_DBF_READER_H_

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace qbx::xbase {

struct DbfField {
  std::string name;
  char type = 0;
  size_t length = 0;
  size_t decimals = 0;
  size_t offset = 0;  // displacement in the record
};

struct DbfCell {
  // C: the text without its trailing blanks. N, F: the number without blanks. D: YYYYMMDD.
  // L: "T" or "F". M: the memo's bytes. Empty when `blank`.
  std::string text;
  bool blank = false;   // the field holds only blanks (an empty or NULL value); L also for '?'
  bool binary = false;  // M: the memo's block type is not text
};

class DbfReader {
 public:
  // Opens the table and, when it has memo fields, its memo file. Throws qbx::Exception when a file
  // cannot be read or is not a table of this format.
  explicit DbfReader(const std::string& dbf_path);

  uint8_t version() const { return version_; }
  // The last update as stored: year - 1900 (or year % 100 from some writers), month, day.
  int update_year() const { return update_year_; }
  int update_month() const { return update_month_; }
  int update_day() const { return update_day_; }
  uint32_t record_count() const { return record_count_; }
  size_t header_length() const { return header_length_; }
  size_t record_length() const { return record_length_; }
  uint8_t code_page() const { return code_page_; }
  const std::vector<DbfField>& fields() const { return fields_; }
  const std::string& memo_path() const { return memo_path_; }

  // Reads the next record into `cells` (one per field). False after the last record.
  // Throws qbx::Exception on a truncated table or a bad memo reference.
  bool Next(std::vector<DbfCell>* cells);
  // The bytes of the record Next() read last, starting with its deletion flag.
  const std::string& raw_record() const { return raw_record_; }
  bool deleted() const;

 private:
  [[noreturn]] void Fail(const std::string& what) const;
  void ReadMemo(const std::string& reference, DbfCell* cell);

  std::string path_;
  std::string memo_path_;
  std::ifstream table_;
  std::ifstream memo_;
  uint64_t memo_size_ = 0;
  uint32_t memo_block_size_ = 0;
  uint8_t version_ = 0;
  int update_year_ = 0;
  int update_month_ = 0;
  int update_day_ = 0;
  uint32_t record_count_ = 0;
  size_t header_length_ = 0;
  size_t record_length_ = 0;
  uint8_t code_page_ = 0;
  std::vector<DbfField> fields_;
  uint32_t next_record_ = 0;
  std::string raw_record_;
};

// The memo file's path for a table path: the last component's extension replaced by "FPT", or
// ".FPT" appended when it has none. A backslash separates components, as does '/'.
std::string MemoPathForTable(const std::string& table_path);

// The table as text for people: a summary of the header (version, last update, record count, the
// fields with type, length and decimals), then the records as an aligned table. Long memos are
// shortened with "..." and binary ones shown as "<binary N bytes>". Throws qbx::Exception on a file
// that cannot be read or is not a table.
std::string FormatDbfAsText(const std::string& dbf_path);

}  // namespace qbx::xbase

#endif  // QBX_XBASE_DBF_READER_H_
