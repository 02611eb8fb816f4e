/* Scenarios of the library's lifecycle: the closed state, server types, opening a data directory
 * locally and through a remote server that is not there, closing, and the texts getLastErrorDB and
 * the message boxes show along the way. Every reserved argument is tried with several values. */
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <winsock2.h>

#include "exports.h"
#include "runner.h"
#include "scenarios.h"

/* The scenarios drive the library through the Call wrappers and record named cases with the Expect
   functions. The library's open or closed state and its allowed server types last from one call to
   the next, so the order of calls is part of what is checked, and a folder opened in one round is
   closed before the next. Boxes arrive as text in a log that reading empties, so a box check
   covers what was logged since the previous one. */
const int kReservedValues[QBX_RESERVED_COUNT] = {0, -1, 12345};

/* A statement that would change the database if anything were open. */
static const char kCreateStatement[] = "CREATE TABLE E2E_T (N INTEGER)";

/* Binding with port 0 lets the system pick an unused port, whose number is read back before the
   socket is closed. The returned text is a static buffer that the next call rewrites. */
const char* PointServerAtClosedPort(void) {
  static char address[32];
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  /* A port bound without listening refuses connections; once closed, nothing is there either. */
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in a;
  /* Zeroing leaves sin_port at 0, which asks bind for a free port; getsockname then writes the
     chosen one into the same structure. */
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof a;
  int port = 1;
  if (s != INVALID_SOCKET && bind(s, (struct sockaddr*)&a, sizeof a) == 0 &&
      getsockname(s, (struct sockaddr*)&a, &size) == 0) {
    /* The port is stored high byte first: 50000 is the bytes C3 50, which a little-endian machine
       would read as 20675 without ntohs. */
    port = ntohs(a.sin_port);
  }
  if (s != INVALID_SOCKET) closesocket(s);
  WSACleanup();
  snprintf(address, sizeof address, "127.0.0.1:%d", port);
  /* The variable belongs to the process, and StartRun clears it once per run, not per scenario, so
     the address stays in force until it is set again. */
  SetEnvironmentVariableA("QUILBREX_SERVER", address);
  return address;
}

/* Makes `name` in the scenario's folder and copies its path to `out`. */
static void MakeScenarioFolder(const char* name, char out[MAX_PATH]) {
  snprintf(out, MAX_PATH, "%s", JoinPath(ScenarioDir(), name));
  MakeDirectory(out);
}

/* The listing stops at the first entry other than "." and "..", and a subfolder counts as much as
   a file. A folder that cannot be listed is reported as empty. */
static int FolderIsEmpty(const char* dir) {
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(JoinPath(dir, "*"), &entry);
  int empty = 1;
  if (find == INVALID_HANDLE_VALUE) return 1;
  do {
    if (strcmp(entry.cFileName, ".") != 0 && strcmp(entry.cFileName, "..") != 0) empty = 0;
  } while (empty && FindNextFileA(find, &entry));
  FindClose(find);
  return empty;
}

/* The three data operations refuse to run while nothing is open, and touch nothing. */
static void ExpectOperationsRefused(const char* id, int reserved, const char* destination) {
  char file_name[64];
  memset(file_name, 'x', sizeof file_name);
  /* Nine bytes take the terminator along, and the 55 behind it stay 'x', so the memcmp over all 64
     bytes also notices a write past the end of the name. */
  memcpy(file_name, "KEEP.DBF", 9);
  char untouched[sizeof file_name];
  memcpy(untouched, file_name, sizeof file_name);

  ExpectInt(Id("%s.select", id), kNotOpen,
            CallSelectDB(reserved, "SELECT 1 AS N", destination, file_name));
  ExpectTrue(memcmp(file_name, untouched, sizeof file_name) == 0, Id("%s.select_buffer", id),
             "SelectDB changed its file-name buffer to \"%.20s\"", file_name);
  ExpectInt(Id("%s.exec", id), kNotOpen, CallExecDB(reserved, kCreateStatement));
  ExpectInt(Id("%s.copy", id), kNotOpen, CallCopyDB(reserved, "E2E_T", destination, "COPY.DBF"));
  /* Checked after all three calls, so one look covers whatever they might have written; the
     destination must therefore be empty on entry. */
  ExpectTrue(FolderIsEmpty(destination), Id("%s.nothing_written", id), "files appeared in %s",
             destination);
}

