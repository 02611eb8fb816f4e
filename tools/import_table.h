// Filling a new table, all or nothing: the engine's table load (engine::TableLoad) builds the
// table under a private name from rows of bound, typed values, in batches, and moves it into place
// when every row is in. A thread of the import's own stores each batch while the caller fills the
// next (through a server, it sends the batch ahead of the answers to the ones before:
// TableLoad::AddAhead); what it reports is what storing the batches in turn on the caller's
// thread would, the row named by its line or record among the rows of its own batch. Any
// failure, or a process that dies, leaves no table: the name shows a table only once it is
// complete. An existing table is never touched: the load refuses a name that is taken, when it
// begins and again when it ends.
#ifndef QBX_TOOLS_IMPORT_TABLE_H_
#define QBX_TOOLS_IMPORT_TABLE_H_

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/client.h"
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
  // Abandons the load unless it was committed: no table is left.
  ~TableImport();
  TableImport(const TableImport&) = delete;
  TableImport& operator=(const TableImport&) = delete;

  // Begins the load of the new table. Throws ImportError.
  void Begin();

  // Starts the row found at `number` (a line or record number) of the source and returns the
  // rows to which the caller adds the row's values, one per column.
  engine::LoadRows* BeginRow(uint64_t number) {
    filling_.numbers.push_back(number);
    return &filling_.rows;
  }
  // Ends the row; hands the batch to be stored when it has grown large enough. Throws
  // ImportError, for this batch or one handed before.
  void EndRow() {
    filling_.rows.EndRow();
    ++rows_;
    if (filling_.rows.rows() >= kBatchRows || filling_.rows.data().size() >= kBatchBytes) Flush();
  }

  // Stores what is left and moves the table into place. Throws ImportError.
  void Commit();

  // Abandons the load now, with `why` as the failure's text; or with the failure of a batch
  // handed before, which storing in turn would have met first.
  [[noreturn]] void Fail(const std::string& why);

  uint64_t rows() const { return rows_; }

 private:
  // A batch is stored when it holds this many rows or this many bytes, whichever comes first.
  static constexpr uint32_t kBatchRows = 4096;
  static constexpr size_t kBatchBytes = 1024 * 1024;

  // Rows and the source's number of each.
  struct Batch {
    engine::LoadRows rows;
    std::vector<uint64_t> numbers;
  };

  // Hands the batch being filled to the storer, once it has stored the one before.
  void Flush();
  // Until the storer has stored every batch handed to it; then Fail with its failure, if any.
  void Drain();
  // Ends the storer's thread, after the batch it is storing.
  void StopStorer();
  // The storer's thread: stores the batches handed to it, in turn, until the first failure.
  void Store();
  // The text of the failure `e` of the rows of the source's `numbers`.
  std::string Failure(const std::vector<uint64_t>& numbers, const std::exception& e) const;
  // The text of the failure of a batch the load took ahead.
  std::string Failure(const engine::BatchFailed& failed) const;

  ExportsSession* session_;
  std::string table_;
  std::string column_list_;
  std::string unit_;
  unsigned code_page_;
  std::unique_ptr<engine::TableLoad> load_;
  Batch filling_;
  Batch handed_;  // the storer's while `storing_`
  // The storer's: the source's numbers of the rows of the latest batches, which the load may
  // still fail (TableLoad::kMaxBatchesAhead), the first of them the load's batch first_ahead_.
  std::deque<std::vector<uint64_t>> ahead_;
  uint64_t first_ahead_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool storing_ = false;
  bool stop_ = false;
  bool failed_ = false;
  std::string failure_;
  std::exception_ptr unexpected_;  // a failure other than the engine's
  std::thread storer_;
  uint64_t rows_ = 0;
};

}  // namespace qbx::tools

#endif  // QBX_TOOLS_IMPORT_TABLE_H_
