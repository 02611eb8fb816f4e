/* Reading back what the library wrote, on the host's side: folder listings through Win32, and a
 * DBF reader of its own that finds the fields by walking the descriptors up to their terminator
 * and places each field by adding up the lengths before it, as any xBase reader does. */
#include "result_files.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "exports.h"
#include "runner.h"

/* Reads the library's output back and hands the scenarios plain values to compare. ReadDbf loads a
   table whole and counts its fields, DbfFields and DbfValue then work on those bytes, and FreeDbf
   releases them; the texts those two return are copies in Id slots and outlive the table.
   QueryValue runs the whole chain for one statement, from SelectDB to the first value. */
enum {
  kDbfHeaderSize = 32,
  kDescriptorSize = 32,
  kDescriptorEnd = 0x0D,
  kFieldNameSize = 11,
};

int FileExists(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

/* The names collect in one static buffer that the next call overwrites; a folder that cannot be
   listed gives "". */
const char* OtherFiles(const char* dir, const char* except) {
  static char names[1024];
  names[0] = '\0';
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(JoinPath(dir, "*"), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (_stricmp(entry.cFileName, except) == 0) continue;
    /* An open session's main file: a temporary name without an extension. */
    if (entry.cFileName[0] == '~' && strchr(entry.cFileName, '.') == NULL) continue;
    strncat(names, entry.cFileName, sizeof names - strlen(names) - 2);
    strcat(names, " ");
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return names;
}

unsigned char* ReadWholeFile(const char* path, size_t* size) {
  *size = 0;
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  unsigned char* bytes = NULL;
  long length = -1;
  if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
  if (length >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    /* The extra byte keeps the request above zero, so an empty file gives a non-null buffer; it is
       not set to anything. */
    bytes = (unsigned char*)malloc((size_t)length + 1);
    if (bytes != NULL && fread(bytes, 1, (size_t)length, f) == (size_t)length) {
      *size = (size_t)length;
    } else {
      free(bytes);
      bytes = NULL;
    }
  }
  fclose(f);
  return bytes;
}

static unsigned Little16(const unsigned char* p) { return p[0] | (unsigned)p[1] << 8; }
static unsigned long Little32(const unsigned char* p) {
  return p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 | (unsigned long)p[3] << 24;
}

/* FreeDbf is due whatever `valid` says, because the bytes stay attached when a check fails. */
DbfFile ReadDbf(const char* path) {
  DbfFile dbf;
  memset(&dbf, 0, sizeof dbf);
  dbf.bytes = ReadWholeFile(path, &dbf.size);
  if (dbf.bytes == NULL || dbf.size < kDbfHeaderSize) return dbf;
  dbf.records = Little32(dbf.bytes + 4);
  dbf.header_length = Little16(dbf.bytes + 8);
  dbf.record_length = Little16(dbf.bytes + 10);
  size_t at = kDbfHeaderSize;
  /* Two fields put descriptors at 32 and 64 and the terminator at 96, so `at` ends there with a
     count of 2. */
  while (at < dbf.size && dbf.bytes[at] != kDescriptorEnd) {
    if (at + kDescriptorSize > dbf.size) return dbf;
    ++dbf.field_count;
    at += kDescriptorSize;
  }
  /* Running off the end of the file without meeting the terminator leaves `at` equal to the size,
     and the table invalid. */
  dbf.valid = at < dbf.size && dbf.header_length <= dbf.size;
  return dbf;
}

void FreeDbf(DbfFile* dbf) {
  free(dbf->bytes);
  memset(dbf, 0, sizeof *dbf);
}

static const unsigned char* Descriptor(const DbfFile* dbf, int i) {
  return dbf->bytes + kDbfHeaderSize + (size_t)i * kDescriptorSize;
}

const char* DbfFields(const DbfFile* dbf) {
  char text[1024];
  size_t used = 0;
  text[0] = '\0';
  for (int i = 0; i < dbf->field_count && used < sizeof text; ++i) {
    const unsigned char* d = Descriptor(dbf, i);
    /* snprintf returns the length it wanted, so `used` can pass the buffer size on truncation; the
       loop condition then stops before the remaining size would wrap. */
    used += snprintf(text + used, sizeof text - used, "%s%.11s %c %u.%u", i == 0 ? "" : ", ",
                     (const char*)d, d[11], d[16], d[17]);
  }
  return Id("%s", text);
}

const char* DbfValue(const DbfFile* dbf, unsigned long record, const char* field) {
  if (!dbf->valid || record >= dbf->records) return NULL;
  size_t offset = 1; /* after the deletion flag */
  for (int i = 0; i < dbf->field_count; ++i) {
    const unsigned char* d = Descriptor(dbf, i);
    const size_t length = d[16];
    if (strncmp((const char*)d, field, kFieldNameSize) == 0) {
      /* With fields of 11 and 10, a 97-byte header and 22-byte records, the second field of record
         1 starts at 97 + 22 + 12 = 131. */
      const size_t start = dbf->header_length + record * dbf->record_length + offset;
      if (start + length > dbf->size) return NULL;
      const char* p = (const char*)dbf->bytes + start;
      size_t n = length;
      while (n > 0 && p[n - 1] == ' ') --n;
      while (n > 0 && *p == ' ') ++p, --n;
      return Id("%.*s", (int)n, p);
    }
    offset += length;
  }
  return NULL;
}

const char* QueryValue(const char* id, const char* statement) {
  static int next;
  char folder[MAX_PATH];
  NewScenarioFolder("query", folder);
  char file_name[32];
  /* A new number each time avoids a name already in the folder, which SelectDB does not overwrite. */
  snprintf(file_name, sizeof file_name, "Q%d.DBF", ++next);
  char table[MAX_PATH];
  /* The path is built before the call, since SelectDB may rewrite file_name. */
  snprintf(table, sizeof table, "%s", JoinPath(folder, file_name));
  const int result = CallSelectDB(0, statement, folder, file_name);
  if (result != 1) {
    Fail(id, "SelectDB of \"%s\" returned %d: %s", statement, result, CallGetLastErrorDB());
    return NULL;
  }
  DbfFile dbf = ReadDbf(table);
  const char* value = NULL;
  if (dbf.valid && dbf.field_count > 0 && dbf.records > 0) {
    char name[kFieldNameSize + 1];
    snprintf(name, sizeof name, "%.11s", (const char*)Descriptor(&dbf, 0));
    value = DbfValue(&dbf, 0, name);
  }
  if (value == NULL) Fail(id, "no first value in the result of \"%s\"", statement);
  FreeDbf(&dbf);
  return value;
}