void ClosedStateScenario(void) {
  char destination[MAX_PATH];
  MakeScenarioFolder("out", destination);
  /* Read before any other call of the scenario, so the text comes from the closed state itself and
     not from a refused operation. */
  ExpectText("error_text.first", QBX_TEXT_ALREADY_CLOSED, CallGetLastErrorDB());
  for (int i = 0; i < QBX_RESERVED_COUNT; ++i) {
    ExpectOperationsRefused(Id("r%d", kReservedValues[i]), kReservedValues[i], destination);
  }
  ExpectText("error_text.after_refusals", QBX_TEXT_ALREADY_CLOSED, CallGetLastErrorDB());
  ExpectInt("close.first", 1, CallCloseDB());
  ExpectInt("close.again", 1, CallCloseDB());
  ExpectText("error_text.after_close", QBX_TEXT_ALREADY_CLOSED, CallGetLastErrorDB());
  /* One read at the end covers the whole scenario, as BeginScenario emptied the log before it. */
  ExpectMessages("no_boxes", "");
}

/* Each export once, in an order that opens nothing, with the stack check reported as a case of its
 * own (every other call fails its case through the thunk too). */
#define EXPECT_BALANCED(name, call)                \
  do {                                             \
    call;                                          \
    ExpectInt("stack." name, 0, LastStackDelta()); \
  } while (0)

/* The results of the calls are not checked here. LastStackDelta is read straight after each one,
   so no other library call may come between. */
void CallingConventionScenario(void) {
  char file_name[64] = "X.DBF";
  char missing[MAX_PATH];
  snprintf(missing, sizeof missing, "%s", JoinPath(ScenarioDir(), "missing"));
  EXPECT_BALANCED("getLastErrorDB", CallGetLastErrorDB());
  EXPECT_BALANCED("CloseDB", CallCloseDB());
  EXPECT_BALANCED("CopyDB", CallCopyDB(0, "E2E_T", ScenarioDir(), "T.DBF"));
  EXPECT_BALANCED("ExecDB", CallExecDB(0, kCreateStatement));
  EXPECT_BALANCED("SelectDB", CallSelectDB(0, "SELECT 1", ScenarioDir(), file_name));
  EXPECT_BALANCED("InitDB", CallInitDB(missing, 0));
  EXPECT_BALANCED("SetAllServerTypes", CallSetAllServerTypes(1));
  /* After this only the remote type is allowed; scenarios that open locally call
     SetAllServerTypes(1) themselves. */
  EXPECT_BALANCED("InitDll", CallInitDll(0));
  TakeMessages(); /* the box about the missing folder is checked by missing_directory */
}

/* The block is read once into a static buffer, and the pointers VerQueryValueA hands out point
   into it, so nothing is freed. Without a readable block the scenario ends early, since the later
   cases depend on it. */
void VersionResourceScenario(void) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(LoadedDllPath(), &ignored);
  if (!ExpectTrue(size > 0, "present", "no version resource (error %lu)", GetLastError())) return;
  static char info[8192];
  if (size > sizeof info || !GetFileVersionInfoA(LoadedDllPath(), 0, size, info)) {
    Fail("read", "GetFileVersionInfoA failed (size %lu, error %lu)", size, GetLastError());
    return;
  }
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT fixed_size = 0;
  if (VerQueryValueA(info, "\\", (void**)&fixed, &fixed_size) && fixed != NULL) {
    /* Two 16-bit numbers share each word: version 1.2.3 gives 0x00010002 and 0x00030000, and the
       fourth number has to be 0. */
    const DWORD version_ms = (QBX_VERSION_MAJOR << 16) | QBX_VERSION_MINOR;
    const DWORD version_ls = (DWORD)QBX_VERSION_PATCH << 16;
    ExpectTrue(fixed->dwFileVersionMS == version_ms && fixed->dwFileVersionLS == version_ls,
               "file_version", "got %lu.%lu.%lu.%lu", fixed->dwFileVersionMS >> 16,
               fixed->dwFileVersionMS & 0xffff, fixed->dwFileVersionLS >> 16,
               fixed->dwFileVersionLS & 0xffff);
    ExpectTrue(fixed->dwProductVersionMS == version_ms && fixed->dwProductVersionLS == version_ls,
               "product_version", "got %08lx %08lx", fixed->dwProductVersionMS,
               fixed->dwProductVersionLS);
    ExpectInt("file_type", VFT_DLL, (int)fixed->dwFileType);
  } else {
    Fail("fixed_info", "no fixed version information");
  }
  static const struct {
    const char* key;
    const char* expected;
  } kStrings[] = {
      {"ProductName", "quilbrexAds"},
      {"OriginalFilename", "quilbrexAds.dll"},
      {"FileVersion", QBX_VERSION_TEXT},
      {"ProductVersion", QBX_VERSION_TEXT},
  };
  for (size_t i = 0; i < sizeof kStrings / sizeof kStrings[0]; ++i) {
    char* value = NULL;
    UINT length = 0;
    const char* query = Id("\\StringFileInfo\\040904E4\\%s", kStrings[i].key);
    VerQueryValueA(info, query, (void**)&value, &length);
    ExpectText(Id("string.%s", kStrings[i].key), kStrings[i].expected, length > 0 ? value : NULL);
  }
  char* description = NULL;
  UINT length = 0;
  VerQueryValueA(info, "\\StringFileInfo\\040904E4\\FileDescription", (void**)&description,
                 &length);
  /* The length counts the terminating zero, so an empty description gives 1, not 0. */
  ExpectTrue(length > 1, "string.FileDescription", "empty or missing");
}

