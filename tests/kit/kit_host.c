/* A host of the release kit built by a second toolchain: clang for i686-pc-windows-msvc, linked by
 * lld-link against the kit's quilbrexAds.lib, with no C runtime (only kernel32, declared here). It
 * runs the typical job in a fresh folder of the working directory and prints one line per check;
 * the exit code is the number of failed checks. QBX_KIT_VERSION names the expected DLL version. */
#include "quilbrexAds.h"

typedef void* Handle;
typedef unsigned long Dword;

/* On 32-bit x86, stdcall makes the callee pop its arguments and is part of the symbol's decorated
   name, so a declaration without it would neither link nor balance the stack. */
#define KERNEL32 __declspec(dllimport) __stdcall
KERNEL32 Handle GetStdHandle(Dword which);
KERNEL32 int WriteFile(Handle file, const void* data, Dword size, Dword* written, void* overlapped);
KERNEL32 void ExitProcess(unsigned code);
KERNEL32 Dword GetCurrentDirectoryA(Dword size, char* buffer);
KERNEL32 int CreateDirectoryA(const char* path, void* security);
KERNEL32 Dword GetFileAttributesA(const char* path);
KERNEL32 Dword GetEnvironmentVariableA(const char* name, char* buffer, Dword size);
KERNEL32 int SetEnvironmentVariableA(const char* name, const char* value);
KERNEL32 Dword GetModuleFileNameA(Handle module, char* buffer, Dword size);
KERNEL32 Handle GetModuleHandleA(const char* name);
/* These three are exported by version.dll, not kernel32, so the link needs that import library as
   well. */
__declspec(dllimport) Dword __stdcall GetFileVersionInfoSizeA(const char* path, Dword* handle);
__declspec(dllimport) int __stdcall GetFileVersionInfoA(const char* path, Dword handle, Dword size,
                                                        void* data);
__declspec(dllimport) int __stdcall VerQueryValueA(const void* block, const char* sub_block,
                                                   void** value, unsigned* length);

/* The compiler may call these for array initialisers; there is no C runtime to supply them. */
void* memset(void* to, int value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) ((unsigned char*)to)[i] = (unsigned char)value;
  return to;
}
void* memcpy(void* to, const void* from, unsigned size) {
  for (unsigned i = 0; i < size; ++i) ((unsigned char*)to)[i] = ((const unsigned char*)from)[i];
  return to;
}

enum { kDirectory = 0x10, kPathSize = 520 };
static const Dword kStdOutput = (Dword)-11;
static const Dword kNoFile = 0xFFFFFFFFu;

/* Raised only by Check; KitMain returns it as the exit code. */
static int failures;

