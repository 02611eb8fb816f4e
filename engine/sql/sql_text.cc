// Tokenizer, statement split, statement recognition and dialect rewriting. The tokenizer follows
// SQLite's lexical rules closely enough that every token boundary it finds is one SQLite finds too.
#include "engine/sql/sql_text.h"

#include <map>

#include "engine/errors.h"
#include "os/ascii.h"

namespace qbx::engine {
namespace {

// Cuts SQL into tokens and works on the token lists instead of the raw text, so that quotes and
// comments cannot mislead it. ReadStatements scans a whole script once and hands out each
// statement as an SqlText with its own copy of the text and its tokens moved to match.
// ParseStatement takes such a statement over and records what it concerns, while TranslateDialect
// builds a new statement from it with TOP, LEFT() and RIGHT() rewritten. Tokens are views into the
// text of their SqlText, and token runs point into its token list, so neither may outlive it.
// White space and comments stay in the list as kSpace tokens, which the parsing code steps over
// with NextSolid.
bool IsIdentStart(unsigned char c) { return os::IsAsciiAlpha(c) || c == '_' || c >= 0x80; }
// A dollar sign continues a name but cannot start one: a$b is one word, while $b is a parameter.
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || os::IsAsciiDigit(c) || c == '$'; }

// Reads a quoted run that starts at `i` with `open` and ends with `close`; a doubled closing
// character stands for itself. Returns the offset after the run (the end of text when unclosed).
// The text inside goes to `body` unless it is null.
size_t ScanQuoted(std::string_view s, size_t i, char close, std::string* body) {
  // For "a""b" with its quotes, the first round appends a and one quote and goes on at offset 4;
  // the second appends b and returns 6. An unclosed run still delivers what it holds up to the end
  // of the text.
  ++i;
  while (i < s.size()) {
    const size_t quote = s.find(close, i);
    const size_t end = quote == std::string::npos ? s.size() : quote;
    if (body != nullptr) body->append(s.substr(i, end - i));
    i = end;
    if (i == s.size()) break;
    // A bracketed name has no doubled form: SQLite ends it at the first closing bracket.
    if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
      if (body != nullptr) body->push_back(close);
      i += 2;
      continue;
    }
    return i + 1;
  }
  return i;
}

// Index of the next token after `i` that is not white space, or tokens.size().
size_t NextSolid(const std::vector<Token>& tokens, size_t i) {
  while (i < tokens.size() && tokens[i].kind == Token::kSpace) ++i;
  return i;
}

// An index at or past the end is no match rather than an error, here and in the two tests below.
// Callers rely on this to step forward without checking for the end first.
bool IsPunct(const std::vector<Token>& tokens, size_t i, const char* text) {
  return i < tokens.size() && tokens[i].kind == Token::kPunct && tokens[i].text == text;
}

bool IsWord(const std::vector<Token>& tokens, size_t i, const char* keyword) {
  return i < tokens.size() && tokens[i].Is(keyword);
}

// Keywords are not told apart from names: any bare word passes.
bool IsName(const std::vector<Token>& tokens, size_t i) {
  return i < tokens.size() && (tokens[i].kind == Token::kWord || tokens[i].kind == Token::kQuoted);
}

// The run of tokens [first, last) without the white space and comments at either end.
TokenRun Solid(const std::vector<Token>& tokens, size_t first, size_t last) {
  while (first < last && tokens[first].kind == Token::kSpace) ++first;
  while (last > first && tokens[last - 1].kind == Token::kSpace) --last;
  // The run points into `tokens`, so that vector must not grow or go away while the run is in use.
  // A stretch of white space alone gives an empty run.
  return TokenRun{tokens.data() + first, tokens.data() + last};
}

[[noreturn]] void Refuse(const std::string& text) { throw EngineError(kErrSql, text); }

}  // namespace

std::string SchemaPrefixRefusal(const std::string& qualified_name) {
  return "\"" + Quoted(qualified_name) +
         "\": a table is named without a prefix (no main., temp. or another table's name): "
         "each table is a file of its own in the data directory";
}

namespace {}  // namespace

// Only bare words can be keywords, so a column quoted as "left" never matches LEFT.
bool Token::Is(const char* keyword) const {
  return kind == kWord && os::EqualNoCase(text, keyword);
}

// Undoes the quoting: "a""b" gives a"b, and [a b] gives a b. A token that is neither word nor
// quoted name gives an empty string, which callers use as a sign of no name.
std::string Token::Ident() const {
  if (kind == kWord) return std::string(text);
  std::string body;
  if (kind == kQuoted) ScanQuoted(text, 0, text[0] == '[' ? ']' : text[0], &body);
  return body;
}