/* SetAllServerTypes(1) allows the local server; every other value leaves only the remote one,
 * which is not there, so opening fails. */
void ServerTypesScenario(void) {
  for (int i = 0; i < QBX_RESERVED_COUNT; ++i) {
    ExpectInt(Id("init_dll.r%d", kReservedValues[i]), 1, CallInitDll(kReservedValues[i]));
  }
  char data[MAX_PATH];
  MakeScenarioFolder("data", data);
  const char* address = PointServerAtClosedPort();
  static const struct {
    int value;
    int init_result;
  } kCases[] = {
      {1, kInitOpened}, {0, kInitFailed}, {2, kInitFailed}, {-1, kInitFailed}, {1, kInitOpened}};
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    /* The index keeps the ids distinct, as value 1 is tried twice: "0.value1" before the
       remote-only values and "4.value1" after them, which shows that the local server can be
       allowed again. */
    const char* id = Id("%d.value%d", (int)i, kCases[i].value);
    ExpectInt(Id("%s.returns", id), 1, CallSetAllServerTypes(kCases[i].value));
    ExpectInt(Id("%s.init", id), kCases[i].init_result, CallInitDB(data, 0));
    if (kCases[i].init_result == kInitFailed) {
      /* The box is taken once and checked twice, since a second TakeMessages would free this text
         and find the log gone. */
      const char* box = TakeMessages();
      ExpectPrefix(Id("%s.box", id), QBX_TEXT_INIT_DB_ERROR, box);
      ExpectContains(Id("%s.box_names_server", id), address, box);
    } else {
      ExpectMessages(Id("%s.no_box", id), "");
    }
    /* Needed after a failed open too: the library stays initialised then, and the next InitDB
       would answer that it is already done. */
    ExpectInt(Id("%s.close", id), 1, CallCloseDB());
  }
}

void MissingDirectoryScenario(void) {
  char file[MAX_PATH];
  snprintf(file, sizeof file, "%s", JoinPath(ScenarioDir(), "plain.txt"));
  WriteTextFile(file, "not a folder\n");
  char missing[MAX_PATH];
  snprintf(missing, sizeof missing, "%s", JoinPath(ScenarioDir(), "missing"));
  char missing_parent[MAX_PATH];
  snprintf(missing_parent, sizeof missing_parent, "%s", JoinPath(missing, "data"));
  const struct {
    const char* id;
    const char* path;
  } cases[] = {
      {"file", file},
      {"missing", missing},
      {"missing_parent", missing_parent},
      {"missing_with_backslash", Id("%s\\", missing)},
      {"empty", ""},
  };
  /* With the local server allowed, a failure can be put down to the path and not to the server
     type. */
  CallSetAllServerTypes(1);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    for (int r = 0; r < QBX_RESERVED_COUNT; ++r) {
      /* The path with the backslash sits in an Id slot filled before the loops. This body makes
         five Id calls a round, so that path's last round ends at 12 x 5 = 60, within the 64 slots;
         a sixth call per round would overwrite it while in use. */
      const char* id = Id("%s.r%d", cases[i].id, kReservedValues[r]);
      ExpectInt(Id("%s.init", id), kInitNoDirectory, CallInitDB(cases[i].path, kReservedValues[r]));
      /* The box quotes the path as it was passed, so the trailing backslash stays, and the empty
         path leaves nothing between the two texts. */
      ExpectMessages(
          Id("%s.box", id),
          Id(QBX_TEXT_DIRECTORY_BEFORE "%s" QBX_TEXT_DIRECTORY_AFTER "\n", cases[i].path));
      /* A missing directory must leave the library closed, unlike a failed remote open, after
         which ExecDB no longer answers kNotOpen. */
      ExpectInt(Id("%s.still_closed", id), kNotOpen, CallExecDB(0, kCreateStatement));
    }
  }
  ExpectInt("close", 1, CallCloseDB());
}

