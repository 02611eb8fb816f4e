// The all-or-nothing fill of a new table through the engine's table load.
#include "tools/import_table.h"

#include <utility>

#include "tools/sql_literal.h"

namespace qbx::tools {
namespace {

// An engine failure as the library's exports word a statement's: the query component that ran
// it, then the engine's numbered text.
std::string Said(const std::exception& e) { return std::string("DbQuery1: ") + e.what(); }

}  // namespace

void ReportNamesToQuote(const std::string& table, const std::vector<std::string>& columns,
                        std::FILE* out) {
  if (engine::NeedsQuotes(table)) {
    std::fprintf(out,
                 "note: statements name the table as %s, in double quotes (SELECT * FROM %s)\n",
                 QuoteIdentifier(table).c_str(), QuoteIdentifier(table).c_str());
  }
  // Columns share one note, joined by commas: for id, null and a b it ends in "null", "a b". With
  // no such column nothing is printed.
  std::string quoted;
  for (const std::string& column : columns) {
    if (engine::NeedsQuotes(column))
      quoted += (quoted.empty() ? "" : ", ") + QuoteIdentifier(column);
  }
  if (!quoted.empty()) {
    std::fprintf(out, "note: statements name these columns in double quotes: %s\n", quoted.c_str());
  }
}

TableImport::TableImport(ExportsSession* session, std::string table, std::string column_list,
                         std::string unit, unsigned code_page)
    : session_(session),
      table_(std::move(table)),
      column_list_(std::move(column_list)),
      unit_(std::move(unit)),
      code_page_(code_page) {}

// The thread must be joined before the members go: it uses load_, and destroying a joinable
// std::thread ends the process.
TableImport::~TableImport() { StopStorer(); }

void TableImport::Begin() {
  const std::string create =
      "CREATE TABLE " + QuoteIdentifier(table_) +
      (code_page_ != 0 ? " CODEPAGE = " + std::to_string(code_page_) : std::string()) + " (" +
      column_list_ + ")";
  try {
    load_ = session_->Engine().BeginLoad(create);
  } catch (const engine::EngineError& e) {
    throw ImportError("the table \"" + table_ + "\" cannot be created: " + Said(e));
  }
  // Started last, so the thread finds load_ set, and a refused CREATE TABLE leaves no thread to
  // join.
  storer_ = std::thread(&TableImport::Store, this);
}

std::string TableImport::Failure(const std::vector<uint64_t>& numbers,
                                 const std::exception& e) const {
  if (const auto* refused = dynamic_cast<const engine::RowRefused*>(&e)) {
    return unit_ + " " + std::to_string(numbers.at(refused->row())) + ": " + Said(e);
  }
  return unit_ +
         (numbers.size() > 1
              ? "s " + std::to_string(numbers.front()) + " to " + std::to_string(numbers.back())
              : " " + std::to_string(numbers.front())) +
         ": " + Said(e);
}

std::string TableImport::Failure(const engine::BatchFailed& failed) const {
  // The batch is one of those still kept: the load holds no more ahead.
  const std::vector<uint64_t>& numbers =
      ahead_.at(static_cast<size_t>(failed.batch() - first_ahead_));
  // Only engine errors become text; anything else passes through to the caller, which keeps or
  // rethrows it as it is.
  try {
    std::rethrow_exception(failed.error());
  } catch (const engine::EngineError& e) {
    return Failure(numbers, e);
  }
}

void TableImport::Store() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return storing_ || stop_; });
    // storing_ is tested rather than stop_, so a batch already handed over is still stored when a
    // stop comes with it.
    if (!storing_) return;
    // The lock is not held while storing, so the caller can go on filling; handed_ stays untouched
    // because Flush waits for storing_ to fall before it swaps.
    lock.unlock();
    std::string failure;
    std::exception_ptr unexpected;
    try {
      // The source's numbers of the rows, kept while the load may still fail them.
      ahead_.push_back(std::move(handed_.numbers));
      // Numbers go in before AddAhead, which may fail this very batch. Each one dropped from the
      // front moves first_ahead_ on, keeping batch minus first_ahead_ a valid index: with
      // first_ahead_ at 3, batch 5 is at index 2.
      while (ahead_.size() > engine::TableLoad::kMaxBatchesAhead + 1) {
        ahead_.pop_front();
        ++first_ahead_;
      }
      load_->AddAhead(handed_.rows);
    } catch (const engine::BatchFailed& e) {
      try {
        failure = Failure(e);
      } catch (...) {
        unexpected = std::current_exception();
      }
    } catch (...) {
      // An exception leaving the thread's function would end the process, so it is carried to the
      // caller's thread, where Fail rethrows it.
      unexpected = std::current_exception();
    }
    lock.lock();
    storing_ = false;
    if (!failure.empty() || unexpected) {
      failed_ = true;
      failure_ = std::move(failure);
      unexpected_ = unexpected;
    }
    changed_.notify_all();
    if (failed_) return;
  }
}

void TableImport::Flush() {
  // An empty batch is not handed over, so Failure can rely on at least one number.
  if (filling_.rows.rows() == 0) return;
  bool failed;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !storing_; });
    failed = failed_;
    // After a failure the storer has returned; setting storing_ then would leave later waits
    // without an end.
    if (!failed) {
      std::swap(filling_, handed_);
      storing_ = true;
      changed_.notify_all();
    }
  }
  // Called with the mutex released, since StopStorer locks it again. The text is empty because
  // failed_ makes Fail use failure_.
  if (failed) Fail(std::string());
  // The swap brought back the batch stored before, whose rows must go before new ones are added.
  filling_.rows.Clear();
  filling_.numbers.clear();
}

void TableImport::Drain() {
  bool failed;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !storing_; });
    failed = failed_;
  }
  if (failed) Fail(std::string());
}

void TableImport::StopStorer() {
  if (!storer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  storer_.join();
}

void TableImport::Commit() {
  Flush();
  Drain();
  // Once the thread is joined, load_ and ahead_ belong to this thread alone, so Settle and Failure
  // need no lock.
  StopStorer();
  try {
    load_->Settle();
  } catch (const engine::BatchFailed& e) {
    std::string failure;
    try {
      failure = Failure(e);
    } catch (...) {
      load_.reset();
      throw;
    }
    Fail(failure);
  }
  try {
    load_->Finish();
  } catch (const engine::EngineError& e) {
    Fail("the rows cannot be committed: " + Said(e));
  }
  load_.reset();
}

void TableImport::Fail(const std::string& why) {
  // A batch handed before this failure met its own first, as storing them in turn would have.
  StopStorer();
  // The join above makes the storer's results readable without the lock. An unexpected exception
  // comes before any text and keeps its own type.
  if (unexpected_) {
    load_.reset();
    std::rethrow_exception(unexpected_);
  }
  std::string text = failed_ ? failure_ : why;
  if (load_ != nullptr) {
    load_.reset();  // what was built goes
    text += " (nothing was imported: the table \"" + table_ + "\" was not made)";
  }
  throw ImportError(text);
}

}  // namespace qbx::tools
