/* The host's typical run, from InitDll to CloseDB: a table made and filled through ExecDB, its
 * query results moved into a destination folder by SelectDB and read back byte by byte, a move
 * refused because the target exists. It exercises the Win32 file layer beneath the library
 * (create-new files, scratch files, moves that never replace) in the environment a host really
 * gives it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "exports.h"
#include "result_files.h"
#include "runner.h"
#include "scenarios.h"

enum {
  kMemoHeaderSize = 512,
  kMemoBlockSize = 64,
  kFirstMemoBlock = 8,
  kMemoBlockHeaderSize = 8,
  kVersionWithMemo = 0xF5,
  kEndOfFile = 0x1A,
};

static const char kThirdMemo[] =
    "third memo, longer than one block of the memo file: sixty-four bytes and more";

static unsigned long Big32(const unsigned char* p) {
  return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 | p[3];
}
static unsigned Big16(const unsigned char* p) { return (unsigned)p[0] << 8 | p[1]; }

static unsigned long MemoBlocks(size_t length) {
  return (unsigned long)((kMemoBlockHeaderSize + length + kMemoBlockSize - 1) / kMemoBlockSize);
}

/* The header of a table with memo fields, each fact its own case. */
static void ExpectDbfLayout(const char* id, const DbfFile* dbf, unsigned long records, int fields,
                            const char* first_field, unsigned record_length) {
  if (!ExpectTrue(dbf->valid, Id("%s.readable", id), "not a table (%lu bytes)",
                  (unsigned long)dbf->size)) {
    return;
  }
  ExpectTrue(dbf->bytes[0] == kVersionWithMemo, Id("%s.version", id), "version byte 0x%02X",
             dbf->bytes[0]);
  ExpectInt(Id("%s.record_count", id), (int)records, (int)dbf->records);
  ExpectInt(Id("%s.field_count", id), fields, dbf->field_count);
  ExpectInt(Id("%s.header_length", id), 32 * fields + 33, (int)dbf->header_length);
  ExpectInt(Id("%s.record_length", id), (int)record_length, (int)dbf->record_length);
  char name[11] = {0};
  memcpy(name, first_field, strlen(first_field));
  ExpectTrue(memcmp(dbf->bytes + 32, name, sizeof name) == 0, Id("%s.first_field_name", id),
             "descriptor 1 is named \"%.11s\"", (const char*)dbf->bytes + 32);
  ExpectTrue(dbf->bytes[dbf->size - 1] == kEndOfFile, Id("%s.end_mark", id), "last byte 0x%02X",
             dbf->bytes[dbf->size - 1]);
  ExpectInt(Id("%s.file_size", id),
            (int)(dbf->header_length + dbf->records * dbf->record_length + 1), (int)dbf->size);
}

/* The text of the memo whose block number the field holds; null when it is not a text memo
 * inside the file. */
static const char* MemoText(const unsigned char* fpt, size_t size, const char* block_field) {
  if (block_field == NULL || *block_field == '\0') return NULL;
  const size_t at = (size_t)strtoul(block_field, NULL, 10) * kMemoBlockSize;
  if (at + kMemoBlockHeaderSize > size || Big32(fpt + at) != 1) return NULL;
  const size_t length = Big32(fpt + at + 4);
  if (at + kMemoBlockHeaderSize + length > size) return NULL;
  return Id("%.*s", (int)length, (const char*)fpt + at + kMemoBlockHeaderSize);
}

static void ExpectFptLayout(const char* id, const char* path, unsigned long next_free) {
  size_t size = 0;
  unsigned char* fpt = ReadWholeFile(path, &size);
  if (ExpectTrue(fpt != NULL && size >= kMemoHeaderSize, Id("%s.readable", id), "%lu bytes",
                 (unsigned long)size)) {
    ExpectTrue(Big32(fpt) > kFirstMemoBlock, Id("%s.next_free_after_header", id), "%lu",
               Big32(fpt));
    ExpectInt(Id("%s.next_free", id), (int)next_free, (int)Big32(fpt));
    ExpectInt(Id("%s.block_size", id), kMemoBlockSize, (int)Big16(fpt + 6));
    ExpectInt(Id("%s.file_size", id), (int)(Big32(fpt) * kMemoBlockSize), (int)size);
  }
  free(fpt);
}