// Copies the source from the first token's start to the last one's end, with the comments and
// spacing between them. This works only because the tokens of a run view one and the same string.
std::string TokenRun::Text() const {
  if (empty()) return "";
  const char* start = first->text.data();
  const Token& back = last[-1];
  return std::string(start, static_cast<size_t>(back.text.data() + back.text.size() - start));
}

namespace {

// The kind and the end of the token that starts at `*at`.
Token::Kind ScanToken(const std::string& s, size_t* at) {
  size_t i = *at;
  Token::Kind kind = Token::kPunct;
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (os::IsAsciiSpace(c)) {
    kind = Token::kSpace;
    while (i < s.size() && os::IsAsciiSpace(static_cast<unsigned char>(s[i]))) ++i;
  } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
    // The line break is not part of the comment; it starts the next white space token.
    kind = Token::kSpace;
    while (i < s.size() && s[i] != '\n') ++i;
  } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
    kind = Token::kSpace;
    const size_t close = s.find("*/", i + 2);
    i = close == std::string::npos ? s.size() : close + 2;
  } else if (c == '\'') {
    kind = Token::kString;
    i = ScanQuoted(s, i, '\'', nullptr);
  } else if (c == '"' || c == '`' || c == '[') {
    kind = Token::kQuoted;
    i = ScanQuoted(s, i, c == '[' ? ']' : static_cast<char>(c), nullptr);
  } else if (os::IsAsciiDigit(c) || (c == '.' && i + 1 < s.size() &&
                                     os::IsAsciiDigit(static_cast<unsigned char>(s[i + 1])))) {
    kind = Token::kNumber;
    // Letters are taken along, so 0x1F is one token. A sign belongs to the number only after an
    // exponent letter: 1e-5 is one token, 1-5 is three. Looking back at s[i - 1] stays within the
    // token, as its first character is a digit or a point.
    while (i < s.size() && (os::IsAsciiAlnum(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
                            ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E') &&
                             !(s[i - 1] == 'e' && i >= 2 && s[i - 2] == 'x')))) {
      ++i;
    }
  } else if ((c == ':' || c == '@' || c == '$' || c == '#') && i + 1 < s.size() &&
             IsIdentChar(static_cast<unsigned char>(s[i + 1]))) {
    // A named parameter, with SQLite's extensions: "::" inside the name, and a "(...)" suffix
    // that runs to the closing parenthesis or white space.
    kind = Token::kParameter;
    ++i;
    for (; i < s.size(); ++i) {
      const unsigned char d = static_cast<unsigned char>(s[i]);
      if (IsIdentChar(d)) continue;
      if (d == ':' && i + 1 < s.size() && s[i + 1] == ':') {
        ++i;
        continue;
      }
      if (d == '(') {
        // White space before the closing parenthesis ends the parameter there, leaving the rest to
        // later tokens.
        while (i < s.size() && s[i] != ')' && !os::IsAsciiSpace(static_cast<unsigned char>(s[i])))
          ++i;
        if (i < s.size() && s[i] == ')') ++i;
      }
      break;
    }
  } else if (c == '?') {
    kind = Token::kParameter;
    ++i;
    while (i < s.size() && os::IsAsciiDigit(static_cast<unsigned char>(s[i]))) ++i;
  } else if (IsIdentStart(c)) {
    kind = Token::kWord;
    while (i < s.size() && IsIdentChar(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    static const char* const kTwoChar[] = {"||", "<=", ">=", "<>", "!=", "==", "<<", ">>"};
    ++i;
    for (const char* op : kTwoChar) {
      // s[i - 1] is the character just taken. If it forms no pair with the next one, it stays a
      // token of one byte, which is how parentheses, commas and semicolons come out.
      if (i < s.size() && s[i - 1] == op[0] && s[i] == op[1]) {
        ++i;
        break;
      }
    }
  }
  *at = i;
  return kind;
}

}  // namespace

namespace {

// The tokens of `s`, each a view into it.
std::vector<Token> Scan(const std::string& s) {
  // The tokens cover the text without gaps, so joining their texts gives it back unchanged;
  // TranslateDialect builds its result on that. `s` must outlive them.
  std::vector<Token> tokens;
  // About one token in eight bytes of SQL: growing the vector less often saves moving tokens.
  tokens.reserve(s.size() / 8 + 4);
  for (size_t i = 0; i < s.size();) {
    const size_t begin = i;
    const Token::Kind kind = ScanToken(s, &i);
    tokens.push_back(Token{kind, begin, i, std::string_view(s).substr(begin, i - begin)});
  }
  return tokens;
}

}  // namespace