static unsigned Length(const char* text) {
  unsigned n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

/* A null text equals only another null. */
static int Same(const char* a, const char* b) {
  if (a == 0 || b == 0) return a == b;
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

/* Tries each start position in turn. A null or empty text contains nothing, not even an empty
   part. */
static int Contains(const char* text, const char* part) {
  if (text == 0) return 0;
  for (; *text != '\0'; ++text) {
    unsigned i = 0;
    while (part[i] != '\0' && text[i] == part[i]) ++i;
    if (part[i] == '\0') return 1;
  }
  return 0;
}

static void Print(const char* text) {
  Dword written = 0;
  WriteFile(GetStdHandle(kStdOutput), text, Length(text), &written, 0);
}

/* Joins up to three texts into out (size kPathSize), cutting nothing silently: too long fails. */
static const char* Join(char* out, const char* a, const char* b, const char* c) {
  const char* parts[3] = {a, b, c};
  unsigned n = 0;
  for (int i = 0; i < 3; ++i) {
    /* A null part is skipped, so callers with fewer than three texts pass 0. */
    for (const char* p = parts[i]; p != 0 && *p != '\0'; ++p) {
      /* Keeps one byte for the terminator: 519 characters pass, and the 520th ends the process
         with code 100. */
      if (n + 1 >= kPathSize) ExitProcess(100);
      out[n++] = *p;
    }
  }
  out[n] = '\0';
  return out;
}

static void Number(char* out, long value) {
  char digits[16];
  int n = 0;
  /* Negating as unsigned also covers the lowest long, whose magnitude does not fit in a long:
     -2147483648 gives 2147483648. */
  unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
  /* Digits come out lowest first and are written back in reverse. The body runs at least once, so
     0 gives "0" and not an empty text. */
  do {
    digits[n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

/* The detail is printed only on failure, so callers can pass it whatever the outcome; null leaves
   it out. */
static void Check(const char* id, int ok, const char* detail) {
  Print(ok ? "ok   " : "FAIL ");
  Print(id);
  if (!ok && detail != 0) {
    Print(": ");
    Print(detail);
  }
  Print("\r\n");
  if (!ok) ++failures;
}

static void CheckCode(const char* id, int expected, int got) {
  /* An int takes at most 11 characters with its sign, so both buffers have room to spare. */
  char text[64], number[16];
  Number(number, got);
  Check(id, got == expected, Join(text, "got ", number, 0));
}

/* Pass kDirectory for a folder or 0 for a file. The kNoFile test is needed because that value has
   every bit set and would otherwise look like a folder. */
static int Exists(const char* path, Dword kind) {
  const Dword attributes = GetFileAttributesA(path);
  return attributes != kNoFile && (attributes & kDirectory) == kind;
}

/* The DLL's fixed file version, as "MAJOR.MINOR.PATCH", against QBX_KIT_VERSION. */
static void CheckVersion(void) {
  /* Static because a stack frame larger than a page needs a probe helper on this target, which
     normally comes from the C runtime. VerQueryValueA also returns a pointer into this block. */
  static char block[8192];
  char expected[32], dll[kPathSize], got[64], number[16];
  if (GetEnvironmentVariableA("QBX_KIT_VERSION", expected, sizeof expected) == 0) {
    Check("version", 0, "QBX_KIT_VERSION is not set");
    return;
  }
  /* Asks for the module already loaded, so the version checked is that of the DLL in use, from
     whichever folder it was loaded. */
  GetModuleFileNameA(GetModuleHandleA("quilbrexAds.dll"), dll, sizeof dll);
  Dword ignored = 0;
  const Dword size = GetFileVersionInfoSizeA(dll, &ignored);
  struct Fixed {
    Dword signature, struct_version, file_ms, file_ls;
  }* fixed = 0;
  unsigned fixed_size = 0;
  /* The order matters: the size is checked against the block before it is filled, and the block is
     filled before it is queried. */
  if (size == 0 || size > sizeof block || !GetFileVersionInfoA(dll, 0, size, block) ||
      !VerQueryValueA(block, "\\", (void**)&fixed, &fixed_size) || fixed == 0) {
    Check("version", 0, Join(got, "no version resource in ", dll, 0));
    return;
  }
  char* end = got;
  /* Each word packs two 16-bit numbers. For example, file_ms 0x00010004 and file_ls 0x00020000
     give 1, 4 and 2, so "1.4.2"; the low half of file_ls is not compared. */
  const Dword parts[3] = {fixed->file_ms >> 16, fixed->file_ms & 0xffff, fixed->file_ls >> 16};
  for (int i = 0; i < 3; ++i) {
    Number(number, (long)parts[i]);
    Join(end, number, i < 2 ? "." : 0, 0);
    /* Moves to the terminator just written, so the next number is appended there. */
    end += Length(end);
  }
  char detail[128];
  Check("version", Same(got, expected), Join(detail, got, " in the DLL, expected ", expected));
}

/* With no C runtime there is no argc or argv, and each way out is ExitProcess. The checks depend
   on their order, as each uses the database state and files left by those before it. */
void __stdcall KitMain(void) {
  char cwd[kPathSize], run[kPathSize], data[kPathSize], out[kPathSize], log[kPathSize];
  char path[kPathSize];
  if (GetCurrentDirectoryA(sizeof cwd, cwd) == 0) ExitProcess(101);
  Join(run, cwd, "\\kit_run", 0);
  Join(data, run, "\\data", 0);
  Join(out, run, "\\out", 0);
  /* CreateDirectoryA makes one level at a time, so run comes first. It also fails on an existing
     folder, so a leftover kit_run stops the job before old files could satisfy the checks; nothing
     here removes the folder. */
  if (!CreateDirectoryA(run, 0) || !CreateDirectoryA(data, 0) || !CreateDirectoryA(out, 0)) {
    Print(
        "FAIL setup: cannot create kit_run\\data and kit_run\\out (left from a previous run?)\r\n");
    ExitProcess(102);
  }
  /* Set before the first library call, so that messages go to the log and no box waits for a
     click. */
  SetEnvironmentVariableA("QUILBREX_MESSAGE_LOG", Join(log, run, "\\messages.log", 0));

  CheckVersion();
  CheckCode("InitDll", 1, InitDll(0));
  CheckCode("SetAllServerTypes", 1, SetAllServerTypes(1));
  CheckCode("InitDB", 103, InitDB(data, 0));
  CheckCode("ExecDB.create", 1,
            ExecDB(0,
                   "CREATE TABLE customers (id INTEGER, name CHAR(20), city CHAR(20), "
                   "note MEMO, active LOGICAL)"));
  CheckCode("ExecDB.insert", 1,
            ExecDB(0,
                   "INSERT INTO customers VALUES (1, 'Ann', 'Leeds', 'first', FALSE); "
                   "INSERT INTO customers VALUES (2, 'Bob', 'York', 'second', FALSE)"));
  CheckCode("ExecDB.update", 1,
            ExecDB(0, "UPDATE customers SET active = TRUE WHERE city = 'Leeds'"));

  /* The buffer passes the wanted table name in and brings another name back. As customers has a
     MEMO column, the result is a DBF with an FPT beside it, and the name expected back is the
     FPT's. */
  char file_name[260] = "RESULT.DBF";
  CheckCode("SelectDB", 1, SelectDB(0, "SELECT * FROM customers", out, file_name));
  Check("SelectDB.buffer", Same(file_name, "RESULT.FPT"), file_name);
  /* Join fills path before Check runs, so the detail shows the full path that was looked for. */
  Check("SelectDB.dbf", Exists(Join(path, out, "\\RESULT.DBF", 0), 0), path);
  Check("SelectDB.fpt", Exists(Join(path, out, "\\RESULT.FPT", 0), 0), path);

  CheckCode("CopyDB", 1, CopyDB(0, "customers", out, "EMPTY.qdt"));
  Check("CopyDB.file", Exists(Join(path, out, "\\EMPTY.qdt", 0), 0), path);

  CheckCode("ExecDB.missing_table", -1, ExecDB(0, "DELETE FROM nowhere"));
  /* Read right after the failed statement, while its error is still the last one. */
  const char* text = getLastErrorDB();
  Check("getLastErrorDB.failure", Contains(text, "DbQuery1: Error 6002"), text);

  /* The checks from here on need the closed state: the fixed text of getLastErrorDB, then -99 for
     a statement without an open database. */
  CheckCode("CloseDB", 1, CloseDB());
  Check("getLastErrorDB.closed", Same(getLastErrorDB(), "QuilbrexDB already closed !"),
        getLastErrorDB());
  CheckCode("ExecDB.closed", -99, ExecDB(0, "SELECT 1"));
  /* The folder none is never created, so opening must give -2, distinct from the -99 of a closed
     database. */
  CheckCode("InitDB.no_directory", -2, InitDB(Join(path, run, "\\none", 0), 0));

  Print(failures == 0 ? "kit host: all checks passed\r\n" : "kit host: some checks failed\r\n");
  /* Zero means that all checks passed. The setup codes 100 to 102 lie above the number of checks,
     so they cannot be mistaken for a count. */
  ExitProcess((unsigned)failures);
}
