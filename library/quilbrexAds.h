/* quilbrexAds: eight flat functions to open a database in a data directory, run SQL, get a query's
 * result as a DBF table with its FPT memo file, execute statements, copy a table's structure, and
 * read the last error. Windows: 32-bit stdcall exports of quilbrexAds.dll, undecorated, at the
 * ordinals noted below. Linux: the same names in libquilbrexAds.so.
 *
 * Texts are NUL-terminated strings in the host's ANSI code page. Result codes:
 *    1 done                                 103 database opened and connected (InitDB)
 *   -1 failed (text: getLastErrorDB, or shown in a message box by InitDB/CloseDB)
 *   -2 the data directory does not exist   -98 moving the result table failed (SelectDB)
 *  -99 the database is not open
 * All calls must come from one thread. */
#ifndef QUILBREXADS_H_
#define QUILBREXADS_H_

#ifdef _WIN32
#define QBX_CALL __stdcall
#ifdef QBX_BUILDING_LIBRARY
#define QBX_API
#else
#define QBX_API __declspec(dllimport)
#endif
#else
#define QBX_CALL
#define QBX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 1: the text of the last error: the holder's text while the database is open, otherwise
 * "QuilbrexDB already closed !". Owned by the library; valid until the next call into it. */
QBX_API const char* QBX_CALL getLastErrorDB(void);
/* 2: closes the database; 1, or -1 after a message box. Harmless when nothing is open (1). */
QBX_API int QBX_CALL CloseDB(void);
/* 3: creates an empty table destinationDirectory\fileName with the structure of tableName
 * (a table's name, a file name NAME.qdt, or a path); 1, -1 or -99. */
QBX_API int QBX_CALL CopyDB(int reserved, const char* tableName, const char* destinationDirectory,
                            const char* fileName);
/* 4: executes a statement for its effect; 1, -1 or -99. */
QBX_API int QBX_CALL ExecDB(int reserved, const char* statement);
/* 5: runs a query and moves its result as destinationDirectory\fileName (a DBF table) with its
 * memo file; on success the last three characters of fileName become "FPT". 1, -1, -98 or -99. */
QBX_API int QBX_CALL SelectDB(int reserved, const char* statement, const char* destinationDirectory,
                              char* fileName);
/* 6: opens the database in dataDirectory; 103, -1 or -2. */
QBX_API int QBX_CALL InitDB(const char* dataDirectory, int reserved);
/* 7: value 1 makes the next InitDB use remote, local and Internet servers; any other value remote
 * servers only. Returns 1. */
QBX_API int QBX_CALL SetAllServerTypes(int value);
/* 8: turns the server-type switch off (remote only). Returns 1. */
QBX_API int QBX_CALL InitDll(int reserved);

#ifdef __cplusplus
}
#endif

#endif /* QUILBREXADS_H_ */
