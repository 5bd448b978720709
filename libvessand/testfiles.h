// Snapshot files for the library's tests, built byte by byte through
// store/format.h so that a test can make any file, also one no writer
// makes (records out of order, a key twice), delta frames to go beside
// them, and published the way vessand publishes: written beside the name,
// then renamed over it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/delta.h"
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

// A snapshot as SnapshotOf gives, as the base of a delta: with the trailer
// naming deltaSeq, the last frame it already holds.
inline std::string BaseOf(std::string_view tenant, const Entries& entries, uint64_t deltaSeq) {
  std::string out = SnapshotOf(tenant, entries);
  char trailer[store::baseTrailerSize];
  store::EncodeBaseTrailer(deltaSeq, trailer);
  return out.append(trailer, sizeof trailer);
}

// One publish's changes in SKU order: each SKU's new JSON text, or nullopt
// for its deletion.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The delta frame numbered seq of tenant's changes; empty (and a test
// failure) when the store refuses to encode them.
inline std::string FrameOf(uint64_t seq, std::string_view tenant, const Changes& changes) {
  std::vector<store::DeltaChange> cs;
  for (const auto& [sku, json] : changes) {
    cs.push_back({sku, json ? std::optional<std::string_view>(*json) : std::nullopt});
  }
  base::Result<std::string> frame = store::EncodeDeltaFrame(seq, tenant, cs);
  EXPECT_TRUE(frame) << frame.error().Message();
  return frame ? std::move(*frame) : std::string();
}

// Writes bytes beside path and renames them over it, as vessand publishes.
inline void Publish(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  store::testutil::WriteFileBytes(tmp, bytes);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) std::perror("rename");
}

}  // namespace libvessand::testing
