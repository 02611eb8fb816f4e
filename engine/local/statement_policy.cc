// The allow list of statements and pragmas, checked on the text before SQLite sees it and again by
// SQLite's authorizer on every statement it compiles.
#include "engine/local/statement_policy.h"

#include <sqlite3.h>

#include <vector>

#include "engine/errors.h"
#include "engine/sql/schema.h"
#include "engine/sql/sql_text.h"
#include "os/ascii.h"

namespace qbx::engine {
namespace {

// Pragmas that only read a table's structure.
constexpr const char* kAdmittedPragmas[] = {"table_info", "table_xinfo", "index_list", "index_info",
                                            "index_xinfo"};

// The words SQLite's statements begin with that the engine does not admit as they are. A text
// beginning with any other word is no statement SQLite runs: it reports the syntax error.
constexpr const char* kOtherVerbs[] = {"ALTER", "ANALYZE", "ATTACH", "CREATE",  "DETACH",
                                       "DROP",  "EXPLAIN", "PRAGMA", "REINDEX", "VACUUM"};

// Statements that begin with one of these words need no further look.
constexpr const char* kAdmittedVerbs[] = {"SELECT",   "WITH",      "VALUES", "INSERT", "UPDATE",
                                          "DELETE",   "REPLACE",   "BEGIN",  "COMMIT", "END",
                                          "ROLLBACK", "SAVEPOINT", "RELEASE"};

bool IsAdmittedPragma(const char* name) {
  if (name == nullptr) return false;
  for (const char* p : kAdmittedPragmas) {
    if (os::EqualNoCase(name, p)) return true;
  }
  return false;
}

std::string AdmittedList() {
  std::string list =
      "the engine runs SELECT, INSERT, UPDATE, DELETE, REPLACE, CREATE TABLE, DROP TABLE, ALTER "
      "TABLE ... ADD, CREATE INDEX, DROP INDEX, BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE and "
      "PRAGMA ";
  for (size_t i = 0; i < sizeof kAdmittedPragmas / sizeof *kAdmittedPragmas; ++i) {
    list += (i == 0 ? "" : ", ") + std::string(kAdmittedPragmas[i]);
  }
  return list;
}

std::string Shown(std::string statement) {
  while (!statement.empty() && static_cast<unsigned char>(statement.back()) <= ' ') {
    statement.pop_back();
  }
  size_t start = 0;
  while (start < statement.size() && static_cast<unsigned char>(statement[start]) <= ' ') ++start;
  return statement.substr(start);
}

int Authorize(void* data, int action, const char* arg1, const char*, const char*, const char*) {
  const Fence* fence = static_cast<const Fence*>(data);
  if (fence->engine_statement) return SQLITE_OK;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_CREATE_INDEX:
    case SQLITE_DROP_INDEX:
    case SQLITE_REINDEX:  // CREATE INDEX fills the new index through it
      return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      // The declared types and the table's properties are the engine's to keep.
      return arg1 != nullptr &&
                     (os::EqualNoCase(arg1, kColumnsTable) ||
                      os::EqualNoCase(arg1, kPropertiesTable)) &&
                     !fence->builds_table
                 ? SQLITE_DENY
                 : SQLITE_OK;
    case SQLITE_CREATE_TABLE:
      return fence->builds_table ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA:
      return IsAdmittedPragma(arg1) ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

}  // namespace

EngineError NotAdmitted(const std::string& statement) {
  return EngineError(
      kErrSql, "statement not admitted: " + Quoted(Shown(statement)) + " (" + AdmittedList() + ")");
}

void CheckAdmitted(const SqlText& statement) {
  // The verb and the words that qualify it.
  std::vector<Token> words;
  for (const Token& t : statement.tokens()) {
    if (words.size() == 4) break;
    if (t.kind != Token::kSpace) words.push_back(t);
  }
  if (words.empty()) return;
  const Token& verb = words[0];
  for (const char* v : kAdmittedVerbs) {
    if (verb.Is(v)) return;
  }
  bool verb_of_sqlite = false;
  for (const char* v : kOtherVerbs) verb_of_sqlite = verb_of_sqlite || verb.Is(v);
  if (!verb_of_sqlite) return;
  auto word = [&](size_t i, const char* keyword) {
    return i < words.size() && words[i].Is(keyword);
  };
  if (verb.Is("CREATE") &&
      (word(1, "INDEX") || word(1, "TABLE") || (word(1, "UNIQUE") && word(2, "INDEX")))) {
    return;
  }
  if (verb.Is("DROP") && (word(1, "INDEX") || word(1, "TABLE"))) return;
  if (verb.Is("ALTER") && word(1, "TABLE")) return;
  if (verb.Is("PRAGMA") && words.size() >= 2 && words[1].kind == Token::kWord &&
      IsAdmittedPragma(std::string(words[1].text).c_str())) {
    // Only the form that reads: PRAGMA name(argument), no schema, no assignment.
    if (words.size() == 2 || words[2].text == "(") return;
  }
  throw NotAdmitted(statement.text());
}

void InstallFence(sqlite3* db, const Fence* fence) {
  sqlite3_set_authorizer(db, &Authorize, const_cast<Fence*>(fence));
}

}  // namespace qbx::engine
