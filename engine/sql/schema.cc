// Declared column types and the checks that keep values within them. Values are never cut or
// rounded on the way in: a value that does not fit is refused by the check, which names its column.
#include "engine/sql/schema.h"

#include <cctype>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/sql/sql_text.h"
#include "os/ascii.h"
#include "xbase/dbf_format.h"

namespace qbx::engine {
namespace {

// Turns the tokens of a column definition into a ColumnDefinition, and that into the column text
// SQLite gets, with a named check guarding the values. ParseColumnDefinition looks the type word
// up in one table of type names, which also supplies the size rules and the list shown in error
// messages. SqliteColumnDefinition then picks a storage type and a check for the kind. In between,
// the caller must set primary_key from what PrimaryKeyColumns finds, since the parser sees one
// column only and cannot know of a table-level key. Declared and ParseDeclaredType are the pair
// that writes a type as text and reads it back.
struct TypeName {
  const char* name;
  ColumnType::Kind kind;
  int sizes;  // how many numbers in parentheses: 0 none, 1 required, 2 precision and optional scale
};

// Lookups compare an upper-cased word with these names, so a new name must be written in capitals.
// Each kind needs an entry here, because KindName finds the text for Declared in this table. The
// order is the one KnownTypes shows to the user.
constexpr TypeName kTypeNames[] = {
    {"CHAR", ColumnType::kChar, 1},       {"VARCHAR", ColumnType::kVarchar, 1},
    {"MEMO", ColumnType::kMemo, 0},       {"NUMERIC", ColumnType::kNumeric, 2},
    {"DECIMAL", ColumnType::kDecimal, 2}, {"SMALLINT", ColumnType::kSmallint, 0},
    {"INTEGER", ColumnType::kInteger, 0}, {"BIGINT", ColumnType::kBigint, 0},
    {"AUTOINC", ColumnType::kAutoinc, 0}, {"DOUBLE", ColumnType::kDouble, 0},
    {"MONEY", ColumnType::kMoney, 0},     {"DATE", ColumnType::kDate, 0},
    {"TIME", ColumnType::kTime, 0},       {"TIMESTAMP", ColumnType::kTimestamp, 0},
    {"LOGICAL", ColumnType::kLogical, 0}, {"BLOB", ColumnType::kBlob, 0},
};

// The check built for CHAR and VARCHAR compares the declared length with a count of bytes, not of
// characters.
constexpr int kMaxCharLength = 65000;
constexpr int kMaxPrecision = 30;
// The most decimals of the DBF number field a result of the column becomes.
constexpr int kMaxScale = static_cast<int>(xbase::kMaxNumericDecimals);
// MONEY holds 14 digits before the point and 4 after: with a sign and the point that is the 20
// places of the DBF field a result of it becomes.
constexpr int kMoneyPrecision = 18;
constexpr int kMoneyScale = 4;

std::string Upper(std::string s) {
  for (char& c : s) c = os::AsciiUpper(c);
  return s;
}

// Gives the first entry of the kind, so a second name added for a kind would be declared under the
// earlier one. A kind without an entry becomes "?", which ParseDeclaredType does not read back.
const char* KindName(ColumnType::Kind kind) {
  for (const TypeName& t : kTypeNames) {
    if (t.kind == kind) return t.name;
  }
  return "?";
}

[[noreturn]] void BadType(const std::string& column, const std::string& table,
                          const std::string& why) {
  throw EngineError(kErrColumnType,
                    "column \"" + Quoted(column) + "\" of table \"" + Quoted(table) + "\": " + why);
}

std::string KnownTypes() {
  std::string list;
  for (const TypeName& t : kTypeNames) {
    if (!list.empty()) list += ", ";
    list += t.name;
    // The suffix follows the sizes rule of the entry: CHAR(n), NUMERIC(p,s), and plain DATE.
    if (t.sizes == 1) list += "(n)";
    if (t.sizes == 2) list += "(p,s)";
  }
  return list;
}

// A numeric check refusing non-numbers and numbers the column would not hold exactly.
std::string DecimalCheck(const std::string& c, int precision, int scale) {
  // For a column price of NUMERIC(12,2) this gives qbx_decimal_fits("price", 12, 2). The name in c
  // must come already quoted.
  return std::string(kDecimalFitsFunction) + "(" + c + ", " + std::to_string(precision) + ", " +
         std::to_string(scale) + ")";
}

// True when the tokens of `run` hold `first` followed by `second` (keywords, any case), from `i`
// on.
bool HasKeywords(const TokenRun& run, size_t i, const char* first, const char* second) {
  for (; i < run.size(); ++i) {
    if (!run[i].Is(first)) continue;
    size_t j = i + 1;
    while (j < run.size() && run[j].kind == Token::kSpace) ++j;
    if (j < run.size() && run[j].Is(second)) return true;
  }
  return false;
}

}  // namespace

// The scale is always written for NUMERIC and DECIMAL, so a column made as NUMERIC(12) is declared
// as NUMERIC(12,0).
std::string ColumnType::Declared() const {
  std::string text = KindName(kind);
  if (kind == kChar || kind == kVarchar) text += "(" + std::to_string(length) + ")";
  if (kind == kNumeric || kind == kDecimal) {
    text += "(" + std::to_string(length) + "," + std::to_string(scale) + ")";
  }
  return text;
}

// Reads the text by offsets, without the tokenizer. For "NUMERIC(12,2)" the parenthesis is at 7,
// the digits 8 to 9 give 12, the comma at 10 moves on to 11, and the 2 is followed by the closing
// parenthesis at the end. *type is written only when the whole text was accepted.
bool ParseDeclaredType(const std::string& text, ColumnType* type) {
  const size_t open = text.find('(');
  const std::string name = Upper(text.substr(0, open));
  const TypeName* known = nullptr;
  for (const TypeName& t : kTypeNames) {
    if (name == t.name) known = &t;
  }
  if (known == nullptr) return false;
  std::vector<int> sizes;
  if (open != std::string::npos) {
    // This also keeps the loop below within the text: the digits always stop at the closing
    // parenthesis at the latest.
    if (text.back() != ')') return false;
    size_t at = open + 1;
    for (;;) {
      size_t end = at;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      // An empty number is refused, and six digits at most keep std::stoi from overflowing.
      if (end == at || end - at > 6) return false;
      sizes.push_back(std::stoi(text.substr(at, end - at)));
      if (text[end] == ')' && end + 1 == text.size()) break;
      if (text[end] != ',') return false;
      at = end + 1;
    }
  }
  // Only too many sizes are refused here. Missing ones stay 0, so "NUMERIC(12)" reads as precision
  // 12 and scale 0.
  if (sizes.size() > static_cast<size_t>(known->sizes)) return false;
  *type = ColumnType{};
  type->kind = known->kind;
  if (!sizes.empty()) type->length = sizes[0];
  if (sizes.size() == 2) type->scale = sizes[1];
  return true;
}

// One index, i, walks over name, type, sizes and constraints in that order; each part leaves it on
// the first token it did not use. Any fault throws through BadType, so a returned definition has a
// known type and sizes within their limits.
ColumnDefinition ParseColumnDefinition(const TokenRun& tokens, const std::string& table) {
  size_t i = 0;
  auto skip_space = [&]() {
    while (i < tokens.size() && tokens[i].kind == Token::kSpace) ++i;
  };
  skip_space();
  ColumnDefinition def;
  if (i >= tokens.size() || (tokens[i].kind != Token::kWord && tokens[i].kind != Token::kQuoted)) {
    BadType("?", table, "a column definition must start with the column's name: " + tokens.Text());
  }
  def.name = tokens[i++].Ident();
  skip_space();
  // The type must be a bare word: a quoted one is taken as missing, even when it spells a known
  // type.
  if (i >= tokens.size() || tokens[i].kind != Token::kWord) {
    BadType(def.name, table, "the type is missing; known types: " + KnownTypes());
  }
  const std::string type_word = Upper(std::string(tokens[i].text));
  const TypeName* type = nullptr;
  for (const TypeName& t : kTypeNames) {
    if (type_word == t.name) type = &t;
  }
  if (type == nullptr) {
    BadType(def.name, table,
            "unknown type " + std::string(tokens[i].text) + "; known types: " + KnownTypes());
  }
  def.type.kind = type->kind;
  ++i;
  skip_space();
  std::vector<int> sizes;
  if (i < tokens.size() && tokens[i].kind == Token::kPunct && tokens[i].text == "(") {
    ++i;
    for (;;) {
      skip_space();
      // A number token can also be 1.5, 0x10 or 1e3, hence the test for digits only. A minus sign
      // is a token of its own, so no size can be negative.
      if (i >= tokens.size() || tokens[i].kind != Token::kNumber ||
          tokens[i].text.find_first_not_of("0123456789") != std::string::npos ||
          tokens[i].text.size() > 6) {
        BadType(def.name, table,
                "the size of " + std::string(type->name) + " must be a whole number");
      }
      sizes.push_back(std::stoi(std::string(tokens[i++].text)));
      skip_space();
      if (i < tokens.size() && tokens[i].kind == Token::kPunct && tokens[i].text == ",") {
        ++i;
        continue;
      }
      if (i < tokens.size() && tokens[i].kind == Token::kPunct && tokens[i].text == ")") {
        ++i;
        break;
      }
      BadType(def.name, table, "unbalanced parentheses in the type");
    }
  }
  const std::string tname = type->name;
  // The sizes were collected without regard to the type; now they are held against its rule.
  // DATE(3) fails here, CHAR without a length at the next test.
  if (type->sizes == 0 && !sizes.empty()) BadType(def.name, table, tname + " takes no size");
  if (type->sizes == 1) {
    if (sizes.size() != 1) BadType(def.name, table, tname + " needs a length: " + tname + "(n)");
    if (sizes[0] < 1 || sizes[0] > kMaxCharLength) {
      BadType(def.name, table,
              "the length of " + tname + " must be 1 to " + std::to_string(kMaxCharLength));
    }
    def.type.length = sizes[0];
  }
  if (type->sizes == 2) {
    if (sizes.empty() || sizes.size() > 2) {
      BadType(def.name, table,
              tname + " needs a precision: " + tname + "(p) or " + tname + "(p,s)");
    }
    def.type.length = sizes[0];
    def.type.scale = sizes.size() == 2 ? sizes[1] : 0;
    // NUMERIC(2,3) is refused because its scale exceeds its precision.
    if (def.type.length < 1 || def.type.length > kMaxPrecision ||
        def.type.scale > def.type.length || def.type.scale > kMaxScale) {
      BadType(def.name, table,
              "the precision of " + tname + " must be 1 to " + std::to_string(kMaxPrecision) +
                  " and the scale at most the "
                  "precision and at most " +
                  std::to_string(kMaxScale));
    }
  }
  // The run ends with its last token that is neither white space nor a comment.
  def.rest = TokenRun{tokens.first + i, tokens.last}.Text();
  // The search starts after the type, so the column's own name cannot be mistaken for a keyword.
  def.rest_primary_key = HasKeywords(tokens, i, "PRIMARY", "KEY");
  def.rest_not_null = HasKeywords(tokens, i, "NOT", "NULL");
  // The storage text of AUTOINC already holds PRIMARY KEY, and SQLite refuses a second one on the
  // table.
  if (def.type.kind == ColumnType::kAutoinc && def.rest_primary_key) {
    BadType(def.name, table, "AUTOINC is the table's key already; leave out PRIMARY KEY");
  }
  return def;
}

// The first token that is not white space decides. Keywords match bare words only, so a column
// called check must be quoted to be read as a column.
bool IsTableConstraint(const TokenRun& element) {
  for (size_t i = 0; i < element.size(); ++i) {
    const Token& t = element[i];
    if (t.kind == Token::kSpace) continue;
    return t.Is("CONSTRAINT") || t.Is("PRIMARY") || t.Is("UNIQUE") || t.Is("CHECK") ||
           t.Is("FOREIGN");
  }
  return false;
}

// White space is dropped first so that the keywords stand at fixed distances. CONSTRAINT pk
// PRIMARY KEY (a, b DESC) skips two tokens to reach PRIMARY, starts reading three further on at a,
// and returns a and b.
std::vector<std::string> PrimaryKeyColumns(const TokenRun& element) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < element.size(); ++i) {
    if (element[i].kind != Token::kSpace) tokens.push_back(element[i]);
  }
  size_t i = 0;
  if (i < tokens.size() && tokens[i].Is("CONSTRAINT")) i += 2;
  if (!(i + 2 < tokens.size() && tokens[i].Is("PRIMARY") && tokens[i + 1].Is("KEY") &&
        tokens[i + 2].text == "(")) {
    return {};
  }
  // Each part of the list starts with its column's name; ASC, DESC and COLLATE follow it.
  std::vector<std::string> names;
  bool at_start = true;
  for (i += 3; i < tokens.size() && tokens[i].text != ")"; ++i) {
    if (tokens[i].text == ",") {
      at_start = true;
    } else if (at_start) {
      if (!tokens[i].Ident().empty()) names.push_back(tokens[i].Ident());
      at_start = false;
    }
  }
  return names;
}

