// The all-or-nothing fill of a new table through the engine's table load.
#include "tools/import_table.h"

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

TableImport::~TableImport() = default;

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
}

void TableImport::Flush() {
  if (batch_.rows() == 0) return;
  try {
    load_->Add(batch_);
  } catch (const engine::RowRefused& e) {
    Fail(unit_ + " " + std::to_string(numbers_.at(e.row())) + ": " + Said(e));
  } catch (const engine::EngineError& e) {
    Fail(unit_ +
         (numbers_.size() > 1
              ? "s " + std::to_string(numbers_.front()) + " to " + std::to_string(numbers_.back())
              : " " + std::to_string(numbers_.front())) +
         ": " + Said(e));
  }
  batch_.Clear();
  numbers_.clear();
}

void TableImport::Commit() {
  Flush();
  try {
    load_->Finish();
  } catch (const engine::EngineError& e) {
    Fail("the rows cannot be committed: " + Said(e));
  }
  load_.reset();
}

void TableImport::Fail(const std::string& why) {
  std::string text = why;
  if (load_ != nullptr) {
    load_.reset();  // what was built goes
    text += " (nothing was imported: the table \"" + table_ + "\" was not made)";
  }
  throw ImportError(text);
}

}  // namespace qbx::tools
