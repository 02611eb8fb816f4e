/* Statements through ExecDB and table copies through CopyDB, as a host runs them: a table of
 * several types made, filled, updated and queried; refused statements and their texts;
 * transactions held across calls; a table's structure copied into another folder and used there
 * through a second connection; the copy's failures and the open dataset they leave behind. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "exports.h"
#include "result_files.h"
#include "runner.h"
#include "scenarios.h"

/* The expected counts depend on the order of the steps: parts holds 3 rows after the scenario's
   first insert and 4 once ExpectTransactions has committed one more. */
static const char kCountParts[] = "SELECT COUNT(*) AS N FROM parts";

/* Statements refused by the engine: the result, and how the text begins and what it names. */
static void ExpectRefusedStatements(const char* data) {
  /* Each value just breaks its column's declaration: 21 characters for CHAR(20), three decimals or
     seven whole digits for NUMERIC(8,2), which has room for six, and a leap day in 2023, which is
     no leap year. The suffix in the update adds 19 characters, so even "nut" grows to 22. The
     array is not static because one entry holds the data folder, known only at run time. */
  const struct {
    const char* id;
    const char* statement;
    const char* prefix;
    const char* names;
  } cases[] = {
      {"char_too_long", "INSERT INTO parts (name) VALUES ('twenty-one characters')",
       "DbQuery1: Error 6004", "column \"name\""},
      {"too_many_decimals", "INSERT INTO parts (price) VALUES (1.005)", "DbQuery1: Error 6004",
       "column \"price\""},
      {"too_many_digits", "INSERT INTO parts (price) VALUES (1000000)", "DbQuery1: Error 6004",
       "column \"price\""},
      {"no_such_day", "INSERT INTO parts (added) VALUES ('2023-02-29')", "DbQuery1: Error 6004",
       "column \"added\""},
      {"not_logical", "INSERT INTO parts (active) VALUES (2)", "DbQuery1: Error 6004",
       "column \"active\""},
      {"update_too_long", "UPDATE parts SET name = name || ' with a long suffix'",
       "DbQuery1: Error 6004", "column \"name\""},
      {"syntax", "INSERT INTO parts VALUES (", "DbQuery1: Error 6001", NULL},
      {"missing_table", "SELECT * FROM no_such_table", "DbQuery1: Error 6002", "\"no_such_table\""},
      {"missing_table_names_folder", "DELETE FROM no_such_table", "DbQuery1: Error 6002", data},
      {"table_exists", "CREATE TABLE parts (x INTEGER)", "DbQuery1: Error 6003", "\"parts\""},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char* id = Id("refused.%s", cases[i].id);
    ExpectInt(id, -1, CallExecDB(0, cases[i].statement));
    /* Read before another statement runs, so that the text belongs to this case. */
    const char* error = CallGetLastErrorDB();
    ExpectPrefix(Id("%s.error_prefix", id), cases[i].prefix, error);
    /* The syntax error has no column, table or folder to look for, so its entry is NULL and only
       the prefix is checked. */
    if (cases[i].names != NULL) ExpectContains(Id("%s.error_names", id), cases[i].names, error);
  }
  /* None of them changed a row. */
  ExpectText("refused.rows_unchanged", "3", QueryValue("refused.count", kCountParts));
  /* The row count cannot reveal a refused UPDATE that changed something, so the names are compared
     too. The inner query sorts by id to give the joined list a fixed order. */
  ExpectText("refused.names_unchanged", "bolt,nut,washer",
             QueryValue("refused.names",
                        "SELECT GROUP_CONCAT(name) AS L FROM "
                        "(SELECT name FROM parts ORDER BY id)"));
}

