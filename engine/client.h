// The engine as the data-access components see it: a session on one data directory, served by the
// local engine or by a database server, behind one interface, and the entry points that connect,
// write a result set as a table and copy a table's structure. The components include this header
// alone; which kind of session serves them is the engine's business.
#ifndef QBX_ENGINE_CLIENT_H_
#define QBX_ENGINE_CLIENT_H_

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "os/env.h"

namespace qbx::engine {

// Server types, as a set of bits.
enum ServerType : unsigned {
  kServerRemote = 1,
  kServerLocal = 2,
  kServerInternet = 4,
};

// Settings read when a remote or Internet server is tried.
constexpr char kServerVariable[] = "QUILBREX_SERVER";
constexpr char kServerKeyFileVariable[] = "QUILBREX_SERVER_KEY_FILE";
constexpr char kInternetServerVariable[] = "QUILBREX_INTERNET_SERVER";
constexpr char kInternetCaVariable[] = "QUILBREX_INTERNET_CA";
// The longest a session waits for its server to answer or to say it is still at work, in whole
// seconds (kMinServerTimeoutS to kMaxServerTimeoutS); past it the connection counts as lost.
constexpr char kServerTimeoutVariable[] = "QUILBREX_SERVER_TIMEOUT";
constexpr int kDefaultServerTimeoutS = 30;
constexpr int kMinServerTimeoutS = 1;
constexpr int kMaxServerTimeoutS = 3600;
constexpr int kConnectTimeoutMs = 3000;
// The most characters of a connect path the engine accepts.
constexpr size_t kMaxConnectPath = 254;

// The longest SQL text a session runs, in bytes (what one request to a server can carry): a longer
// one is refused before it is read (kErrStatementTooLong).
constexpr size_t kMaxStatementLength = (16u << 20) - 5;

// Settings of the local type's bounds on its statements (SessionLimits).
constexpr char kStatementTimeoutVariable[] = "QUILBREX_STATEMENT_TIMEOUT";
constexpr char kMemoryLimitVariable[] = "QUILBREX_MEMORY_LIMIT";
constexpr int kMaxStatementTimeoutS = 7 * 24 * 3600;
constexpr int kDefaultMemoryLimitMiB = 256;
constexpr int kMinMemoryLimitMiB = 1;
constexpr int kMaxMemoryLimitMiB = 1 << 20;

// What one session's statements may take. A statement past a bound fails with its own error
// (kErrTimeLimit, kErrMemoryLimit) and the session goes on.
struct SessionLimits {
  // The longest a statement may run, from its start to its last row read, in milliseconds (a
  // result set converted to a table counts until its last row); 0: no limit.
  int64_t statement_timeout_ms = 0;
  // The most memory the database engine may hold for the session at once, in bytes: its parse
  // trees, sorting, page caches and values; 0: no limit.
  int64_t memory_bytes = int64_t{kDefaultMemoryLimitMiB} << 20;
};

// The local type's limits as the settings give them: QUILBREX_STATEMENT_TIMEOUT in whole seconds
// (0 to kMaxStatementTimeoutS, unset or 0: none), QUILBREX_MEMORY_LIMIT in MiB (kMinMemoryLimitMiB
// to kMaxMemoryLimitMiB, unset: kDefaultMemoryLimitMiB). Returns false with *why set when a setting
// holds another value.
bool LimitsFromSettings(SessionLimits* limits, std::string* why);

// Throws kErrStatementTooLong when `sql` is longer than kMaxStatementLength.
inline void CheckStatementLength(const std::string& sql) {
  if (sql.size() > kMaxStatementLength) {
    throw EngineError(kErrStatementTooLong,
                      "the SQL text is " + std::to_string(sql.size()) +
                          " bytes long, longer than the " + std::to_string(kMaxStatementLength) +
                          " bytes a statement may have; it was not run: " + Quoted(sql));
  }
}

// Throws kErrConnectPathTooLong when `connect_path` is longer than kMaxConnectPath.
void CheckConnectPath(const std::string& connect_path);

// An open result set of a session. It belongs to the session that opened it, which must outlive
// it; closing it (destroying it) lets go of what it holds.
class ResultSet {
 public:
  virtual ~ResultSet() = default;
};

// A native table found by a session and checked to be one.
struct TableFile {
  std::string path;  // host path of the file
  std::string name;  // its SQL name: the file's base name
};

// The files a conversion wrote: the table, and its memo file when the result has memo fields.
// They are private to the caller: temporary names (os::TemporaryFile) beside the path the
// conversion was asked for, that no other conversion uses; complete, and flushed to disk. The
// caller moves them to their final names (the memo to the table's name with the extension FPT) or
// deletes them; a process that dies first leaves them to os::RemoveLeftovers.
struct ConvertedTable {
  std::string table_path;
  std::string memo_path;  // empty when no memo file was written
};

// Rows for a table load (Session::BeginLoad), packed as they are stored and as they travel to a
// server: each value one kind byte, then for an integer or a real its 8 bytes (little-endian), for
// a text, a number or a blob a 4-byte length (little-endian) and the bytes. A host appends each
// row's values, one per column, and ends the row; the engine reads and checks them.
class LoadRows {
 public:
  enum Kind : uint8_t {
    kNull = 0,
    kInteger = 1,
    kReal = 2,
    // A decimal number as text: the column takes it as an SQL literal of those digits would be
    // taken (a number column stores the number; a text column, the text as written).
    kNumber = 3,
    kText = 4,
    kBlob = 5,
  };