// Assembles name, storage, the written constraints, NOT NULL where a key needs it, and the fit
// check, in that order. A SMALLINT key n without further constraints becomes "n" INT NOT NULL
// CONSTRAINT "qbx_fit_n" CHECK ("n" IS NULL OR (...)).
std::string SqliteColumnDefinition(const ColumnDefinition& column) {
  const std::string c = QuoteIdent(column.name);
  const ColumnType& t = column.type;
  std::string storage;
  std::string check;
  switch (t.kind) {
    case ColumnType::kChar:
    case ColumnType::kVarchar:
      // RTRIM makes comparisons ignore trailing spaces, so 'ab' equals 'ab  ' in a CHAR column but
      // not in a VARCHAR one.
      storage = t.kind == ColumnType::kChar ? "TEXT COLLATE RTRIM" : "TEXT";
      // The cast makes length() count bytes and go past an embedded NUL, where it would stop in a
      // text.
      check = "typeof(" + c + ") = 'text' AND length(CAST(" + c +
              " AS BLOB)) <= " + std::to_string(t.length);
      break;
    case ColumnType::kMemo:
      storage = "TEXT";
      check = "typeof(" + c + ") = 'text'";
      break;
    case ColumnType::kNumeric:
    case ColumnType::kDecimal:
      storage = "NUMERIC";
      check = DecimalCheck(c, t.length, t.scale);
      break;
    case ColumnType::kSmallint:
      storage = "INT";
      // SQLite applies the column's affinity before the check: '7' and 7.0 arrive as the integer
      // 7, while 7.5 stays a real and is refused.
      check = "typeof(" + c + ") = 'integer' AND " + c + " BETWEEN -32768 AND 32767";
      break;
    case ColumnType::kInteger:
      storage = "INT";
      check = "typeof(" + c + ") = 'integer' AND " + c + " BETWEEN -2147483648 AND 2147483647";
      break;
    case ColumnType::kBigint:
      storage = "INT";
      // SQLite's integers have 64 bits, so no range is needed; a larger number becomes a real and
      // fails the type test.
      check = "typeof(" + c + ") = 'integer'";
      break;
    case ColumnType::kAutoinc:
      // SQLite accepts AUTOINCREMENT only with exactly INTEGER PRIMARY KEY, so INT cannot be used
      // here.
      storage = "INTEGER PRIMARY KEY AUTOINCREMENT";
      check = c + " BETWEEN 0 AND 2147483647";
      break;
    case ColumnType::kDouble:
      storage = "REAL";
      check = "typeof(" + c + ") IN ('integer','real')";
      break;
    case ColumnType::kMoney:
      storage = "NUMERIC";
      check = DecimalCheck(c, kMoneyPrecision, kMoneyScale);
      break;
    case ColumnType::kDate:
      storage = "TEXT";
      // The modifier makes SQLite recompute the day, so '2024-02-30' comes back as '2024-03-01'
      // and differs from what was given. IS matters: text that is no date yields NULL, and with =
      // the check would be NULL too, which SQLite lets pass. The lower bound refuses the year
      // 0000.
      check = "typeof(" + c + ") = 'text' AND " + c + " >= '0001' AND date(" + c +
              ", '+0 days') IS " + c;
      break;
    case ColumnType::kTime:
      storage = "TEXT";
      // Only the full form survives the comparison: '09:30' comes back as '09:30:00' and is
      // refused.
      check = "typeof(" + c + ") = 'text' AND time(" + c + ", '+0 seconds') IS " + c;
      break;
    case ColumnType::kTimestamp:
      storage = "TEXT";
      // As for DATE, with the form 'YYYY-MM-DD HH:MM:SS'; a T between date and time comes back as
      // a space and is refused.
      check = "typeof(" + c + ") = 'text' AND " + c + " >= '0001' AND datetime(" + c +
              ", '+0 seconds') IS " + c;
      break;
    case ColumnType::kLogical:
      storage = "INT";
      check = c + " IN (0, 1)";
      break;
    case ColumnType::kBlob:
      // The check stays empty, so no fit constraint is added below.
      storage = "BLOB";
      break;
  }
  std::string sql = c + " " + storage;
  if (!column.rest.empty()) sql += " " + column.rest;
  // SQLite lets NULL into a key column unless told otherwise.
  if ((column.primary_key || column.rest_primary_key) && t.kind != ColumnType::kAutoinc &&
      !column.rest_not_null) {
    // AUTOINC is left out because its storage already makes it the key, and a NOT NULL written by
    // the user is not repeated.
    sql += " NOT NULL";
  }
  if (!check.empty()) {
    // NULL passes the fit check on purpose: whether a column may be empty is left to NOT NULL.
    sql += " CONSTRAINT " + QuoteIdent(kFitCheckPrefix + column.name) + " CHECK (" + c +
           " IS NULL OR (" + check + "))";
  }
  return sql;
}

}  // namespace qbx::engine