// The text lives on the heap so that moving an SqlText leaves its characters where the tokens'
// views point; a short std::string held directly would carry them along. text_ must be initialised
// before tokens_, which scans it.
SqlText::SqlText(std::string text)
    : text_(std::make_unique<const std::string>(std::move(text))), tokens_(Scan(*text_)) {}

// Saves a second scan by taking over tokens [first, last) of a larger text, and needs `text` to be
// exactly the part that starts at tokens[first]. If that token began at byte 10, one at 17 to 21
// becomes 7 to 11 here.
SqlText::SqlText(std::string text, const std::vector<Token>& tokens, size_t first, size_t last)
    : text_(std::make_unique<const std::string>(std::move(text))) {
  const std::string_view s(*text_);
  const size_t offset = first < last ? tokens[first].begin : 0;
  tokens_.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    const Token& t = tokens[i];
    tokens_.push_back(Token{t.kind, t.begin - offset, t.end - offset,
                            s.substr(t.begin - offset, t.end - t.begin)});
  }
}

// Splits at semicolons outside parentheses; those in strings and comments are inside other tokens
// and do not count. Each text excludes its semicolon but keeps the white space and comments around
// the statement.
std::vector<SqlText> ReadStatements(const std::string& sql) {
  const std::vector<Token> tokens = Scan(sql);
  std::vector<SqlText> statements;
  int depth = 0;
  size_t start = 0;  // the statement's first token
  bool solid = false;
  auto flush = [&](size_t end) {
    // A stretch with nothing but white space and comments is dropped, so "a; ;b" gives two
    // statements.
    if (solid) {
      const size_t begin = tokens[start].begin;
      const size_t stop = end < tokens.size() ? tokens[end].begin : sql.size();
      statements.push_back(SqlText(sql.substr(begin, stop - begin), tokens, start, end));
    }
    solid = false;
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    const bool single = t.kind == Token::kPunct && t.text.size() == 1;
    if (single && t.text[0] == '(') ++depth;
    // A stray closing parenthesis must not take the depth below zero, or no later semicolon would
    // be seen at depth 0 and the rest would run together.
    if (single && t.text[0] == ')' && depth > 0) --depth;
    if (single && t.text[0] == ';' && depth == 0) {
      flush(i);
      start = i + 1;
      continue;
    }
    if (t.kind != Token::kSpace) solid = true;
  }
  // The last statement needs no semicolon.
  flush(tokens.size());
  return statements;
}

std::vector<std::string> SplitStatements(const std::string& sql) {
  std::vector<std::string> texts;
  for (const SqlText& statement : ReadStatements(sql)) texts.push_back(statement.text());
  return texts;
}