/* The memo field `field` of each record holds `texts[record]` (null: blank). */
static void ExpectMemos(const char* id, const DbfFile* dbf, const char* fpt_path, const char* field,
                        const char* const* texts, int records) {
  size_t size = 0;
  unsigned char* fpt = ReadWholeFile(fpt_path, &size);
  for (int r = 0; r < records; ++r) {
    const char* value = DbfValue(dbf, (unsigned long)r, field);
    if (texts[r] == NULL) {
      ExpectText(Id("%s.record%d_blank", id, r + 1), "", value);
    } else {
      ExpectText(Id("%s.record%d", id, r + 1), texts[r], MemoText(fpt, size, value));
    }
  }
  free(fpt);
}

/* A file-name buffer as hosts pass it: the name, then bytes that must stay as they are. */
static void FillBuffer(char* buffer, size_t size, const char* name) {
  memset(buffer, 'x', size);
  memcpy(buffer, name, strlen(name) + 1);
}
static int TailUntouched(const char* buffer, size_t size) {
  for (size_t i = strlen(buffer) + 1; i < size; ++i) {
    if (buffer[i] != 'x') return 0;
  }
  return 1;
}

void TypicalRunScenario(void) {
  char data[MAX_PATH];
  NewScenarioFolder("data", data);
  char out[MAX_PATH];
  NewScenarioFolder("out", out);

  ExpectInt("init_dll", 1, CallInitDll(0));
  ExpectInt("server_types", 1, CallSetAllServerTypes(1));
  if (!ExpectInt("init", kInitOpened, CallInitDB(data, 0))) return;
  /* DOUBLE lays its field out from the values, so the rows pass through a scratch file. */
  ExpectInt("create", 1,
            CallExecDB(0,
                       "CREATE TABLE ORDERS (ID INTEGER, CUSTOMER CHAR(20), TOTAL DOUBLE, "
                       "NOTE MEMO)"));
  ExpectInt("insert", 1,
            CallExecDB(0, Id("INSERT INTO ORDERS VALUES (1, 'Alpha', 2.5, 'first memo'), "
                             "(2, 'Beta', -0.125, NULL), (3, 'Gamma', 10, '%s')",
                             kThirdMemo)));

  char file_name[64];
  FillBuffer(file_name, sizeof file_name, "RESULT.DBF");
  ExpectInt("select", 1, CallSelectDB(0, "SELECT * FROM ORDERS ORDER BY ID", out, file_name));
  ExpectText("select.buffer", "RESULT.FPT", file_name);
  ExpectTrue(TailUntouched(file_name, sizeof file_name), "select.buffer_tail",
             "bytes after the name changed");
  const char* result_dbf = Id("%s", JoinPath(out, "RESULT.DBF"));
  const char* result_fpt = Id("%s", JoinPath(out, "RESULT.FPT"));
  ExpectTrue(FileExists(result_dbf) && FileExists(result_fpt), "select.moved",
             "RESULT.DBF and RESULT.FPT are not both in %s", out);
  const char* left = OtherFiles(data, "ORDERS.qdt");
  ExpectTrue(*left == '\0', "select.data_clean", "left in the data folder: %s", left);

  DbfFile result = ReadDbf(result_dbf);
  ExpectDbfLayout("dbf", &result, 3, 4, "ID", 1 + 11 + 20 + 20 + 10);
  ExpectText("dbf.fields", "ID N 11.0, CUSTOMER C 20.0, TOTAL N 20.3, NOTE M 10.0",
             DbfFields(&result));
  static const struct {
    const char* field;
    const char* values[3];
  } kValues[] = {
      {"ID", {"1", "2", "3"}},
      {"CUSTOMER", {"Alpha", "Beta", "Gamma"}},
      {"TOTAL", {"2.500", "-0.125", "10.000"}},
  };
  for (size_t f = 0; f < sizeof kValues / sizeof kValues[0]; ++f) {
    for (int r = 0; r < 3; ++r) {
      ExpectText(Id("dbf.%s.record%d", kValues[f].field, r + 1), kValues[f].values[r],
                 DbfValue(&result, (unsigned long)r, kValues[f].field));
    }
  }
  ExpectFptLayout(
      "fpt", result_fpt,
      kFirstMemoBlock + MemoBlocks(strlen("first memo")) + MemoBlocks(strlen(kThirdMemo)));
  const char* const memos[] = {"first memo", NULL, kThirdMemo};
  ExpectMemos("fpt.memo", &result, result_fpt, "NOTE", memos, 3);

  /* After an update a new result shows the new values, and the value-derived layout follows. */
  ExpectInt("update", 1,
            CallExecDB(0,
                       "UPDATE ORDERS SET CUSTOMER = 'Beta2', TOTAL = 1e6, "
                       "NOTE = 'second memo' WHERE ID = 2"));
  char after_name[32] = "AFTER.DBF";
  ExpectInt("after.select", 1,
            CallSelectDB(0, "SELECT * FROM ORDERS ORDER BY ID", out, after_name));
  ExpectText("after.buffer", "AFTER.FPT", after_name);
  DbfFile after = ReadDbf(JoinPath(out, "AFTER.DBF"));
  ExpectText("after.fields", "ID N 11.0, CUSTOMER C 20.0, TOTAL N 20.1, NOTE M 10.0",
             DbfFields(&after));
  ExpectText("after.customer", "Beta2", DbfValue(&after, 1, "CUSTOMER"));
  ExpectText("after.total", "1000000.0", DbfValue(&after, 1, "TOTAL"));
  const char* const after_memos[] = {"first memo", "second memo", kThirdMemo};
  ExpectMemos("after.memo", &after, JoinPath(out, "AFTER.FPT"), "NOTE", after_memos, 3);
  FreeDbf(&after);

  /* The same name again: the move refuses to replace, and nothing is left behind. */
  char again[64];
  FillBuffer(again, sizeof again, "RESULT.DBF");
  ExpectInt("select_existing", -98, CallSelectDB(0, "SELECT * FROM ORDERS", out, again));
  ExpectText("select_existing.buffer", "RESULT.DBF", again);
  ExpectTrue(TailUntouched(again, sizeof again), "select_existing.buffer_tail",
             "bytes after the name changed");
  const char* error = CallGetLastErrorDB();
  ExpectPrefix("select_existing.error_prefix", QBX_TEXT_RENAME_ERROR "183 !\r", error);
  ExpectText("select_existing.error_text",
             Id(QBX_TEXT_RENAME_ERROR "183 !\r%s\r%s", JoinPath(data, "RESULT.DBF"), result_dbf),
             error);
  left = OtherFiles(data, "ORDERS.qdt");
  ExpectTrue(*left == '\0', "select_existing.data_clean", "left in the data folder: %s", left);
  DbfFile kept = ReadDbf(result_dbf);
  ExpectTrue(kept.size == result.size && memcmp(kept.bytes, result.bytes, kept.size) == 0,
             "select_existing.target_kept", "RESULT.DBF changed (%lu bytes, was %lu)",
             (unsigned long)kept.size, (unsigned long)result.size);
  FreeDbf(&kept);
  FreeDbf(&result);

  ExpectInt("close", 1, CallCloseDB());
  ExpectText("close.error_text", QBX_TEXT_ALREADY_CLOSED, CallGetLastErrorDB());
  ExpectMessages("no_boxes", "");
}

