/* The runner behind the Windows host: case reporting, the per-run and per-scenario work folders in
 * the temporary directory, and reading back the message log the library writes instead of showing
 * message boxes (QUILBREX_MESSAGE_LOG, set here with SetEnvironmentVariableA). */
#include "runner.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Counts passes and failures, prints each case, and gives scenarios their folders and the text of
   logged boxes. StartRun comes first, as it makes the work folder and names the log; BeginScenario
   and EndScenario then enclose each scenario, and FinishRun turns the counts into the exit code.
   The Expect functions end in Pass or in a failure printer and return whether the case held, so a
   scenario can stop early. State is kept in plain statics without locking, so calls belong on one
   thread. */
enum { kIdSlots = 64, kIdSize = 1024 };

static int g_passed;
static int g_failed;
static const char* g_scenario = "run";
static char g_work_dir[MAX_PATH];
static char g_scenario_dir[MAX_PATH];
static char g_log_path[MAX_PATH];
/* Owns the text TakeMessages returned last. */
static char* g_messages;

const char* Id(const char* format, ...) {
  static char slots[kIdSlots][kIdSize];
  static int next;
  char* out = slots[next];
  /* Slot 63 is followed by slot 0, so the 64th later call overwrites a result; texts needed for
     longer must be copied. */
  next = (next + 1) % kIdSlots;
  va_list args;
  va_start(args, format);
  /* Longer texts are cut to 1023 characters and a terminator. */
  vsnprintf(out, kIdSize, format, args);
  va_end(args);
  return out;
}

const char* JoinPath(const char* dir, const char* name) { return Id("%s\\%s", dir, name); }

/* Prints a text in quotes with control bytes escaped, so "\r" and "\n" are visible. */
static void PrintQuoted(const char* text) {
  if (text == NULL) {
    fputs("(null)", stdout);
    return;
  }
  putchar('"');
  /* Unsigned bytes keep 0xE9 at 233, so it prints as \xe9; as a signed char it would be negative
     and print sign-extended. */
  for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; ++p) {
    if (*p == '\r') {
      fputs("\\r", stdout);
    } else if (*p == '\n') {
      fputs("\\n", stdout);
    } else if (*p == '"' || *p == '\\') {
      printf("\\%c", *p);
    } else if (*p < 0x20 || *p >= 0x7f) {
      printf("\\x%02x", *p);
    } else {
      putchar(*p);
    }
  }
  putchar('"');
}

void Pass(const char* id) {
  ++g_passed;
  printf("PASS %s/%s\n", g_scenario, id);
}

static void VFail(const char* id, const char* format, va_list args) {
  ++g_failed;
  printf("FAIL %s/%s: ", g_scenario, id);
  vprintf(format, args);
  putchar('\n');
}

void Fail(const char* id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VFail(id, format, args);
  va_end(args);
}

/* The format arguments are evaluated even when the condition holds, so they must be valid in both
   cases. */
int ExpectTrue(int condition, const char* id, const char* format, ...) {
  if (condition) {
    Pass(id);
    return 1;
  }
  va_list args;
  va_start(args, format);
  VFail(id, format, args);
  va_end(args);
  return 0;
}

int ExpectInt(const char* id, int expected, int actual) {
  return ExpectTrue(expected == actual, id, "expected %d, got %d", expected, actual);
}

/* Reports a failed text comparison with both texts quoted. */
static int FailText(const char* id, const char* how, const char* expected, const char* actual) {
  ++g_failed;
  printf("FAIL %s/%s: expected %s%s", g_scenario, id, how, *how != '\0' ? " " : "");
  PrintQuoted(expected);
  fputs(", got ", stdout);
  PrintQuoted(actual);
  putchar('\n');
  return 0;
}

int ExpectText(const char* id, const char* expected, const char* actual) {
  if (actual != NULL && strcmp(expected, actual) == 0) {
    Pass(id);
    return 1;
  }
  return FailText(id, "", expected, actual);
}

int ExpectPrefix(const char* id, const char* prefix, const char* actual) {
  if (actual != NULL && strncmp(prefix, actual, strlen(prefix)) == 0) {
    Pass(id);
    return 1;
  }
  return FailText(id, "a text beginning", prefix, actual);
}

int ExpectContains(const char* id, const char* part, const char* actual) {
  if (actual != NULL && strstr(actual, part) != NULL) {
    Pass(id);
    return 1;
  }
  return FailText(id, "a text containing", part, actual);
}

/* Reading consumes the log, and the text stays valid only until the next call. No log file gives
   "", the same as no boxes. */
