// Reading snapshot files (format: store/format.h): SnapshotReader validates
// a file's bytes once and then answers lookups from them without copying
// anything but the projection it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalog/projection.h"
#include "store/format.h"
#include "store/key_index.h"

namespace store {

namespace internal {
struct ReaderAccess;
}  // namespace internal

// Releases what backs a reader's bytes; runs at most once.
using SnapshotCloser = std::function<base::Error()>;

// Read-only view of one snapshot file, validated when built, or of a base
// with a delta over it (NewLayeredReader): a layered view answers from the
// delta first, where a deletion is a miss, then from the base. Immutable:
// any number of threads may call Get, Len and Tenant at once without a lock.
// Close must not run while a Get on the same reader is still running.
class SnapshotReader : public std::enable_shared_from_this<SnapshotReader> {
 public:
  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;
  ~SnapshotReader();  // closes quietly if Close was not called

  // The projection stored under sku, decoded from its blob; nullopt for an
  // empty or over-long SKU, a miss or a blob that does not decode. A miss
  // allocates nothing. Should a file hold a key more than once, the first
  // such record in file order answers (in a sorted file, the first of the
  // run).
  std::optional<catalog::Projection> Get(std::string_view sku) const;
  // The JSON text stored under sku, as a view into the reader's bytes (valid
  // until Close); the same record Get decodes, nullopt where Get gives none
  // for want of a record.
  std::optional<std::string_view> GetJSON(std::string_view sku) const;
  // The projections served: a plain file's record count; a layered view's
  // base records less those its delta deletes, plus the SKUs the delta adds.
  int64_t Len() const { return static_cast<int64_t>(layer ? live : count); }
  // The sizes of the whole file and of its two sections: of the file a plain
  // reader maps; of the delta image (the merged frames) for a layered view.
  uint64_t FileBytes() const { return data.size(); }
  uint64_t BlobBytes() const { return recordStart - blobStart; }
  uint64_t RecordBytes() const { return count * recordSize; }
  // Record i (below Records()) as stored: its 44 encoded bytes. For a
  // layered view, the delta image's records (deletions included); Merged
  // walks what the view serves.
  const char* Record(uint64_t i) const { return data.data() + recordStart + i * recordSize; }
  uint64_t Records() const { return count; }
  // The JSON text of an encoded record of this reader (checked at open to lie
  // inside it), or of its base for a layered view.
  std::string_view Blob(const char* record) const {
    const snapshotRecord r = DecodeRecord(record);
    return (layer && !holds(record) ? layer->data : data).substr(r.BlobOffset, r.BlobLength);
  }
  const std::string& Tenant() const { return tenant; }

  // The base under a layered view (null for a plain file).
  const SnapshotReader* Base() const { return layer.get(); }
  // The last delta frame this view holds: for a plain file the deltaSeq of
  // its trailer (0 without one), for a layered view its newest frame's.
  uint64_t DeltaSeq() const { return layer ? deltaFile.seq : deltaSeq; }
  // What a layered view was made of: its newest frame, the frames merged
  // and the bytes of the delta file they came from (fileBytes 0 for a view
  // built in memory; all 0 for a plain file).
  struct DeltaFileInfo {
    uint64_t seq = 0;
    uint64_t frames = 0;
    uint64_t fileBytes = 0;
    // The count the view serves when its maker knows it (the items it
    // holds), else -1: it is then worked out from the base, one lookup per
    // delta record.
    int64_t served = -1;
  };
  const DeltaFileInfo& DeltaFile() const { return deltaFile; }

  // Calls visit(record, json) for every projection served, in SKU order,
  // until visit returns false: for a plain file each record once (a key
  // stored twice: its first; the empty key, which no lookup finds, not at
  // all), for a layered view the delta's projections merged into the base's
  // records, deletions and replaced records left out.
  void Merged(const std::function<bool(const char* record, std::string_view json)>& visit) const;