/* The memo file's move, where its name or its target differ from the table's. The table moves and
 * SelectDB returns 1; the memo is looked for under the rewritten buffer's name and its move never
 * replaces a file of the host's: a memo that cannot move stays in the data folder. */
void MemoFileMovesScenario(void) {
  char data[MAX_PATH];
  NewScenarioFolder("data", data);
  char out[MAX_PATH];
  NewScenarioFolder("out", out);
  CallSetAllServerTypes(1);
  if (!ExpectInt("init", kInitOpened, CallInitDB(data, 0))) return;
  ExpectInt("create", 1, CallExecDB(0, "CREATE TABLE T (N INTEGER, M MEMO)"));
  ExpectInt("insert", 1, CallExecDB(0, "INSERT INTO T VALUES (1, 'the memo')"));

  /* A name without an extension: the buffer becomes ABFPT, and the memo goes with its table under
   * the name readers look for beside it, ABCDE.FPT. */
  char bare[32] = "ABCDE";
  ExpectInt("no_extension.result", 1, CallSelectDB(0, "SELECT * FROM T", out, bare));
  ExpectText("no_extension.buffer", "ABFPT", bare);
  ExpectTrue(FileExists(JoinPath(out, "ABCDE")), "no_extension.table_moved", "no ABCDE in %s", out);
  ExpectTrue(FileExists(JoinPath(out, "ABCDE.FPT")), "no_extension.memo_moved",
             "no ABCDE.FPT in %s", out);
  ExpectTrue(!FileExists(JoinPath(data, "ABCDE.FPT")), "no_extension.nothing_left",
             "ABCDE.FPT left in %s", data);

  /* The destination holds a memo file of the host's under the result's memo name: it is kept, and
   * the table does not arrive without its memo. */
  const char* host_memo = Id("%s", JoinPath(out, "R.FPT"));
  WriteTextFile(host_memo, "the host's own file");
  char name[32] = "R.DBF";
  ExpectInt("memo_target_exists.result", -98, CallSelectDB(0, "SELECT * FROM T", out, name));
  ExpectText("memo_target_exists.buffer", "R.DBF", name);
  ExpectTrue(!FileExists(JoinPath(out, "R.DBF")), "memo_target_exists.no_table", "R.DBF moved");
  size_t size = 0;
  unsigned char* kept = ReadWholeFile(host_memo, &size);
  ExpectTrue(kept != NULL && size == strlen("the host's own file") &&
                 memcmp(kept, "the host's own file", size) == 0,
             "memo_target_exists.host_file_kept", "R.FPT was replaced (%lu bytes)",
             (unsigned long)size);
  free(kept);
  ExpectTrue(!FileExists(JoinPath(data, "R.FPT")) && !FileExists(JoinPath(data, "R.DBF")),
             "memo_target_exists.nothing_left", "result files left in %s", data);

  /* Paths that would leave their directories are refused before anything is written. */
  char escape[32] = "..\\R2.DBF";
  ExpectInt("escape.result", -1, CallSelectDB(0, "SELECT * FROM T", out, escape));
  ExpectText("escape.text", "File name \"..\\R2.DBF\" is not a plain file name !",
             CallGetLastErrorDB());
  char plain[32] = "R3.DBF";
  ExpectInt("no_destination.result", -1, CallSelectDB(0, "SELECT * FROM T", "", plain));
  ExpectText("no_destination.text", "Destination directory not given !", CallGetLastErrorDB());
  ExpectInt("close", 1, CallCloseDB());
  ExpectMessages("no_boxes", "");
}

