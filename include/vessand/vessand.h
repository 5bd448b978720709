/* libvessand: read vessand's catalog snapshots from any program.
 *
 * vessand publishes one snapshot file per shop, <out-dir>/<tenant>.bin, by
 * renaming a complete file over the name, and may keep beside it
 * <tenant>.delta.bin, a log of the changes since, appended to between full
 * publishes. This library maps such a file, reads the delta beside it if
 * there is one, checks both exactly as vessand itself does, and answers SKU
 * lookups from the two as one snapshot: a lookup returns the stored
 * projection's JSON text, as a view into the snapshot or copied into a
 * buffer of the caller's.
 *
 * Two handles:
 *   vessand_snapshot  one snapshot (a file and its delta), fixed for the
 *                     handle's life;
 *   vessand_follower  a path such as "out/shop.bin": it watches the path's
 *                     directory and swaps in every file renamed onto the
 *                     name and every change appended to its delta, while
 *                     lookups go on.
 *
 * The ABI is C99 and stable within a major version (the SONAME is
 * libvessand.so.<major>): handles are opaque, every call that can fail
 * returns an int status, and nothing allocated by the library crosses the
 * boundary except through the library's own close calls.
 *
 * Errors: a status below zero is an error. vessand_errmsg() then gives the
 * text of the last failure on the calling thread: what failed and why, the
 * same text vessand's own reader reports (such as
 * "catalog: not a snapshot file (bad magic)"). VESSAND_NOTFOUND is not an
 * error and sets no text.
 *
 * Threads: a snapshot and a follower may be read from any number of threads
 * at once. Closing a handle must not overlap any other call on it.
 *
 * Example (error handling shortened):
 *
 *   vessand_snapshot* snap;
 *   if (vessand_snapshot_open("out/shop.bin", &snap) != VESSAND_OK) {
 *     fprintf(stderr, "%s\n", vessand_errmsg());
 *     return 1;
 *   }
 *   const char* json;
 *   size_t len;
 *   if (vessand_snapshot_get(snap, "SKU-1", 5, &json, &len) == VESSAND_OK)
 *     printf("%.*s\n", (int)len, json);
 *   vessand_snapshot_close(snap);
 */
#ifndef VESSAND_VESSAND_H
#define VESSAND_VESSAND_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VESSAND_API __attribute__((visibility("default")))
#else
#define VESSAND_API
#endif

#define VESSAND_VERSION_MAJOR 1
#define VESSAND_VERSION_MINOR 1
#define VESSAND_VERSION_PATCH 0

/* The library's version as "MAJOR.MINOR.PATCH" (of the library loaded, which
 * may be newer than the header compiled against). */
VESSAND_API const char* vessand_version(void);

/* Statuses. */
enum {
  VESSAND_OK = 0,
  /* No projection under that SKU, nothing installed yet, or the end of an
   * iteration. Not an error. */
  VESSAND_NOTFOUND = 1,
  /* A null handle or pointer where one is required. */
  VESSAND_EINVAL = -1,
  /* The file or its directory could not be opened, read or mapped, or the
   * follower could not start watching. */
  VESSAND_EIO = -2,
  /* The file is not a valid snapshot (the message says which check failed). */
  VESSAND_ECORRUPT = -3,
  /* Out of memory or threads. */
  VESSAND_ENOMEM = -4,
  /* The caller's buffer is too small: *len holds the size needed. */
  VESSAND_ERANGE = -5,
  /* A view lookup on a follower outside vessand_read_begin/vessand_read_end. */
  VESSAND_ENOSCOPE = -6
};

/* A fixed text naming a status ("not found", "invalid argument", ...). */
VESSAND_API const char* vessand_strerror(int status);
/* The message of the last call on this thread that returned an error; ""
 * when none has. Valid until the next failing call on this thread. */
VESSAND_API const char* vessand_errmsg(void);

/* --- one snapshot file ---------------------------------------------------- */

typedef struct vessand_snapshot vessand_snapshot;

/* Maps and validates the snapshot at path (a symlink is followed), with the
 * delta beside it (path with ".bin" replaced by ".delta.bin") if there is
 * one: lookups, the count and iteration then answer for the two merged. On
 * success *out is a new handle; on failure *out is NULL.
 * Errors: EINVAL, EIO (open, stat, mmap, reading the delta), ECORRUPT (the
 * file or its delta fails validation, or the delta is another tenant's),
 * ENOMEM. */
