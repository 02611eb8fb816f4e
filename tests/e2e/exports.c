/* Loads quilbrexAds.dll and calls its exports the way a Windows host does: by name through
 * LoadLibraryA/GetProcAddress, as stdcall. Every call goes through a small assembly thunk that
 * pushes the arguments, calls, and measures how far the stack pointer moved, so an export with
 * the wrong calling convention or argument size fails the case instead of corrupting the host. */
#include "exports.h"

#include <stdint.h>
#include <windows.h>

#include "library/quilbrexAds.h"
#include "runner.h"

#if !defined(__i386__)
#error "the stack-checking thunk is written for 32-bit x86"
#endif

/* int32_t QbxCallStdcall(const void* fn, const int32_t* args, int count, int32_t* delta)
 * A cdecl helper: pushes args[count-1] .. args[0], calls fn, stores (stack pointer after the call
 * minus stack pointer before the pushes) in *delta, restores the stack and returns fn's EAX. */
int32_t QbxCallStdcall(const void* fn, const int32_t* args, int count, int32_t* delta);
__asm__(
    ".text\n"
    ".globl _QbxCallStdcall\n"
    ".def _QbxCallStdcall; .scl 2; .type 32; .endef\n"
    "_QbxCallStdcall:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 16(%ebp), %ecx\n" /* count */
    "  movl 12(%ebp), %esi\n" /* args */
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  call *8(%ebp)\n"
    "  leal -12(%ebp), %edx\n" /* the stack pointer before the pushes */
    "  movl %esp, %ecx\n"
    "  subl %edx, %ecx\n"
    "  movl 20(%ebp), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  leal -12(%ebp), %esp\n" /* undo whatever the callee left or took */
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

/* The host's function types must be the public header's, calling convention included (the
 * declarations are only examined, never called, so nothing is imported through them). */
#define EXPECT_HEADER_TYPE(name, type)                                  \
  _Static_assert(__builtin_types_compatible_p(__typeof__(&name), type), \
                 #name " differs between quilbrexAds.h and this host")
EXPECT_HEADER_TYPE(getLastErrorDB, GetLastErrorDBFn);
EXPECT_HEADER_TYPE(CloseDB, CloseDBFn);
EXPECT_HEADER_TYPE(CopyDB, CopyDBFn);
EXPECT_HEADER_TYPE(ExecDB, ExecDBFn);
EXPECT_HEADER_TYPE(SelectDB, SelectDBFn);
EXPECT_HEADER_TYPE(InitDB, InitDBFn);
EXPECT_HEADER_TYPE(SetAllServerTypes, SetAllServerTypesFn);
EXPECT_HEADER_TYPE(InitDll, InitDllFn);

enum Export {
  kGetLastErrorDB,
  kCloseDB,
  kCopyDB,
  kExecDB,
  kSelectDB,
  kInitDB,
  kSetAllServerTypes,
  kInitDll,
  kExportCount
};

typedef struct ExportInfo {
  const char* name;
  int ordinal;
  int argument_count; /* every argument is 4 bytes */
} ExportInfo;

static const ExportInfo kExports[kExportCount] = {
    {"getLastErrorDB", 1, 0},
    {"CloseDB", 2, 0},
    {"CopyDB", 3, 4},
    {"ExecDB", 4, 2},
    {"SelectDB", 5, 4},
    {"InitDB", 6, 2},
    {"SetAllServerTypes", 7, 1},
    {"InitDll", 8, 1},
};

static FARPROC g_address[kExportCount];
static int g_last_delta;
static char g_dll_path[MAX_PATH];

int LoadExports(const char* dll_name) {
  HMODULE dll = LoadLibraryA(dll_name);
  if (dll == NULL) {
    Fail(Id("load.%s", dll_name), "LoadLibraryA failed with error %lu", GetLastError());
    return 0;
  }
  GetModuleFileNameA(dll, g_dll_path, sizeof g_dll_path);
  Pass(Id("load.%s from %s", dll_name, g_dll_path));
  int complete = 1;
  for (int i = 0; i < kExportCount; ++i) {
    const ExportInfo* e = &kExports[i];
    FARPROC by_name = GetProcAddress(dll, e->name);
    FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(e->ordinal));
    if (by_name == NULL || by_ordinal == NULL) {
      Fail(Id("resolve.%s", e->name), "by name %p, by ordinal %d %p", (void*)by_name, e->ordinal,
           (void*)by_ordinal);
      complete = 0;
    } else {
      ExpectTrue(by_name == by_ordinal, Id("resolve.%s", e->name), "by name %p, by ordinal %d %p",
                 (void*)by_name, e->ordinal, (void*)by_ordinal);
    }
    g_address[i] = by_name != NULL ? by_name : by_ordinal;
  }
  return complete;
}

int LastStackDelta(void) { return g_last_delta; }

const char* LoadedDllPath(void) { return g_dll_path; }

/* Calls an export with its arguments; a moved stack pointer fails the running case. */
static int32_t Invoke(enum Export which, const int32_t* args, int count) {
  const ExportInfo* e = &kExports[which];
  if (count != e->argument_count) {
    Fail(Id("call.%s", e->name), "host passes %d arguments, the export takes %d", count,
         e->argument_count);
  }
  int32_t delta = 0;
  const int32_t result = QbxCallStdcall((const void*)g_address[which], args, count, &delta);
  g_last_delta = delta;
  if (delta != 0) {
    Fail(Id("stack.%s", e->name),
         "the stack pointer moved by %d bytes over the call (stdcall leaves 0)", (int)delta);
  }
  return result;
}

#define ARG(x) ((int32_t)(intptr_t)(x))

const char* CallGetLastErrorDB(void) {
  return (const char*)(intptr_t)Invoke(kGetLastErrorDB, NULL, 0);
}

int CallCloseDB(void) { return Invoke(kCloseDB, NULL, 0); }

int CallCopyDB(int reserved, const char* table_name, const char* destination_directory,
               const char* file_name) {
  const int32_t args[] = {ARG(reserved), ARG(table_name), ARG(destination_directory),
                          ARG(file_name)};
  return Invoke(kCopyDB, args, 4);
}

int CallExecDB(int reserved, const char* statement) {
  const int32_t args[] = {ARG(reserved), ARG(statement)};
  return Invoke(kExecDB, args, 2);
}

int CallSelectDB(int reserved, const char* statement, const char* destination_directory,
                 char* file_name) {
  const int32_t args[] = {ARG(reserved), ARG(statement), ARG(destination_directory),
                          ARG(file_name)};
  return Invoke(kSelectDB, args, 4);
}

int CallInitDB(const char* data_directory, int reserved) {
  const int32_t args[] = {ARG(data_directory), ARG(reserved)};
  return Invoke(kInitDB, args, 2);
}

int CallSetAllServerTypes(int value) {
  const int32_t args[] = {ARG(value)};
  return Invoke(kSetAllServerTypes, args, 1);
}

int CallInitDll(int reserved) {
  const int32_t args[] = {ARG(reserved)};
  return Invoke(kInitDll, args, 1);
}