const char* TakeMessages(void) {
  free(g_messages);
  g_messages = NULL;
  size_t size = 0;
  FILE* log = fopen(g_log_path, "rb");
  if (log != NULL) {
    fseek(log, 0, SEEK_END);
    size = (size_t)ftell(log);
    fseek(log, 0, SEEK_SET);
  }
  g_messages = (char*)calloc(size + 1, 1);
  if (log != NULL) {
    size = fread(g_messages, 1, size, log);
    g_messages[size] = '\0';
    fclose(log);
    /* Comes after fclose, since Windows refuses to delete a file the C runtime still has open. */
    DeleteFileA(g_log_path);
  }
  return g_messages;
}

int ExpectMessages(const char* id, const char* expected) {
  return ExpectText(id, expected, TakeMessages());
}

const char* WorkDir(void) { return g_work_dir; }
const char* ScenarioDir(void) { return g_scenario_dir; }

/* An existing folder also gives 0; NewScenarioFolder ignores that, so a folder can be used again. */
int MakeDirectory(const char* path) { return CreateDirectoryA(path, NULL) != 0; }

const char* NewScenarioFolder(const char* name, char* out) {
  snprintf(out, MAX_PATH, "%s", JoinPath(ScenarioDir(), name));
  MakeDirectory(out);
  return out;
}

int WriteTextFile(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return 0;
  const size_t size = strlen(text);
  const int ok = fwrite(text, 1, size, f) == size;
  /* fclose comes first, so the file is closed even after a short write, and a failed flush counts
     as a failure. */
  return fclose(f) == 0 && ok;
}

/* Removes a folder and everything in it. */
static void RemoveTree(const char* path) {
  char pattern[MAX_PATH];
  snprintf(pattern, sizeof pattern, "%s\\*", path);
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(pattern, &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      /* Following ".." would take the recursion up into the parent folder. */
      if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) continue;
      char child[MAX_PATH];
      snprintf(child, sizeof child, "%s\\%s", path, entry.cFileName);
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        /* DeleteFileA refuses read-only files, so the attribute goes first. */
        SetFileAttributesA(child, FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(child);
      }
    } while (FindNextFileA(find, &entry));
    /* An open search handle can keep the folder from being removed below. */
    FindClose(find);
  }
  RemoveDirectoryA(path);
}

int StartRun(void) {
  /* Unbuffered, so the lines printed so far are not lost if the library crashes the process. */
  setvbuf(stdout, NULL, _IONBF, 0);
  char temp[MAX_PATH];
  const DWORD size = GetTempPathA(sizeof temp, temp);
  /* A result not below the buffer size is the length needed, with nothing usable in the buffer. */
  if (size == 0 || size >= sizeof temp) {
    Fail("start.temp", "GetTempPathA failed with error %lu", GetLastError());
    return 0;
  }
  if (temp[size - 1] == '\\') temp[size - 1] = '\0';
  snprintf(g_work_dir, sizeof g_work_dir, "%s\\qbx-e2e-%lu-%lu", temp, GetCurrentProcessId(),
           GetTickCount());
  if (!MakeDirectory(g_work_dir)) {
    Fail("start.work_dir", "cannot create %s (error %lu)", g_work_dir, GetLastError());
    return 0;
  }
  snprintf(g_log_path, sizeof g_log_path, "%s\\messages.log", g_work_dir);
  SetEnvironmentVariableA("QUILBREX_MESSAGE_LOG", g_log_path);
  /* Server addresses come from the scenarios, never from the environment the host started in. */
  SetEnvironmentVariableA("QUILBREX_SERVER", NULL);
  SetEnvironmentVariableA("QUILBREX_INTERNET_SERVER", NULL);
  return 1;
}

void BeginScenario(const char* name) {
  /* The pointer is kept, not copied, so the name must outlive the scenario. */
  g_scenario = name;
  snprintf(g_scenario_dir, sizeof g_scenario_dir, "%s\\%s", g_work_dir, name);
  MakeDirectory(g_scenario_dir);
  TakeMessages();
}

void EndScenario(void) {
  const char* left = TakeMessages();
  /* Reported before the name is reset, so the failure is listed under the scenario that left the
     box. */
  if (*left != '\0') Fail("end.messages_left", "message boxes no case checked: %s", left);
  g_scenario = "run";
}

int FinishRun(void) {
  if (g_failed == 0 && g_work_dir[0] != '\0') {
    RemoveTree(g_work_dir);
  } else if (g_work_dir[0] != '\0') {
    printf("work folder kept: %s\n", g_work_dir);
  }
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
