// Arbitrary bytes as a snapshot file: validation must refuse what it cannot
// serve, every lookup on what it accepts must stay inside the bytes, and
// every way of finding a key must answer as a plain scan does: the first
// record in file order that holds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/projection.h"
#include "store/format.h"
#include "store/reader.h"
#include "store/reader_internal.h"

namespace {

// The key of record i, read the way a lookup would compare it.
std::string recordKey(std::string_view data, uint64_t i) {
  const uint64_t recordStart = store::DecodeHeader(data.data()).recordStart;
  const char* rec = data.data() + recordStart + i * store::recordSize;
  std::string_view field = store::DecodeRecord(rec).SKU;
  while (!field.empty() && field.back() == '\0') field.remove_suffix(1);
  return std::string(field);
}

// What Get must answer for sku: the projection in the blob of the first
// record, in file order, whose key is sku.
std::optional<catalog::Projection> scanFor(std::string_view data, uint64_t count,
                                           std::string_view sku) {
  if (sku.empty() || sku.size() > store::maxSKULen) return std::nullopt;
  for (uint64_t i = 0; i < count; ++i) {
    if (recordKey(data, i) != sku) continue;
    const uint64_t recordStart = store::DecodeHeader(data.data()).recordStart;
    const store::snapshotRecord r =
        store::DecodeRecord(data.data() + recordStart + i * store::recordSize);
    base::Result<catalog::Projection> p =
        catalog::DecodeProjection(data.substr(r.BlobOffset, r.BlobLength));
    if (!p) return std::nullopt;
    return std::move(*p);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // libFuzzer's buffer is exactly size bytes long, so reading past it is caught.
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  auto r = store::newSnapshotReader(data);
  if (!r) return 0;
  const auto count = static_cast<uint64_t>((*r)->Len());
  // The scan is the oracle; keep it cheap on big inputs.
  const bool check = count <= 4096;
  std::vector<std::string> skus = {"", "a", "B0000001", std::string(33, 'z')};
  if (count > 0) {
    for (uint64_t i : {uint64_t{0}, count / 2, count - 1}) {
      const std::string key = recordKey(data, i);
      skus.push_back(key);
      skus.push_back(key + '\0');
      if (!key.empty()) skus.push_back(key.substr(0, key.size() - 1));
    }
  }
  // Production's reader, and for small files the same file found through
  // one probe run of equal hashes (quadratic to build) and through the
  // searches used without an index.
  std::unique_ptr<store::SnapshotReader> readers[3] = {std::move(*r)};
  const int ways = check ? 3 : 1;
  for (int k = 1; k < ways; ++k) {
    const store::internal::IndexOptions opts = k == 1
                                                   ? store::internal::IndexOptions{.hashMask = 0}
                                                   : store::internal::IndexOptions{.maxIndexed = 0};
    auto again = store::internal::ReaderAccess::Open(data, opts);
    if (!again) std::abort();  // the same bytes were just accepted
    readers[k] = std::move(*again);
  }
  for (const std::string& sku : skus) {
    const std::optional<catalog::Projection> want =
        check ? scanFor(data, count, sku) : std::nullopt;
    for (int k = 0; k < ways; ++k) {
      const std::optional<catalog::Projection> got = readers[k]->Get(sku);
      if (check && got != want) std::abort();
    }
  }
  return 0;
}