static void ExpectTransactions(const char* data) {
  ExpectInt("rollback.begin", 1, CallExecDB(0, "BEGIN TRANSACTION"));
  ExpectInt("rollback.insert", 1, CallExecDB(0, "INSERT INTO parts (name) VALUES ('undone')"));
  /* The uncommitted row is counted, 3 + 1, which shows that the query runs inside the transaction
     begun by an earlier call. */
  ExpectText("rollback.seen_inside", "4", QueryValue("rollback.count_inside", kCountParts));
  ExpectInt("rollback.rollback", 1, CallExecDB(0, "ROLLBACK"));
  ExpectText("rollback.undone", "3", QueryValue("rollback.count", kCountParts));

  ExpectInt("commit.begin", 1, CallExecDB(0, "BEGIN TRANSACTION"));
  ExpectInt("commit.insert", 1, CallExecDB(0, "INSERT INTO parts (name) VALUES ('kept')"));
  /* A refused statement must not end the transaction: the row inserted before it is still
     committed below. */
  ExpectInt("commit.refused_inside", -1, CallExecDB(0, "INSERT INTO parts (price) VALUES (0.001)"));
  ExpectInt("commit.create_refused", -1, CallExecDB(0, "CREATE TABLE inside (x INTEGER)"));
  ExpectPrefix("commit.create_refused.error_prefix", "DbQuery1: Error 6008", CallGetLastErrorDB());
  /* The error alone would not show whether the table's file had been made before the refusal. */
  ExpectTrue(!FileExists(JoinPath(data, "inside.qdt")), "commit.create_refused.no_file",
             "inside.qdt was created");
  ExpectInt("commit.commit", 1, CallExecDB(0, "COMMIT"));
  ExpectText("commit.kept", "4", QueryValue("commit.count", kCountParts));
  /* With the transaction already committed there is nothing left to commit, and a second COMMIT
     must fail. */
  ExpectInt("commit.nothing_open", -1, CallExecDB(0, "COMMIT"));
}

/* The statement time and memory limits of the settings: a query that never ends, or one that
 * needs more memory, is stopped and the next statement runs; a syntax error in a long statement
 * is told in a short text. */
static void ExpectLimits(const char* data) {
  SetEnvironmentVariableA("QUILBREX_STATEMENT_TIMEOUT", "1");
  SetEnvironmentVariableA("QUILBREX_MEMORY_LIMIT", "8");
  const int opened = ExpectInt("limits.init", kInitOpened, CallInitDB(data, 0));
  SetEnvironmentVariableA("QUILBREX_STATEMENT_TIMEOUT", NULL);
  SetEnvironmentVariableA("QUILBREX_MEMORY_LIMIT", NULL);
  if (!opened) return;
  ExpectInt("limits.endless", -1,
            CallExecDB(0,
                       "SELECT COUNT(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                       "SELECT x + 1 FROM c) SELECT x FROM c)"));
  ExpectPrefix("limits.endless.error_prefix",
               "DbQuery1: Error 6013: the statement ran longer than the session's limit of 1 "
               "second",
               CallGetLastErrorDB());
  ExpectInt("limits.then", 1, CallExecDB(0, "UPDATE parts SET price = price WHERE id = 1"));
  ExpectInt("limits.memory", -1, CallExecDB(0, "SELECT length(randomblob(20000000))"));
  ExpectPrefix("limits.memory.error_prefix",
               "DbQuery1: Error 6014: the statement needed more memory than the session's limit "
               "of 8 MiB",
               CallGetLastErrorDB());
  ExpectInt("limits.memory.then", 1, CallExecDB(0, "SELECT length(randomblob(2000000))"));
  static char long_statement[1 << 20];
  memset(long_statement, ' ', sizeof long_statement - 1);
  memcpy(long_statement, "SELECT * FROM parts WHERE", 25);
  memcpy(long_statement + sizeof long_statement - 4, "+ +", 3);
  ExpectInt("limits.long_syntax_error", -1, CallExecDB(0, long_statement));
  const char* error = CallGetLastErrorDB();
  ExpectPrefix("limits.long_syntax_error.prefix", "DbQuery1: Error 6001", error);
  ExpectTrue(strlen(error) < 1000, "limits.long_syntax_error.short", "%u characters",
             (unsigned)strlen(error));
  ExpectInt("limits.close", 1, CallCloseDB());
}

