// Tokenizer, statement split, statement recognition and dialect rewriting. The tokenizer follows
// SQLite's lexical rules closely enough that every token boundary it finds is one SQLite finds too.
#include "engine/sql/sql_text.h"

#include <cctype>
#include <map>

#include "engine/errors.h"
#include "os/ascii.h"

namespace qbx::engine {
namespace {

bool IsIdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || std::isdigit(c) || c == '$'; }

// Reads a quoted run that starts at `i` with `open` and ends with `close`; a doubled closing
// character stands for itself. Returns the offset after the run (the end of text when unclosed).
// The text inside goes to `body` unless it is null.
size_t ScanQuoted(const std::string& s, size_t i, char close, std::string* body) {
  ++i;
  while (i < s.size()) {
    const size_t quote = s.find(close, i);
    const size_t end = quote == std::string::npos ? s.size() : quote;
    if (body != nullptr) body->append(s, i, end - i);
    i = end;
    if (i == s.size()) break;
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

bool IsPunct(const std::vector<Token>& tokens, size_t i, const char* text) {
  return i < tokens.size() && tokens[i].kind == Token::kPunct && tokens[i].text == text;
}

bool IsWord(const std::vector<Token>& tokens, size_t i, const char* keyword) {
  return i < tokens.size() && tokens[i].Is(keyword);
}

bool IsName(const std::vector<Token>& tokens, size_t i) {
  return i < tokens.size() && (tokens[i].kind == Token::kWord || tokens[i].kind == Token::kQuoted);
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

[[noreturn]] void Refuse(const std::string& text) { throw EngineError(kErrSql, text); }

// False only when no TOP, LEFT or RIGHT (in any case) occurs anywhere in `s`, quoted or not.
bool MayNeedRewriting(const std::string& s) {
  static const char* const kWords[] = {"top", "left", "right"};
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = static_cast<char>(s[i] | 0x20);
    if (c != 't' && c != 'l' && c != 'r') continue;
    for (const char* word : kWords) {
      size_t k = 0;
      while (word[k] != '\0' && i + k < s.size() && static_cast<char>(s[i + k] | 0x20) == word[k]) {
        ++k;
      }
      if (word[k] == '\0') return true;
    }
  }
  return false;
}

}  // namespace

bool Token::Is(const char* keyword) const {
  return kind == kWord && os::EqualNoCase(text, keyword);
}

namespace {

// The kind and the end of the token that starts at `i`. A quoted name's text, unquoted, goes to
// `ident` unless it is null.
Token::Kind ScanToken(const std::string& s, size_t* at, std::string* ident) {
  size_t i = *at;
  Token::Kind kind = Token::kPunct;
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (std::isspace(c)) {
    kind = Token::kSpace;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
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
    i = ScanQuoted(s, i, c == '[' ? ']' : static_cast<char>(c), ident);
  } else if (std::isdigit(c) ||
             (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
    kind = Token::kNumber;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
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
        while (i < s.size() && s[i] != ')' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i < s.size() && s[i] == ')') ++i;
      }
      break;
    }
  } else if (c == '?') {
    kind = Token::kParameter;
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  } else if (IsIdentStart(c)) {
    kind = Token::kWord;
    while (i < s.size() && IsIdentChar(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    static const char* const kTwoChar[] = {"||", "<=", ">=", "<>", "!=", "==", "<<", ">>"};
    ++i;
    for (const char* op : kTwoChar) {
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

std::vector<Token> Tokenize(const std::string& s) {
  std::vector<Token> tokens;
  // About one token in eight bytes of SQL: growing the vector less often saves moving tokens.
  tokens.reserve(s.size() / 8 + 4);
  size_t i = 0;
  while (i < s.size()) {
    Token t{Token::kPunct, i, i, "", ""};
    t.kind = ScanToken(s, &i, &t.ident);
    t.end = i;
    t.text = s.substr(t.begin, t.end - t.begin);
    if (t.kind == Token::kWord) t.ident = t.text;
    tokens.push_back(std::move(t));
  }
  return tokens;
}

std::vector<Token> LeadingTokens(const std::string& s, size_t count) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size() && tokens.size() < count) {
    Token t{Token::kPunct, i, i, "", ""};
    t.kind = ScanToken(s, &i, &t.ident);
    if (t.kind == Token::kSpace) continue;
    t.end = i;
    t.text = s.substr(t.begin, t.end - t.begin);
    if (t.kind == Token::kWord) t.ident = t.text;
    tokens.push_back(std::move(t));
  }
  return tokens;
}

std::vector<std::string> SplitStatements(const std::string& sql) {
  // Scanned without keeping the tokens: a statement may be long (an import's rows).
  std::vector<std::string> statements;
  int depth = 0;
  size_t start = 0;
  bool solid = false;
  auto flush = [&](size_t end) {
    if (solid) statements.push_back(sql.substr(start, end - start));
    solid = false;
  };
  for (size_t i = 0; i < sql.size();) {
    const size_t begin = i;
    const Token::Kind kind = ScanToken(sql, &i, nullptr);
    const bool single = kind == Token::kPunct && i == begin + 1;
    if (single && sql[begin] == '(') ++depth;
    if (single && sql[begin] == ')' && depth > 0) --depth;
    if (single && sql[begin] == ';' && depth == 0) {
      flush(begin);
      start = i;
      continue;
    }
    if (kind != Token::kSpace) solid = true;
  }
  flush(sql.size());
  return statements;
}

std::string TranslateDialect(const std::string& sql) {
  // Only TOP, LEFT and RIGHT are rewritten: a text without those words needs no tokenizing.
  if (!MayNeedRewriting(sql)) return sql;
  std::vector<Token> tokens = Tokenize(sql);
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const Token& t : tokens) out.push_back(t.text);
  std::multimap<size_t, std::string> inserts;  // text to put before token i

  int depth = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::kPunct && t.text == "(") ++depth;
    if (t.kind == Token::kPunct && t.text == ")") --depth;
    if ((t.Is("LEFT") || t.Is("RIGHT")) && IsPunct(tokens, NextSolid(tokens, i + 1), "(")) {
      out[i] = t.Is("LEFT") ? "qbx_left" : "qbx_right";
      continue;
    }
    if (!t.Is("SELECT")) continue;
    size_t j = NextSolid(tokens, i + 1);
    if (IsWord(tokens, j, "DISTINCT") || IsWord(tokens, j, "ALL")) j = NextSolid(tokens, j + 1);
    if (!IsWord(tokens, j, "TOP")) continue;
    const size_t count = NextSolid(tokens, j + 1);
    if (count >= tokens.size() || tokens[count].kind != Token::kNumber) continue;
    const std::string limit = " LIMIT " + tokens[count].text;
    out[j] = "";
    out[count] = "";
    // The select ends at the parenthesis that closes its level, or with the statement.
    int level = 0;
    size_t end = count + 1;
    for (; end < tokens.size(); ++end) {
      if (IsPunct(tokens, end, "(")) ++level;
      if (IsPunct(tokens, end, ")") && level-- == 0) break;
      if (IsPunct(tokens, end, ";") && level == 0) break;
    }
    if (end == tokens.size()) {
      while (end > 0 && tokens[end - 1].kind == Token::kSpace) --end;
    }
    inserts.emplace(end, limit);
  }

  std::string result;
  result.reserve(sql.size() + 16);
  for (size_t i = 0; i <= tokens.size(); ++i) {
    for (auto [it, last] = inserts.equal_range(i); it != last; ++it) result += it->second;
    if (i < tokens.size()) result += out[i];
  }
  return result;
}

std::vector<std::string> Identifiers(const std::string& sql) {
  std::vector<std::string> names;
  std::string ident;
  for (size_t i = 0; i < sql.size();) {
    const size_t begin = i;
    ident.clear();
    const Token::Kind kind = ScanToken(sql, &i, &ident);
    if (kind == Token::kWord) names.push_back(sql.substr(begin, i - begin));
    if (kind == Token::kQuoted) names.push_back(ident);
  }
  return names;
}

bool HasCompoundSource(const std::string& select) {
  const std::vector<Token> tokens = Tokenize(select);
  // For each open parenthesis, whether what it holds feeds only a test (IN (...), EXISTS (...)).
  std::vector<bool> test_only;
  size_t previous = tokens.size();  // the last token that is not white space
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::kSpace) continue;
    if (IsPunct(tokens, i, "(")) {
      const bool in_test = !test_only.empty() && test_only.back();
      test_only.push_back(in_test || IsWord(tokens, previous, "IN") ||
                          IsWord(tokens, previous, "EXISTS"));
    } else if (IsPunct(tokens, i, ")")) {
      if (!test_only.empty()) test_only.pop_back();
    } else if ((t.Is("UNION") || t.Is("INTERSECT") || t.Is("EXCEPT")) &&
               (test_only.empty() || !test_only.back())) {
      return true;
    }
    previous = i;
  }
  return false;
}