  // Calls visit(record, json) for records [begin, end) (end at most
  // Records()) in file order, each encoded record with its JSON text, until
  // visit returns false: for a caller that reads every blob once, such as
  // one copying the catalog out. A layered view walks its own records, the
  // delta's (Merged walks what it serves). A mapped file's blobs are read ahead a block of records
  // at a time, and the pages of the block's blobs and records given back once it is visited (a
  // later lookup reads them from the file again), so that a walk over a large file does not hold
  // all of it in the process's memory. Any number of threads may walk at once, like lookups.
  void Walk(uint64_t begin, uint64_t end,
            const std::function<bool(const char* record, std::string_view json)>& visit) const;

  // Runs the closer once and returns its error; later calls return success.
  // Concurrent callers wait for the first one.
  base::Error Close();

 private:
  friend struct internal::ReaderAccess;
  friend base::Result<std::unique_ptr<SnapshotReader>> NewLayeredReader(
      std::shared_ptr<const SnapshotReader> base, std::string image, DeltaFileInfo info);
  SnapshotReader() = default;

  // Whether record lies in this reader's own bytes.
  bool holds(const char* record) const {
    // As addresses: record may lie in another object (the base's mapping).
    const auto at = reinterpret_cast<uintptr_t>(record);
    const auto begin = reinterpret_cast<uintptr_t>(data.data());
    return at >= begin && at - begin < data.size();
  }
  // The record of this reader's own records for want, or null.
  const char* findOwn(const LookupKey& want) const;
  // The records in SKU order, each key once (the first of a run), for Merged.
  void ordered(const std::function<bool(const char* record)>& visit) const;

  // Without a key index (more records than it takes, or no memory for it)
  // lookups search a small in-memory sample of the keys first and then only
  // a block of this many records in the mapping.
  static constexpr uint64_t sampleEvery = 16;

  // The lookups without the index: the search for a file whose records are
  // in order, a scan for any other (no writer makes one; the scan keeps the
  // answer the index would give).
  const char* searchSorted(const LookupKey& want) const;
  const char* scan(const LookupKey& want) const;
  // The JSON text Get and GetJSON answer from, or nullopt.
  std::optional<std::string_view> find(std::string_view sku) const;

  std::string_view data;
  uint64_t count = 0;
  uint64_t blobStart = headerSize;
  uint64_t recordStart = 0;
  std::string tenant;
  // Every key's record by hash: 8 bytes a record, built when opening.
  KeyIndex index;
  // Only without the index: whether the records are in key order, and the
  // RecordPrefix of every sampleEvery-th record, from record 0 (half a byte
  // per record, ordered like the records when they are).
  bool sorted = false;
  std::vector<uint64_t> samples;
  std::once_flag closeOnce;
  SnapshotCloser closer;  // set by ReadSnapshotFile: the unmapping
  bool mapped = false;    // data is a file mapping (ReadSnapshotFile)
  // A layered view: the base its lookups fall through to (shared with the
  // views before and after it, which keeps the base mapped while any of
  // them lives), the delta image that data views, and the count served.
  std::shared_ptr<const SnapshotReader> layer;
  std::shared_ptr<const std::string> image;
  // Where both layers are indexed alike (always, but for tests and files
  // too large to index): a lookup hashes its key once, and a filter of the
  // delta's keys spares most lookups the delta's probe.
  bool hashedAlike = false;
  HashFilter deltaKeys;
  uint64_t live = 0;
  uint64_t deltaSeq = 0;
  DeltaFileInfo deltaFile;
};

// A view of base with a delta image over it (an image as a delta frame
// holds, the merged frames of store/delta.h): validated as a snapshot of
// base's tenant, then served as one catalog. The view owns image and shares
// base. ErrDeltaTenant for an image of another tenant; the image's own
// validation errors otherwise. base must be a plain reader.
base::Result<std::unique_ptr<SnapshotReader>> NewLayeredReader(
    std::shared_ptr<const SnapshotReader> base, std::string image,
    SnapshotReader::DeltaFileInfo info = {});

// Validates data as a snapshot and returns a reader over it (data is not
// copied and must outlive the reader). The first failing check decides the
// error; validation errors name no file.
base::Result<std::unique_ptr<SnapshotReader>> newSnapshotReader(std::string_view data);

// Opens, maps and validates the snapshot at path.
base::Result<std::unique_ptr<SnapshotReader>> ReadSnapshotFile(const std::string& path);

}  // namespace store
