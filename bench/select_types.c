/* A small SelectDB through the exports, as a host calls them, on the local type and on the
 * remote type (a qbxd the script started), in turn: each round opens the database with one type,
 * makes one untimed call and BLOCK timed ones, closes it, and does the same with the other type
 * (the type that goes first changes from round to round). Prints the medians of the rounds' mean
 * calls, the median ratio and the middle half of the rounds' ratios, and the median of a round's
 * difference. Built
 * natively and as a Windows program (run under Wine).
 *   qbx_select_types DATA_DIR DEST_DIR SERVER ROUNDS BLOCK
 * The data directory holds the table items (id INTEGER, name CHAR(20), note MEMO); SERVER is the
 * qbxd's HOST:PORT. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "drivers.h"
#include "quilbrexAds.h"

#ifdef _WIN32
static void SetServer(const char* address) { SetEnvironmentVariableA("QUILBREX_SERVER", address); }
#else
static void SetServer(const char* address) { setenv("QUILBREX_SERVER", address, 1); }
#endif

/* The mean seconds of `block` calls on the database opened with `remote` or the local type, after
 * one untimed call; below 0 on failure. The local type: every type on, the remote one pointed at
 * a loopback port nothing listens on (refused at once), no Internet server. */
static double Block(const char* dir, const char* dest, const char* server, int remote, int block) {
  double total = 0;
  int i;
  SetServer(remote ? server : "127.0.0.1:1");
  if (remote) {
    InitDll(0);
  } else {
    SetAllServerTypes(1);
  }
  if (InitDB(dir, 0) != 103) {
    fprintf(stderr, "qbx_select_types: InitDB of %s failed\n", remote ? "remote" : "local");
    return -1;
  }
  for (i = -1; i < block; ++i) {
    char file_name[16];
    double start;
    strcpy(file_name, "SMALL.DBF");
    start = Now();
    if (SelectDB(0, "SELECT * FROM items WHERE id <= 5", dest, file_name) != 1) {
      fprintf(stderr, "qbx_select_types: SelectDB failed: %s\n", getLastErrorDB());
      CloseDB();
      return -1;
    }
    if (i >= 0) total += Now() - start;
    RemoveResult(dest, "SMALL.DBF");
    RemoveResult(dest, "SMALL.FPT");
  }
  if (CloseDB() != 1) return -1;
  return total / block;
}

int main(int argc, char** argv) {
  double *local, *remote, *ratio, *extra;
  int rounds, block, round, k;
  if (argc != 6 || (rounds = atoi(argv[4])) < 1 || (block = atoi(argv[5])) < 1) {
    fprintf(stderr, "usage: qbx_select_types DATA_DIR DEST_DIR SERVER ROUNDS BLOCK\n");
    return 2;
  }
  local = malloc(sizeof(double) * (size_t)rounds);
  remote = malloc(sizeof(double) * (size_t)rounds);
  ratio = malloc(sizeof(double) * (size_t)rounds);
  extra = malloc(sizeof(double) * (size_t)rounds);
  if (local == NULL || remote == NULL || ratio == NULL || extra == NULL) return 1;
  for (round = 0; round < rounds; ++round) {
    for (k = 0; k < 2; ++k) {
      const int is_remote = (round + k) % 2;
      const double mean = Block(argv[1], argv[2], argv[3], is_remote, block);
      if (mean < 0) return 1;
      (is_remote ? remote : local)[round] = mean;
    }
    ratio[round] = remote[round] / local[round];
    extra[round] = remote[round] - local[round];
  }
  printf("  local            %8.0f us (median of %d rounds' means of %d calls)\n",
         Median(local, rounds) * 1e6, rounds, block);
  printf("  remote (plain)   %8.0f us\n", Median(remote, rounds) * 1e6);
  printf("  remote/local  median %.2f", Median(ratio, rounds));
  /* Median has sorted them: the middle half of the rounds, a slow moment of the disk left out. */
  printf(", the middle half of the rounds %.2f to %.2f (goal <= 1.2x)\n", ratio[rounds / 4],
         ratio[(3 * rounds) / 4]);
  printf("  median of a round's difference: remote - local %.0f us\n", Median(extra, rounds) * 1e6);
  return 0;
}
