// TenantState: one tenant's working state in the command — its current
// projections by SKU, the holder that answers lookups from the tenant's
// snapshot, the snapshot path and the counters the summary adds up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "catalog/projection.h"
#include "catalog/rng.h"
#include "catalog/schema.h"
#include "store/delta_file.h"
#include "store/file_ops.h"
#include "store/holder.h"
#include "store/reader.h"
#include "tenants/item_map.h"
#include "tenants/resume.h"
#include "tenants/tenant_metrics.h"

namespace vessand {

// How long one rebuild took, and how much of it under the write lock (for
// the benchmarks).
struct RebuildTimes {
  base::Duration locked{};  // write lock held: batch applied
  base::Duration total{};   // the whole call, snapshot written and loaded
};

// One update batch of a group commit (rebuildGroup) and what became of it:
// the error its own rebuild would have given, or success.
struct GroupedBatch {
  const std::vector<catalog::ProjectionUpdate>* batch = nullptr;
  base::Error result;
};

// How a tenant publishes its snapshot. With deltaMax 0 every write
// rewrites the whole file. Above 0 a write that follows a published base
// appends only what changed to the delta beside it (store/delta.h), and
// once the delta holds more than deltaMax percent of the base's records or
// bytes a background compaction writes base and delta as a new base.
struct PublishOptions {
  double deltaMax = 0;  // percent, 0 to 100
};

// Owned by the command's state table for the life of the process. Any thread
// may call any operation.
//
// Locks: every change of the item map holds rebuildMu and, while it changes
// the map, mu for writing; readers of the map (count, sample, item) hold mu
// for reading. The write phase of a rebuild keeps rebuildMu but not mu: no
// change can happen meanwhile, so it reads the map in place (already in SKU
// order, each item already encoded) while samples and counts go on. Lock
// order: rebuildMu before mu. get() and the counters take no lock.
class TenantState {
 public:
  // ops carries every file operation of the snapshot writes (tests inject
  // failures there).
  TenantState(std::string tenant, catalog::Schema schema,
              std::unique_ptr<store::SnapshotHolder> holder, std::string path,
              store::FileOps& ops = store::RealFileOps(), PublishOptions publish = {});
  TenantState(const TenantState&) = delete;
  TenantState& operator=(const TenantState&) = delete;
  // Stops a compaction in progress (its file is never published) and waits
  // for it.
  ~TenantState();

  // Stores p under its SKU (non-empty), replacing any entry.
  void upsert(const catalog::Projection& p);
  // Stores every entry (SKU and its projection's JSON text as encodeItem
  // gives it) as upserts in that order would, in one piece: how start-up
  // loads a whole catalog.
  void upsertAll(std::vector<ItemMap::Entry> entries);
  // Starts the tenant from its published snapshot (see readPublished):
  // runs, its records read back, become the whole item map, and snapshot is
  // served as it is, without a write.
  void resume(std::unique_ptr<store::SnapshotReader> snapshot,
              std::vector<std::vector<ItemMap::Entry>> runs);
  // The same with the delta published beside the snapshot, if any: its
  // changes applied over the runs, the pair served as it was found, and
  // the next frame appended after its last.
  void resume(PublishedItems published);

  // Stops a compaction in progress and waits for it: before the holder is
  // closed at exit.
  void stopCompaction();
  // Waits until no compaction runs (for tests and benchmarks); whether one
  // ran to success since the last call.
  bool awaitCompaction();
  // The path of the delta beside the snapshot.
  std::string deltaPath() const;
  // Entries of the item map.
  int64_t count() const;
  // Up to n distinct SKUs of the item map, drawn with rng as positions in
  // SKU order: all of them without drawing when n covers the map, none when
  // n <= 0. Holds the read lock for the draws; the draws cost one walk over
  // the map's block sizes, not a listing of it.
  std::vector<std::string> sample(catalog::Rng& rng, int64_t n) const;
  // Looks sku up in the current snapshot (not the item map) and counts the
  // lookup. Finding nothing is a miss (counted in probeMisses) only when
  // the item map holds sku and its latest change is in the snapshot served;
  // otherwise the lookup is pending (counted in probePending, and *pending
  // set when given): sku was changed by a rebuild whose snapshot is not
  // served yet (a write in progress, or one that failed), or was changed
  // again since it was drawn. A lookup that raced the swap to a snapshot
  // holding sku looks again and finds it.
  std::optional<catalog::Projection> get(std::string_view sku, bool* pending = nullptr);
  // The item map's projection for sku (decoded from its stored text), for
  // tests and diagnostics.
  std::optional<catalog::Projection> item(std::string_view sku) const;

  // Applies batch to the item map (deletions and replacements by SKU, in
  // order), counts the rebuild, then writes every item as a new snapshot and
  // reloads the holder. Changes stay in the map whatever the write gives.
  // Rebuilds of this tenant run one after the other, so the snapshot that
  // stays loaded always holds the newest items. Errors: "append {}: {}",
  // "snapshot write {}: {}", "holder reload {}: {}". A snapshot counts as
  // published only once its directory is synced: a write that renamed its
  // file into place but failed that sync (store::ErrNotDurable) is a
  // failure like any other, so nothing is acknowledged on its strength. The
  // holder keeps serving the snapshot before it, the batch's SKUs stay
  // pending for the probe, and the next write publishes the whole map
  // again.
  base::Error rebuild(const std::vector<catalog::ProjectionUpdate>& batch,
                      RebuildTimes* times = nullptr);