VESSAND_API int vessand_snapshot_open(const char* path, vessand_snapshot** out);

/* Flags of vessand_snapshot_open_flags. */
enum {
  /* For a walk through the whole file (a dump, a diff): no hash index of
   * the keys is built at open (it takes 8 bytes a record), lookups search
   * the sorted records instead, and the file is read ahead. */
  VESSAND_OPEN_SCAN = 1
};

/* vessand_snapshot_open with flags (0, or VESSAND_OPEN_SCAN); unknown flags
 * give EINVAL. */
VESSAND_API int vessand_snapshot_open_flags(const char* path, unsigned flags,
                                            vessand_snapshot** out);

/* Validates len bytes at data as a snapshot, without copying them: they
 * must stay unchanged until the handle is closed. No delta applies.
 * Errors: EINVAL, ECORRUPT, ENOMEM. */
VESSAND_API int vessand_snapshot_open_memory(const void* data, size_t len, vessand_snapshot** out);

/* Releases the handle and its mapping; every view taken from it ends.
 * NULL is ignored. */
VESSAND_API void vessand_snapshot_close(vessand_snapshot* snap);

/* The tenant named in the file, NUL-terminated; valid until close. "" for a
 * NULL handle. */
VESSAND_API const char* vessand_snapshot_tenant(const vessand_snapshot* snap);

/* The number of records in the snapshot, its delta merged in (0 for a NULL
 * handle). */
VESSAND_API uint64_t vessand_snapshot_count(const vessand_snapshot* snap);

/* The snapshot's shape, as vessand-snap stat prints it. With a delta, the
 * records are those served (the count) and the byte sizes the base's and
 * the delta's added up. */
typedef struct vessand_stat {
  uint64_t records;      /* index records */
  uint64_t file_bytes;   /* the whole file (and the delta's whole frames) */
  uint64_t blob_bytes;   /* the projections' JSON texts */
  uint64_t record_bytes; /* the sorted index */
} vessand_stat;

/* Fills *out. Errors: EINVAL. */
VESSAND_API int vessand_snapshot_stat(const vessand_snapshot* snap, vessand_stat* out);

/* What a snapshot was read from: its base file and the delta over it. */
typedef struct vessand_layers {
  uint64_t base_records;     /* index records of the base file */
  uint64_t base_file_bytes;  /* the base file */
  uint64_t base_delta_seq;   /* the last delta frame the base already holds (0: none) */
  uint64_t delta_frames;     /* delta frames merged over the base (0: no delta applies) */
  uint64_t delta_records;    /* SKUs those frames change, deletions included */
  uint64_t delta_file_bytes; /* the delta file's whole frames (0 when none applies) */
  uint64_t delta_seq;        /* the newest frame served (base_delta_seq when none applies) */
} vessand_layers;

/* Fills *out. A snapshot with no delta applying (no delta file, one holding
 * only frames its base already has, or one opened from memory) gives zero
 * delta_frames, delta_records and delta_file_bytes. Exported under the
 * symbol version VESSAND_1.1. Errors: EINVAL. */
VESSAND_API int vessand_snapshot_layers(const vessand_snapshot* snap, vessand_layers* out);

/* Looks up sku (sku_len bytes, any bytes). On VESSAND_OK, *json and
 * *json_len view the projection's JSON text inside the mapping (not
 * NUL-terminated; valid until the snapshot is closed). An empty SKU, one
 * over 32 bytes or one ending in a zero byte is never stored and gives
 * NOTFOUND. Errors: EINVAL. */
VESSAND_API int vessand_snapshot_get(const vessand_snapshot* snap, const char* sku, size_t sku_len,
                                     const char** json, size_t* json_len);

/* The same lookup, copying the JSON text into buf (cap bytes; no NUL is
 * added). *json_len is set to the text's length on OK and on ERANGE.
 * Errors: EINVAL, ERANGE (nothing written). */
VESSAND_API int vessand_snapshot_copy(const vessand_snapshot* snap, const char* sku, size_t sku_len,
                                      char* buf, size_t cap, size_t* json_len);

