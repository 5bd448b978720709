// vessand_snapshot_*: one snapshot file, opened, validated and indexed by
// the store's own reader, so a consumer gets exactly vessand's checks and
// answers.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "libvessand/handles.h"
#include "store/format.h"
#include "store/reader.h"

namespace libvessand {
namespace {

// A record's key: its SKU field without the zero padding.
std::string_view recordKey(const char* record) {
  // The field is fixed width and has no terminator, so its end has to be found by content. The
  // view returned points into the record and lasts only as long as the reader's bytes do.
  std::string_view field(record, store::maxSKULen);
  const size_t end = field.find_last_not_of('\0');
  // Only trailing zeros go: a field holding "A\0B" has its last non-zero byte at index 2 and gives
  // a three-byte key. A field of nothing but zeros gives the empty key.
  return field.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

// Common end of both ways to open. Nothing is written to *out unless a reader exists, so the null
// the callers stored there survives a failure.
int openWith(base::Result<std::unique_ptr<store::SnapshotReader>> r, vessand_snapshot** out) {
  if (!r) return FailedWith(r.error());
  auto* snap = new vessand_snapshot;
  // The sole owner becomes a shared one here, the form in which a handle can also hold a reader
  // pinned from a follower.
  snap->reader = std::move(*r);
  *out = snap;
  return VESSAND_OK;
}

}  // namespace

// Runs under At's call_once. An exception from the allocations below leaves the once flag unset,
// so a later walk tries again.
void KeyOrder::build(const store::SnapshotReader& r) const {
  const auto n = static_cast<uint64_t>(r.Len());
  bool sorted = true;
  for (uint64_t i = 1; i < n && sorted; ++i) {
    // Equal neighbours pass as sorted, so a file that merely repeats a key needs no permutation.
    // The loop stops at the first inversion.
    sorted = store::CompareRecords(r.Record(i - 1), r.Record(i)) <= 0;
  }
  if (sorted) return;
  // Stable: of records with one key, the first in file order comes first,
  // and that is the one a lookup answers from.
  permuted.resize(n);
  // Starting from file order is what gives the stable sort its tie-break: records with keys C, A,
  // B, A end up as 1, 3, 2, 0.
  for (uint64_t i = 0; i < n; ++i) permuted[i] = i;
  std::stable_sort(permuted.begin(), permuted.end(), [&r](uint64_t a, uint64_t b) {
    return store::CompareRecords(r.Record(a), r.Record(b)) < 0;
  });
}

}  // namespace libvessand

using libvessand::Failed;
using libvessand::Guarded;

extern "C" {

// The output is cleared before the arguments are checked, so a caller who ignores the status finds
// null and not an old handle.
int vessand_snapshot_open(const char* path, vessand_snapshot** out) {
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || out == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_snapshot_open: null path or handle pointer");
  }
  return Guarded([&]() -> int { return libvessand::openWith(store::ReadSnapshotFile(path), out); });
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
  // The initializer below is positional, so its values must stay in the order in which
  // vessand_stat declares its fields.
  const store::SnapshotReader& r = *snap->reader;
  *out =
      vessand_stat{static_cast<uint64_t>(r.Len()), r.FileBytes(), r.BlobBytes(), r.RecordBytes()};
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

// The cursor is a step number in key order, starting at 0. It is stored only once the step is
// settled, so a call that fails on memory leaves it where it was.
int vessand_snapshot_next(const vessand_snapshot* snap, uint64_t* cursor, const char** sku,
                          size_t* sku_len, const char** json, size_t* json_len) {
  if (snap == nullptr || cursor == nullptr || sku == nullptr || sku_len == nullptr ||
      json == nullptr || json_len == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_snapshot_next: null argument");
  }
  return Guarded([&]() -> int {
    const store::SnapshotReader& r = *snap->reader;
    const auto n = static_cast<uint64_t>(r.Len());
    uint64_t i = *cursor;
    if (i >= n) return VESSAND_NOTFOUND;
    const char* rec = r.Record(snap->order.At(r, i));
    // A key stored more than once is met once, from its first record (the
    // one a lookup answers from); the empty key, which no lookup finds, is
    // not met at all.
    while (libvessand::recordKey(rec).empty()) {
      if (++i >= n) {
        *cursor = n;
        return VESSAND_NOTFOUND;
      }
      rec = r.Record(snap->order.At(r, i));
    }
    // Moves past the records sharing this key. With A, B, B, C and the cursor at 1, the first B is
    // returned and the cursor becomes 3.
    uint64_t next = i + 1;
    while (next < n && store::CompareRecords(rec, r.Record(snap->order.At(r, next))) == 0) ++next;
    *cursor = next;
    const std::string_view key = libvessand::recordKey(rec);
    const std::string_view blob = r.Blob(rec);
    *sku = key.data();
    *sku_len = key.size();
    *json = blob.data();
    *json_len = blob.size();
    return VESSAND_OK;
  });
}

}  // extern "C"
