// Table loads of the local engine.
#include "engine/local/table_load.h"

#include <sqlite3.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/local/sqlite_errors.h"
#include "engine/local/sqlite_handles.h"
#include "engine/local/sqlite_vfs.h"
#include "engine/local/table_files.h"
#include "engine/sql/schema.h"
#include "engine/sql/sql_text.h"
#include "os/ascii.h"
#include "os/os.h"

namespace qbx::engine {
namespace {

// Puts eight bytes together with the least significant first, whatever the host's byte order: 01
// 02 followed by six zeros gives 0x0201, or 513. The cast to unsigned char keeps a byte above 0x7F
// from spreading its sign over the higher bits. The caller checks that eight bytes are there.
uint64_t Fixed(const char* p) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(p[i]);
  return bits;
}

// Reads a four-byte size, lowest byte first: 2C 01 00 00 is 300. Each byte is widened before its
// shift, so the top one cannot shift into an int's sign bit.
uint32_t Length(const char* p) {
  return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}

// A load runs as any number of Add calls and then one Finish, all on one thread of control through
// the same prepared INSERT and open transaction. Destroyed without a successful Finish, it leaves
// no table, since file_ then removes its temporary file.
class LocalTableLoad : public TableLoad {
 public:
  LocalTableLoad(os::Env* env, const std::string& directory, NewTableDefinition table)
      : directory_(directory),
        table_(std::move(table)),
        file_(env, table_.path, table_.script, table_.Failures(directory)) {
    std::string sql = "INSERT INTO " + QuoteIdent(table_.name) + " VALUES (";
    // One placeholder per column, "(?,?,?)" for three; without a column list, values bind in
    // declared order.
    for (size_t i = 0; i < table_.columns.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    if (sqlite3_prepare_v2(file_.db(), sql.c_str(), -1, &insert_.stmt, nullptr) != SQLITE_OK) {
      throw EngineError(kErrSql, "CREATE TABLE " + table_.name + ": " + sqlite3_errmsg(file_.db()));
    }
    // The file is this connection's alone: its pages are written on a thread of their own while
    // the rows go in.
    sqlite3_file_control(file_.db(), "main", kWriteBehindControl, nullptr);
  }

  void Add(const LoadRows& rows) override {
    if (over_) throw EngineError(kErrSql, "the load of table \"" + table_.name + "\" is over");
    // Any throw below leaves this set, so a batch stored in part can be neither continued nor
    // committed by Finish.
    over_ = true;  // until the rows are all in
    const std::string& data = rows.data();
    const char* p = data.data();
    const char* const end = p + data.size();
    sqlite3_stmt* stmt = insert_.stmt;
    const int columns = static_cast<int>(table_.columns.size());
    for (uint32_t row = 0; row < rows.rows(); ++row) {
      for (int c = 1; c <= columns; ++c) {
        if (p == end) Malformed();
        const auto kind = static_cast<LoadRows::Kind>(*p++);
        switch (kind) {
          case LoadRows::kNull:
            sqlite3_bind_null(stmt, c);
            break;
          case LoadRows::kInteger:
          case LoadRows::kReal: {
            if (end - p < 8) Malformed();
            const uint64_t bits = Fixed(p);
            p += 8;
            if (kind == LoadRows::kInteger) {
              sqlite3_bind_int64(stmt, c, static_cast<sqlite3_int64>(bits));
            } else {
              double value;
              std::memcpy(&value, &bits, sizeof value);
              sqlite3_bind_double(stmt, c, value);
            }
            break;
          }
          case LoadRows::kNumber:
          case LoadRows::kText:
          case LoadRows::kBlob: {
            if (end - p < 4) Malformed();
            const uint32_t size = Length(p);
            p += 4;
            // Compares with the bytes that remain instead of advancing p first, so a size running
            // past the end never forms a pointer outside the data.
            if (static_cast<size_t>(end - p) < size) Malformed();
            // A number's text is stored as a literal of it would be: the column's number type
            // reads it, as SQLite reads a number.
            if (kind == LoadRows::kBlob) {
              sqlite3_bind_blob(stmt, c, p, static_cast<int>(size), SQLITE_STATIC);
            } else {
              // SQLITE_STATIC makes SQLite read the bytes in place, without a copy; they belong to
              // `rows`, which outlives the step.
              sqlite3_bind_text(stmt, c, p, static_cast<int>(size), SQLITE_STATIC);
            }
            p += size;
            break;
          }
          default:
            Malformed();
        }
      }
      const int rc = sqlite3_step(stmt);
      // The reset readies the statement for the next row but keeps its bindings, each of which the
      // next row overwrites. The step's error message is still on the connection for Refuse to
      // read.
      sqlite3_reset(stmt);
      if (rc != SQLITE_DONE) Refuse(row, rc);
    }
    // Drops the pointers into the caller's batch, which may be gone by the next Add.
    sqlite3_clear_bindings(stmt);
    // Bytes left after the announced rows also fail the batch; with zero rows the data must be
    // empty.
    if (p != end) Malformed();
    over_ = false;
  }

  void Finish() override {
    if (over_) throw EngineError(kErrSql, "the load of table \"" + table_.name + "\" is over");
    over_ = true;
    // The statement must go before Commit closes the connection; the null keeps the member's
    // destructor from finalizing it again.
    sqlite3_finalize(insert_.stmt);
    insert_.stmt = nullptr;
    os::OwnDirectoryChange change(directory_);
    file_.Commit();
  }

 private:
  [[noreturn]] void Malformed() const {
    throw EngineError(kErrSql, "the rows for table \"" + table_.name +
                                   "\" do not read as rows of " +
                                   std::to_string(table_.columns.size()) + " values");
  }

  // The failure of an INSERT of row `row`, as a statement's would read.
  [[noreturn]] void Refuse(uint32_t row, int rc) const {
    sqlite3* db = file_.db();
    const std::string message = sqlite3_errmsg(db);
    // The low byte is the primary code: an extended 275 (a CHECK failure) gives 19,
    // SQLITE_CONSTRAINT.
    if ((rc & 0xff) == SQLITE_CONSTRAINT) {
      const std::string check = std::string("CHECK constraint failed: ") + kFitCheckPrefix;
      if (message.rfind(check, 0) == 0) {
        // What follows the prefix in the message is taken as the column's name; it is looked up
        // only to add the declared type, and `where` stays empty when no column matches.
        const std::string column = message.substr(check.size());
        std::string where;
        for (const auto& [name, type] : table_.columns) {
          if (os::EqualNoCase(name, column)) {
            where = " (" + type + ") of table \"" + table_.name + "\"";
            break;
          }
        }
        throw RowRefused(row, kErrValueDoesNotFit,
                         "a value does not fit column \"" + column + "\"" + where +
                             ": it was refused, nothing was stored");
      }
      throw RowRefused(row, kErrConstraint, message);
    }
    std::optional<EngineError> failed = FileLayerError(db, rc, "table \"" + table_.name + "\"");
    if (failed) throw *failed;
    throw EngineError(kErrSql, "table \"" + table_.name + "\": " + message);
  }

  std::string directory_;
  NewTableDefinition table_;
  // Declared after table_, whose path and script its construction reads.
  NewTableFile file_;
  Statement insert_;  // finalized before file_ closes
  bool over_ = false;
};

}  // namespace

std::unique_ptr<TableLoad> BeginTableLoad(os::Env* env, const std::string& directory,
                                          const ParsedStatement& statement) {
  // The definition is read first, so a statement it refuses fails before any file is made.
  return std::make_unique<LocalTableLoad>(env, directory, DefineNewTable(directory, statement));
}

}  // namespace qbx::engine