/* Iteration in SKU order (unsigned bytes), one projection per key, a delta
 * merged in (a deleted SKU is not met): start with *cursor = 0; each
 * VESSAND_OK sets the views (valid until close) and advances *cursor (an
 * opaque position, not a count); VESSAND_NOTFOUND ends the walk. Allocates
 * nothing for files vessand wrote (their records are sorted).
 * Errors: EINVAL, ENOMEM.
 *
 *   uint64_t cur = 0;
 *   const char *sku, *json;
 *   size_t sku_len, json_len;
 *   while (vessand_snapshot_next(snap, &cur, &sku, &sku_len, &json, &json_len) == VESSAND_OK)
 *     printf("%.*s\n", (int)json_len, json);
 */
VESSAND_API int vessand_snapshot_next(const vessand_snapshot* snap, uint64_t* cursor,
                                      const char** sku, size_t* sku_len, const char** json,
                                      size_t* json_len);

/* --- a follower: the file published at a path, swapped as it changes ----- */

typedef struct vessand_follower vessand_follower;

/* Follows the snapshot published at path, with its delta: a file renamed
 * onto the name, or onto the delta's name, and each frame appended to the
 * delta are swapped in as they land (the base stays mapped across appends;
 * only the delta is read again). The directory holding path must exist;
 * the file need not yet (lookups answer NOTFOUND until it appears).
 * A displaced snapshot stays mapped for at least grace_ms milliseconds (0
 * means 30000) and until no lookup or read scope that could use it is still
 * running. A file that fails validation at open or later is not installed:
 * the follower keeps what it serves and counts a failure.
 * Errors: EINVAL, EIO (no such directory, inotify), ENOMEM. */
VESSAND_API int vessand_follower_open(const char* path, uint32_t grace_ms, vessand_follower** out);

/* Stops watching and releases every snapshot the follower still holds;
 * snapshots taken with vessand_follower_snapshot stay valid until closed.
 * NULL is ignored. */
VESSAND_API void vessand_follower_close(vessand_follower* f);

/* A read scope on the calling thread: views returned by
 * vessand_follower_get stay valid until the matching vessand_read_end, even
 * if the follower swaps meanwhile. Scopes nest, cost a few instructions and
 * never wait; keep them short, because no displaced snapshot is released
 * while a scope that began before its displacement is open. A scope must
 * not be open on a thread that closes a follower. */
VESSAND_API void vessand_read_begin(void);
VESSAND_API void vessand_read_end(void);

/* Looks up sku in the follower's current snapshot, as vessand_snapshot_get.
 * Must be called inside a read scope; the views are valid until it ends.
 * Errors: EINVAL, ENOSCOPE. */
VESSAND_API int vessand_follower_get(const vessand_follower* f, const char* sku, size_t sku_len,
                                     const char** json, size_t* json_len);

/* The same lookup copied into buf, as vessand_snapshot_copy; needs no scope.
 * Errors: EINVAL, ERANGE. */
VESSAND_API int vessand_follower_copy(const vessand_follower* f, const char* sku, size_t sku_len,
                                      char* buf, size_t cap, size_t* json_len);

/* A handle on the snapshot the follower serves now, for reads that must all
 * see one file (iteration, the tenant, the count); it stays valid, and
 * mapped, until closed with vessand_snapshot_close, whatever the follower
 * does meanwhile. NOTFOUND (and *out NULL) while nothing is installed.
 * Errors: EINVAL, ENOMEM. */
VESSAND_API int vessand_follower_snapshot(const vessand_follower* f, vessand_snapshot** out);

/* Records in the current snapshot, its delta merged in (0 while none is
 * installed). */
VESSAND_API uint64_t vessand_follower_count(const vessand_follower* f);
/* Snapshots installed since open (the first one included), and files that
 * failed to load. */
VESSAND_API uint64_t vessand_follower_swaps(const vessand_follower* f);
VESSAND_API uint64_t vessand_follower_failures(const vessand_follower* f);

/* Copies the text of the follower's last load failure or watch problem
 * into buf (cap bytes, NUL-terminated when cap > 0, cut to fit); *len (if
 * not NULL) gets the full text's length. NOTFOUND when nothing has failed.
 * Errors: EINVAL. */
VESSAND_API int vessand_follower_last_error(const vessand_follower* f, char* buf, size_t cap,
                                            size_t* len);

#ifdef __cplusplus
}
#endif

#endif /* VESSAND_VESSAND_H */
