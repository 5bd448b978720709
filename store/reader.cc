#include "store/reader.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "store/reader_internal.h"

namespace store {

base::Result<std::unique_ptr<SnapshotReader>> newSnapshotReader(std::string_view data) {
  return internal::ReaderAccess::Open(data, internal::IndexOptions{});
}

base::Result<std::unique_ptr<SnapshotReader>> internal::ReaderAccess::Open(
    std::string_view data, const IndexOptions& opts) {
  if (data.size() < headerSize) return base::Fail(ErrSnapshotTruncated);
  const char* d = data.data();
  const Header h = DecodeHeader(d);
  if (h.magic != snapshotMagic) return base::Fail(ErrSnapshotMagic);
  if (h.version != snapshotVersion) return base::Fail(ErrSnapshotVersion);
  const uint64_t count = h.count;
  if (h.blobStart != headerSize) {
    return base::Fail(base::Errorf("catalog: blobStart={} expected {}", h.blobStart, headerSize));
  }
  const uint64_t recordBytes = count * recordSize;
  if (count != 0 && recordBytes / count != recordSize) {
    return base::Fail(base::Error::WithCauses(
        fmt::format("{}: count*recordSize overflows (count={})", ErrSnapshotOverflow.msg, count),
        ErrSnapshotOverflow));
  }
  const uint64_t recordStart = h.recordStart;
  if (recordStart > std::numeric_limits<uint64_t>::max() - recordBytes) {
    return base::Fail(base::Error::WithCauses(
        fmt::format("{}: recordStart+records exceeds uint64 (recordStart={} count={})",
                    ErrSnapshotOverflow.msg, recordStart, count),
        ErrSnapshotOverflow));
  }
  const uint64_t size = data.size();
  if (size < recordStart + recordBytes) return base::Fail(ErrSnapshotTruncated);
  // Every blob a record names must lie inside the file, so a lookup can never
  // read past the mapping whatever the file says. The same pass fills the
  // key index, or without one samples the keys for the search and checks
  // that they are in order.
  const char* records = d + recordStart;
  std::optional<KeyIndexBuilder> builder;
  if (count > 0 && count <= opts.maxIndexed) {
    base::Result<KeyIndexBuilder> b = KeyIndexBuilder::Start(records, count, opts.hashMask);
    if (b) builder.emplace(std::move(*b));
  }
  bool sorted = true;
  std::vector<uint64_t> samples;
  if (!builder) samples.reserve(count / SnapshotReader::sampleEvery + 1);
  for (uint64_t i = 0; i < count; ++i) {
    const char* rec = records + i * recordSize;
    const snapshotRecord r = DecodeRecord(rec);
    if (r.BlobOffset > size || size - r.BlobOffset < r.BlobLength) {
      return base::Fail(base::Error::WithCauses(
          fmt::format("{}: record {} blobOff={} len={} exceeds file size {}",
                      ErrSnapshotBadBlob.msg, i, r.BlobOffset, r.BlobLength, size),
          ErrSnapshotBadBlob));
    }
    if (builder) {
      builder->Add(rec);
      continue;
    }
    if (i > 0 && sorted && CompareRecords(rec - recordSize, rec) > 0) sorted = false;
    if (i % SnapshotReader::sampleEvery == 0) samples.push_back(RecordPrefix(rec));
  }

  std::unique_ptr<SnapshotReader> r(new SnapshotReader());
  r->data = data;
  r->count = count;
  r->blobStart = headerSize;
  r->recordStart = recordStart;
  r->tenant.assign(h.Tenant);
  r->deltaSeq = DecodeBaseTrailer(data, recordStart + recordBytes);
  if (builder) {
    r->index = builder->Finish();
  } else if (sorted) {
    r->sorted = true;
    r->samples = std::move(samples);
  }
  return r;
}

base::Result<std::unique_ptr<SnapshotReader>> ReadSnapshotFile(const std::string& path) {
  return ReadSnapshotFile(path, nullptr);
}

base::Result<std::unique_ptr<SnapshotReader>> ReadSnapshotFile(const std::string& path,
                                                               FileIdentity* identity) {
  base::Result<SnapshotBytes> bytes = loadSnapshotBytes(path);
  if (!bytes) return base::Fail(bytes.error());
  if (identity != nullptr) *identity = bytes->identity;
  base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(bytes->data);
  if (!r) {
    (void)bytes->closer();
    return r;
  }
  internal::ReaderAccess::SetCloser(**r, std::move(bytes->closer));
  internal::ReaderAccess::SetMapped(**r);
  return r;
}

base::Result<std::unique_ptr<SnapshotReader>> internal::ReadSnapshotFileForScan(
    const std::string& path, FileIdentity* identity) {
  base::Result<SnapshotBytes> bytes = loadSnapshotBytes(path);
  if (!bytes) return base::Fail(bytes.error());
  if (identity != nullptr) *identity = bytes->identity;
  adviseSequential(bytes->data);
  base::Result<std::unique_ptr<SnapshotReader>> r =
      ReaderAccess::Open(bytes->data, IndexOptions{.maxIndexed = 0});
  if (!r) {
    (void)bytes->closer();
    return r;
  }
  ReaderAccess::SetCloser(**r, std::move(bytes->closer));
  return r;
}

SnapshotReader::~SnapshotReader() { (void)Close(); }

void SnapshotReader::Walk(
    uint64_t begin, uint64_t end,
    const std::function<bool(const char* record, std::string_view json)>& visit) const {
  // Records a block: a few dozen pages of blobs, read ahead in one request.
  constexpr uint64_t block = 1024;
  // A block whose blobs are spread wider than this (no writer of ours
  // makes one) is read as the lookups read, page by page.
  constexpr uint64_t widestAdvised = uint64_t{64} << 20;
  end = std::min(end, count);
  for (uint64_t at = begin; at < end; at += block) {
    const uint64_t stop = std::min(end, at + block);
    uint64_t lo = data.size(), hi = 0;
    for (uint64_t i = at; i < stop && mapped; ++i) {
      const snapshotRecord r = DecodeRecord(Record(i));
      lo = std::min(lo, r.BlobOffset);
      hi = std::max(hi, r.BlobOffset + r.BlobLength);
    }
    const bool advised = mapped && lo < hi && hi - lo <= widestAdvised;
    if (advised) adviseReadAhead(data.substr(lo, hi - lo));
    for (uint64_t i = at; i < stop; ++i) {
      const char* rec = Record(i);
      if (!visit(rec, Blob(rec))) return;
    }
    if (advised) releasePages(data.substr(lo, hi - lo));
    if (mapped) {
      releasePages(data.substr(recordStart + at * recordSize, (stop - at) * recordSize));
    }
  }
}

base::Error SnapshotReader::Close() {
  base::Error err;
  std::call_once(closeOnce, [&] {
    if (closer) err = closer();
    closer = nullptr;
  });
  return err;
}

namespace {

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

const char* SnapshotReader::searchSorted(const LookupKey& want) const {
  // Narrow the search with the samples: records before the last sample below
  // want's prefix are smaller, records from the first sample above it are
  // larger. Keys sharing a prefix may span several blocks; the range then
  // covers all of them.
  const uint64_t* s = samples.data();
  const size_t m = samples.size();
  const uint64_t prefix = want.Prefix();
  const size_t first = firstAfter<false>(s, m, prefix);
  const size_t past = (first < m && s[first] == prefix)
                          ? first + firstAfter<true>(s + first, m - first, prefix)
                          : first;
  const uint64_t lo = first > 0 ? (first - 1) * sampleEvery : 0;
  const uint64_t hi = std::min<uint64_t>(past * sampleEvery, count);
  if (lo >= hi) return nullptr;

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
    base += want.RecordBefore(base + half * recordSize) ? half * recordSize : 0;
    n -= half;
  }
  if (want.RecordBefore(base)) base += recordSize;
  const char* end = data.data() + recordStart + hi * recordSize;
  if (base == end || want.CompareField(base) != 0) return nullptr;
  return base;
}

const char* SnapshotReader::scan(const LookupKey& want) const {
  const char* rec = data.data() + recordStart;
  for (uint64_t i = 0; i < count; ++i, rec += recordSize) {
    if (want.CompareField(rec) == 0) return rec;
  }
  return nullptr;
}

const char* SnapshotReader::findOwn(const LookupKey& want) const {
  if (count == 0) return nullptr;
  return index.Built() ? index.Find(want) : sorted ? searchSorted(want) : scan(want);
}

namespace {

// The blob of record r in the bytes of the reader that holds it.
inline std::string_view blobIn(std::string_view bytes, const snapshotRecord& r) {
  return bytes.substr(r.BlobOffset, r.BlobLength);
}

}  // namespace

std::optional<std::string_view> SnapshotReader::find(std::string_view sku) const {
  if (sku.empty() || sku.size() > maxSKULen) return std::nullopt;
  // A stored key never ends in a zero byte, so such a key cannot match; past
  // this point comparing padded fields is comparing keys.
  if (sku.back() == '\0') return std::nullopt;
  const LookupKey want(sku);
  // Each way out knows which layer holds the record: the blob is cut from
  // that layer's bytes at once.
  if (hashedAlike) {
    // The base's slot is on its way while the filter is read.
    const uint64_t h = layer->index.Hash(want);
    layer->index.Prefetch(h);
    if (deltaKeys.MayContain(h)) {
      if (const char* own = index.FindHashed(want, h)) {
        const snapshotRecord r = DecodeRecord(own);
        if (IsDeletion(r)) return std::nullopt;
        return blobIn(data, r);
      }
    }
    const char* rec = layer->index.FindHashed(want, h);
    if (rec == nullptr) return std::nullopt;
    return blobIn(layer->data, DecodeRecord(rec));
  }
  if (const char* own = findOwn(want)) {
    // The delta first: what it holds for the SKU is the newest, a deletion
    // included.
    const snapshotRecord r = DecodeRecord(own);
    if (layer && IsDeletion(r)) return std::nullopt;
    return blobIn(data, r);
  }
  if (!layer) return std::nullopt;
  const char* rec = layer->findOwn(want);
  if (rec == nullptr) return std::nullopt;
  return blobIn(layer->data, DecodeRecord(rec));
}

void SnapshotReader::ordered(const std::function<bool(const char* record)>& visit) const {
  // Every file vessand writes is sorted; another is walked through a sorted
  // permutation, stable so that the first record of a key comes first.
  std::vector<uint64_t> order;
  bool inOrder = true;
  for (uint64_t i = 1; i < count && inOrder; ++i) {
    inOrder = CompareRecords(Record(i - 1), Record(i)) <= 0;
  }
  if (!inOrder) {
    order.resize(count);
    for (uint64_t i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](uint64_t a, uint64_t b) {
      return CompareRecords(Record(a), Record(b)) < 0;
    });
  }
  const char* previous = nullptr;
  for (uint64_t i = 0; i < count; ++i) {
    const char* rec = Record(inOrder ? i : order[i]);
    if (previous != nullptr && CompareRecords(previous, rec) == 0) continue;
    previous = rec;
    if (LookupKey(std::string_view()).CompareField(rec) == 0) continue;  // the empty key
    if (!visit(rec)) return;
  }
}

