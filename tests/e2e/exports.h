/* The host's view of quilbrexAds.dll: loads it by name, resolves the eight exports by name and by
 * ordinal, and calls them as stdcall functions through a thunk that checks the stack pointer.
 * A call that leaves the stack pointer moved is reported as a failure of the running case. */
#ifndef QBX_TESTS_E2E_EXPORTS_H_
#define QBX_TESTS_E2E_EXPORTS_H_

/* The exports as a host declares them. */
typedef const char*(__stdcall* GetLastErrorDBFn)(void);
typedef int(__stdcall* CloseDBFn)(void);
typedef int(__stdcall* CopyDBFn)(int reserved, const char* table_name,
                                 const char* destination_directory, const char* file_name);
typedef int(__stdcall* ExecDBFn)(int reserved, const char* statement);
typedef int(__stdcall* SelectDBFn)(int reserved, const char* statement,
                                   const char* destination_directory, char* file_name);
typedef int(__stdcall* InitDBFn)(const char* data_directory, int reserved);
typedef int(__stdcall* SetAllServerTypesFn)(int value);
typedef int(__stdcall* InitDllFn)(int reserved);

/* Loads the DLL and resolves every export, reporting each step as a case. Returns 0 when any
 * export is missing (nothing can be called then). */
int LoadExports(const char* dll_name);

/* The full path the DLL was loaded from. */
const char* LoadedDllPath(void);

/* The exports, called through the stack-checking thunk. */
const char* CallGetLastErrorDB(void);
int CallCloseDB(void);
int CallCopyDB(int reserved, const char* table_name, const char* destination_directory,
               const char* file_name);
int CallExecDB(int reserved, const char* statement);
int CallSelectDB(int reserved, const char* statement, const char* destination_directory,
                 char* file_name);
int CallInitDB(const char* data_directory, int reserved);
int CallSetAllServerTypes(int value);
int CallInitDll(int reserved);

/* The stack pointer's movement over the most recent call, in bytes (0 for a stdcall function
 * declared with the right arguments; -4 per argument for a cdecl one). */
int LastStackDelta(void);

#endif /* QBX_TESTS_E2E_EXPORTS_H_ */