/* CopyDB in each form of the table's name, its failures, and the open dataset one leaves. */
static void ExpectCopies(const char* data, const char* dest) {
  const struct {
    const char* id;
    const char* table;
    const char* file;
  } forms[] = {
      {"by_name", "parts", "PARTS2.qdt"},
      {"by_file_name", "PARTS.QDT", "BYFILE.qdt"},
      {"by_path", JoinPath(data, "parts.qdt"), "BYPATH.qdt"},
  };
  /* Each form writes a file name of its own, because a copy onto an existing file fails, as tested
     further down. PARTS2.qdt, made by the first form, is needed again there and in
     ExpectCopyUsable. */
  for (size_t i = 0; i < sizeof forms / sizeof forms[0]; ++i) {
    const char* id = Id("copy.%s", forms[i].id);
    ExpectInt(id, 1, CallCopyDB(0, forms[i].table, dest, forms[i].file));
    ExpectTrue(FileExists(JoinPath(dest, forms[i].file)), Id("%s.created", id), "no %s in %s",
               forms[i].file, dest);
  }
  /* The table cannot be opened: the copy is not tried, so the next one runs. */
  ExpectInt("copy.missing_table", -1, CallCopyDB(0, "no_such_table", dest, "NONE.qdt"));
  /* Failures of a copy begin with DbTable1, those of a statement with DbQuery1. */
  ExpectPrefix("copy.missing_table.error_prefix", "DbTable1: ", CallGetLastErrorDB());
  ExpectContains("copy.missing_table.error_names", "no_such_table", CallGetLastErrorDB());
  ExpectTrue(!FileExists(JoinPath(dest, "NONE.qdt")), "copy.missing_table.nothing_written",
             "NONE.qdt was created");
  /* Success here shows that the failed opening left no table open, unlike the failure tested next. */
  ExpectInt("copy.after_missing", 1, CallCopyDB(0, "parts", dest, "PARTS3.qdt"));

  /* The copy itself fails: the table stays open and refuses every later copy until CloseDB. */
  ExpectInt("copy.existing", -1, CallCopyDB(0, "parts", dest, "PARTS2.qdt"));
  ExpectPrefix("copy.existing.error_prefix", "DbTable1: ", CallGetLastErrorDB());
  /* PARTS2.qdt already exists from the first form above, and that collision is what makes this
     copy fail after its table was opened. */
  ExpectContains("copy.existing.error_names", "PARTS2.qdt", CallGetLastErrorDB());
  /* PARTS4.qdt is a free name and parts a good table, so only the table left open can be the cause
     of this refusal. */
  ExpectInt("copy.after_existing", -1, CallCopyDB(0, "parts", dest, "PARTS4.qdt"));
  ExpectText("copy.after_existing.error_text",
             "DbTable1: Cannot perform this operation on an open dataset", CallGetLastErrorDB());
  ExpectTrue(!FileExists(JoinPath(dest, "PARTS4.qdt")), "copy.after_existing.nothing_written",
             "PARTS4.qdt was created");
  /* Statements are not held up by the open table. */
  ExpectText("copy.exec_still_works", "4", QueryValue("copy.count", kCountParts));
}

/* The copy, opened as a database of its own: empty, with the columns and checks of the original. */
static void ExpectCopyUsable(const char* dest) {
  /* The caller must have closed the data folder first. If dest does not open, the remaining checks
     would all fail for that one reason, so they are left out. */
  if (!ExpectInt("copy_db.init", kInitOpened, CallInitDB(dest, 0))) return;
  /* Only the structure was copied: parts held four rows at the time, the copy has none. */
  ExpectText("copy_db.empty", "0",
             QueryValue("copy_db.count_before",
                        "SELECT COUNT(*) AS N "
                        "FROM PARTS2"));
  /* This is the only row the copy gets, as the three inserts after it are refused; the count of 1
     and the values read back below rest on that. */
  ExpectInt("copy_db.insert", 1,
            CallExecDB(0, "INSERT INTO PARTS2 (name, price) VALUES ('x', 1.5)"));
  /* The same limits as in the original must hold, which shows that the column declarations came
     along with the copy. */
  ExpectInt("copy_db.char_too_long", -1,
            CallExecDB(0, "INSERT INTO PARTS2 (name) VALUES ('twenty-one characters')"));
  ExpectPrefix("copy_db.char_too_long.error_prefix", "DbQuery1: Error 6004", CallGetLastErrorDB());
  ExpectInt("copy_db.too_many_decimals", -1,
            CallExecDB(0, "INSERT INTO PARTS2 (price) VALUES (1.005)"));
  ExpectInt("copy_db.no_such_day", -1,
            CallExecDB(0, "INSERT INTO PARTS2 (added) VALUES ('2023-02-29')"));

  const char* folder = Id("%s", JoinPath(ScenarioDir(), "copy_out"));
  MakeDirectory(folder);
  /* A writable array and not a literal, because CallSelectDB takes the file name as a plain char
     pointer. */
  char file_name[32] = "COUNT.DBF";
  ExpectInt("copy_db.count", 1,
            CallSelectDB(0, "SELECT COUNT(*) AS n FROM PARTS2", folder, file_name));
  DbfFile count = ReadDbf(JoinPath(folder, "COUNT.DBF"));
  /* A COUNT query gives a single record whatever the table holds, so the number of rows is checked
     in the field's value on the next line. */
  ExpectInt("copy_db.count.records", 1, (int)count.records);
  ExpectText("copy_db.count.value", "1", DbfValue(&count, 0, "N"));
  FreeDbf(&count);

  /* Same declared types: the result's fields are those of the original's columns. */
  char all_name[32] = "ALL.DBF";
  ExpectInt("copy_db.select_all", 1, CallSelectDB(0, "SELECT * FROM PARTS2", folder, all_name));
  DbfFile all = ReadDbf(JoinPath(folder, "ALL.DBF"));
  ExpectText("copy_db.fields",
             "ID N 11.0, NAME C 20.0, PRICE N 10.2, ADDED D 8.0, ACTIVE L 1.0, NOTES M 10.0",
             DbfFields(&all));
  /* The copy numbers its rows afresh, although the original had already given out 1 to 3. */
  ExpectText("copy_db.numbered_from_one", "1", DbfValue(&all, 0, "ID"));
  /* 1.5 was inserted; the field has two decimals, so it is written as 1.50. */
  ExpectText("copy_db.price", "1.50", DbfValue(&all, 0, "PRICE"));
  FreeDbf(&all);

  /* CloseDB let the original's open table go: copying works again. */
  ExpectInt("copy_db.copy", 1, CallCopyDB(0, "PARTS2", folder, "PARTS5.qdt"));
  ExpectInt("copy_db.close", 1, CallCloseDB());
}