  LoadRows() = default;
  // Rows packed elsewhere (received from a client): read and checked when they are stored.
  LoadRows(std::string data, uint32_t rows) : data_(std::move(data)), rows_(rows) {}

  void AddNull() { data_ += static_cast<char>(kNull); }
  void AddInteger(int64_t value) { AddFixed(kInteger, static_cast<uint64_t>(value)); }
  void AddReal(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    AddFixed(kReal, bits);
  }
  void AddNumber(std::string_view digits) { AddBytes(kNumber, digits); }
  void AddText(std::string_view bytes) { AddBytes(kText, bytes); }
  void AddBlob(std::string_view bytes) { AddBytes(kBlob, bytes); }
  void EndRow() { ++rows_; }

  uint32_t rows() const { return rows_; }
  const std::string& data() const { return data_; }
  void Clear() {
    data_.clear();
    rows_ = 0;
  }

 private:
  void AddFixed(Kind kind, uint64_t bits) {
    char bytes[9];
    bytes[0] = static_cast<char>(kind);
    for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>(bits >> (8 * i));
    data_.append(bytes, sizeof bytes);
  }
  void AddBytes(Kind kind, std::string_view value) {
    const auto size = static_cast<uint32_t>(value.size());
    char head[5] = {static_cast<char>(kind), static_cast<char>(size), static_cast<char>(size >> 8),
                    static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
    data_.append(head, sizeof head);
    data_.append(value.data(), value.size());
  }

  std::string data_;
  uint32_t rows_ = 0;
};

// A row of a load that was refused (a value that does not fit its column, a constraint): the
// row's index among the rows of the Add that refused it, and the error as an INSERT of the row
// would have had it.
class RowRefused : public EngineError {
 public:
  RowRefused(uint32_t row, int code, const std::string& text)
      : EngineError(code, text), row_(row) {}
  uint32_t row() const { return row_; }

 private:
  uint32_t row_;
};

// The failure of the rows of a table load's AddAhead (TableLoad::AddAhead), which a later call
// may meet: `batch` counts the load's AddAhead calls from 0 and names the one whose rows failed;
// `error` is what an Add of those rows would have thrown (RowRefused, EngineError, ...).
class BatchFailed : public Exception {
 public:
  BatchFailed(uint64_t batch, std::exception_ptr error)
      : Exception(Text(error)), batch_(batch), error_(std::move(error)) {}
  uint64_t batch() const { return batch_; }
  const std::exception_ptr& error() const { return error_; }

 private:
  static std::string Text(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown failure";
    }
  }

  uint64_t batch_;
  std::exception_ptr error_;
};

// A new table being filled (Session::BeginLoad). Until Finish has moved it into place it is a
// private file that no session sees and no listing takes for a table: after a failure, or a
// process that died, the table is absent, never part filled, and what was built goes as any
// leftover does. It belongs to the session that began it, which must outlive it; while it is
// open, the session runs nothing else.
class TableLoad {
 public:
  // Removes what was built unless Finish moved it into place.
  virtual ~TableLoad() = default;

  // Stores `rows`, each of one value per column in the order of the columns, as one INSERT of
  // the row would: the columns' types and constraints refuse what does not fit. Throws
  // RowRefused for a refused row, EngineError for anything else; after a failure the load
  // takes nothing more.
  virtual void Add(const LoadRows& rows) = 0;

  // The most batches of AddAhead whose rows may not yet be stored when it returns.
  static constexpr size_t kMaxBatchesAhead = 2;

  // Adds `rows` as Add does, where the load can without waiting until they are stored: a load
  // through a server sends them and returns while the server stores them (at most
  // kMaxBatchesAhead batches so), reading their answer in a later call, so that the next batch
  // travels while the one before is stored. Throws BatchFailed for the first batch, of this call
  // or an earlier one, whose rows failed: the failure that storing the batches in turn would have
  // met first. After a failure the load takes nothing more. This one stores them at once.
  virtual void AddAhead(const LoadRows& rows) {
    const uint64_t batch = batches_ahead_++;
    try {
      Add(rows);
    } catch (...) {
      throw BatchFailed(batch, std::current_exception());
    }
  }

  // Waits until the rows of every AddAhead are stored; throws BatchFailed as AddAhead does.
  virtual void Settle() {}

  // Commits the rows, flushed to disk, and moves the table into place, never over a table that
  // came in the meantime. Throws EngineError.
  virtual void Finish() = 0;

