/* What the C drivers of the benchmarks share, natively and as Windows programs: a clock in
 * seconds, the removal of a result's two files, and the median of a run's times. */
#ifndef QBX_BENCH_DRIVERS_H_
#define QBX_BENCH_DRIVERS_H_

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
#define QBX_SEPARATOR "\\"
static double Now(void) {
  static LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return (double)now.QuadPart / (double)frequency.QuadPart;
}
#else
#include <time.h>
#define QBX_SEPARATOR "/"
static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}
#endif

/* Removes the file `name` of the folder `dest`, if it is there. */
static void RemoveResult(const char* dest, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s" QBX_SEPARATOR "%s", dest, name);
  remove(path);
}

static int Ascending(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

/* The median of `count` values, which it sorts. */
static double Median(double* values, int count) {
  qsort(values, (size_t)count, sizeof *values, Ascending);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

#endif /* QBX_BENCH_DRIVERS_H_ */
