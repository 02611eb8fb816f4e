/* What the scenarios read back from the files the library wrote: folder listings, and DBF tables
 * parsed just far enough to check their header, their field descriptors and the values of their
 * records, with no code of the library's own. */
#ifndef QBX_TESTS_E2E_RESULT_FILES_H_
#define QBX_TESTS_E2E_RESULT_FILES_H_

#include <stddef.h>

int FileExists(const char* path);
/* The names of the files in `dir` other than `except` and an open session's own main file, each
   followed by a space ("" when none). */
const char* OtherFiles(const char* dir, const char* except);

/* A whole file in memory; null (size 0) when it cannot be read. The caller frees it. */
unsigned char* ReadWholeFile(const char* path, size_t* size);

/* A DBF table read whole. `valid` is 0 when the header or the descriptors do not fit in the
 * file; the other members are then 0 too. */
typedef struct DbfFile {
  unsigned char* bytes;
  size_t size;
  int valid;
  unsigned long records;
  unsigned header_length;
  unsigned record_length;
  int field_count;
} DbfFile;

DbfFile ReadDbf(const char* path);
void FreeDbf(DbfFile* dbf);
/* The descriptors as "NAME T length.decimals" separated by ", ": "ID N 11.0, NAME C 20.0". */
const char* DbfFields(const DbfFile* dbf);
/* The value of `field` in record `record` (0-based) without its padding spaces; null when there
 * is no such record or field. Valid for the next 64 calls of Id. */
const char* DbfValue(const DbfFile* dbf, unsigned long record, const char* field);

/* Runs `statement` through SelectDB into a fresh file of the scenario's folder "query" and
 * returns the first value of its first record, trimmed; null, after a failed case `id`, when the
 * query fails or has no rows. */
const char* QueryValue(const char* id, const char* statement);

#endif /* QBX_TESTS_E2E_RESULT_FILES_H_ */
