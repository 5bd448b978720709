// The snapshot file: one tenant's whole catalog, every projection as its JSON
// text, plus an index of fixed-size records sorted by SKU so that a lookup is
// a binary search over the mapped file that decodes only the blob it returns.
//
// Layout (all integers unsigned, little-endian, no padding anywhere):
//
//   header, 72 bytes
//     0  8  magic        "OPCSJV02"
//     8  4  version      2
//    12  4  reserved     0, not checked
//    16  8  count        number of index records
//    24  8  blobStart    always 72
//    32  8  recordStart  72 + total blob bytes
//    40 32  tenant       name bytes, zero-padded (32 bytes: no terminator)
//   blobs, from 72: the projections' JSON texts in append order
//   records, from recordStart: count records of 44 bytes, sorted by SKU
//     0 32  SKU          SKU bytes, zero-padded (32 bytes: no terminator)
//    32  8  BlobOffset   absolute file offset of the blob
//    40  4  BlobLength   blob length in bytes
//
// A record's key is its SKU field with trailing zero bytes removed; keys are
// ordered as plain unsigned byte strings. Readers ignore bytes after the
// record section. A published file is never rewritten in place: the writer
// renames a complete, flushed file over the name, so a reader that mapped the
// previous file keeps seeing it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/page_buffer.h"
#include "catalog/projection.h"

namespace catalog {

class FileOps;

inline constexpr uint64_t snapshotMagic = 0x3230564A5343504FULL;  // "OPCSJV02" read little-endian
inline constexpr uint32_t snapshotVersion = 2;
inline constexpr size_t headerSize = 72;
inline constexpr size_t recordSize = 44;
inline constexpr size_t maxSKULen = 32;
inline constexpr size_t maxTenantLen = 32;

inline constexpr base::Sentinel ErrSKUTooLong{"catalog: SKU longer than 32 bytes"};
inline constexpr base::Sentinel ErrTenantTooLong{"catalog: tenant name longer than 32 bytes"};
inline constexpr base::Sentinel ErrSnapshotTruncated{"catalog: snapshot truncated"};
inline constexpr base::Sentinel ErrSnapshotMagic{"catalog: not a snapshot file (bad magic)"};
inline constexpr base::Sentinel ErrSnapshotVersion{"catalog: unsupported snapshot version"};
inline constexpr base::Sentinel ErrSnapshotOverflow{
    "catalog: snapshot record-section size overflows uint64"};
inline constexpr base::Sentinel ErrSnapshotBadBlob{"catalog: snapshot record points past file"};

// The SKU ordering: padded is a stored SKU field, stripped of trailing zero
// bytes; other is compared whole. Returns -1, 0 or +1.
int compareSKU(std::string_view padded, std::string_view other);

// Builds one snapshot in memory and publishes it atomically. Owned and used
// by one thread; discarded after Write. Holds the whole file until written,
// blob and record sections laid out exactly as they go to disk.
class SnapshotWriter {
 public:
  SnapshotWriter();
  // Uses ops for every file operation of Write (tests inject failures here).
  explicit SnapshotWriter(FileOps& ops);

  // Sets the tenant name written into the header; checked at Write.
  SnapshotWriter& WithTenant(std::string tenant) &;
  SnapshotWriter&& WithTenant(std::string tenant) &&;

  // Sizes the buffers once for blobBytes of JSON and count records and
  // faults them in, so a large rebuild does not grow them as it goes. Only a
  // hint: if the memory cannot be had now, the appends report it.
  void Reserve(size_t blobBytes, size_t count);

  // Encodes p and adds its blob and index record. ErrSKUTooLong (or running
  // out of memory) leaves the writer unchanged; an empty SKU is accepted.
  base::Error Append(const Projection& p);
  // Adds an already encoded projection: json must be p's JSON text and sku
  // its SKU. Same checks as Append, nothing is re-encoded.
  base::Error AppendEncoded(std::string_view sku, std::string_view json);

  // Sorts the records if needed and publishes dir/name (cleaned) through
  // dir/name.tmp: three writes (header, blobs, records), one fsync, close,
  // rename. Returns the final path. On failure the temporary file is removed
  // and whatever was at the final path is untouched. Errors are returned
  // without added context.
  base::Result<std::string> Write(std::string_view dir, std::string_view name);

  const std::string& Tenant() const { return tenant; }
  size_t Count() const { return records.size() / recordSize; }

 private:
  base::Error add(std::string_view sku, std::string_view json);
  base::Error sortRecords();

