// vessand_snapshot_*: one published snapshot, a base file with the delta
// beside it when there is one, opened, validated and indexed by the store's
// own reader, so a consumer gets exactly vessand's checks and answers.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "libvessand/handles.h"
#include "store/delta.h"
#include "store/format.h"
#include "store/reader.h"
#include "store/reader_internal.h"

namespace libvessand {
namespace {

// Whether two records hold one key.
bool sameKey(const char* a, const char* b) {
  for (int k = 0; k < 4; ++k) {
    if (store::RecordWord(a, k) != store::RecordWord(b, k)) return false;
  }
  return true;
}

template <class Reader>
int openWith(base::Result<Reader> r, vessand_snapshot** out) {
  if (!r) return FailedWith(r.error());
  auto* snap = new vessand_snapshot;
  snap->reader = std::move(*r);
  *out = snap;
  return VESSAND_OK;
}

// The first step from i on (below n, the reader's record count) whose key
// is not empty; n when there is none. The empty key is stored by no writer
// and found by no lookup, so no walk meets it.
uint64_t pastEmpty(const store::SnapshotReader& r, const KeyOrder& order, uint64_t i, uint64_t n) {
  while (i < n && store::RecordKey(r.Record(order.At(r, i))).empty()) ++i;
  return i;
}

// The first step after i whose key differs from step i's: a key stored
// more than once is met once, from its first record (the one a lookup
// answers from).
uint64_t pastKey(const store::SnapshotReader& r, const KeyOrder& order, uint64_t i, uint64_t n) {
  const char* rec = r.Record(order.At(r, i));
  uint64_t next = i + 1;
  while (next < n && sameKey(rec, r.Record(order.At(r, next)))) ++next;
  return next;
}

// One step of the walk of a plain file: the cursor is a step of its key
// order. Sets *rec, or gives VESSAND_NOTFOUND at the end.
int nextPlain(const vessand_snapshot& snap, uint64_t& cursor, const char*& rec) {
  const store::SnapshotReader& r = *snap.reader;
  const uint64_t n = r.Records();
  const uint64_t i = pastEmpty(r, snap.order, std::min(cursor, n), n);
  if (i >= n) {
    cursor = std::max(cursor, n);
    return VESSAND_NOTFOUND;
  }
  rec = r.Record(snap.order.At(r, i));
  cursor = pastKey(r, snap.order, i, n);
  return VESSAND_OK;
}

// One step of the walk of a base with its delta, merging the two key
// orders: the cursor packs the steps reached in each, b * (delta records
// + 1) + d, so that the walk allocates no merged list of the base (a scan
// of a large file keeps the little memory it takes without a delta). A
// delta record replaces the base's of its key; a deletion is met nowhere.
int nextLayered(const vessand_snapshot& snap, uint64_t& cursor, const char*& rec) {
  const store::SnapshotReader& view = *snap.reader;
  const store::SnapshotReader& base = *view.Base();
  const uint64_t nb = base.Records(), nd = view.Records();
  const uint64_t stride = nd + 1;
  // A fit for any pair of real files: it takes terabytes of records in
  // both the mapped base and the delta held in memory to overflow.
  if (nb > (std::numeric_limits<uint64_t>::max() - nd) / stride) {
    return Failed(VESSAND_ENOMEM, "vessand_snapshot_next: base and delta too large to walk");
  }
  const uint64_t end = nb * stride + nd;
  if (cursor >= end) {
    cursor = std::max(cursor, end);
    return VESSAND_NOTFOUND;
  }
  uint64_t b = cursor / stride, d = cursor % stride;
  for (;;) {
    b = pastEmpty(base, snap.baseOrder, b, nb);
    d = pastEmpty(view, snap.order, d, nd);
    if (b == nb && d == nd) {
      cursor = end;
      return VESSAND_NOTFOUND;
    }
    const char* fromBase = b < nb ? base.Record(snap.baseOrder.At(base, b)) : nullptr;
    const char* fromDelta = d < nd ? view.Record(snap.order.At(view, d)) : nullptr;
    const int c = fromDelta == nullptr  ? -1
                  : fromBase == nullptr ? 1
                                        : store::CompareRecords(fromBase, fromDelta);
    if (c <= 0) b = pastKey(base, snap.baseOrder, b, nb);
    if (c >= 0) d = pastKey(view, snap.order, d, nd);
    if (c >= 0 && store::IsDeletion(store::DecodeRecord(fromDelta))) continue;
    rec = c < 0 ? fromBase : fromDelta;
    cursor = b * stride + d;
    return VESSAND_OK;
  }
}

}  // namespace

void KeyOrder::build(const store::SnapshotReader& r) const {
  const uint64_t n = r.Records();
  bool sorted = true;
  for (uint64_t i = 1; i < n && sorted; ++i) {
    sorted = store::CompareRecords(r.Record(i - 1), r.Record(i)) <= 0;
  }
  if (sorted) {
    state.store(inOrder, std::memory_order_release);
    return;
  }
  // Stable: of records with one key, the first in file order comes first,
  // and that is the one a lookup answers from.
  permuted.resize(n);
  for (uint64_t i = 0; i < n; ++i) permuted[i] = i;
  std::stable_sort(permuted.begin(), permuted.end(), [&r](uint64_t a, uint64_t b) {
    return store::CompareRecords(r.Record(a), r.Record(b)) < 0;
  });
  state.store(isPermuted, std::memory_order_release);
}

}  // namespace libvessand

