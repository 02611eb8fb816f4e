// The engine's numbered errors. Each failure of the engine is an EngineError whose message is
// "Error <number>: <text>", the text saying what failed and naming the table, column or file.
// The table of numbers is in the README; keep both in step.
#ifndef QBX_ENGINE_ERRORS_H_
#define QBX_ENGINE_ERRORS_H_

#include <string>
#include <utility>

#include "os/exception.h"

namespace qbx::engine {

enum ErrorCode : int {
  // Sessions and connections.
  kErrDirectory = 5001,  // the data directory cannot be opened
  kErrConnectPathTooLong = 5002,
  kErrNoServer = 5003,        // no server of the chosen types answered
  kErrConnectionLost = 5004,  // the connection to the database server was lost
  kErrNotShared = 5005,       // a path the server was given lies in none of its shares
  // Statements.
  kErrSql = 6001,  // SQL rejected by the engine (syntax, unknown column, ...)
  kErrTableNotFound = 6002,
  kErrTableExists = 6003,
  kErrValueDoesNotFit = 6004,  // a value refused by its column's type
  kErrLocked = 6005,           // another process holds the lock longer than the wait allows
  kErrColumnType = 6006,       // a column type the engine does not know
  kErrTooManyTables = 6007,
  kErrTransaction = 6008,       // an operation not allowed inside a transaction
  kErrConstraint = 6009,        // unique, not-null or other constraint violated
  kErrTableFile = 6010,         // a table file is damaged or not a table of this engine
  kErrInterrupted = 6011,       // the host's Ctrl+C stopped the statement (os::kCtrlCSetting)
  kErrStatementTooLong = 6012,  // an SQL text longer than the engine reads
  kErrTimeLimit = 6013,         // a statement ran past the session's time limit
  kErrMemoryLimit = 6014,       // a statement needed more memory than the session's limit
  // Files written by the engine.
  kErrFileExists = 7001,
  kErrPathTooLong = 7002,
  kErrWrite = 7003,            // a file could not be created or written
  kErrFieldDoesNotFit = 7004,  // a result value cannot be written exactly as its field says
  kErrTooManyFields = 7005,
  kErrFileTooLarge = 7006,
};

// The most characters of a statement (or of a name or value in it) an error text quotes.
constexpr size_t kMaxQuoted = 300;
// The longest error text: a text that would be longer keeps its start and end.
constexpr size_t kMaxErrorText = 4096;

// `text` as an error quotes it: whole when it has at most kMaxQuoted characters, else the
// kMaxQuoted characters around byte `at` (where a fault was found), "..." where it was cut.
inline std::string Quoted(const std::string& text, size_t at = 0) {
  if (text.size() <= kMaxQuoted) return text;
  // The window starts a third of its width before `at`, and lies inside the text.
  size_t start = at > kMaxQuoted / 3 ? at - kMaxQuoted / 3 : 0;
  if (start > text.size() - kMaxQuoted) start = text.size() - kMaxQuoted;
  return (start > 0 ? "..." : "") + text.substr(start, kMaxQuoted) +
         (start + kMaxQuoted < text.size() ? "..." : "");
}

// `text` cut to kMaxErrorText characters, its middle left out.
inline std::string BoundedErrorText(const std::string& text) {
  if (text.size() <= kMaxErrorText) return text;
  const size_t half = (kMaxErrorText - 5) / 2;
  return text.substr(0, half) + " ... " + text.substr(text.size() - half);
}

class EngineError : public Exception {
 public:
  EngineError(int code, const std::string& text) : EngineError(code, BoundedErrorText(text), 0) {}
  int code() const { return code_; }
  // The text without the number.
  const std::string& text() const { return text_; }

 private:
  EngineError(int code, std::string text, int)
      : Exception("Error " + std::to_string(code) + ": " + text),
        code_(code),
        text_(std::move(text)) {}

  int code_;
  std::string text_;
};

// A table the statement or the call names is not among the tables of `directory`.
inline EngineError TableNotFound(const std::string& table, const std::string& directory) {
  return EngineError(kErrTableNotFound, "table \"" + Quoted(table) +
                                            "\" not found in data directory \"" + directory + "\"");
}

}  // namespace qbx::engine

#endif  // QBX_ENGINE_ERRORS_H_