  // Group commit: applies the batches in order and writes the snapshot once
  // for all of them, leaving in each entry's result what its own rebuild,
  // one batch at a time, would have given; every batch counts one rebuild.
  // Two departures make one write serve many batches: a failed shared write
  // is every batch's error; and a batch that would leave an SKU the
  // snapshot cannot store first has the batches before it written, so those
  // still succeed, while it and the later batches fail with "append {}: {}"
  // until one deletes that SKU. Holds rebuildMu throughout (and nothing of
  // another tenant).
  void rebuildGroup(std::span<GroupedBatch> group);

  const std::string tenant;
  const catalog::Schema schema;
  const std::string path;
  store::SnapshotHolder& holder() { return *holder_; }

  std::atomic<uint64_t> rebuildCount{0};
  std::atomic<uint64_t> probeCount{0};
  std::atomic<uint64_t> probeMisses{0};
  std::atomic<uint64_t> probePending{0};  // of probeCount, neither hit nor miss
  // What the snapshot writes did (recorded by writeSnapshot).
  TenantMetrics metrics;

 private:
  class MapView;

  // Publishes every change since the last write: a whole snapshot at path
  // (writeFull), or with a delta after the first base, a frame of the
  // changed SKUs (writeDelta); then serves it. Fails first, touching no
  // file, when an SKU cannot be stored. Records the write in metrics as
  // serving batches update batches. The caller holds rebuildMu.
  base::Error writeSnapshot(size_t batches);
  base::Error writeFull(size_t batches);
  base::Error writeDelta(size_t batches);
  // The delta's changes that the frame of the next write holds: every SKU
  // in unserved, as the item map has it now (a deletion only of an SKU the
  // served view holds). The caller holds rebuildMu.
  std::vector<std::pair<std::string, std::optional<std::string>>> pendingChanges() const;
  // The view to serve: base with changes over it, or base alone. served:
  // the count it serves when the caller knows it (the item map's, once
  // every change is in changes), else -1. The caller holds rebuildMu.
  base::Result<std::shared_ptr<store::SnapshotReader>> servedView(int64_t served) const;
  // Whether the delta has outgrown its bound. The caller holds rebuildMu.
  bool deltaFull() const;
  // Starts a compaction of base and changes up to frame seq on the
  // compactor thread. The caller holds rebuildMu.
  void startCompaction();
  void compact(std::stop_token stop, uint64_t upTo, std::shared_ptr<store::SnapshotReader> from,
               std::vector<std::pair<std::string, std::optional<std::string>>> delta);
  // Applies one batch (its stored projections already encoded) and counts
  // the rebuild. The caller holds rebuildMu.
  void applyLocked(const std::vector<catalog::ProjectionUpdate>& batch,
                   std::vector<std::string>& encoded);
  // The error writeSnapshot gives while an SKU the snapshot cannot store is
  // in the map.
  base::Error unstorableError() const;
  void storeLocked(const std::string& sku, std::string json);
  void eraseLocked(const std::string& sku);

  store::FileOps& ops;
  std::mutex rebuildMu;
  mutable std::shared_mutex mu;
  // SKU to the projection's JSON text, encoded once when it was stored: the
  // snapshot's blob as it is. Ordered by SKU bytes, the snapshot's own
  // order, so the writer streams blobs and records straight from it.
  // Changed under rebuildMu and mu (write); read under mu (read) or
  // rebuildMu.
  ItemMap items;
  // The SKUs of items that the snapshot cannot store (store::CheckSKU), in
  // SKU order: the first is the one a write would fail on. Guarded like
  // items.
  std::set<std::string> unstorable;
  // The SKUs that rebuilds changed (stored or deleted) since the last
  // snapshot that serves was written: their latest change is not served
  // yet. Filled as batches apply, emptied once a write is served. Guarded
  // like items. (Start-up's upserts come before any snapshot: not tracked.)
  std::set<std::string, std::less<>> unserved;
  std::unique_ptr<store::SnapshotHolder> holder_;

  // The delta. Guarded by rebuildMu, all of it.
  struct Frame {
    uint64_t seq = 0;
    std::string bytes;  // header and image, as in the file
  };
  const PublishOptions publish;
  // The newest delta frame published, or held by the base; read from the
  // files on disk before the first write (seqKnown).
  uint64_t seq = 0;
  bool seqKnown = false;
  // With a delta: the base published last, the changes since (the SKU's
  // JSON text, or its deletion), the frames that hold them, and the file.
  std::shared_ptr<store::SnapshotReader> base;
  std::map<std::string, std::optional<std::string>, std::less<>> changes;
  std::vector<Frame> frames;
  std::unique_ptr<store::DeltaFile> deltaFile;
  bool compacting = false;
  bool compactionsStopped = false;  // by stopCompaction: none starts again
  bool compacted = false;           // a compaction succeeded since awaitCompaction
  size_t compactAgainAt = 0;        // after a failed compaction: frames before the next try
  std::condition_variable_any compactionDone;  // with rebuildMu
  std::jthread compactor;                      // last: joined before the fields it uses go
};

// The JSON text a TenantState keeps for p: the snapshot blob as it is.
std::string encodeItem(const catalog::Projection& p);

std::unique_ptr<TenantState> newTenantState(std::string tenant, catalog::Schema schema,
                                            std::unique_ptr<store::SnapshotHolder> holder,
                                            std::string path,
                                            store::FileOps& ops = store::RealFileOps(),
                                            PublishOptions publish = {});

}  // namespace vessand