/* The header of a result names the host's ANSI code page and today's date, and its texts are
 * the host's bytes as given. ctest runs it under the default code page and under a Cyrillic one. */
void HostCodePageScenario(void) {
  static const struct {
    unsigned code_page;
    unsigned char mark;
  } kMarks[] = {{1252, 0x03}, {1251, 0xC9}, {1250, 0xC8}, {1253, 0xCB}};
  const unsigned code_page = GetACP();
  int expected_mark = -1;
  for (size_t i = 0; i < sizeof kMarks / sizeof kMarks[0]; ++i) {
    if (kMarks[i].code_page == code_page) expected_mark = kMarks[i].mark;
  }
  if (!ExpectTrue(expected_mark >= 0, "code_page.known", "no mark expected for code page %u",
                  code_page)) {
    return;
  }
  char data[MAX_PATH];
  NewScenarioFolder("data", data);
  char out[MAX_PATH];
  NewScenarioFolder("out", out);
  /* "Privet" in Windows-1251; other code pages show other letters of the same bytes. */
  static const char kText[] = "\xCF\xF0\xE8\xE2\xE5\xF2";
  ExpectInt("server_types", 1, CallSetAllServerTypes(1));
  if (!ExpectInt("init", kInitOpened, CallInitDB(data, 0))) return;
  ExpectInt("create", 1, CallExecDB(0, "CREATE TABLE WORDS (WORD CHAR(6))"));
  ExpectInt("insert", 1, CallExecDB(0, Id("INSERT INTO WORDS VALUES ('%s')", kText)));
  char file_name[32] = "WORDS.DBF";
  ExpectInt("select", 1, CallSelectDB(0, "SELECT * FROM WORDS", out, file_name));
  DbfFile result = ReadDbf(JoinPath(out, "WORDS.DBF"));
  if (ExpectTrue(result.valid, "dbf.readable", "not a table")) {
    ExpectInt(Id("dbf.code_page_mark.%u", code_page), expected_mark, result.bytes[29]);
    SYSTEMTIME today;
    GetLocalTime(&today);
    ExpectInt("dbf.year_since_1900", today.wYear - 1900, result.bytes[1]);
    ExpectInt("dbf.month", today.wMonth, result.bytes[2]);
    ExpectInt("dbf.day", today.wDay, result.bytes[3]);
    ExpectText("dbf.text_bytes", kText, DbfValue(&result, 0, "WORD"));
  }
  FreeDbf(&result);
  ExpectInt("close", 1, CallCloseDB());
}

/* Paths in a double-byte code page (932), whose characters may end in the byte of a backslash:
 * a data directory ending in such a character lists its own tables, a result is named with such
 * characters, memo file included, and so are structure copies and tables, short and long (the
 * private names they are built under put their tag in place of whole characters, whichever byte
 * the characters begin on). ctest runs it in a Japanese locale. */