using libvessand::Failed;
using libvessand::Guarded;

extern "C" {

int vessand_snapshot_open(const char* path, vessand_snapshot** out) {
  return vessand_snapshot_open_flags(path, 0, out);
}

int vessand_snapshot_open_flags(const char* path, unsigned flags, vessand_snapshot** out) {
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || out == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_snapshot_open: null path or handle pointer");
  }
  if ((flags & ~unsigned{VESSAND_OPEN_SCAN}) != 0) {
    return Failed(VESSAND_EINVAL, "vessand_snapshot_open: unknown flags");
  }
  return Guarded([&]() -> int {
    if ((flags & VESSAND_OPEN_SCAN) == 0) {
      return libvessand::openWith(store::ReadSnapshotPair(path), out);
    }
    return libvessand::openWith(store::ReadSnapshotPair(path, nullptr, store::BaseOpen::forScan),
                                out);
  });
}

int vessand_snapshot_open_memory(const void* data, size_t len, vessand_snapshot** out) {
  if (out != nullptr) *out = nullptr;
  if ((data == nullptr && len > 0) || out == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_snapshot_open_memory: null data or handle pointer");
  }
  return Guarded([&]() -> int {
    // Null data with length 0 is accepted as an empty input and left to the reader to judge; the
    // literal keeps the view's pointer non-null.
    std::string_view bytes(len > 0 ? static_cast<const char*>(data) : "", len);
    return libvessand::openWith(store::newSnapshotReader(bytes), out);
  });
}

// Gives up this handle's share of the reader. Views taken from get or next must not be used
// afterwards unless another share keeps the reader alive. Null is allowed.
void vessand_snapshot_close(vessand_snapshot* snap) { delete snap; }

const char* vessand_snapshot_tenant(const vessand_snapshot* snap) {
  return snap != nullptr ? snap->reader->Tenant().c_str() : "";
}

// Counts stored records, not distinct keys: a file with B twice counts both, while a walk meets B
// once. A null handle gives 0, the same as an empty snapshot.
uint64_t vessand_snapshot_count(const vessand_snapshot* snap) {
  return snap != nullptr ? static_cast<uint64_t>(snap->reader->Len()) : 0;
}

