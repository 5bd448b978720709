/* follow-skus: answers SKU lookups from the snapshot vessand publishes at a
 * path, following the file as vessand replaces it.
 *
 * It reads SKUs from standard input, one per line, and prints each one's
 * projection (its JSON text) on a line of standard output, or
 * "not found: SKU" on standard error. Answers are flushed line by line, so
 * it can sit at the end of a pipe and keep answering while vessand swaps
 * the snapshot underneath. Exit status: 0 when every SKU was found, 1 when
 * some was not, 2 when the path cannot be followed.
 *
 * Build it against the installed library (the libvessand-dev package):
 *
 *   cc -std=c99 -o follow-skus follow-skus.c $(pkg-config --cflags --libs vessand)
 *
 * or with CMake, through find_package(vessand CONFIG): see
 * consumer-cmake/CMakeLists.txt. Run it on a snapshot (here the one-shot
 * default's synthetic SKUs, B0000000 to B0009999):
 *
 *   vessand -schemas /nonexistent -out-dir out
 *   printf 'B0000042\nNO-SUCH-SKU\n' | ./follow-skus out/default.bin
 */
#define _POSIX_C_SOURCE 200809L /* getline */

#include <stdio.h>
#include <stdlib.h>
#include <vessand/vessand.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SNAPSHOT-PATH < skus\n", argv[0]);
    return 2;
  }
  vessand_follower* follower;
  /* 0: the default grace for displaced snapshots. */
  if (vessand_follower_open(argv[1], 0, &follower) != VESSAND_OK) {
    fprintf(stderr, "follow %s: %s\n", argv[1], vessand_errmsg());
    return 2;
  }
  /* The file need not exist yet, or may fail its checks: lookups then miss
   * until vessand publishes a good one. */
  if (vessand_follower_swaps(follower) == 0) {
    char why[512];
    if (vessand_follower_last_error(follower, why, sizeof why, NULL) == VESSAND_OK) {
      fprintf(stderr, "follow %s: nothing served yet: %s\n", argv[1], why);
    } else {
      fprintf(stderr, "follow %s: nothing published there yet\n", argv[1]);
    }
  }

  int status = 0;
  char* line = NULL;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, stdin)) != -1) {
    size_t len = (size_t)n;
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) len--;

    /* The view into the mapping stays valid until the scope ends, even if
     * the follower swaps in a newer file meanwhile. */
    const char* json;
    size_t json_len;
    vessand_read_begin();
    int rc = vessand_follower_get(follower, line, len, &json, &json_len);
    if (rc == VESSAND_OK) {
      fwrite(json, 1, json_len, stdout);
      fputc('\n', stdout);
    }
    vessand_read_end();

    if (rc == VESSAND_NOTFOUND) {
      fprintf(stderr, "not found: %.*s\n", (int)len, line);
      status = 1;
    } else if (rc != VESSAND_OK) {
      fprintf(stderr, "lookup %.*s: %s\n", (int)len, line, vessand_strerror(rc));
      status = 2;
      break;
    }
    fflush(stdout);
  }
  free(line);
  vessand_follower_close(follower);
  return status;
}