void DoubleBytePathsScenario(void) {
  if (!ExpectInt("code_page", 932, (int)GetACP())) return;
  /* "data" + HYOU (0x95 0x5C) and "R" + SO (0x83 0x5C), each ending in 0x5C. */
  const char* data = JoinPath(ScenarioDir(), "data\x95\x5C");
  char out[MAX_PATH];
  NewScenarioFolder("out", out);
  if (!ExpectTrue(MakeDirectory(data), "data.made", "cannot make %s", data)) return;
  ExpectInt("server_types", 1, CallSetAllServerTypes(1));
  if (!ExpectInt("init", kInitOpened, CallInitDB(data, 0))) return;
  ExpectInt("create", 1, CallExecDB(0, "CREATE TABLE NOTES (ID INTEGER, NOTE MEMO)"));
  ExpectInt("insert", 1, CallExecDB(0, "INSERT INTO NOTES VALUES (7, 'seven')"));
  ExpectTrue(FileExists(JoinPath(data, "NOTES.qdt")), "table.in_data", "no NOTES.qdt in %s", data);
  ExpectText("table.found", "1", QueryValue("table.count", "SELECT COUNT(*) FROM NOTES"));
  char file_name[32] = "R\x83\x5C.DBF";
  ExpectInt("select", 1, CallSelectDB(0, "SELECT * FROM NOTES", out, file_name));
  ExpectTrue(FileExists(JoinPath(out, "R\x83\x5C.DBF")), "select.table", "no table in %s", out);
  ExpectTrue(FileExists(JoinPath(out, "R\x83\x5C.FPT")), "select.memo", "no memo in %s", out);
  /* A long result name of HYOU from its first byte. */
  static const char kLongResult[] = "\x95\x5C\x95\x5C\x95\x5C\x95\x5C\x95\x5C\x95\x5C\x95\x5C.DBF";
  char long_name[32];
  strcpy(long_name, kLongResult);
  ExpectInt("select.long", 1, CallSelectDB(0, "SELECT * FROM NOTES", out, long_name));
  ExpectTrue(FileExists(JoinPath(out, kLongResult)), "select.long.table", "no %s", kLongResult);
  ExpectTrue(FileExists(JoinPath(out, long_name)), "select.long.memo", "no %s", long_name);
  /* CopyDB takes the name as a plain file name, and its stem names the new table: a double-byte
   * character is a letter there, whatever its trail byte. NOU (0x94 0x5C) and YO (0x97 0x5C). */
  static const char* const kCopies[] = {
      "\x94\x5C\x97\x5C.qdt",
      "\x95\x5C\x95\x5C\x95\x5C\x95\x5C\x95\x5C\x95\x5C\x95\x5C\x95\x5C.qdt",
      "N\x95\x5C\x95\x5C\x95\x5C\x95\x5C\x95\x5C\x95\x5C\x95\x5C\x95\x5C.qdt",
  };
  size_t expected_length = strlen("R\x83\x5C.DBF R\x83\x5C.FPT ") + 2 * (strlen(kLongResult) + 1);
  for (size_t i = 0; i < sizeof kCopies / sizeof kCopies[0]; ++i) {
    ExpectInt(Id("copy.%u", (unsigned)i), 1, CallCopyDB(0, "NOTES", out, kCopies[i]));
    ExpectTrue(FileExists(JoinPath(out, kCopies[i])), Id("copy.%u.file", (unsigned)i), "no %s",
               kCopies[i]);
    expected_length += strlen(kCopies[i]) + 1;
  }
  /* In the data directory such a table answers statements by its name, in double quotes. */
  ExpectInt("copy.to_data", 1, CallCopyDB(0, "NOTES", data, "\x94\x5C\x97\x5C.qdt"));
  ExpectInt("copy.insert", 1,
            CallExecDB(0, "INSERT INTO \"\x94\x5C\x97\x5C\" VALUES (8, 'eight')"));
  ExpectText("copy.found", "8", QueryValue("copy.id", "SELECT ID FROM \"\x94\x5C\x97\x5C\""));
  ExpectInt("create.double_byte", 1,
            CallExecDB(0, "CREATE TABLE \"\x95\x5C\x83\x5C\" (ID INTEGER)"));
  ExpectTrue(FileExists(JoinPath(data, "\x95\x5C\x83\x5C.qdt")), "create.double_byte.file",
             "no table file in %s", data);
  /* Nothing else, under no other name (in the order the folder lists them). */
  const char* files = OtherFiles(out, "");
  ExpectInt("out.files.length", (int)expected_length, (int)strlen(files));
  ExpectContains("out.files.table", "R\x83\x5C.DBF ", files);
  ExpectContains("out.files.memo", "R\x83\x5C.FPT ", files);
  ExpectInt("close", 1, CallCloseDB());
}
