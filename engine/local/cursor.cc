// The local engine's cursor over an SQLite statement.
#include "engine/local/cursor.h"

#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "engine/local/attached_tables.h"
#include "engine/local/local_session.h"
#include "engine/local/memory_account.h"
#include "engine/local/sqlite_handles.h"
#include "engine/sql/schema.h"
#include "engine/sql/sql_text.h"

namespace qbx::engine {
namespace {

// An expression's column name is taken as an alias when it reads as a plain name.
bool LooksLikeAlias(const char* name) {
  // The cast is needed because isalpha is undefined for negative values, which a plain char of
  // 0x80 or above can be.
  if (name == nullptr || !(std::isalpha(static_cast<unsigned char>(*name)) || *name == '_')) {
    return false;
  }
  // "total_1" passes here, while "count(*)" is refused at its parenthesis.
  for (const char* p = name; *p != '\0'; ++p) {
    if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' ||
          static_cast<unsigned char>(*p) >= 0x80)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// RunStatement has already stepped the statement once, so an empty result arrives with has_row
// false and the cursor starts out done.
Cursor::Cursor(LocalSession* session, sqlite3_stmt* statement, bool has_row, SqlText sql)
    : session_(session),
      session_alive_(session->alive_),
      statement_(statement),
      sql_(std::move(sql)),
      row_pending_(has_row),
      done_(!has_row) {
  const int count = sqlite3_column_count(statement);
  columns_.reserve(static_cast<size_t>(count));
  // Values of a compound may come from columns of other types than the first branch's.
  const bool typed = !HasCompoundSource(sql_);
  // The cursor owns the statement from here; one whose types cannot be read is never made.
  try {
    ReadColumns(statement, count, typed);
  } catch (...) {
    // A constructor that throws gets no destructor call, and RunStatement has already given up its
    // own guard on the statement.
    sqlite3_finalize(statement_);
    throw;
  }
  // Counted last, so a constructor that throws leaves the count as it was; Finish() takes it back
  // once.
  if (!done_) ++session->unfinished_cursors_;
}

void Cursor::ReadColumns(sqlite3_stmt* statement, int count, bool typed) {
  for (int i = 0; i < count; ++i) {
    ResultColumn column;
    const char* name = sqlite3_column_name(statement, i);
    const char* origin = sqlite3_column_origin_name(statement, i);
    // SQLite names an origin only for a value read straight from a table column; an expression
    // such as a + 1 has none and stays untyped.
    if (origin != nullptr) {
      column.name = name != nullptr ? name : origin;
      if (typed) {
        const char* schema = sqlite3_column_database_name(statement, i);
        column.typed =
            ParseDeclaredType(session_->tables_->DeclaredType(schema, origin), &column.type);
        column.code_page = session_->tables_->CodePage(schema);
      }
    } else if (LooksLikeAlias(name)) {
      column.name = name;
    }
    columns_.push_back(std::move(column));
  }
}

// Finalizing comes first so that Finish() can detach tables this statement was holding; the null
// pointer keeps Finish() from resetting a finalized statement.
Cursor::~Cursor() {
  sqlite3_finalize(statement_);
  statement_ = nullptr;
  if (!done_) Finish();
}

void Cursor::Finish() {
  done_ = true;
  row_pending_ = false;
  if (statement_ != nullptr) sqlite3_reset(statement_);
  // The flag is shared with the session, whose destructor clears it, so it can still be read when
  // session_ no longer points to anything.
  if (!*session_alive_) return;
  // Must drop before the release, which does nothing while a cursor is counted as unfinished.
  --session_->unfinished_cursors_;
  session_->ReleaseIdleTables();
}

bool Cursor::Next() {
  if (row_pending_) {
    row_pending_ = false;
    return true;
  }
  // Stepping a statement after its reset would run the query again from the start.
  if (done_) return false;
  int rc;
  if (inside_session_guards_) {
    rc = Step();
  } else {
    const os::OpenGuard guard(*session_alive_ ? &session_->admits_ : nullptr);
    ChargeTo charge(session_->account_.account);
    rc = Step();
  }
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    // The error is read before Finish() resets the statement and lets go of the tables.
    try {
      session_->Fail(rc, sql_, began_in_transaction_);
    } catch (...) {
      Finish();
      throw;
    }
  }
  Finish();
  return false;
}

int Cursor::Step() {
  StatementClock::Armed armed(session_->clock_.get(), deadline_);
  // Fail() blames the memory limit when a refusal is on record, so one left from earlier work must
  // not remain.
  session_->account_.account->ClearRefused();
  return sqlite3_step(statement_);
}

void Cursor::StopReading() {
  if (!done_) Finish();
}

Value Cursor::Get(int column) const {
  Value v;
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      v.kind = ValueKind::kInteger;
      v.integer = sqlite3_column_int64(statement_, column);
      break;
    case SQLITE_FLOAT:
      v.kind = ValueKind::kReal;
      v.real = sqlite3_column_double(statement_, column);
      break;
    case SQLITE_TEXT:
      v.kind = ValueKind::kText;
      v.data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
      // Asked after the text, since fetching the text may convert the value and change its byte
      // count.
      v.size = static_cast<size_t>(sqlite3_column_bytes(statement_, column));
      break;
    case SQLITE_BLOB:
      v.kind = ValueKind::kBlob;
      // SQLite returns a null pointer for a blob of zero length.
      v.data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
      v.size = static_cast<size_t>(sqlite3_column_bytes(statement_, column));
      break;
    default:
      break;
  }
  return v;
}

}  // namespace qbx::engine