std::string WrittenTable(const std::string& statement) {
  const std::vector<Token> tokens = Tokenize(statement);
  // The verb is the first INSERT, REPLACE or UPDATE outside parentheses (after a WITH clause).
  int depth = 0;
  size_t i = 0;
  for (; i < tokens.size(); ++i) {
    if (IsPunct(tokens, i, "(")) ++depth;
    if (IsPunct(tokens, i, ")")) --depth;
    if (depth == 0 &&
        (tokens[i].Is("INSERT") || tokens[i].Is("REPLACE") || tokens[i].Is("UPDATE"))) {
      break;
    }
  }
  if (i == tokens.size()) return "";
  const bool update = tokens[i].Is("UPDATE");
  i = NextSolid(tokens, i + 1);
  if (IsWord(tokens, i, "OR")) i = NextSolid(tokens, NextSolid(tokens, i + 1) + 1);
  if (!update) {
    if (!IsWord(tokens, i, "INTO")) return "";
    i = NextSolid(tokens, i + 1);
  }
  if (!IsName(tokens, i)) return "";
  std::string name = tokens[i].ident;
  for (size_t dot = NextSolid(tokens, i + 1);
       IsPunct(tokens, dot, ".") && IsName(tokens, NextSolid(tokens, dot + 1));
       dot = NextSolid(tokens, i + 1)) {
    i = NextSolid(tokens, dot + 1);
    name = tokens[i].ident;
  }
  return name;
}

