/* Scenarios that write files through the DLL on Windows: a query's result moved into a destination
 * folder, a move refused because the target exists, and a table's structure copied. They exercise
 * the Win32 file layer beneath the library (create-new files, scratch files, moves that never
 * replace) in the environment a host really gives it. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "exports.h"
#include "runner.h"
#include "scenarios.h"

static int FileExists(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

/* The names of the files in `dir` other than `except`, separated by spaces ("" when none). */
static const char* OtherFiles(const char* dir, const char* except) {
  static char names[1024];
  names[0] = '\0';
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(JoinPath(dir, "*"), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (_stricmp(entry.cFileName, except) == 0) continue;
    strncat(names, entry.cFileName, sizeof names - strlen(names) - 2);
    strcat(names, " ");
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return names;
}

void FileOperationsScenario(void) {
  char data[MAX_PATH];
  snprintf(data, sizeof data, "%s", JoinPath(ScenarioDir(), "data"));
  MakeDirectory(data);
  char out[MAX_PATH];
  snprintf(out, sizeof out, "%s", JoinPath(ScenarioDir(), "out"));
  MakeDirectory(out);

  CallSetAllServerTypes(1);
  if (!ExpectInt("init", kInitOpened, CallInitDB(data, 0))) return;
  /* DOUBLE lays its field out from the values, so the rows pass through a scratch file. */
  ExpectInt("create", 1, CallExecDB(0, "CREATE TABLE T (N INTEGER, X DOUBLE, M MEMO)"));
  ExpectInt("insert", 1,
            CallExecDB(0, "INSERT INTO T VALUES (1, 2.5, 'first memo'), (2, -0.125, NULL)"));

  char file_name[32] = "R.DBF";
  ExpectInt("select", 1, CallSelectDB(0, "SELECT * FROM T ORDER BY N", out, file_name));
  ExpectText("select.buffer", "R.FPT", file_name);
  ExpectTrue(FileExists(JoinPath(out, "R.DBF")) && FileExists(JoinPath(out, "R.FPT")),
             "select.moved", "R.DBF and R.FPT are not both in %s", out);
  const char* left = OtherFiles(data, "T.qdt");
  ExpectTrue(*left == '\0', "select.data_clean", "left in the data folder: %s", left);

  /* The same name again: the move refuses to replace, and nothing is left behind. */
  char again[32] = "R.DBF";
  ExpectInt("select_existing", -98, CallSelectDB(0, "SELECT * FROM T", out, again));
  ExpectText("select_existing.buffer", "R.DBF", again);
  ExpectPrefix("select_existing.error_text", "RenameFile error 183 !\r", CallGetLastErrorDB());
  left = OtherFiles(data, "T.qdt");
  ExpectTrue(*left == '\0', "select_existing.data_clean", "left in the data folder: %s", left);

  ExpectInt("copy", 1, CallCopyDB(0, "T", out, "C.qdt"));
  ExpectTrue(FileExists(JoinPath(out, "C.qdt")), "copy.created", "no C.qdt in %s", out);
  ExpectInt("copy_existing", -1, CallCopyDB(0, "T", out, "C.qdt"));
  ExpectContains("copy_existing.error_text", "C.qdt", CallGetLastErrorDB());

  ExpectInt("close", 1, CallCloseDB());
  ExpectMessages("no_boxes", "");
}