void LocalLifecycleScenario(void) {
  char data[MAX_PATH];
  MakeScenarioFolder("data", data);
  char destination[MAX_PATH];
  MakeScenarioFolder("out", destination);
  ExpectInt("server_types", 1, CallSetAllServerTypes(1));
  /* Each round opens the folder again after the previous round closed it. */
  for (int r = 0; r < QBX_RESERVED_COUNT; ++r) {
    const int reserved = kReservedValues[r];
    const char* id = Id("r%d", reserved);
    ExpectInt(Id("%s.init", id), kInitOpened, CallInitDB(data, reserved));
    ExpectMessages(Id("%s.init_no_box", id), "");
    ExpectText(Id("%s.error_text_open", id), QBX_TEXT_EDIT, CallGetLastErrorDB());
    /* A second open without a close is turned down even for the same folder; the close below is
       what lets the next round open it. */
    ExpectInt(Id("%s.init_again", id), kInitFailed, CallInitDB(data, reserved));
    ExpectMessages(Id("%s.init_again_box", id), QBX_TEXT_INIT_ALREADY_DONE "\n");
    ExpectInt(Id("%s.close", id), 1, CallCloseDB());
    ExpectText(Id("%s.error_text_closed", id), QBX_TEXT_ALREADY_CLOSED, CallGetLastErrorDB());
    ExpectOperationsRefused(Id("%s.closed", id), reserved, destination);
    ExpectInt(Id("%s.close_again", id), 1, CallCloseDB());
  }
}

/* The data directory as hosts write it: with a trailing backslash, relative to the current
 * folder, with forward slashes. */
void DataDirectoryFormsScenario(void) {
  char data[MAX_PATH];
  MakeScenarioFolder("data", data);
  char forward[MAX_PATH];
  snprintf(forward, sizeof forward, "%s", data);
  for (char* p = forward; *p != '\0'; ++p) {
    if (*p == '\\') *p = '/';
  }
  char previous_folder[MAX_PATH];
  GetCurrentDirectoryA(sizeof previous_folder, previous_folder);
  /* The relative cases resolve against the current folder, so "data" and its variants reach the
     folder made above. */
  SetCurrentDirectoryA(ScenarioDir());
  const struct {
    const char* id;
    const char* path;
  } cases[] = {
      {"trailing_backslash", Id("%s\\", data)},
      {"relative", "data"},
      {"relative_dot", ".\\data"},
      {"relative_trailing_backslash", "data\\"},
      {"forward_slashes", forward},
  };
  CallSetAllServerTypes(1);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    ExpectInt(Id("%s.init", cases[i].id), kInitOpened, CallInitDB(cases[i].path, 0));
    ExpectMessages(Id("%s.no_box", cases[i].id), "");
    ExpectInt(Id("%s.close", cases[i].id), 1, CallCloseDB());
  }
  /* The current folder is process-wide, and Windows does not remove a folder that is a process's
     current one, so FinishRun could not delete the work folder without this. */
  SetCurrentDirectoryA(previous_folder);
}

/* InitDll leaves only the remote server type; with nothing listening the open fails, but the
 * library stays initialised (open, not connected) until CloseDB. */
void RemoteWithoutServerScenario(void) {
  char data[MAX_PATH];
  MakeScenarioFolder("data", data);
  const char* address = PointServerAtClosedPort();
  /* Allowing the local server first gives InitDll something to take away; otherwise the failed
     open would not show its effect. */
  CallSetAllServerTypes(1);
  for (int r = 0; r < QBX_RESERVED_COUNT; ++r) {
    const int reserved = kReservedValues[r];
    const char* id = Id("r%d", reserved);
    ExpectInt(Id("%s.init_dll", id), 1, CallInitDll(reserved));
    ExpectInt(Id("%s.init", id), kInitFailed, CallInitDB(data, reserved));
    const char* box = TakeMessages();
    ExpectPrefix(Id("%s.box", id), QBX_TEXT_INIT_DB_ERROR, box);
    ExpectContains(Id("%s.box_names_server", id), Id("remote server at %s", address), box);
    ExpectText(Id("%s.error_text", id), QBX_TEXT_EDIT, CallGetLastErrorDB());
    ExpectInt(Id("%s.init_again", id), kInitFailed, CallInitDB(data, reserved));
    ExpectMessages(Id("%s.init_again_box", id), QBX_TEXT_INIT_ALREADY_DONE "\n");
    /* ExecDB fails with kInitFailed here, not kNotOpen, and its error goes to getLastErrorDB, not
       to a box. */
    ExpectInt(Id("%s.exec", id), kInitFailed, CallExecDB(reserved, kCreateStatement));
    ExpectContains(Id("%s.exec_error_text", id), Id("remote server at %s", address),
                   CallGetLastErrorDB());
    ExpectMessages(Id("%s.exec_no_box", id), "");
    ExpectInt(Id("%s.close", id), 1, CallCloseDB());
    ExpectText(Id("%s.error_text_closed", id), QBX_TEXT_ALREADY_CLOSED, CallGetLastErrorDB());
    ExpectInt(Id("%s.select_closed", id), kNotOpen,
              CallSelectDB(reserved, "SELECT 1", data, (char[32]){"R.DBF"}));
  }
  ExpectTrue(FolderIsEmpty(data), "data_untouched", "files appeared in %s", data);
}
