// Snapshot files for the library's tests, built byte by byte through
// store/format.h so that a test can make any file, also one no writer
// makes (records out of order, a key twice), and published the way vessand
// publishes: written beside the name, then renamed over it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/format.h"
#include "store/testutil.h"

namespace libvessand::testing {

using Entries = std::vector<std::pair<std::string, std::string>>;  // SKU, JSON text

// The bytes of a snapshot of tenant holding entries, records in the given
// order (sort them first for a file as vessand writes it).
inline std::string SnapshotOf(std::string_view tenant, const Entries& entries) {
  std::string blobs;
  std::vector<store::snapshotRecord> recs;
  for (const auto& [sku, json] : entries) {
    recs.push_back({sku, store::headerSize + blobs.size(), static_cast<uint32_t>(json.size())});
    blobs += json;
  }
  store::Header h;
  h.count = recs.size();
  h.recordStart = store::headerSize + blobs.size();
  h.Tenant = tenant;
  std::string out = store::testutil::HeaderBytes(h) + blobs;
  for (const store::snapshotRecord& r : recs) {
    out += store::testutil::RecordBytes(r.SKU, r.BlobOffset, r.BlobLength);
  }
  return out;
}

// Writes bytes beside path and renames them over it, as vessand publishes.
inline void Publish(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  store::testutil::WriteFileBytes(tmp, bytes);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) std::perror("rename");
}

}  // namespace libvessand::testing
