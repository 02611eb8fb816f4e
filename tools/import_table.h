// Filling a new table through the library's exports, all or nothing: CREATE TABLE with ExecDB, then
// one transaction of multi-row INSERT statements whose values are SQL literals, then COMMIT. Any
// failure rolls the transaction back and drops the table, so that either every row is in it or it
// does not exist. An existing table is never touched: CREATE TABLE refuses it.
#ifndef QBX_TOOLS_IMPORT_TABLE_H_
#define QBX_TOOLS_IMPORT_TABLE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "os/exception.h"
#include "tools/exports_session.h"

namespace qbx::tools {

// An import that did not complete; the text says where and why.
class ImportError : public Exception {
 public:
  using Exception::Exception;
};

// Prints a note for the table and each column whose name a statement must quote (an SQL keyword
// such as "null", a name with a blank), with the quoted form to write.
void ReportNamesToQuote(const std::string& table, const std::vector<std::string>& columns,
                        std::FILE* out);

class TableImport {
 public:
  // `column_list` is what CREATE TABLE takes in parentheses ("\"id\" INTEGER, \"name\" CHAR(20)");
  // `unit` names a row's place in the source for messages: "line" or "record". `code_page` is the
  // code page of the texts that go in, kept with the table; 0 for the host's.
  TableImport(ExportsSession* session, std::string table, std::string column_list, std::string unit,
              unsigned code_page = 0);
  // Drops the table unless the import was committed.
  ~TableImport();
  TableImport(const TableImport&) = delete;
  TableImport& operator=(const TableImport&) = delete;

  // Creates the table and begins the transaction. Throws ImportError.
  void Begin();

  // Starts the row found at `number` (a line or record number) of the source and returns the
  // statement text, to which the caller appends the row's values as SQL literals, one per column,
  // with Separator() between them.
  std::string* BeginRow(uint64_t number);
  void Separator() { batch_ += ','; }
  // Ends the row; sends the statement when it has grown large enough. Throws ImportError.
  void EndRow();

  // Sends what is left and commits. Throws ImportError.
  void Commit();

  // Rolls back and drops the table now, with `why` as the failure's text.
  [[noreturn]] void Fail(const std::string& why);

  uint64_t rows() const { return rows_; }

 private:
  void Flush();
  // Rolls back and drops the table when the import created it; the drop's failure text, or "".
  std::string Abandon();

  ExportsSession* session_;
  std::string table_;
  std::string column_list_;
  std::string unit_;
  unsigned code_page_;
  std::string insert_;  // INSERT INTO "table" VALUES
  std::string batch_;   // insert_ and the rows waiting, each "(...)", separated by commas
  std::vector<size_t> row_starts_;
  std::vector<uint64_t> row_numbers_;
  uint64_t rows_ = 0;
  bool created_ = false;
  bool committed_ = false;
};

}  // namespace qbx::tools

#endif  // QBX_TOOLS_IMPORT_TABLE_H_
