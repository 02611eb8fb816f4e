/* The cost of a statement against the number of tables in the data directory, through the
 * exports as a host calls them: InitDB, a one-row UPDATE and CloseDB; and a one-row SelectDB on
 * an open database. Two data directories that differ only in how many tables they hold are timed
 * in turn, round after round, so that a change of the machine's load falls on both; prints the
 * median of each and the ratio. Built natively and as a Windows program (run under Wine).
 *   qbx_tables_bench FEW_DIR MANY_DIR DEST_DIR ROUNDS
 * Each data directory holds a table t0 (id INTEGER, n INTEGER) with the row id 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "drivers.h"
#include "quilbrexAds.h"

static int Fail(const char* what, const char* dir) {
  fprintf(stderr, "qbx_tables_bench: %s in %s failed: %s\n", what, dir, getLastErrorDB());
  CloseDB();
  return 0;
}

/* Seconds of InitDB + UPDATE + CloseDB; below 0 on failure. */
static double OpenUpdateClose(const char* dir) {
  const double start = Now();
  if (InitDB(dir, 0) != 103) return Fail("InitDB", dir) - 1.0;
  if (ExecDB(0, "UPDATE t0 SET n = n + 1 WHERE id = 1") != 1) return Fail("UPDATE", dir) - 1.0;
  if (CloseDB() != 1) return Fail("CloseDB", dir) - 1.0;
  return Now() - start;
}

/* Seconds of one SelectDB of one row on an open database, the result removed afterwards; below 0
 * on failure. */
static double SelectOne(const char* dir, const char* dest) {
  char file_name[16];
  double start, seconds;
  if (InitDB(dir, 0) != 103) return Fail("InitDB", dir) - 1.0;
  strcpy(file_name, "ONE.DBF");
  start = Now();
  if (SelectDB(0, "SELECT * FROM t0 WHERE id = 1", dest, file_name) != 1) {
    return Fail("SelectDB", dir) - 1.0;
  }
  seconds = Now() - start;
  RemoveResult(dest, "ONE.DBF");
  RemoveResult(dest, "ONE.FPT");
  if (CloseDB() != 1) return Fail("CloseDB", dir) - 1.0;
  return seconds;
}

int main(int argc, char** argv) {
  const char* dirs[2];
  const char* dest;
  double* times[2][2];
  int rounds, round, d, kind;
  if (argc != 5 || (rounds = atoi(argv[4])) < 1) {
    fprintf(stderr, "usage: qbx_tables_bench FEW_DIR MANY_DIR DEST_DIR ROUNDS\n");
    return 2;
  }
  dirs[0] = argv[1];
  dirs[1] = argv[2];
  dest = argv[3];
  SetAllServerTypes(1);
  for (d = 0; d < 2; ++d) {
    for (kind = 0; kind < 2; ++kind) {
      times[d][kind] = malloc(sizeof(double) * (size_t)rounds);
      if (times[d][kind] == NULL) return 1;
    }
  }
  /* One untimed round first: the files and the directories are in the cache for both. */
  for (round = -1; round < rounds; ++round) {
    for (d = 0; d < 2; ++d) {
      const double update = OpenUpdateClose(dirs[d]);
      const double select = update < 0 ? -1 : SelectOne(dirs[d], dest);
      if (update < 0 || select < 0) return 1;
      if (round >= 0) {
        times[d][0][round] = update;
        times[d][1][round] = select;
      }
    }
  }
  for (kind = 0; kind < 2; ++kind) {
    const double few = Median(times[0][kind], rounds) * 1e3;
    const double many = Median(times[1][kind], rounds) * 1e3;
    printf("%-32s %9.3f ms %9.3f ms %7.2fx\n",
           kind == 0 ? "InitDB + UPDATE + CloseDB" : "SelectDB of one row", few, many, many / few);
  }
  return 0;
}