  std::string tenant;
  PageBuffer blobs;    // the blob section as it will lie in the file
  PageBuffer records;  // the record section, in append order until sorted
  std::string scratch;  // Append's encoding, reused
  bool dirty = false;   // appended since the last sort
  FileOps* ops;
};

SnapshotWriter NewSnapshotWriter();

// A tenant's projections, already encoded, that can be visited in SKU order
// (each key no smaller than the one before it) for WriteOrderedSnapshot.
class OrderedProjections {
 public:
  virtual ~OrderedProjections() = default;
  virtual size_t Count() const = 0;
  // Total bytes of all the JSON texts.
  virtual size_t BlobBytes() const = 0;
  // Calls visit(sku, json) for every projection, in SKU order. The texts
  // must stay valid and unchanged until WriteOrderedSnapshot returns.
  virtual void ForEach(const std::function<void(std::string_view sku, std::string_view json)>& visit) const = 0;
};

// Publishes dir/name from items the way SnapshotWriter::Write does (same
// bytes as appending them in this order, same temporary file, fsync, close,
// rename, same clean-up), without first copying the catalog: the blobs are
// gathered into the file straight from the caller's memory, so the only
// memory of its own is the record section, recordSize bytes per item.
// Errors are returned without added context: ErrTenantTooLong, ErrSKUTooLong
// (checked as the file is written; the caller that wants "no file touched"
// checks first), a visit out of SKU order or disagreeing with Count or
// BlobBytes, and the file operations' errors.
base::Result<std::string> WriteOrderedSnapshot(FileOps& ops, std::string_view tenant, const OrderedProjections& items,
                                               std::string_view dir, std::string_view name);

// Releases what backs a reader's bytes; runs at most once.
using SnapshotCloser = std::function<base::Error()>;

// Read-only view of one snapshot file, validated when built. Immutable:
// any number of threads may call Get, Len and Tenant at once without a lock.
// Close must not run while a Get on the same reader is still running.
class SnapshotReader {
 public:
  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;
  ~SnapshotReader();  // closes quietly if Close was not called

  // The projection stored under sku, decoded from its blob; nullopt for an
  // empty or over-long SKU, a miss or a blob that does not decode. A miss
  // allocates nothing.
  std::optional<Projection> Get(std::string_view sku) const;
  int64_t Len() const { return static_cast<int64_t>(count); }
  const std::string& Tenant() const { return tenant; }

  // Runs the closer once and returns its error; later calls return success.
  // Concurrent callers wait for the first one.
  base::Error Close();

  // Installs what Close releases (ReadSnapshotFile sets the unmapping).
  void setCloser(SnapshotCloser c) { closer = std::move(c); }

 private:
  friend base::Result<std::unique_ptr<SnapshotReader>> newSnapshotReader(std::string_view data);
  SnapshotReader() = default;

  // Lookups search a small in-memory sample of the keys first and then only
  // a block of this many records in the mapping.
  static constexpr uint64_t sampleEvery = 16;

  std::string_view data;
  uint64_t count = 0;
  uint64_t blobStart = headerSize;
  uint64_t recordStart = 0;
  std::string tenant;
  // The first 8 bytes (big-endian) of every sampleEvery-th record's SKU
  // field, from record 0: half a byte per record (~500 KB for a million
  // records, a fraction of a percent of the file), small enough to stay cached,
  // and ordered like the records since the fields compare bytewise.
  std::vector<uint64_t> samples;
  std::once_flag closeOnce;
  SnapshotCloser closer;
};

// The comparison of the lookup: compareSKU of a record's 32-byte SKU field
// and the wanted SKU (at most 32 bytes).
int compareRecordLookup(const char* padded, std::string_view want);

// Validates data as a snapshot and returns a reader over it (data is not
// copied and must outlive the reader). The first failing check decides the
// error; validation errors name no file.
base::Result<std::unique_ptr<SnapshotReader>> newSnapshotReader(std::string_view data);

// What loadSnapshotBytes gives: the whole file's bytes and what releases them.
struct snapshotBytes {
  std::string_view data;
  SnapshotCloser closer;
};

// Maps the file at path read-only. The descriptor is closed as soon as the
// mapping exists, so a reader pins memory and disk but no descriptor; the
// closer only unmaps.
base::Result<snapshotBytes> loadSnapshotBytes(const std::string& path);

// Opens, maps and validates the snapshot at path.
base::Result<std::unique_ptr<SnapshotReader>> ReadSnapshotFile(const std::string& path);

}  // namespace catalog