int vessand_snapshot_stat(const vessand_snapshot* snap, vessand_stat* out) {
  if (snap == nullptr || out == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_snapshot_stat: null handle or output");
  }
  const store::SnapshotReader& r = *snap->reader;
  *out =
      vessand_stat{static_cast<uint64_t>(r.Len()), r.FileBytes(), r.BlobBytes(), r.RecordBytes()};
  if (const store::SnapshotReader* base = r.Base()) {
    // The view's own sizes are those of the merged delta image; the files
    // on disk are the base and the delta log it came from.
    out->file_bytes = base->FileBytes() + r.DeltaFile().fileBytes;
    out->blob_bytes += base->BlobBytes();
    out->record_bytes += base->RecordBytes();
  }
  return VESSAND_OK;
}

int vessand_snapshot_layers(const vessand_snapshot* snap, vessand_layers* out) {
  if (snap == nullptr || out == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_snapshot_layers: null handle or output");
  }
  const store::SnapshotReader& r = *snap->reader;
  const store::SnapshotReader* base = r.Base();
  if (base == nullptr) {
    *out = vessand_layers{r.Records(), r.FileBytes(), r.DeltaSeq(), 0, 0, 0, r.DeltaSeq()};
    return VESSAND_OK;
  }
  const store::SnapshotReader::DeltaFileInfo& delta = r.DeltaFile();
  *out = vessand_layers{base->Records(), base->FileBytes(), base->DeltaSeq(), delta.frames,
                        r.Records(),     delta.fileBytes,   delta.seq};
  return VESSAND_OK;
}

// Hands out a view into the reader's bytes without copying; it is bounded by json_len alone.
int vessand_snapshot_get(const vessand_snapshot* snap, const char* sku, size_t sku_len,
                         const char** json, size_t* json_len) {
  if (snap == nullptr || (sku == nullptr && sku_len > 0) || json == nullptr ||
      json_len == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_snapshot_get: null argument");
  }
  // No allocation and nothing that throws on this path.
  const std::optional<std::string_view> found =
      snap->reader->GetJSON(std::string_view(sku_len > 0 ? sku : "", sku_len));
  // A miss records no error message and leaves both outputs untouched.
  if (!found) return VESSAND_NOTFOUND;
  *json = found->data();
  *json_len = found->size();
  return VESSAND_OK;
}

int vessand_snapshot_copy(const vessand_snapshot* snap, const char* sku, size_t sku_len, char* buf,
                          size_t cap, size_t* json_len) {
  if (snap == nullptr || (sku == nullptr && sku_len > 0) || (buf == nullptr && cap > 0) ||
      json_len == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_snapshot_copy: null argument");
  }
  const std::optional<std::string_view> found =
      snap->reader->GetJSON(std::string_view(sku_len > 0 ? sku : "", sku_len));
  if (!found) return VESSAND_NOTFOUND;
  *json_len = found->size();
  // The length is stored before this check, so a caller can pass a null buffer with cap 0, read
  // the size needed and call again. Nothing is copied when the text does not fit.
  if (found->size() > cap) return VESSAND_ERANGE;
  // An empty text may come with a null buffer, which memcpy must not be given even for zero bytes.
  if (!found->empty()) std::memcpy(buf, found->data(), found->size());
  return VESSAND_OK;
}

int vessand_snapshot_next(const vessand_snapshot* snap, uint64_t* cursor, const char** sku,
                          size_t* sku_len, const char** json, size_t* json_len) {
  if (snap == nullptr || cursor == nullptr || sku == nullptr || sku_len == nullptr ||
      json == nullptr || json_len == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_snapshot_next: null argument");
  }
  return Guarded([&]() -> int {
    const char* rec = nullptr;
    const int st = snap->reader->Base() == nullptr ? libvessand::nextPlain(*snap, *cursor, rec)
                                                   : libvessand::nextLayered(*snap, *cursor, rec);
    if (st != VESSAND_OK) return st;
    const std::string_view key = store::RecordKey(rec);
    const std::string_view blob = snap->reader->Blob(rec);
    *sku = key.data();
    *sku_len = key.size();
    *json = blob.data();
    *json_len = blob.size();
    return VESSAND_OK;
  });
}

}  // extern "C"
