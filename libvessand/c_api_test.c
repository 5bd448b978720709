/* The C API compiled as C99 (no C++ in the header's way) and used as the
 * header's own example shows; called from cxx_test.cc. */
#include <stdio.h>
#include <string.h>

#include "vessand/vessand.h"

/* Opens path, looks up sku and walks the file; returns the number of
 * records walked, or -1 with why in err. */
long vessand_c_walk(const char* path, const char* sku, char* json_out, size_t cap, char* err,
                    size_t err_cap) {
  vessand_snapshot* snap;
  const char *key, *json;
  size_t key_len, json_len, copied;
  uint64_t cur = 0;
  long n = 0;
  if (vessand_snapshot_open(path, &snap) != VESSAND_OK) {
    snprintf(err, err_cap, "%s", vessand_errmsg());
    return -1;
  }
  if (vessand_snapshot_copy(snap, sku, strlen(sku), json_out, cap - 1, &copied) == VESSAND_OK) {
    json_out[copied] = '\0';
  } else {
    json_out[0] = '\0';
  }
  while (vessand_snapshot_next(snap, &cur, &key, &key_len, &json, &json_len) == VESSAND_OK) n++;
  vessand_snapshot_close(snap);
  return n;
}