ParsedStatement ParseStatement(const std::string& statement) {
  ParsedStatement parsed;
  // Only statements that begin with one of these words are the engine's own: the others (most,
  // and an import's long INSERTs) need no tokens.
  for (size_t i = 0; i < statement.size();) {
    const size_t begin = i;
    const Token::Kind kind = ScanToken(statement, &i, nullptr);
    if (kind == Token::kSpace) continue;
    const std::string first = statement.substr(begin, i - begin);
    bool ours = false;
    for (const char* word : {"BEGIN", "ATTACH", "DETACH", "CREATE", "DROP", "ALTER"}) {
      ours = ours || (kind == Token::kWord && os::EqualNoCase(first, word));
    }
    if (!ours) return parsed;
    break;
  }
  const std::vector<Token> tokens = Tokenize(statement);
  size_t i = NextSolid(tokens, 0);
  auto next = [&]() { i = NextSolid(tokens, i + 1); };
  auto name_at = [&](const char* what) {
    if (!IsName(tokens, i)) Refuse(std::string("a ") + what + " name is missing");
    std::string name = tokens[i].ident;
    // A qualified name keeps only its last part: tables live in their own files.
    size_t dot = NextSolid(tokens, i + 1);
    while (IsPunct(tokens, dot, ".") && IsName(tokens, NextSolid(tokens, dot + 1))) {
      i = NextSolid(tokens, dot + 1);
      name = tokens[i].ident;
      dot = NextSolid(tokens, i + 1);
    }
    return name;
  };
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
      if (IsWord(tokens, i, "AS")) {
        Refuse(
            "CREATE TABLE ... AS SELECT is not supported: create the table, then fill it with "
            "INSERT INTO ... SELECT");
      }
      if (!IsPunct(tokens, i, "(")) Refuse("CREATE TABLE " + parsed.table + " needs a column list");
      int depth = 0;
      size_t element_start = tokens[i].end;
      size_t close = tokens.size();
      for (size_t k = i; k < tokens.size(); ++k) {
        if (IsPunct(tokens, k, "(")) {
          ++depth;
        } else if (IsPunct(tokens, k, ")")) {
          if (--depth == 0) {
            close = k;
            break;
          }
        } else if (IsPunct(tokens, k, ",") && depth == 1) {
          parsed.elements.push_back(
              Trim(statement.substr(element_start, tokens[k].begin - element_start)));
          element_start = tokens[k].end;
        }
      }
      if (close == tokens.size())
        Refuse("CREATE TABLE " + parsed.table + ": unbalanced parentheses");
      parsed.elements.push_back(
          Trim(statement.substr(element_start, tokens[close].begin - element_start)));
      const size_t after = NextSolid(tokens, close + 1);
      if (after < tokens.size()) {
        Refuse("CREATE TABLE " + parsed.table + ": unexpected \"" + tokens[after].text +
               "\" after the column list");
      }
      for (const std::string& e : parsed.elements) {
        if (e.empty()) Refuse("CREATE TABLE " + parsed.table + ": an empty column definition");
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
      Refuse("ALTER TABLE " + parsed.table + ": only ADD [COLUMN] is supported");
    }
    next();
    if (IsWord(tokens, i, "COLUMN")) next();
    if (i >= tokens.size())
      Refuse("ALTER TABLE " + parsed.table + ": the column definition is missing");
    parsed.added_column = Trim(statement.substr(tokens[i].begin));
  }
  return parsed;
}

std::string QuoteIdent(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string QuoteString(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

}  // namespace qbx::engine