// Collects the edits by token index first and applies them in one pass, so that no edit shifts the
// place of another. Apart from spacing, SELECT TOP 5 a FROM t becomes SELECT a FROM t LIMIT 5.
// Returns nullopt when there is nothing to change, and the caller keeps the statement it has.
std::optional<SqlText> TranslateDialect(const SqlText& sql) {
  const std::vector<Token>& tokens = sql.tokens();
  std::map<size_t, std::string> replaced;      // token i -> its new text
  std::multimap<size_t, std::string> inserts;  // text to put before token i

  int depth = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::kPunct && t.text == "(") ++depth;
    if (t.kind == Token::kPunct && t.text == ")") --depth;
    // The parenthesis tells the function LEFT(s, 3) from the join keyword in LEFT JOIN.
    if ((t.Is("LEFT") || t.Is("RIGHT")) && IsPunct(tokens, NextSolid(tokens, i + 1), "(")) {
      replaced[i] = t.Is("LEFT") ? "qbx_left" : "qbx_right";
      continue;
    }
    if (!t.Is("SELECT")) continue;
    size_t j = NextSolid(tokens, i + 1);
    if (IsWord(tokens, j, "DISTINCT") || IsWord(tokens, j, "ALL")) j = NextSolid(tokens, j + 1);
    if (!IsWord(tokens, j, "TOP")) continue;
    const size_t count = NextSolid(tokens, j + 1);
    // Without a number after it, TOP is taken for an ordinary name, as in SELECT top FROM t.
    if (count >= tokens.size() || tokens[count].kind != Token::kNumber) continue;
    const std::string limit = " LIMIT " + std::string(tokens[count].text);
    replaced[j] = "";
    replaced[count] = "";
    // The select ends at the parenthesis that closes its level, or with the statement.
    int level = 0;
    size_t end = count + 1;
    for (; end < tokens.size(); ++end) {
      if (IsPunct(tokens, end, "(")) ++level;
      // A closing parenthesis found above level 0 belongs to a nested pair and only lowers the
      // level. One found at level 0 closes the subquery this SELECT stands in, so the limit goes
      // in front of it.
      if (IsPunct(tokens, end, ")") && level-- == 0) break;
      if (IsPunct(tokens, end, ";") && level == 0) break;
    }
    // The limit must go before trailing white space and comments: after a closing -- note it would
    // become part of the comment.
    if (end == tokens.size()) {
      while (end > 0 && tokens[end - 1].kind == Token::kSpace) --end;
    }
    inserts.emplace(end, limit);
  }

  if (replaced.empty() && inserts.empty()) return std::nullopt;
  std::string result;
  result.reserve(sql.text().size() + 16);
  // The loop runs one step past the last token because a limit at the end of the statement is
  // stored under tokens.size().
  for (size_t i = 0; i <= tokens.size(); ++i) {
    for (auto [it, last] = inserts.equal_range(i); it != last; ++it) result += it->second;
    if (i == tokens.size()) break;
    auto other = replaced.find(i);
    result += other != replaced.end() ? std::string_view(other->second) : tokens[i].text;
  }
  // The rewritten text is another statement, the one SQLite gets.
  return SqlText(std::move(result));
}

// The list holds each bare word and quoted name in order, keywords, columns and repeats included.
// It says which names may be tables, not which are.
std::vector<std::string> Identifiers(const SqlText& sql) {
  std::vector<std::string> names;
  for (const Token& t : sql.tokens()) {
    if (t.kind == Token::kWord || t.kind == Token::kQuoted) names.push_back(t.Ident());
  }
  return names;
}

// True when a UNION, INTERSECT or EXCEPT can supply rows of the result. SELECT * FROM (SELECT a
// FROM t UNION SELECT a FROM u) counts; the same union inside WHERE a IN (...) does not.
bool HasCompoundSource(const SqlText& select) {
  const std::vector<Token>& tokens = select.tokens();
  // For each open parenthesis, whether what it holds feeds only a test (IN (...), EXISTS (...)).
  std::vector<bool> test_only;
  size_t previous = tokens.size();  // the last token that is not white space
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::kSpace) continue;
    if (IsPunct(tokens, i, "(")) {
      // Parentheses nested in a test are part of the test, however they are introduced.
      const bool in_test = !test_only.empty() && test_only.back();
      test_only.push_back(in_test || IsWord(tokens, previous, "IN") ||
                          IsWord(tokens, previous, "EXISTS"));
    } else if (IsPunct(tokens, i, ")")) {
      if (!test_only.empty()) test_only.pop_back();
    } else if ((t.Is("UNION") || t.Is("INTERSECT") || t.Is("EXCEPT")) &&
               (test_only.empty() || !test_only.back())) {
      return true;
    }
    // White space never gets here, so IN is still the previous token when a space or comment
    // stands before the parenthesis.
    previous = i;
  }
  return false;
}

// Gives the bare name of the table an INSERT, REPLACE or UPDATE writes, or an empty string when no
// such target is found.
std::string WrittenTable(const SqlText& statement) {
  const std::vector<Token>& tokens = statement.tokens();
  // The verb is the first INSERT, REPLACE or UPDATE outside parentheses (after a WITH clause).
  int depth = 0;
  size_t i = 0;
  for (; i < tokens.size(); ++i) {
    if (IsPunct(tokens, i, "(")) ++depth;
    if (IsPunct(tokens, i, ")")) --depth;
    // Depth 0 keeps the search out of the bodies of a WITH clause: in WITH x AS (...) INSERT INTO
    // t it stops at INSERT.
    if (depth == 0 &&
        (tokens[i].Is("INSERT") || tokens[i].Is("REPLACE") || tokens[i].Is("UPDATE"))) {
      break;
    }
  }
  if (i == tokens.size()) return "";
  const bool update = tokens[i].Is("UPDATE");
  i = NextSolid(tokens, i + 1);
  // Steps over a conflict clause, as in UPDATE OR IGNORE t: once to IGNORE, once more to t.
  if (IsWord(tokens, i, "OR")) i = NextSolid(tokens, NextSolid(tokens, i + 1) + 1);
  if (!update) {
    // REPLACE is also a function. In SELECT replace(a, 'x', 'y') a parenthesis follows instead of
    // INTO, so no table is reported.
    if (!IsWord(tokens, i, "INTO")) return "";
    i = NextSolid(tokens, i + 1);
  }
  if (!IsName(tokens, i)) return "";
  std::string name = tokens[i].Ident();
  // Follows a qualified name to its last part: main.t gives t.
  for (size_t dot = NextSolid(tokens, i + 1);
       IsPunct(tokens, dot, ".") && IsName(tokens, NextSolid(tokens, dot + 1));
       dot = NextSolid(tokens, i + 1)) {
    i = NextSolid(tokens, dot + 1);
    name = tokens[i].Ident();
  }
  return name;
}