 protected:
  uint64_t batches_ahead_ = 0;  // the AddAhead calls so far
};

// A session on one data directory. Every operation throws EngineError on failure.
class Session {
 public:
  virtual ~Session() = default;

  // Runs every statement of `sql` (separated by ';') for its effect; result sets are discarded.
  virtual void Execute(const std::string& sql) = 0;

  // Runs the statements of `sql`; the last one's result set stays open in the returned result.
  // Returns null when the last statement yields no result set (it has run all the same).
  virtual std::unique_ptr<ResultSet> Open(const std::string& sql) = 0;

  // Writes the rest of `result` (opened by this session) as a new CDX table (DBF with FPT memos)
  // for `path`, under private names beside it (see ConvertedTable); a file at `path` is neither
  // read nor replaced. A conversion that fails leaves no file and ends the result's reading.
  virtual ConvertedTable ConvertTable(ResultSet& result, const std::string& path) = 0;

  // Open(sql), then ConvertTable of its result set for `path`, as one step where the session can
  // make it one (a server is sent both requests at once). *result holds the result set as soon
  // as it is open, so that it stays the caller's when the conversion fails; when the last
  // statement gives none, *result is null and nothing is converted. Throws what Open throws, and
  // then what ConvertTable throws.
  virtual ConvertedTable OpenAndConvert(const std::string& sql, const std::string& path,
                                        std::unique_ptr<ResultSet>* result) {
    *result = Open(sql);
    if (*result == nullptr) return ConvertedTable{};
    return ConvertTable(**result, path);
  }

  // Finds a table by its name, its file name (NAME.qdt) or a path (relative to the data
  // directory), and checks that it is a native table.
  virtual TableFile FindTable(const std::string& name_or_path) = 0;

  // Creates a new, empty native table at `target_path` with the structure of `table`: its columns
  // and declared types, constraints and indexes. Never overwrites.
  virtual void CopyTableStructure(const TableFile& table, const std::string& target_path) = 0;

  // Begins a new table as `create_table` (one CREATE TABLE statement) declares it, to be filled
  // by the returned load: refused as the statement would be (a name taken, a column list the
  // engine does not take, inside a transaction), and so again when it is finished.
  virtual std::unique_ptr<TableLoad> BeginLoad(const std::string& create_table) = 0;
};

// Opens a session on `connect_path` through the first server of `server_types` that answers, tried
// in the order remote, Internet, local, on the ground `env` (its files, sockets, clock and lock
// wait), which must outlive the session. Throws EngineError saying what was tried and why it
// failed.
std::unique_ptr<Session> DbConnect(const std::string& connect_path, unsigned server_types,
                                   os::Env* env = os::Env::Default());

// Writes the rest of `result`'s rows as a new CDX table (DBF with FPT memos) for `path`, returned
// under private names (see ConvertedTable). Throws EngineError.
ConvertedTable DbConvertTable(Session& session, ResultSet& result, const std::string& path);

// Creates a new, empty native table at `path` with the structure of `table`. Throws EngineError.
void DbCopyTableStructure(Session& session, const TableFile& table, const std::string& path);

// Statement texts as the engine reads them, for hosts that gather statements (a shell) or declare
// columns (an import). They read texts and run nothing.

// The statements of `sql`, split at semicolons outside quotes, comments and parentheses, each
// without its semicolon. Statements that hold only white space or comments are left out.
std::vector<std::string> SplitStatements(const std::string& sql);

// True when `text` ends, but for white space and comments, with a semicolon that ends a
// statement (not one inside a quoted text, a comment or parentheses).
bool EndsWithStatementEnd(const std::string& text);

// True when `statement` gives rows to read: SELECT, VALUES, a parenthesised query, PRAGMA, and a
// WITH that serves a SELECT (not one that serves an INSERT, UPDATE or DELETE).
bool GivesRows(const std::string& statement);

// True when a statement must write `name` in double quotes: an SQL keyword ("null", "select"), or
// a name that is not letters, digits and '_' (8-bit bytes count as letters) starting with no digit.
bool NeedsQuotes(std::string_view name);

// One element of the column list of a CREATE TABLE.
struct ColumnListElement {
  std::string text;         // as written, trimmed
  bool constraint = false;  // a table constraint (PRIMARY KEY (...), UNIQUE (...), CHECK ...)
  std::string name;         // a column's name; empty for a constraint
  std::string type;         // a column's declared type, normalised: "CHAR(20)", "NUMERIC(12,2)"
};

// Reads `columns` ("id INTEGER, name CHAR(40) NOT NULL, ...") as CREATE TABLE `table` would read
// its column list. Throws EngineError: kErrSql when the text is not one column list (it closes
// the list and goes on, or names no column), kErrColumnType naming the column for an unknown type
// or bad sizes.
std::vector<ColumnListElement> ParseColumnList(const std::string& table,
                                               const std::string& columns);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_CLIENT_H_
