// The SQL text as the engine sees it before SQLite does: a text read once into its tokens, the
// split into statements, the recognition of the statements the engine carries out itself (table
// files, indexes), and the rewriting of the host dialect (SELECT TOP n, LEFT(...), RIGHT(...))
// into SQLite's.
#ifndef QBX_ENGINE_SQL_SQL_TEXT_H_
#define QBX_ENGINE_SQL_SQL_TEXT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbx::engine {

struct Token {
  enum Kind { kWord, kQuoted, kString, kNumber, kParameter, kPunct, kSpace } kind;
  size_t begin;  // byte offset in the text
  size_t end;
  std::string_view text;  // the token as written, a view into the text it was read from
  bool Is(const char* keyword) const;  // a kWord equal to `keyword` regardless of case
  // The identifier a kWord or kQuoted token names (quotes removed); empty for other kinds.
  std::string Ident() const;
};

// A run of consecutive tokens of one SqlText, [first, last).
struct TokenRun {
  const Token* first = nullptr;
  const Token* last = nullptr;
  size_t size() const { return static_cast<size_t>(last - first); }
  bool empty() const { return first == last; }
  const Token& operator[](size_t i) const { return first[i]; }
  // The text the run spans, from its first token's start to its last token's end.
  std::string Text() const;
};

// A text of SQL read once: the text and all its tokens, comments and white space as kSpace
// tokens. The places that look at a statement's words take this rather than reading the text
// again. Never fails: a text SQLite would refuse still tokenizes, and SQLite reports the error.
// The tokens view the text, which stays where it is when the SqlText is moved.
class SqlText {
 public:
  explicit SqlText(std::string text);
  SqlText(SqlText&&) = default;
  SqlText& operator=(SqlText&&) = default;
  SqlText(const SqlText&) = delete;
  SqlText& operator=(const SqlText&) = delete;

  const std::string& text() const { return *text_; }
  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  friend std::vector<SqlText> ReadStatements(const std::string& sql);
  SqlText(std::string text, const std::vector<Token>& tokens, size_t first, size_t last);

  std::unique_ptr<const std::string> text_;
  std::vector<Token> tokens_;
};

// The statements of `sql`, split at semicolons outside quotes and parentheses, each without its
// semicolon and each with its tokens: the text is read once. Statements that hold only white
// space or comments are left out.
std::vector<SqlText> ReadStatements(const std::string& sql);

// As ReadStatements, the statements' texts alone.
std::vector<std::string> SplitStatements(const std::string& sql);

// The host dialect rewritten for SQLite: "SELECT TOP n ..." gets a LIMIT n at the end of its
// select, LEFT( and RIGHT( become the engine's qbx_left( and qbx_right( functions. Nothing when
// the statement has nothing to rewrite.
std::optional<SqlText> TranslateDialect(const SqlText& sql);

// The identifiers a statement mentions, for finding the tables it uses.
std::vector<std::string> Identifiers(const SqlText& sql);

// True when a result column of `select` may take its values from a compound select (UNION,
// INTERSECT, EXCEPT), at its top or in a subquery it reads from: SQLite then reports where the
// first branch's values come from only. Compounds under IN and EXISTS do not count.
bool HasCompoundSource(const SqlText& select);

// The table an INSERT, REPLACE or UPDATE statement writes (the last part of its name), or "" for
// other statements.
std::string WrittenTable(const SqlText& statement);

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

// A statement read once, and what the engine recognised of it. The runs are of `sql`'s tokens.
struct ParsedStatement {
  explicit ParsedStatement(SqlText text) : sql(std::move(text)) {}
  SqlText sql;
  StatementKind kind = StatementKind::kOther;
  bool if_exists = false;  // DROP ... IF EXISTS / CREATE ... IF NOT EXISTS
  // The table named (create, drop, alter, the index's table); DROP INDEX: the index.
  std::string table;
  size_t index_name_begin = 0;  // CREATE and DROP INDEX: offset of the index name, to qualify it
  // CREATE TABLE: the tokens of each element inside the parentheses, without the white space
  // and comments around it.
  std::vector<TokenRun> elements;
  // CREATE TABLE name CODEPAGE = n (...): the code page of the table's texts; 0 when not given.
  unsigned code_page = 0;
  // ALTER TABLE ... ADD [COLUMN] definition: the column definition's tokens, as elements are.
  TokenRun added_column;
};

// The refusal of a table named with a prefix (`qualified_name` as written: "temp.t").
std::string SchemaPrefixRefusal(const std::string& qualified_name);

// Recognises the statement; throws EngineError (kErrSql) for a table named with a prefix in
// CREATE TABLE, DROP TABLE, ALTER TABLE or CREATE INDEX ... ON; throws EngineError for a malformed
// CREATE TABLE or an ALTER TABLE the engine does not carry out.
ParsedStatement ParseStatement(SqlText statement);

// `name` as a double-quoted SQL identifier.
std::string QuoteIdent(const std::string& name);
// `text` as a single-quoted SQL string literal.
std::string QuoteString(const std::string& text);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_SQL_SQL_TEXT_H_
