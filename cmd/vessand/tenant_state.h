// TenantState: one tenant's working state in the command — its current
// projections by SKU, the holder that answers lookups from the tenant's
// snapshot, the snapshot path and the counters the summary adds up.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "catalog/projection.h"
#include "catalog/schema.h"
#include "catalog/snapshot_manager.h"
#include "cmd/vessand/rng.h"

namespace vessand {

// A projection as the snapshot stores it: its SKU and its JSON text, encoded
// once when the projection enters the item map. Immutable and shared, so a
// rebuild copies a pointer per item instead of re-encoding it.
struct EncodedItem {
  std::string sku;
  std::string json;
};
using EncodedRef = std::shared_ptr<const EncodedItem>;

EncodedRef encodeItem(const catalog::Projection& p);

// How long one rebuild took, and how much of it under the write lock (for
// the benchmarks).
struct RebuildTimes {
  base::Duration locked{};  // write lock held: batch applied, list copied
  base::Duration total{};   // the whole call, snapshot written and loaded
};

// Owned by the command's state table for the life of the process. Any thread
// may call any operation. Lock order: rebuildMu before mu, never the reverse;
// get() and the counters take no lock.
class TenantState {
 public:
  TenantState(std::string tenant, catalog::Schema schema, std::unique_ptr<catalog::SnapshotHolder> holder,
              std::string path);
  TenantState(const TenantState&) = delete;
  TenantState& operator=(const TenantState&) = delete;

  // Stores p under its SKU (non-empty), replacing any entry. Write lock.
  void upsert(const catalog::Projection& p);
  // Entries of the item map. Read lock.
  int64_t count() const;
  // Up to n distinct SKUs of the item map, drawn with rng: all of them
  // without drawing when n covers the map, none when n <= 0. Read lock for
  // the whole call.
  std::vector<std::string> sample(Rng& rng, int64_t n) const;
  // Looks sku up in the current snapshot (not the item map); counts the
  // lookup and a miss. No lock.
  std::optional<catalog::Projection> get(std::string_view sku);
  // The item map's projection for sku (decoded from its stored text), for
  // tests and diagnostics. Read lock.
  std::optional<catalog::Projection> item(std::string_view sku) const;

  // Applies batch to the item map (deletions and replacements by SKU, in
  // order), counts the rebuild, then writes every item as a new snapshot and
  // reloads the holder. Changes stay in the map whatever the write gives.
  // Two rebuilds of this tenant run one after the other, so the snapshot
  // that stays loaded always holds the newer list.
  base::Error rebuild(const std::vector<catalog::ProjectionUpdate>& batch, RebuildTimes* times = nullptr);
  // Writes list (in SKU order, or the writer sorts it) as the snapshot at
  // path and reloads the holder. Errors: "append %s: %w",
  // "snapshot write %s: %w", "holder reload %s: %w".
  base::Error writeSnapshot(const std::vector<EncodedRef>& list, size_t blobBytes);

  const std::string tenant;
  const catalog::Schema schema;
  const std::string path;
  catalog::SnapshotHolder& holder() { return *holder_; }

  std::atomic<uint64_t> rebuildCount{0};
  std::atomic<uint64_t> probeCount{0};
  std::atomic<uint64_t> probeMisses{0};

 private:
  void storeLocked(EncodedRef item);
  void eraseLocked(std::string_view sku);

  std::mutex rebuildMu;  // serialises whole rebuilds of this tenant
  mutable std::shared_mutex mu;
  // Guarded by mu. Ordered by SKU bytes, the snapshot's own order, so a
  // rebuild hands the writer records that need no sorting. Keys view the
  // SKU inside their item.
  std::map<std::string_view, EncodedRef> items;
  size_t blobBytes = 0;  // guarded by mu: total JSON bytes of items
  std::unique_ptr<catalog::SnapshotHolder> holder_;
};

std::unique_ptr<TenantState> newTenantState(std::string tenant, catalog::Schema schema,
                                            std::unique_ptr<catalog::SnapshotHolder> holder, std::string path);

}  // namespace vessand
