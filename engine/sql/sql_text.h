// The SQL text as the engine sees it before SQLite does: a tokenizer, the split into statements,
// the recognition of the statements the engine carries out itself (table files, indexes), and the
// rewriting of the host dialect (SELECT TOP n, LEFT(...), RIGHT(...)) into SQLite's.
#ifndef QBX_ENGINE_SQL_SQL_TEXT_H_
#define QBX_ENGINE_SQL_SQL_TEXT_H_

#include <string>
#include <vector>

namespace qbx::engine {

struct Token {
  enum Kind { kWord, kQuoted, kString, kNumber, kParameter, kPunct, kSpace } kind;
  size_t begin;  // byte offset in the statement
  size_t end;
  std::string text;
  // The identifier a kWord or kQuoted token names (quotes removed); empty for other kinds.
  std::string ident;
  bool Is(const char* keyword) const;  // a kWord equal to `keyword` regardless of case
};

// Splits `sql` into tokens; comments and white space become kSpace tokens. Never fails: a text
// SQLite would refuse still tokenizes, and SQLite reports the error.
std::vector<Token> Tokenize(const std::string& sql);

// The first `count` tokens of `sql` that are neither white space nor comments, as Tokenize gives
// them; the rest of the text is not read.
std::vector<Token> LeadingTokens(const std::string& sql, size_t count);

// The statements of `sql`, split at semicolons outside quotes and parentheses, each without its
// semicolon. Statements that hold only white space or comments are left out.
std::vector<std::string> SplitStatements(const std::string& sql);

// The host dialect rewritten for SQLite: "SELECT TOP n ..." gets a LIMIT n at the end of its
// select, LEFT( and RIGHT( become the engine's qbx_left( and qbx_right( functions.
std::string TranslateDialect(const std::string& sql);

// The identifiers a statement mentions, for finding the tables it uses.
std::vector<std::string> Identifiers(const std::string& sql);

// True when a result column of `select` may take its values from a compound select (UNION,
// INTERSECT, EXCEPT), at its top or in a subquery it reads from: SQLite then reports where the
// first branch's values come from only. Compounds under IN and EXISTS do not count.
bool HasCompoundSource(const std::string& select);

// The table an INSERT, REPLACE or UPDATE statement writes (the last part of its name), or "" for
// other statements.
std::string WrittenTable(const std::string& statement);

// What the engine must do itself before (or instead of) handing a statement to SQLite.
enum class StatementKind {
  kOther,        // handed to SQLite
  kCreateTable,  // creates a table file
  kDropTable,    // removes a table file
  kCreateIndex,  // the index goes into the table's file
  kDropIndex,
  kAlterTable,
  kBegin,   // starts a transaction; tables join it as statements name them
  kAttach,  // ATTACH or DETACH: refused, the engine attaches the table files itself
};

struct ParsedStatement {
  StatementKind kind = StatementKind::kOther;
  bool if_exists = false;  // DROP ... IF EXISTS / CREATE ... IF NOT EXISTS
  // The table named (create, drop, alter, the index's table); DROP INDEX: the index.
  std::string table;
  size_t index_name_begin = 0;  // CREATE and DROP INDEX: offset of the index name, to qualify it
  // CREATE TABLE: the text of each element inside the parentheses, trimmed.
  std::vector<std::string> elements;
  // ALTER TABLE ... ADD [COLUMN] definition: the column definition.
  std::string added_column;
};

// Recognises the statement; throws EngineError for a malformed CREATE TABLE or an ALTER TABLE the
// engine does not carry out.
ParsedStatement ParseStatement(const std::string& statement);

// `name` as a double-quoted SQL identifier.
std::string QuoteIdent(const std::string& name);
// `text` as a single-quoted SQL string literal.
std::string QuoteString(const std::string& text);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_SQL_SQL_TEXT_H_
