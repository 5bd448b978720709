#include "store/writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "store/file_ops.h"
#include "store/pending_file.h"

namespace store {

using internal::PendingFile;

SnapshotWriter::SnapshotWriter() : ops(&RealFileOps()) {}
SnapshotWriter::SnapshotWriter(FileOps& o) : ops(&o) {}

SnapshotWriter NewSnapshotWriter() { return SnapshotWriter(); }

SnapshotWriter& SnapshotWriter::WithTenant(std::string t) & {
  tenant = std::move(t);
  return *this;
}

SnapshotWriter&& SnapshotWriter::WithTenant(std::string t) && {
  tenant = std::move(t);
  return std::move(*this);
}

void SnapshotWriter::Reserve(size_t blobBytes, size_t count) {
  (void)blobs.Reserve(blobBytes);
  if (count <= SIZE_MAX / recordSize) (void)records.Reserve(count * recordSize);
}

base::Error SnapshotWriter::Append(const catalog::Projection& p) {
  if (base::Error err = CheckSKU(p.SKU)) return err;
  scratch.clear();
  catalog::AppendJSON(scratch, p);
  return add(p.SKU, scratch);
}

base::Error SnapshotWriter::AppendEncoded(std::string_view sku, std::string_view json) {
  if (base::Error err = CheckSKU(sku)) return err;
  return add(sku, json);
}

base::Error SnapshotWriter::add(std::string_view sku, std::string_view json) {
  if (json.size() > std::numeric_limits<uint32_t>::max()) {
    return base::Errorf(
        "catalog: marshal projection {}: JSON text of {} bytes does not fit a record",
        base::Quote(sku), json.size());
  }
  const size_t before = blobs.Size();
  base::Result<char*> blob = blobs.Extend(json.size());
  if (!blob) return base::Wrapf(blob.error(), "catalog: blob buffer for {}", base::Quote(sku));
  base::Result<char*> rec = records.Extend(recordSize);
  if (!rec) {
    blobs.Truncate(before);
    return base::Wrapf(rec.error(), "catalog: record buffer for {}", base::Quote(sku));
  }
  if (!json.empty()) std::memcpy(*blob, json.data(), json.size());
  EncodeRecord({sku, headerSize + before, static_cast<uint32_t>(json.size())}, *rec);
  dirty = true;
  return {};
}

base::Error SnapshotWriter::sortRecords() {
  // A rebuild from an ordered table appends in key order already; checking
  // that is one pass, sorting a million records is not.
  const size_t n = Count();
  const char* recs = records.Data();
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) {
    sorted = CompareRecords(recs + (i - 1) * recordSize, recs + i * recordSize) <= 0;
  }
  if (!sorted) {
    // Sort positions rather than the 44-byte records, then lay the records
    // out once in their new order. Ties keep append order so that the file
    // does not depend on the sort's whims.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [recs](size_t a, size_t b) {
      int c = CompareRecords(recs + a * recordSize, recs + b * recordSize);
      return c != 0 ? c < 0 : a < b;
    });
    PageBuffer out;
    base::Result<char*> dst = out.Extend(n * recordSize);
    if (!dst) return base::Wrapf(dst.error(), "catalog: sorting records");
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(*dst + i * recordSize, recs + order[i] * recordSize, recordSize);
    }
    records = std::move(out);
  }
  dirty = false;
  return {};
}

base::Result<std::string> SnapshotWriter::Write(std::string_view dir, std::string_view name) {
  if (dirty) {
    if (base::Error err = sortRecords()) return base::Fail(err);
  }
  if (tenant.size() > maxTenantLen) return base::Fail(ErrTenantTooLong);
  if (base::Error err = ops->MkdirAll(std::string(dir.empty() ? "." : dir), 0755)) {
    return base::Fail(err);
  }
  std::string finalPath = JoinClean(dir, name);
  std::string tmpPath = finalPath + ".tmp";

  base::Result<int> fd = ops->Create(tmpPath, 0644);
  if (!fd) return base::Fail(fd.error());
  PendingFile tmp(*ops, std::move(tmpPath), *fd);

  char header[headerSize];
  EncodeHeader({.count = Count(), .recordStart = headerSize + blobs.Size(), .Tenant = tenant},
               header);
  if (base::Error err =
          WriteFull(*ops, tmp.fd(), tmp.path(), std::string_view(header, headerSize))) {
    return base::Fail(err);
  }
  if (base::Error err = WriteFull(*ops, tmp.fd(), tmp.path(), blobs.View())) return base::Fail(err);
  if (base::Error err = WriteFull(*ops, tmp.fd(), tmp.path(), records.View()))
    return base::Fail(err);
  if (base::Error err = ops->Fsync(tmp.fd(), tmp.path())) return base::Fail(err);
  if (base::Error err = tmp.Close()) return base::Fail(err);
  if (base::Error err = tmp.Publish(finalPath)) return base::Fail(err);
  return finalPath;
}

// --- ordered writer ---------------------------------------------------------

