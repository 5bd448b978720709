#include "store/format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "base/quote.h"
#include "store/file_ops.h"

namespace catalog {
namespace {

// The file is little-endian and the hosts we run on are too, so fields are
// copied as they are; a big-endian port would swap bytes here.
static_assert(std::endian::native == std::endian::little);

template <class T>
T loadLE(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void storeLE(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

uint64_t loadBE64(const char* p) { return __builtin_bswap64(loadLE<uint64_t>(p)); }

int sign(int r) { return (r > 0) - (r < 0); }

// Ascending key order of two stored SKU fields. Both are zero-padded to the
// same width, so comparing the whole fields orders them exactly as their
// stripped keys (a key never ends in a zero byte), and equal keys compare
// equal, which a sort needs.
int compareFields(const char* a, const char* b) { return std::memcmp(a, b, maxSKULen); }

void encodeHeader(char* out, uint64_t count, uint64_t blobBytes, std::string_view tenant) {
  std::memset(out, 0, headerSize);
  storeLE<uint64_t>(out + 0, snapshotMagic);
  storeLE<uint32_t>(out + 8, snapshotVersion);
  storeLE<uint64_t>(out + 16, count);
  storeLE<uint64_t>(out + 24, headerSize);
  storeLE<uint64_t>(out + 32, headerSize + blobBytes);
  if (!tenant.empty()) std::memcpy(out + 40, tenant.data(), tenant.size());
}

// sku at most maxSKULen bytes.
void encodeRecord(char* out, std::string_view sku, uint64_t blobOffset, uint32_t blobLength) {
  std::memset(out, 0, maxSKULen);
  if (!sku.empty()) std::memcpy(out, sku.data(), sku.size());
  storeLE<uint64_t>(out + 32, blobOffset);
  storeLE<uint32_t>(out + 40, blobLength);
}

}  // namespace

int compareSKU(std::string_view padded, std::string_view other) {
  size_t end = padded.size();
  while (end > 0 && padded[end - 1] == '\0') --end;
  size_t n = std::min(end, other.size());
  if (int r = n ? std::memcmp(padded.data(), other.data(), n) : 0) return sign(r);
  if (end < other.size()) return -1;
  return end > other.size() ? 1 : 0;
}

int compareRecordLookup(const char* padded, std::string_view want) {
  // Same result as compareSKU(field, want) for want of at most 32 bytes, without
  // first scanning the field for its end: past the key the field holds zeros,
  // which compare like "shorter key first".
  const size_t n = want.size();
  if (int r = n ? std::memcmp(padded, want.data(), n) : 0) return sign(r);
  for (size_t i = n; i < maxSKULen; ++i) {
    if (padded[i] != '\0') return 1;  // the key goes on past want
  }
  // The key is want with its trailing zero bytes removed.
  return (n > 0 && want[n - 1] == '\0') ? -1 : 0;
}

// --- writer -----------------------------------------------------------------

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

base::Error SnapshotWriter::Append(const Projection& p) {
  if (p.SKU.size() > maxSKULen) return ErrSKUTooLong;
  scratch.clear();
  AppendJSON(scratch, p);
  return add(p.SKU, scratch);
}

base::Error SnapshotWriter::AppendEncoded(std::string_view sku, std::string_view json) {
  if (sku.size() > maxSKULen) return ErrSKUTooLong;
  return add(sku, json);
}

base::Error SnapshotWriter::add(std::string_view sku, std::string_view json) {
  if (json.size() > std::numeric_limits<uint32_t>::max()) {
    return base::Errorf("catalog: marshal projection {}: JSON text of {} bytes does not fit a record",
                        base::Quote(sku), json.size());
  }
  const size_t before = blobs.size();
  base::Result<char*> blob = blobs.Extend(json.size());
  if (!blob) return base::Wrapf(blob.error(), "catalog: blob buffer for {}", base::Quote(sku));
  base::Result<char*> rec = records.Extend(recordSize);
  if (!rec) {
    blobs.Truncate(before);
    return base::Wrapf(rec.error(), "catalog: record buffer for {}", base::Quote(sku));
  }
  if (!json.empty()) std::memcpy(*blob, json.data(), json.size());
  encodeRecord(*rec, sku, headerSize + before, static_cast<uint32_t>(json.size()));
  dirty = true;
  return {};
}

base::Error SnapshotWriter::sortRecords() {
  // A rebuild from an ordered table appends in key order already; checking
  // that is one pass, sorting a million records is not.
  const size_t n = Count();
  const char* recs = records.data();
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) {
    sorted = compareFields(recs + (i - 1) * recordSize, recs + i * recordSize) <= 0;
  }
  if (!sorted) {
    // Sort positions rather than the 44-byte records, then lay the records
    // out once in their new order. Ties keep append order so that the file
    // does not depend on the sort's whims.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [recs](size_t a, size_t b) {
      int c = compareFields(recs + a * recordSize, recs + b * recordSize);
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
  bool open = true;
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    (void)ops->Unlink(tmpPath);
    if (open) (void)ops->Close(*fd, tmpPath);
    return base::Fail(std::move(err));
  };

  char header[headerSize];
  encodeHeader(header, Count(), blobs.size(), tenant);
  if (base::Error err = WriteFull(*ops, *fd, tmpPath, std::string_view(header, headerSize))) {
    return fail(err);
  }
  if (base::Error err = WriteFull(*ops, *fd, tmpPath, blobs.view())) return fail(err);
  if (base::Error err = WriteFull(*ops, *fd, tmpPath, records.view())) return fail(err);
  if (base::Error err = ops->Fsync(*fd, tmpPath)) return fail(err);
  open = false;  // a failed close has released the descriptor too
  if (base::Error err = ops->Close(*fd, tmpPath)) return fail(err);
  if (base::Error err = ops->Rename(tmpPath, finalPath)) return fail(err);
  return finalPath;
}

// --- ordered writer ---------------------------------------------------------

base::Result<std::string> WriteOrderedSnapshot(FileOps& ops, std::string_view tenant, const OrderedProjections& items,
                                               std::string_view dir, std::string_view name) {
  if (tenant.size() > maxTenantLen) return base::Fail(ErrTenantTooLong);
  const size_t count = items.Count();
  const size_t blobBytes = items.BlobBytes();
  if (count > (SIZE_MAX - headerSize - blobBytes) / recordSize) {
    return base::Fail(base::Errorf("catalog: snapshot of {} records does not fit in memory", count));
  }
  // The record section is built as the blobs go out, then written last.
  PageBuffer records;
  if (base::Error err = records.Reserve(count * recordSize)) return base::Fail(err);

  if (base::Error err = ops.MkdirAll(std::string(dir.empty() ? "." : dir), 0755)) return base::Fail(err);
  std::string finalPath = JoinClean(dir, name);
  std::string tmpPath = finalPath + ".tmp";
  base::Result<int> fd = ops.Create(tmpPath, 0644);
  if (!fd) return base::Fail(fd.error());
  bool open = true;
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    (void)ops.Unlink(tmpPath);
    if (open) (void)ops.Close(*fd, tmpPath);
    return base::Fail(std::move(err));
  };

