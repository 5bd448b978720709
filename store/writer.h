// Writing snapshot files (format: store/format.h): SnapshotWriter builds one
// in memory and publishes it atomically; WriteOrderedSnapshot publishes
// projections that are already in SKU order without copying them first.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalog/projection.h"
#include "store/format.h"
#include "store/page_buffer.h"

namespace store {

class FileOps;

// What a write gives when it has renamed its file into place but could not sync the directory
// afterwards: the name may still point at the previous file after a power
// loss, so nothing may count on the new one being there.
inline constexpr base::Sentinel ErrNotDurable{
    "catalog: snapshot renamed into place but its directory not synced"};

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

  // Encodes p and adds its blob and index record. ErrSKUTooLong,
  // ErrSKUZeroByte (or running out of memory) leaves the writer unchanged;
  // an empty SKU is accepted.
  base::Error Append(const catalog::Projection& p);
  // Adds an already encoded projection: json must be p's JSON text and sku
  // its SKU. Same checks as Append, nothing is re-encoded.
  base::Error AppendEncoded(std::string_view sku, std::string_view json);

  // Sorts the records if needed and publishes dir/name (cleaned) through
  // dir/name.tmp: three writes (header, blobs, records), one fsync, close,
  // rename, and a sync of the directory. Returns the final path. On failure
  // the temporary file is removed and whatever was at the final path is
  // untouched, except after a failed directory sync (ErrNotDurable): the
  // new file is then under the final path but not known to stay there.
  // Errors are returned without added context.
  base::Result<std::string> Write(std::string_view dir, std::string_view name);

  const std::string& Tenant() const { return tenant; }
  size_t Count() const { return records.Size() / recordSize; }

 private:
  base::Error add(std::string_view sku, std::string_view json);
  base::Error sortRecords();

  std::string tenant;
  PageBuffer blobs;     // the blob section as it will lie in the file
  PageBuffer records;   // the record section, in append order until sorted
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
  virtual void ForEach(
      const std::function<void(std::string_view sku, std::string_view json)>& visit) const = 0;
};

// Work done on the calling thread while another thread makes the written
// temporary file durable, given that file's path: every byte of the snapshot
// is in it, and it is renamed into place only after the work returns and the
// fsync has succeeded. Opening the new snapshot here (its checks and its key
// index) costs a rebuild nothing while the disk is the wait.
using BesideSync = std::function<void(const std::string& tmpPath)>;

// Publishes dir/name from items the way SnapshotWriter::Write does (same
// bytes as appending them in this order, same temporary file, fsync, close,
// rename, directory sync, same clean-up), without first copying the catalog: the blobs are
// gathered into the file straight from the caller's memory, so the only
// memory of its own is the record section, recordSize bytes per item.
// besideSync, if given, runs once the file is written, beside its fsync (in
// turn with it should no thread be had); it may not use ops.
// Errors are returned without added context: ErrNotDurable, ErrTenantTooLong, ErrSKUTooLong
// and ErrSKUZeroByte (checked as the file is written; the caller that wants
// "no file touched" checks first with CheckSKU), a visit out of SKU order or disagreeing with Count
// or BlobBytes, and the file operations' errors. A deltaSeq above 0 adds the
// base trailer naming it (store/format.h): the file is then a base that
// already holds every delta frame up to deltaSeq.
base::Result<std::string> WriteOrderedSnapshot(FileOps& ops, std::string_view tenant,
                                               const OrderedProjections& items,
                                               std::string_view dir, std::string_view name,
                                               const BesideSync& besideSync = {},
                                               uint64_t deltaSeq = 0);

}  // namespace store