namespace {

// Fsyncs fd on a thread of its own while besideSync runs on this one, and
// returns the fsync's result once both have ended. The syncing thread makes
// the only ops call meanwhile; starting and joining it orders that call
// with the caller's others.
base::Error syncBeside(FileOps& ops, int fd, const std::string& tmpPath,
                       const BesideSync& besideSync) {
  if (!besideSync) return ops.Fsync(fd, tmpPath);
  base::Error err;
  {
    std::jthread syncer;
    try {
      syncer = std::jthread([&] { err = ops.Fsync(fd, tmpPath); });
    } catch (const std::system_error&) {
      err = ops.Fsync(fd, tmpPath);  // no thread to be had: one after the other
    }
    besideSync(tmpPath);
  }  // joined
  return err;
}

}  // namespace

base::Result<std::string> WriteOrderedSnapshot(FileOps& ops, std::string_view tenant,
                                               const OrderedProjections& items,
                                               std::string_view dir, std::string_view name,
                                               const BesideSync& besideSync, uint64_t deltaSeq) {
  if (tenant.size() > maxTenantLen) return base::Fail(ErrTenantTooLong);
  const size_t count = items.Count();
  const size_t blobBytes = items.BlobBytes();
  if (count > (SIZE_MAX - headerSize - blobBytes) / recordSize) {
    return base::Fail(
        base::Errorf("catalog: snapshot of {} records does not fit in memory", count));
  }
  // The record section is built as the blobs go out, then written last.
  PageBuffer records;
  if (base::Error err = records.Reserve(count * recordSize)) return base::Fail(err);

  if (base::Error err = ops.MkdirAll(std::string(dir.empty() ? "." : dir), 0755))
    return base::Fail(err);
  std::string finalPath = JoinClean(dir, name);
  base::Result<int> fd = ops.Create(finalPath + ".tmp", 0644);
  if (!fd) return base::Fail(fd.error());
  PendingFile tmp(ops, finalPath + ".tmp", *fd);
  const std::string& tmpPath = tmp.path();

  char header[headerSize];
  EncodeHeader({.count = count, .recordStart = headerSize + blobBytes, .Tenant = tenant}, header);
  if (base::Error err = WriteFull(ops, tmp.fd(), tmpPath, std::string_view(header, headerSize)))
    return base::Fail(err);

  // Blobs go out in runs of one gathered write each; a record is added as
  // its blob is queued, so both sections follow the visit order.
  std::string_view run[maxGatherPieces];
  size_t queued = 0;
  size_t seen = 0;
  uint64_t offset = headerSize;
  const char* previous = nullptr;
  base::Error err;
  items.ForEach([&](std::string_view sku, std::string_view json) {
    if (err) return;
    if (base::Error bad = CheckSKU(sku)) {
      err = bad;
      return;
    }
    if (json.size() > std::numeric_limits<uint32_t>::max() || seen == count) {
      err = base::Errorf("catalog: snapshot items disagree with their count or size at {}",
                         base::Quote(sku));
      return;
    }
    base::Result<char*> rec = records.Extend(recordSize);
    if (!rec) {
      err = rec.error();
      return;
    }
    EncodeRecord({sku, offset, static_cast<uint32_t>(json.size())}, *rec);
    if (previous != nullptr && CompareRecords(previous, *rec) > 0) {
      err = base::Errorf("catalog: snapshot items out of SKU order at {}", base::Quote(sku));
      return;
    }
    previous = *rec;
    offset += json.size();
    ++seen;
    run[queued++] = json;
    if (queued == maxGatherPieces) {
      err = WriteGatherFull(ops, tmp.fd(), tmpPath, std::span(run, queued));
      queued = 0;
    }
  });
  if (!err && queued > 0) err = WriteGatherFull(ops, tmp.fd(), tmpPath, std::span(run, queued));
  if (!err && (seen != count || offset != headerSize + blobBytes)) {
    err = base::Errorf(
        "catalog: snapshot items disagree with their count or size ({} of {} items, {} of {} "
        "bytes)",
        seen, count, offset - headerSize, blobBytes);
  }
  if (err) return base::Fail(err);
  if (base::Error werr = WriteFull(ops, tmp.fd(), tmpPath, records.View())) return base::Fail(werr);
  if (deltaSeq > 0) {
    char trailer[baseTrailerSize];
    EncodeBaseTrailer(deltaSeq, trailer);
    if (base::Error werr =
            WriteFull(ops, tmp.fd(), tmpPath, std::string_view(trailer, baseTrailerSize))) {
      return base::Fail(werr);
    }
  }
  // In the file now: released before whatever runs beside the fsync maps
  // and indexes that file, so the two do not add up.
  records = PageBuffer();
  if (base::Error serr = syncBeside(ops, tmp.fd(), tmpPath, besideSync)) return base::Fail(serr);
  if (base::Error cerr = tmp.Close()) return base::Fail(cerr);
  if (base::Error rerr = tmp.Publish(finalPath)) return base::Fail(rerr);
  return finalPath;
}

}  // namespace store