  char header[headerSize];
  encodeHeader(header, count, blobBytes, tenant);
  if (base::Error err = WriteFull(ops, *fd, tmpPath, std::string_view(header, headerSize))) return fail(err);

  // Blobs go out in runs of one gathered write each; a record is added as
  // its blob is queued, so both sections follow the visit order.
  std::string_view run[MaxGatherPieces];
  size_t queued = 0;
  size_t seen = 0;
  uint64_t offset = headerSize;
  const char* previous = nullptr;
  base::Error err;
  items.ForEach([&](std::string_view sku, std::string_view json) {
    if (err) return;
    if (sku.size() > maxSKULen) {
      err = ErrSKUTooLong;
      return;
    }
    if (json.size() > std::numeric_limits<uint32_t>::max() || seen == count) {
      err = base::Errorf("catalog: snapshot items disagree with their count or size at {}", base::Quote(sku));
      return;
    }
    base::Result<char*> rec = records.Extend(recordSize);
    if (!rec) {
      err = rec.error();
      return;
    }
    encodeRecord(*rec, sku, offset, static_cast<uint32_t>(json.size()));
    if (previous != nullptr && compareFields(previous, *rec) > 0) {
      err = base::Errorf("catalog: snapshot items out of SKU order at {}", base::Quote(sku));
      return;
    }
    previous = *rec;
    offset += json.size();
    ++seen;
    run[queued++] = json;
    if (queued == MaxGatherPieces) {
      err = WriteGatherFull(ops, *fd, tmpPath, std::span(run, queued));
      queued = 0;
    }
  });
  if (!err && queued > 0) err = WriteGatherFull(ops, *fd, tmpPath, std::span(run, queued));
  if (!err && (seen != count || offset != headerSize + blobBytes)) {
    err = base::Errorf("catalog: snapshot items disagree with their count or size ({} of {} items, {} of {} bytes)",
                       seen, count, offset - headerSize, blobBytes);
  }
  if (err) return fail(err);
  if (base::Error werr = WriteFull(ops, *fd, tmpPath, records.view())) return fail(werr);
  if (base::Error serr = ops.Fsync(*fd, tmpPath)) return fail(serr);
  open = false;  // a failed close has released the descriptor too
  if (base::Error cerr = ops.Close(*fd, tmpPath)) return fail(cerr);
  if (base::Error rerr = ops.Rename(tmpPath, finalPath)) return fail(rerr);
  return finalPath;
}

// --- reader -----------------------------------------------------------------

base::Result<std::unique_ptr<SnapshotReader>> newSnapshotReader(std::string_view data) {
  if (data.size() < headerSize) return base::Fail(ErrSnapshotTruncated);
  const char* d = data.data();
  if (loadLE<uint64_t>(d) != snapshotMagic) return base::Fail(ErrSnapshotMagic);
  if (loadLE<uint32_t>(d + 8) != snapshotVersion) return base::Fail(ErrSnapshotVersion);
  const uint64_t count = loadLE<uint64_t>(d + 16);
  const uint64_t blobStart = loadLE<uint64_t>(d + 24);
  if (blobStart != headerSize) {
    return base::Fail(base::Errorf("catalog: blobStart={} expected {}", blobStart, headerSize));
  }
  const uint64_t recordBytes = count * recordSize;
  if (count != 0 && recordBytes / count != recordSize) {
    return base::Fail(base::Error::WithCauses(
        fmt::format("{}: count*recordSize overflows (count={})", ErrSnapshotOverflow.msg, count),
        ErrSnapshotOverflow));
  }
  const uint64_t recordStart = loadLE<uint64_t>(d + 32);
  if (recordStart > std::numeric_limits<uint64_t>::max() - recordBytes) {
    return base::Fail(base::Error::WithCauses(
        fmt::format("{}: recordStart+records exceeds uint64 (recordStart={} count={})",
                    ErrSnapshotOverflow.msg, recordStart, count),
        ErrSnapshotOverflow));
  }
  const uint64_t size = data.size();
  if (size < recordStart + recordBytes) return base::Fail(ErrSnapshotTruncated);
  // Every blob a record names must lie inside the file, so a lookup can never
  // read past the mapping whatever the file says. The same pass samples the
  // keys for the lookup's first search.
  std::vector<uint64_t> samples;
  samples.reserve(count / SnapshotReader::sampleEvery + 1);
  for (uint64_t i = 0; i < count; ++i) {
    const char* rec = d + recordStart + i * recordSize;
    const uint64_t off = loadLE<uint64_t>(rec + 32);
    const uint32_t len = loadLE<uint32_t>(rec + 40);
    if (off > size || size - off < len) {
      return base::Fail(base::Error::WithCauses(
          fmt::format("{}: record {} blobOff={} len={} exceeds file size {}",
                      ErrSnapshotBadBlob.msg, i, off, len, size),
          ErrSnapshotBadBlob));
    }
    if (i % SnapshotReader::sampleEvery == 0) samples.push_back(loadBE64(rec));
  }
  size_t tenantEnd = maxTenantLen;
  while (tenantEnd > 0 && d[40 + tenantEnd - 1] == '\0') --tenantEnd;

  std::unique_ptr<SnapshotReader> r(new SnapshotReader());
  r->data = data;
  r->count = count;
  r->blobStart = headerSize;
  r->recordStart = recordStart;
  r->tenant.assign(d + 40, tenantEnd);
  r->samples = std::move(samples);
  return r;
}

SnapshotReader::~SnapshotReader() { (void)Close(); }

base::Error SnapshotReader::Close() {
  base::Error err;
  std::call_once(closeOnce, [&] {
    if (closer) err = closer();
    closer = nullptr;
  });
  return err;
}

namespace {

// A key zero-padded to the field width, as four big-endian words: comparing
// the words in order is comparing the padded bytes, and for keys that do not
// end in a zero byte that is exactly the key order (see compareFields).
struct paddedKey {
  uint64_t w[4];
  explicit paddedKey(std::string_view key) {
    char buf[maxSKULen] = {};
    std::memcpy(buf, key.data(), key.size());
    for (int k = 0; k < 4; ++k) w[k] = loadBE64(buf + 8 * k);
  }
  // Whether the stored field orders before this key. The first word decides
  // for nearly every probe, which keeps the search free of hard branches.
  bool fieldLess(const char* field) const {
    const uint64_t f0 = loadBE64(field);
    if (__builtin_expect(f0 != w[0], 1)) return f0 < w[0];
    for (int k = 1; k < 4; ++k) {
      const uint64_t f = loadBE64(field + 8 * k);
      if (f != w[k]) return f < w[k];
    }
    return false;
  }
  bool equals(const char* field) const {
    for (int k = 0; k < 4; ++k) {
      if (loadBE64(field + 8 * k) != w[k]) return false;
    }
    return true;
  }
};

// Index of the first of the n sorted values not less than x (orEqual: not
// less or equal), without branches the CPU must guess.
template <bool orEqual>
size_t firstAfter(const uint64_t* v, size_t n, uint64_t x) {
  if (n == 0) return 0;
  const uint64_t* base = v;
  while (n > 1) {
    const size_t half = n / 2;
    base += (orEqual ? base[half] <= x : base[half] < x) ? half : 0;
    n -= half;
  }
  return static_cast<size_t>(base - v) + (orEqual ? *base <= x : *base < x);
}

}  // namespace

std::optional<Projection> SnapshotReader::Get(std::string_view sku) const {
  if (count == 0 || sku.empty() || sku.size() > maxSKULen) return std::nullopt;
  // A stored key never ends in a zero byte, so such a key cannot match; past
  // this point the padded comparison orders exactly like compareRecordLookup.
  if (sku.back() == '\0') return std::nullopt;
  const paddedKey want(sku);

  // Narrow the search with the samples: records before the last sample below
  // want's prefix are smaller, records from the first sample above it are
  // larger. Keys sharing a prefix may span several blocks; the range then
  // covers all of them.
  const uint64_t* s = samples.data();
  const size_t m = samples.size();
  const size_t first = firstAfter<false>(s, m, want.w[0]);
  const size_t past = (first < m && s[first] == want.w[0]) ? first + firstAfter<true>(s + first, m - first, want.w[0])
                                                           : first;
  const uint64_t lo = first > 0 ? (first - 1) * sampleEvery : 0;
  const uint64_t hi = std::min<uint64_t>(past * sampleEvery, count);
  if (lo >= hi) return std::nullopt;

  // Binary search for the first record of [lo, hi) not before want, each
  // step a conditional move. A one-block range is fetched whole up front:
  // one round trip to memory instead of one per step.
  const char* base = data.data() + recordStart + lo * recordSize;
  uint64_t n = hi - lo;
  if (n <= sampleEvery) {
    for (uint64_t off = 0; off < n * recordSize; off += 64) __builtin_prefetch(base + off);
  }
  while (n > 1) {
    const uint64_t half = n / 2;
    const uint64_t nextHalf = (n - half) / 2;
    __builtin_prefetch(base + nextHalf * recordSize);
    __builtin_prefetch(base + (half + nextHalf) * recordSize);
    base += want.fieldLess(base + half * recordSize) ? half * recordSize : 0;
    n -= half;
  }
  if (want.fieldLess(base)) base += recordSize;
  const char* end = data.data() + recordStart + hi * recordSize;
  if (base == end || !want.equals(base)) return std::nullopt;
  const uint64_t off = loadLE<uint64_t>(base + 32);
  const uint32_t len = loadLE<uint32_t>(base + 40);
  const std::string_view blob = data.substr(off, len);
  // Decode straight into the returned projection; the general reader (any
  // JSON form) only when the blob is not in the form the writer produces.
  std::optional<Projection> out(std::in_place);
  if (internal::DecodeProjectionFast(blob, *out)) return out;
  base::Result<Projection> p = internal::DecodeProjectionGeneral(blob);
  if (!p) return std::nullopt;
  *out = std::move(*p);
  return out;
}

}  // namespace catalog