void SnapshotReader::Merged(
    const std::function<bool(const char* record, std::string_view json)>& visit) const {
  if (!layer) {
    ordered([&](const char* rec) { return visit(rec, Blob(rec)); });
    return;
  }
  // The delta's records are few: list them, then walk the base once and
  // let each delta record in before the first base record above it.
  std::vector<const char*> delta;
  delta.reserve(count);
  ordered([&delta](const char* rec) {
    delta.push_back(rec);
    return true;
  });
  size_t d = 0;
  bool more = true;
  auto emitDelta = [&](const char* rec) {
    if (!IsDeletion(DecodeRecord(rec))) more = visit(rec, Blob(rec));
  };
  layer->ordered([&](const char* base) {
    while (more && d < delta.size() && CompareRecords(delta[d], base) < 0) emitDelta(delta[d++]);
    if (!more) return false;
    if (d < delta.size() && CompareRecords(delta[d], base) == 0) {
      emitDelta(delta[d++]);  // replaces or deletes the base's record
      return more;
    }
    more = visit(base, layer->Blob(base));
    return more;
  });
  while (more && d < delta.size()) emitDelta(delta[d++]);
}

base::Result<std::unique_ptr<SnapshotReader>> NewLayeredReader(
    std::shared_ptr<const SnapshotReader> base, std::string image,
    SnapshotReader::DeltaFileInfo info) {
  auto owned = std::make_shared<const std::string>(std::move(image));
  base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(*owned);
  if (!r) return r;
  SnapshotReader& view = **r;
  if (view.tenant != base->Tenant()) return base::Fail(ErrDeltaTenant);
  // What the view serves: the base's keys, less those the delta deletes,
  // plus those it adds. A deletion of a key the base lacks (no writer of
  // ours makes one) changes nothing.
  int64_t live = info.served;
  if (live < 0) {
    live = base->Len();
    const char* previous = nullptr;
    for (uint64_t i = 0; i < view.count; ++i) {
      const char* rec = view.Record(i);
      if (previous != nullptr && CompareRecords(previous, rec) == 0) continue;
      previous = rec;
      const snapshotRecord d = DecodeRecord(rec);
      if (LookupKey(std::string_view()).CompareField(rec) == 0) continue;
      const bool inBase = base->findOwn(LookupKey(std::string_view(rec, maxSKULen))) != nullptr;
      if (IsDeletion(d) && inBase) --live;
      if (!IsDeletion(d) && !inBase) ++live;
    }
  }
  view.live = static_cast<uint64_t>(live < 0 ? 0 : live);
  view.hashedAlike = base->index.Built() && view.index.Built() && view.index.HashLike(base->index);
  if (view.hashedAlike) {
    view.deltaKeys = HashFilter(view.count);
    for (uint64_t i = 0; i < view.count; ++i) {
      view.deltaKeys.Add(base->index.Hash(LookupKey(std::string_view(view.Record(i), maxSKULen))));
    }
  }
  view.layer = std::move(base);
  view.image = owned;
  view.deltaFile = info;
  // No closer: what lookups reach through the view (its image, its share
  // of the base, which stays mapped while a newer view shares it) goes with
  // the view itself. A holder closes a displaced reader when its own share
  // looks like the last one, a look that orders nothing: a pin let go of
  // just then may have walked the view a moment before, and a Close that
  // reset these would race with that walk. The last owner's release is
  // ordered after every other owner's use.
  return r;
}

std::optional<std::string_view> SnapshotReader::GetJSON(std::string_view sku) const {
  return find(sku);
}

std::optional<catalog::Projection> SnapshotReader::Get(std::string_view sku) const {
  const std::optional<std::string_view> found = find(sku);
  if (!found) return std::nullopt;
  const std::string_view blob = *found;
  // Decode straight into the returned projection; the general reader (any
  // JSON form) only when the blob is not in the form the writer produces.
  std::optional<catalog::Projection> out(std::in_place);
  if (catalog::internal::DecodeProjectionFast(blob, *out)) return out;
  base::Result<catalog::Projection> p = catalog::internal::DecodeProjectionGeneral(blob);
  if (!p) return std::nullopt;
  *out = std::move(*p);
  return out;
}

}  // namespace store
