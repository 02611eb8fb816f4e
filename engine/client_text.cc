// The statement texts client.h offers hosts: where a statement ends, whether it gives rows, a
// CREATE TABLE column list read into names and normalised declared types, and which names a
// statement must quote. Nothing here runs SQL.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/client.h"
#include "engine/errors.h"
#include "engine/local/local_session.h"
#include "engine/sql/schema.h"
#include "engine/sql/sql_text.h"

namespace qbx::engine {
namespace {

// The first token of `text` that is neither white space nor a comment, or null.
const Token* FirstToken(const std::vector<Token>& tokens) {
  for (const Token& t : tokens) {
    if (t.kind != Token::kSpace) return &t;
  }
  return nullptr;
}

// True when the first opening parenthesis of `tokens` is closed by the very last token and by no
// earlier one: nothing in between closes it, and no quote or comment runs past the end.
bool OneParenthesisedRun(const std::vector<Token>& tokens) {
  int depth = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Token::kPunct) continue;
    if (tokens[i].text == "(") ++depth;
    if (tokens[i].text == ")" && --depth == 0) return i + 1 == tokens.size();
  }
  return false;
}

}  // namespace

bool EndsWithStatementEnd(const std::string& text) {
  const SqlText sql(text);
  int depth = 0;
  bool ended = false;
  for (const Token& t : sql.tokens()) {
    if (t.kind == Token::kSpace) continue;
    ended = false;
    if (t.kind != Token::kPunct) continue;
    if (t.text == "(") ++depth;
    if (t.text == ")" && depth > 0) --depth;
    if (t.text == ";" && depth == 0) ended = true;
  }
  return ended;
}

bool GivesRows(const std::string& statement) {
  const SqlText sql(statement);
  const std::vector<Token>& tokens = sql.tokens();
  const Token* first = FirstToken(tokens);
  if (first == nullptr) return false;
  if (first->Is("WITH")) {
    // The statement its common table expressions serve: the first verb outside parentheses.
    int depth = 0;
    for (const Token& t : tokens) {
      if (t.kind == Token::kPunct && t.text == "(") ++depth;
      if (t.kind == Token::kPunct && t.text == ")") --depth;
      if (depth != 0 || t.kind != Token::kWord) continue;
      if (t.Is("SELECT") || t.Is("VALUES")) return true;
      if (t.Is("INSERT") || t.Is("REPLACE") || t.Is("UPDATE") || t.Is("DELETE")) return false;
    }
    return false;
  }
  return first->Is("SELECT") || first->Is("VALUES") || first->Is("PRAGMA") ||
         (first->kind == Token::kPunct && first->text == "(");
}

std::vector<ColumnListElement> ParseColumnList(const std::string& table,
                                               const std::string& columns) {
  // The table's name is one quoted token: the list's parenthesis is the first.
  SqlText statement("CREATE TABLE " + QuoteIdent(table) + " (" + columns + ")");
  if (!OneParenthesisedRun(statement.tokens())) {
    throw EngineError(kErrSql, "the column list \"" + columns +
                                   "\" is not one list of column definitions (unbalanced "
                                   "parentheses, or an unclosed quote or comment)");
  }
  const ParsedStatement parsed = ParseStatement(std::move(statement));
  std::vector<ColumnListElement> elements;
  bool any_column = false;
  for (const TokenRun& run : parsed.elements) {
    ColumnListElement element;
    element.text = run.Text();
    if (IsTableConstraint(run)) {
      element.constraint = true;
    } else {
      const ColumnDefinition column = ParseColumnDefinition(run, table);
      element.name = column.name;
      element.type = column.type.Declared();
      any_column = true;
    }
    elements.push_back(std::move(element));
  }
  if (!any_column) {
    throw EngineError(kErrSql, "the column list \"" + columns + "\" names no column");
  }
  return elements;
}

bool NeedsQuotes(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return true;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                        static_cast<unsigned char>(c) >= 0x80;
    if (!letter && !(c >= '0' && c <= '9')) return true;
  }
  return IsSqlKeyword(name);
}

}  // namespace qbx::engine
