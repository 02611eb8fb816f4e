/* The floor of an export: what any program that reads a table with SQLite and writes its bytes
 * must spend. Scans every column of every row of TABLE in the SQLite database DB (each value read
 * as text, or as a blob when it is one), writes BYTES bytes to OUT in 1 MiB writes spread over the
 * scan as the rows go by (the size of our export's files, so the same bytes reach the disk), and
 * then flushes OUT. Prints the seconds of the scan and the writes, and of the flush alone.
 *   qbx_export_floor DB TABLE BYTES OUT */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "sqlite3.h"

enum { kChunk = 1 << 20 };

static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static int WriteChunk(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t done = write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    data += done;
    size -= (size_t)done;
  }
  return 1;
}

int main(int argc, char** argv) {
  sqlite3* db = NULL;
  sqlite3_stmt* statement = NULL;
  char sql[256];
  static char chunk[kChunk];
  long long bytes, written = 0, rows = 0, total_rows;
  unsigned long long touched = 0;
  double start, scanned, flushed;
  int fd, columns, status;
  if (argc != 5 || (bytes = atoll(argv[3])) < 0) {
    fprintf(stderr, "usage: qbx_export_floor DB TABLE BYTES OUT\n");
    return 2;
  }
  memset(chunk, ' ', sizeof chunk);
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
    fprintf(stderr, "qbx_export_floor: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  /* The count is not timed: it only spreads the writes over the rows. */
  snprintf(sql, sizeof sql, "SELECT count(*) FROM \"%s\"", argv[2]);
  if (sqlite3_prepare_v2(db, sql, -1, &statement, NULL) != SQLITE_OK ||
      sqlite3_step(statement) != SQLITE_ROW) {
    fprintf(stderr, "qbx_export_floor: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  total_rows = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  fd = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    perror("qbx_export_floor: open");
    return 1;
  }
  snprintf(sql, sizeof sql, "SELECT * FROM \"%s\"", argv[2]);
  start = Now();
  if (sqlite3_prepare_v2(db, sql, -1, &statement, NULL) != SQLITE_OK) {
    fprintf(stderr, "qbx_export_floor: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  columns = sqlite3_column_count(statement);
  while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
    int c;
    long long due;
    for (c = 0; c < columns; ++c) {
      const unsigned char* value = sqlite3_column_type(statement, c) == SQLITE_BLOB
                                       ? (const unsigned char*)sqlite3_column_blob(statement, c)
                                       : sqlite3_column_text(statement, c);
      const int size = sqlite3_column_bytes(statement, c);
      if (value != NULL && size > 0) touched += value[0] + value[size - 1];
    }
    ++rows;
    due = total_rows > 0 ? bytes * rows / total_rows : bytes;
    while (due - written >= kChunk) {
      if (!WriteChunk(fd, chunk, kChunk)) {
        perror("qbx_export_floor: write");
        return 1;
      }
      written += kChunk;
    }
  }
  if (status != SQLITE_DONE) {
    fprintf(stderr, "qbx_export_floor: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  if (!WriteChunk(fd, chunk, (size_t)(bytes - written))) {
    perror("qbx_export_floor: write");
    return 1;
  }
  scanned = Now();
  if (fsync(fd) != 0 || close(fd) != 0) {
    perror("qbx_export_floor: fsync");
    return 1;
  }
  flushed = Now();
  sqlite3_finalize(statement);
  sqlite3_close(db);
  printf("%.3f %.3f %lld %llu\n", scanned - start, flushed - scanned, rows, touched % 10);
  return 0;
}