void ExecAndCopyScenario(void) {
  char data[MAX_PATH];
  NewScenarioFolder("data", data);
  char dest[MAX_PATH];
  NewScenarioFolder("dest", dest);

  CallSetAllServerTypes(1);
  if (!ExpectInt("init", kInitOpened, CallInitDB(data, 0))) return;
  ExpectInt("create", 1,
            CallExecDB(0,
                       "CREATE TABLE parts (id AUTOINC, name CHAR(20), price NUMERIC(8,2), "
                       "added DATE, active LOGICAL, notes MEMO)"));
  ExpectInt("insert", 1,
            CallExecDB(0,
                       "INSERT INTO parts (name, price, added, active, notes) VALUES "
                       "('bolt', 0.25, '2024-01-31', TRUE, 'zinc plated'), "
                       "('nut', 0.1, '2024-02-29', FALSE, NULL), "
                       "('washer', 999999.99, NULL, NULL, '')"));
  ExpectInt("update", 1,
            CallExecDB(0,
                       "UPDATE parts SET price = price * 2 WHERE name = 'bolt'; "
                       "UPDATE parts SET active = TRUE WHERE id = 2"));
  ExpectInt("select_discarded", 1, CallExecDB(0, "SELECT * FROM parts ORDER BY price"));
  ExpectText("update.price", "0.50",
             QueryValue("update.price_value", "SELECT price FROM parts WHERE name = 'bolt'"));
  ExpectText("update.both_statements_ran", "2",
             QueryValue("update.active_count", "SELECT COUNT(*) AS N FROM parts WHERE active"));
  ExpectText("insert.numbered", "1,2,3",
             QueryValue("insert.ids",
                        "SELECT GROUP_CONCAT(id) AS L FROM "
                        "(SELECT id FROM parts ORDER BY id)"));
  ExpectText("error_text.before_failures", QBX_TEXT_EDIT, CallGetLastErrorDB());

  ExpectRefusedStatements(data);
  ExpectTransactions(data);
  ExpectCopies(data, dest);
  ExpectInt("close", 1, CallCloseDB());
  ExpectText("close.error_text", QBX_TEXT_ALREADY_CLOSED, CallGetLastErrorDB());
  ExpectCopyUsable(dest);

  /* The data folder again: the commit was kept, the rollback was not. A transaction left open
   * at CloseDB is undone. */
  if (!ExpectInt("reopen.init", kInitOpened, CallInitDB(data, 0))) return;
  ExpectText("reopen.rows", "4", QueryValue("reopen.count", kCountParts));
  ExpectInt("reopen.begin", 1, CallExecDB(0, "BEGIN TRANSACTION"));
  ExpectInt("reopen.insert", 1, CallExecDB(0, "INSERT INTO parts (name) VALUES ('left open')"));
  ExpectInt("reopen.close", 1, CallCloseDB());
  if (!ExpectInt("reopen_again.init", kInitOpened, CallInitDB(data, 0))) return;
  ExpectText("reopen_again.open_transaction_undone", "4",
             QueryValue("reopen_again.count", kCountParts));
  ExpectInt("reopen_again.close", 1, CallCloseDB());
  ExpectLimits(data);
  ExpectMessages("no_boxes", "");
}
