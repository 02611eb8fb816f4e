// The all-or-nothing fill of a new table through ExecDB.
#include "tools/import_table.h"

#include "engine/client.h"
#include "tools/sql_literal.h"

namespace qbx::tools {
namespace {

// A statement is sent when it holds this many rows or this many bytes, whichever comes first.
constexpr size_t kBatchRows = 1000;
// The size is tested after a complete row, so a batch can exceed this by part of its last row.
constexpr size_t kBatchBytes = 256 * 1024;

}  // namespace

void ReportNamesToQuote(const std::string& table, const std::vector<std::string>& columns,
                        std::FILE* out) {
  if (engine::NeedsQuotes(table)) {
    std::fprintf(out,
                 "note: statements name the table as %s, in double quotes (SELECT * FROM %s)\n",
                 QuoteIdentifier(table).c_str(), QuoteIdentifier(table).c_str());
  }
  std::string quoted;
  // The column names needing quotes are gathered into one note; if none does, no note is printed.
  for (const std::string& column : columns) {
    if (engine::NeedsQuotes(column))
      quoted += (quoted.empty() ? "" : ", ") + QuoteIdentifier(column);
  }
  if (!quoted.empty()) {
    std::fprintf(out, "note: statements name these columns in double quotes: %s\n", quoted.c_str());
  }
}

// `insert_` is built from the member `table_`, because the parameter of nearly the same name has
// been moved from by then.
TableImport::TableImport(ExportsSession* session, std::string table, std::string column_list,
                         std::string unit, unsigned code_page)
    : session_(session),
      table_(std::move(table)),
      column_list_(std::move(column_list)),
      unit_(std::move(unit)),
      code_page_(code_page),
      insert_("INSERT INTO " + QuoteIdentifier(table_) + " VALUES ") {
  batch_ = insert_;
}

TableImport::~TableImport() {
  // This covers an import left by an exception that went through neither Commit nor Fail.
  if (!committed_) Abandon();
}

void TableImport::Begin() {
  const std::string create =
      "CREATE TABLE " + QuoteIdentifier(table_) +
      (code_page_ != 0 ? " CODEPAGE = " + std::to_string(code_page_) : std::string()) + " (" +
      column_list_ + ")";
  std::string error;
  if (!session_->Exec(create, &error)) {
    throw ImportError("the table \"" + table_ + "\" cannot be created: " + error);
  }
  // Set only after CREATE TABLE succeeded. If it failed because the name is taken, Abandon must
  // not drop the table that was already there.
  created_ = true;
  if (!session_->Exec("BEGIN TRANSACTION", &error)) Fail("the transaction cannot begin: " + error);
}

std::string* TableImport::BeginRow(uint64_t number) {
  if (!row_starts_.empty()) batch_ += ',';
  // The start is noted after the comma, so it points at the row's opening parenthesis. Flush
  // relies on that to cut rows out.
  row_starts_.push_back(batch_.size());
  row_numbers_.push_back(number);
  batch_ += '(';
  return &batch_;
}

void TableImport::EndRow() {
  batch_ += ')';
  // Rows are counted when queued, before they are sent, so the count is final only after Commit.
  ++rows_;
  if (row_starts_.size() >= kBatchRows || batch_.size() >= kBatchBytes) Flush();
}

void TableImport::Flush() {
  if (row_starts_.empty()) return;
  std::string error;
  if (!session_->Exec(batch_, &error)) {
    // The statement failed as a whole and stored nothing; the rows one by one find the culprit.
    if (row_starts_.size() > 1) {
      for (size_t i = 0; i < row_starts_.size(); ++i) {
        // The end leaves out the comma before the next row. With a prefix of 21 characters and the
        // rows (1),(2), the starts are 21 and 25; the first row ends at 24 and has length 3.
        const size_t end = i + 1 < row_starts_.size() ? row_starts_[i + 1] - 1 : batch_.size();
        std::string row_error;
        // Rows that succeed in this retry are not kept: Fail follows in every case and undoes
        // them.
        if (!session_->Exec(insert_ + batch_.substr(row_starts_[i], end - row_starts_[i]),
                            &row_error)) {
          Fail(unit_ + " " + std::to_string(row_numbers_[i]) + ": " + row_error);
        }
      }
    }
    // Reached for a single row, or when each row passed alone; then the whole range is named with
    // the batch's error.
    Fail(unit_ +
         (row_starts_.size() > 1 ? "s " + std::to_string(row_numbers_.front()) + " to " +
                                       std::to_string(row_numbers_.back())
                                 : " " + std::to_string(row_numbers_.front())) +
         ": " + error);
  }
  // The INSERT prefix stays in place for the next batch.
  batch_.resize(insert_.size());
  row_starts_.clear();
  row_numbers_.clear();
}

void TableImport::Commit() {
  // The last, partly filled batch is still waiting here.
  Flush();
  std::string error;
  if (!session_->Exec("COMMIT", &error)) Fail("the rows cannot be committed: " + error);
  committed_ = true;
}

void TableImport::Fail(const std::string& why) {
  std::string text = why;
  // Copied first, because Abandon clears `created_` when the drop succeeds.
  const bool created = created_;
  const std::string drop_error = Abandon();
  if (!drop_error.empty()) {
    text += "; the table \"" + table_ +
            "\" that the import created could not be dropped: " + drop_error;
  } else if (created) {
    text += " (nothing was imported: the table \"" + table_ + "\" was dropped again)";
  }
  committed_ = true;  // nothing is left to undo
  throw ImportError(text);
}

std::string TableImport::Abandon() {
  if (!created_) return "";
  std::string error;
  session_->Exec("ROLLBACK", &error);  // fails harmlessly when no transaction is open
  // Otherwise the rollback's message would be returned as the reason for a failed drop; an empty
  // result means nothing remains.
  error.clear();
  if (session_->Exec("DROP TABLE " + QuoteIdentifier(table_), &error)) created_ = false;
  return error;
}

}  // namespace qbx::tools