// Walks the statement with one index, i, which next() moves to the following token that is not
// white space. It reads only as far as the engine needs; a statement it has no branch for is
// returned with its kind as constructed. Malformed statements it does handle are refused with
// kErrSql.
ParsedStatement ParseStatement(SqlText statement) {
  // The statement is moved in before anything is parsed, because the runs in elements and
  // added_column point into the token list kept here.
  ParsedStatement parsed(std::move(statement));
  const std::vector<Token>& tokens = parsed.sql.tokens();
  size_t i = NextSolid(tokens, 0);
  auto next = [&]() { i = NextSolid(tokens, i + 1); };
  // Reads a name with any prefixes and leaves i on its last part, not after it. Callers therefore
  // call next() themselves, and can compare i with where the name began to learn whether it had a
  // prefix.
  auto name_at = [&](const char* what) {
    if (!IsName(tokens, i)) Refuse(std::string("a ") + what + " name is missing");
    std::string name = tokens[i].Ident();
    std::string written(tokens[i].text);
    size_t dot = NextSolid(tokens, i + 1);
    while (IsPunct(tokens, dot, ".") && IsName(tokens, NextSolid(tokens, dot + 1))) {
      i = NextSolid(tokens, dot + 1);
      name = tokens[i].Ident();
      // Joined without the spacing of the source, so main . t is reported as main.t.
      written += "." + std::string(tokens[i].text);
      dot = NextSolid(tokens, i + 1);
    }
    // Each table is a file of its own: a prefix (main., temp., another table's name) would name
    // no place a table can be made, dropped or changed in.
    if (written.size() != tokens[i].text.size() && std::string(what) == "table") {
      Refuse(SchemaPrefixRefusal(written));
    }
    return name;
  };
  // Does nothing when there is no IF. CREATE's IF NOT EXISTS and DROP's IF EXISTS set the same
  // flag, so its meaning depends on the kind of statement.
  auto skip_if_exists = [&](bool with_not) {
    if (!IsWord(tokens, i, "IF")) return;
    next();
    if (with_not) {
      if (!IsWord(tokens, i, "NOT")) Refuse("IF must be followed by NOT EXISTS");
      next();
    }
    if (!IsWord(tokens, i, "EXISTS")) Refuse("IF must be followed by EXISTS");
    next();
    parsed.if_exists = true;
  };

  if (IsWord(tokens, i, "BEGIN")) {
    parsed.kind = StatementKind::kBegin;
  } else if (IsWord(tokens, i, "ATTACH") || IsWord(tokens, i, "DETACH")) {
    parsed.kind = StatementKind::kAttach;
  } else if (IsWord(tokens, i, "CREATE")) {
    next();
    if (IsWord(tokens, i, "UNIQUE")) next();
    if (IsWord(tokens, i, "INDEX")) {
      next();
      skip_if_exists(true);
      const size_t first = i;
      name_at("index");
      const bool qualified = i != first;  // schema.index: SQLite places it as written
      // The offset of the name's first part within the statement's own text.
      parsed.index_name_begin = tokens[first].begin;
      next();
      if (!IsWord(tokens, i, "ON")) Refuse("CREATE INDEX needs ON and a table");
      next();
      parsed.table = name_at("table");
      parsed.kind = qualified ? StatementKind::kOther : StatementKind::kCreateIndex;
    } else if (IsWord(tokens, i, "TABLE")) {
      parsed.kind = StatementKind::kCreateTable;
      next();
      skip_if_exists(true);
      parsed.table = name_at("table");
      next();
      if (IsWord(tokens, i, "CODEPAGE")) {
        next();
        if (IsPunct(tokens, i, "=")) next();
        // Five digits at most keep std::stoul in range. Anything that is no such number becomes 0
        // and is refused below with the same message as 70000.
        const bool number = i < tokens.size() && tokens[i].kind == Token::kNumber &&
                            tokens[i].text.find_first_not_of("0123456789") == std::string::npos &&
                            tokens[i].text.size() <= 5;
        parsed.code_page =
            number ? static_cast<unsigned>(std::stoul(std::string(tokens[i].text))) : 0;
        if (parsed.code_page == 0 || parsed.code_page > 65535) {
          Refuse("CREATE TABLE " + Quoted(parsed.table) +
                 ": CODEPAGE = needs a code page number from 1 to 65535");
        }
        next();
      }
      if (IsWord(tokens, i, "AS")) {
        Refuse(
            "CREATE TABLE ... AS SELECT is not supported: create the table, then fill it with "
            "INSERT INTO ... SELECT");
      }
      if (!IsPunct(tokens, i, "("))
        Refuse("CREATE TABLE " + Quoted(parsed.table) + " needs a column list");
      int depth = 0;
      size_t element_start = i + 1;
      size_t close = tokens.size();
      // Only commas at depth 1 separate elements. In (a NUMERIC(12,2), b DATE) the comma between
      // the sizes is at depth 2, so two elements result.
      for (size_t k = i; k < tokens.size(); ++k) {
        if (IsPunct(tokens, k, "(")) {
          ++depth;
        } else if (IsPunct(tokens, k, ")")) {
          if (--depth == 0) {
            close = k;
            break;
          }
        } else if (IsPunct(tokens, k, ",") && depth == 1) {
          parsed.elements.push_back(Solid(tokens, element_start, k));
          element_start = k + 1;
        }
      }
      // `close` still has its starting value when the outer parenthesis was never closed.
      if (close == tokens.size())
        Refuse("CREATE TABLE " + Quoted(parsed.table) + ": unbalanced parentheses");
      parsed.elements.push_back(Solid(tokens, element_start, close));
      const size_t after = NextSolid(tokens, close + 1);
      // Table options such as WITHOUT ROWID are refused here too.
      if (after < tokens.size()) {
        Refuse("CREATE TABLE " + Quoted(parsed.table) + ": unexpected \"" +
               Quoted(std::string(tokens[after].text)) + "\" after the column list");
      }
      for (const TokenRun& e : parsed.elements) {
        // Catches both a trailing comma, as in (a DATE,), and an empty list.
        if (e.empty())
          Refuse("CREATE TABLE " + Quoted(parsed.table) + ": an empty column definition");
      }
    }
  } else if (IsWord(tokens, i, "DROP")) {
    next();
    if (IsWord(tokens, i, "TABLE")) {
      parsed.kind = StatementKind::kDropTable;
      next();
      skip_if_exists(false);
      parsed.table = name_at("table");
    } else if (IsWord(tokens, i, "INDEX")) {
      next();
      skip_if_exists(false);
      const size_t first = i;
      // For an index, the table field holds the index's name: DROP INDEX does not say which table
      // it belongs to.
      parsed.table = name_at("index");
      parsed.index_name_begin = tokens[first].begin;
      // schema.index: SQLite finds it as written.
      parsed.kind = i != first ? StatementKind::kOther : StatementKind::kDropIndex;
    }
  } else if (IsWord(tokens, i, "ALTER")) {
    next();
    if (!IsWord(tokens, i, "TABLE")) Refuse("ALTER must be followed by TABLE");
    next();
    parsed.kind = StatementKind::kAlterTable;
    parsed.table = name_at("table");
    next();
    if (!IsWord(tokens, i, "ADD")) {
      Refuse("ALTER TABLE " + Quoted(parsed.table) + ": only ADD [COLUMN] is supported");
    }
    next();
    // COLUMN is optional, so an added column with that very name must be quoted.
    if (IsWord(tokens, i, "COLUMN")) next();
    if (i >= tokens.size())
      Refuse("ALTER TABLE " + Quoted(parsed.table) + ": the column definition is missing");
    // Everything up to the end of the statement belongs to the definition, in the form
    // ParseColumnDefinition takes.
    parsed.added_column = Solid(tokens, i, tokens.size());
  }
  return parsed;
}

// The reverse of Token::Ident: a"b becomes "a""b", so a name cannot end its own quotes.
std::string QuoteIdent(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Doubles single quotes: it's becomes 'it''s'. For values only; names go through QuoteIdent.
std::string QuoteString(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

}  // namespace qbx::engine
