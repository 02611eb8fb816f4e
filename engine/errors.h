// The engine's numbered errors. Each failure of the engine is an EngineError whose message is
// "Error <number>: <text>", the text saying what failed and naming the table, column or file.
// The table of numbers is in the README; keep both in step.
#ifndef QBX_ENGINE_ERRORS_H_
#define QBX_ENGINE_ERRORS_H_

#include <string>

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
  kErrTransaction = 6008,  // an operation not allowed inside a transaction
  kErrConstraint = 6009,   // unique, not-null or other constraint violated
  kErrTableFile = 6010,    // a table file is damaged or not a table of this engine
  kErrInterrupted = 6011,  // the host's Ctrl+C stopped the statement (os::kCtrlCSetting)
  // Files written by the engine.
  kErrFileExists = 7001,
  kErrPathTooLong = 7002,
  kErrWrite = 7003,            // a file could not be created or written
  kErrFieldDoesNotFit = 7004,  // a result value cannot be written exactly as its field says
  kErrTooManyFields = 7005,
  kErrFileTooLarge = 7006,
};

class EngineError : public Exception {
 public:
  EngineError(int code, const std::string& text)
      : Exception("Error " + std::to_string(code) + ": " + text), code_(code), text_(text) {}
  int code() const { return code_; }
  // The text without the number.
  const std::string& text() const { return text_; }

 private:
  int code_;
  std::string text_;
};

// A table the statement or the call names is not among the tables of `directory`.
inline EngineError TableNotFound(const std::string& table, const std::string& directory) {
  return EngineError(kErrTableNotFound,
                     "table \"" + table + "\" not found in data directory \"" + directory + "\"");
}

}  // namespace qbx::engine

#endif  // QBX_ENGINE_ERRORS_H_
