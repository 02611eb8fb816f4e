// The SQL text before SQLite sees it: statement split, dialect rewriting, recognition of the
// statements the engine carries out, and the names found in a statement.
#include "engine/sql/sql_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/client.h"
#include "engine/errors.h"

namespace qbx::engine {
namespace {

// Checks the layer that works on SQL as text: splitting, token positions, dialect rewriting, the
// parse of schema statements and a few questions asked of a statement. Most tests walk a table of
// inputs and expected results, with the SQL as the failure message. Joined puts each part in
// brackets, so that one string shows where parts begin and end and which blanks they keep; Parse
// and Texts prepare parsed statements and their token runs for the same kind of comparison.
std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += "[" + p + "]";
  return text;
}

// The SqlText is gone once this returns, so the tests rely on the result carrying all that its
// token runs need.
ParsedStatement Parse(const std::string& sql) { return ParseStatement(SqlText(sql)); }

std::vector<std::string> Texts(const std::vector<TokenRun>& runs) {
  std::vector<std::string> texts;
  for (const TokenRun& run : runs) texts.push_back(run.Text());
  return texts;
}

TEST(SqlText, SplitsAtSemicolonsOutsideQuotesCommentsAndParentheses) {
  // The semicolon is dropped but the blanks around it stay with their statements. A part with only
  // blanks or comments is left out: the fourth text yields one statement, as its first semicolon
  // sits in a comment and only a comment follows the next. An unclosed quote takes in the rest of
  // the text.
  const struct {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT 1", "[SELECT 1]"},
      {"SELECT 1;SELECT 2;\n", "[SELECT 1][SELECT 2]"},
      {"SELECT ';' ; SELECT \"a;b\"", "[SELECT ';' ][ SELECT \"a;b\"]"},
      {"SELECT 1 -- ; no\n; /* ; */ ;", "[SELECT 1 -- ; no\n]"},
      {"CREATE TRIGGER x (a; b); SELECT 2", "[CREATE TRIGGER x (a; b)][ SELECT 2]"},
      {"  ;\n; -- only a comment\n", ""},
      {"SELECT 'it''s;'", "[SELECT 'it''s;']"},
      {"SELECT 'unclosed;", "[SELECT 'unclosed;]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Joined(SplitStatements(c.sql)), c.expected) << c.sql;
}

// Each statement's tokens cover its text exactly, as a reading of the statement alone finds
// them, and they stay with the text when it moves (a short text lives inside its string).
TEST(SqlText, StatementsKeepTheTokensOfTheWholeText) {
  for (const char* text : {"", "  -- only\n", "INSERT INTO t VALUES (1, 'a;b')",
                           "/* c */ PRAGMA main.table_info(\"x y\"); SELECT [a]]b], `c``d`",
                           "SELECT 1;x;;  y", "'unclosed"}) {
    std::vector<SqlText> statements = ReadStatements(text);
    std::vector<SqlText> moved;
    for (SqlText& s : statements) moved.push_back(std::move(s));
    for (const SqlText& statement : moved) {
      const SqlText alone(statement.text());
      // ASSERT, as the loop below indexes both token lists with one counter.
      ASSERT_EQ(statement.tokens().size(), alone.tokens().size()) << text;
      size_t at = 0;
      for (size_t i = 0; i < alone.tokens().size(); ++i) {
        const Token& t = statement.tokens()[i];
        // Each token has to start where the one before ended, so blanks and comments must lie in
        // tokens too and no byte is skipped.
        EXPECT_EQ(t.begin, at) << text;
        EXPECT_EQ(t.kind, alone.tokens()[i].kind) << text;
        EXPECT_EQ(t.end, alone.tokens()[i].end) << text;
        EXPECT_EQ(t.text, statement.text().substr(t.begin, t.end - t.begin)) << text;
        EXPECT_EQ(t.Ident(), alone.tokens()[i].Ident()) << text;
        at = t.end;
      }
      EXPECT_EQ(at, statement.text().size()) << text;
    }
  }
  // A bracketed name ends at the first ']', so [a]]b] gives a and then a bare b, while a doubled
  // quote or backtick stands for one such character inside the name.
  const SqlText names("[a]]b] \"c\"\"d\" `e``f` g");
  std::vector<std::string> idents = Identifiers(names);
  EXPECT_EQ(Joined(idents), "[a][b][c\"d][e`f][g]");
}

// What a shell gathering lines needs: where a statement ends, and whether it gives rows.
TEST(SqlText, TellsAStatementsEndAndWhetherItGivesRows) {
  // The two answers are independent: SELECT ';' gives rows but has not ended, as its semicolon is
  // quoted. An open parenthesis also keeps a statement going. After WITH, the statement behind the
  // common table expression decides, so the same opening gives rows before SELECT and none before
  // INSERT.
  const struct {
    const char* text;
    bool ends;
    bool rows;
  } cases[] = {
      {"SELECT 1;", true, true},
      {"SELECT 1; -- done\n  ", true, true},
      {"SELECT ';'", false, true},
      {"SELECT 1 /* ; */", false, true},
      {"SELECT 1 -- ;", false, true},
      {"SELECT (1;", false, true},
      {"  values (1);", true, true},
      {"(SELECT 1) UNION SELECT 2;", true, true},
      {"PRAGMA table_info(t);", true, true},
      {"WITH v(x) AS (SELECT 5) SELECT x FROM v;", true, true},
      {"WITH v(x) AS (SELECT 5) INSERT INTO t SELECT x FROM v;", true, false},
      {"/* c */ INSERT INTO t VALUES (1);", true, false},
      {"CREATE TABLE t (a INTEGER)", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndsWithStatementEnd(c.text), c.ends) << c.text;
    EXPECT_EQ(GivesRows(c.text), c.rows) << c.text;
  }
}

TEST(SqlText, RewritesTheHostDialect) {
  // TOP and its number are cut out and the blanks around them stay, which leaves three blanks
  // after SELECT. The LIMIT goes to the end of the same SELECT, before a closing parenthesis or a
  // trailing comment, which would otherwise swallow it. LEFT and RIGHT are renamed only where a
  // parenthesis follows, so LEFT JOIN survives.
  const struct {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT TOP 5 a FROM t ORDER BY a\n", "SELECT   a FROM t ORDER BY a LIMIT 5\n"},
      {"select distinct top 2 a from t", "select distinct   a from t LIMIT 2"},
      {"SELECT a FROM t WHERE a IN (SELECT TOP 1 b FROM u ORDER BY b) AND c = 1",
       "SELECT a FROM t WHERE a IN (SELECT   b FROM u ORDER BY b LIMIT 1) AND c = 1"},
      {"SELECT TOP 1 a FROM t -- last\n", "SELECT   a FROM t LIMIT 1 -- last\n"},
      {"SELECT LEFT(a, 2), RIGHT (a, 1) FROM t LEFT JOIN u ON 1",
       "SELECT qbx_left(a, 2), qbx_right (a, 1) FROM t LEFT JOIN u ON 1"},
      {"SELECT 'TOP 5', \"LEFT\"(x) FROM t", "SELECT 'TOP 5', \"LEFT\"(x) FROM t"},
      {"SELECT top FROM t", "SELECT top FROM t"},
  };
  for (const auto& c : cases) {
    const SqlText sql(c.sql);
    const std::optional<SqlText> rewritten = TranslateDialect(sql);
    // No value means there was nothing to rewrite, so the original text is compared.
    EXPECT_EQ(rewritten ? rewritten->text() : sql.text(), c.expected) << c.sql;
  }
}

TEST(SqlText, RecognisesTheStatementsTheEngineCarriesOut) {
  ParsedStatement p = Parse(
      "CREATE TABLE IF NOT EXISTS \"My T\" (a CHAR(3), b NUMERIC(5, 2) "
      "DEFAULT (1 + 2), PRIMARY KEY (a, b))");
  EXPECT_EQ(p.kind, StatementKind::kCreateTable);
  EXPECT_TRUE(p.if_exists);
  EXPECT_EQ(p.table, "My T");
  // A prefix would name no place of the table: it is refused, not dropped.
  EXPECT_THROW(Parse("CREATE TABLE x.\"My T\" (a CHAR(3))"), EngineError);
  // Elements part at the outermost commas only: those in NUMERIC(5, 2) and in the key list stay
  // inside.
  EXPECT_EQ(Joined(Texts(p.elements)),
            "[a CHAR(3)][b NUMERIC(5, 2) DEFAULT (1 + 2)][PRIMARY KEY (a, b)]");

  p = Parse("create unique index if not exists ix on People (a)");
  EXPECT_EQ(p.kind, StatementKind::kCreateIndex);
  EXPECT_EQ(p.table, "People");
  EXPECT_EQ(std::string("create unique index if not exists ix on People (a)")
                .substr(p.index_name_begin, 2),
            "ix");

  p = Parse("ALTER TABLE t ADD COLUMN c DATE NOT NULL DEFAULT '2000-01-01'");
  EXPECT_EQ(p.kind, StatementKind::kAlterTable);
  EXPECT_EQ(p.added_column.Text(), "c DATE NOT NULL DEFAULT '2000-01-01'");

  // For the index drops the table field holds the index name. A schema prefix on an index makes
  // the statement kOther, though the name is still filled in, and DETACH shares kAttach.
  const struct {
    const char* sql;
    StatementKind kind;
    const char* table;
  } kinds[] = {
      {"DROP TABLE IF EXISTS t", StatementKind::kDropTable, "t"},
      {"DROP INDEX ix", StatementKind::kDropIndex, "ix"},
      {"DROP INDEX IF EXISTS s.ix", StatementKind::kOther, "ix"},
      {"BEGIN TRANSACTION", StatementKind::kBegin, ""},
      {"attach 'x' as y", StatementKind::kAttach, ""},
      {"DETACH y", StatementKind::kAttach, ""},
      {"CREATE INDEX s.ix ON t (a)", StatementKind::kOther, "t"},
      {"CREATE TEMP TABLE t (a)", StatementKind::kOther, ""},
      {"CREATE VIEW v AS SELECT 1", StatementKind::kOther, ""},
      {"SELECT * FROM t", StatementKind::kOther, ""},
  };
  for (const auto& k : kinds) {
    p = Parse(k.sql);
    EXPECT_EQ(p.kind, k.kind) << k.sql;
    EXPECT_EQ(p.table, k.table) << k.sql;
  }
  // Incomplete or unsupported forms of these statements are refused with an exception rather than
  // handed on as kOther.
  for (const char* bad :
       {"CREATE TABLE t AS SELECT 1", "CREATE TABLE t", "CREATE TABLE t (a", "CREATE TABLE t (a,)",
        "CREATE TABLE t (a) WITHOUT ROWID", "ALTER TABLE t RENAME TO u", "ALTER INDEX i",
        "ALTER TABLE t ADD", "CREATE INDEX ix t (a)", "DROP TABLE IF t"}) {
    EXPECT_THROW(Parse(bad), EngineError) << bad;
  }
}

TEST(SqlText, FindsTheTableWrittenAndCompoundSources) {
  // The result is the bare name without prefix or quotes. DELETE gives an empty one like SELECT,
  // and a leading WITH is passed over to reach the INSERT.
  const struct {
    const char* sql;
    const char* written;
  } written[] = {
      {"INSERT INTO t VALUES (1)", "t"},
      {"insert or replace into s.\"T 2\" select 1", "T 2"},
      {"REPLACE INTO t VALUES (1)", "t"},
      {"UPDATE OR IGNORE t SET a = 1", "t"},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "t"},
      {"SELECT * FROM t", ""},
      {"DELETE FROM t", ""},
  };
  for (const auto& w : written) EXPECT_EQ(WrittenTable(SqlText(w.sql)), w.written) << w.sql;

  // A compound counts at the top level, in a FROM subquery or in a common table expression, but
  // not inside IN or EXISTS. The (1) before UNION checks that an inner closing parenthesis is not
  // taken for the end of the EXISTS.
  const struct {
    const char* sql;
    bool compound;
  } compounds[] = {
      {"SELECT a FROM t UNION SELECT b FROM u", true},
      {"SELECT a FROM (SELECT a FROM t EXCEPT SELECT b FROM u) x", true},
      {"WITH c AS (SELECT a FROM t INTERSECT SELECT b FROM u) SELECT a FROM c", true},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u UNION SELECT c FROM v)", false},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE (1) UNION SELECT 2)", false},
      {"SELECT 'UNION' FROM t", false},
  };
  for (const auto& c : compounds) EXPECT_EQ(HasCompoundSource(SqlText(c.sql)), c.compound) << c.sql;
}

}  // namespace
}  // namespace qbx::engine
