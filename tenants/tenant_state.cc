#include "tenants/tenant_state.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "store/delta.h"
#include "store/file_ops.h"
#include "store/format.h"
#include "store/reader.h"
#include "store/writer.h"
#include "tenants/snapshot_path.h"

namespace vessand {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string encodeItem(const catalog::Projection& p) {
  // Written into a reused buffer and copied out at its exact size: a string
  // grown by appends keeps up to twice its text allocated, for as long as
  // the item stays in the map.
  thread_local std::string buffer;
  buffer.clear();
  catalog::AppendJSON(buffer, p);
  return std::string(buffer);
}

TenantState::TenantState(std::string tenantName, catalog::Schema tenantSchema,
                         std::unique_ptr<store::SnapshotHolder> holder, std::string snapshotPath,
                         store::FileOps& fileOps, PublishOptions publishOptions)
    : tenant(std::move(tenantName)),
      schema(std::move(tenantSchema)),
      path(std::move(snapshotPath)),
      ops(fileOps),
      holder_(std::move(holder)),
      publish(publishOptions) {}

TenantState::~TenantState() { stopCompaction(); }

std::unique_ptr<TenantState> newTenantState(std::string tenant, catalog::Schema schema,
                                            std::unique_ptr<store::SnapshotHolder> holder,
                                            std::string path, store::FileOps& ops,
                                            PublishOptions publish) {
  return std::make_unique<TenantState>(std::move(tenant), std::move(schema), std::move(holder),
                                       std::move(path), ops, publish);
}

void TenantState::storeLocked(const std::string& sku, std::string json) {
  if (items.upsert(sku, std::move(json)) && store::CheckSKU(sku)) unstorable.insert(sku);
}

void TenantState::eraseLocked(const std::string& sku) {
  if (items.erase(sku) && store::CheckSKU(sku)) unstorable.erase(sku);
}

void TenantState::upsert(const catalog::Projection& p) {
  std::string json = encodeItem(p);  // outside the locks
  std::lock_guard serial(rebuildMu);
  std::unique_lock lock(mu);
  storeLocked(p.SKU, std::move(json));
}

void TenantState::upsertAll(std::vector<ItemMap::Entry> entries) {
  std::lock_guard serial(rebuildMu);
  std::unique_lock lock(mu);
  if (!items.empty()) {
    for (ItemMap::Entry& e : entries) storeLocked(e.sku, std::move(e.json));
    return;
  }
  items.assign(std::move(entries));
  items.forEach([this](const ItemMap::Entry& e) {
    if (store::CheckSKU(e.sku)) unstorable.insert(e.sku);
  });
}

void TenantState::resume(std::unique_ptr<store::SnapshotReader> snapshot,
                         std::vector<std::vector<ItemMap::Entry>> runs) {
  std::lock_guard serial(rebuildMu);
  {
    std::unique_lock lock(mu);
    items.assignRuns(std::move(runs));
    unstorable.clear();
    unserved.clear();
  }
  const uint64_t bytes = snapshot->FileBytes();
  holder_->Set(std::move(snapshot));
  metrics.Resumed(static_cast<int64_t>(items.size()), bytes);
}

int64_t TenantState::count() const {
  std::shared_lock lock(mu);
  return static_cast<int64_t>(items.size());
}

std::vector<std::string> TenantState::sample(catalog::Rng& rng, int64_t n) const {
  std::shared_lock lock(mu);
  if (items.empty() || n <= 0) return {};
  const auto size = static_cast<int64_t>(items.size());
  if (n >= size) {
    std::vector<std::string> all;
    all.reserve(items.size());
    items.forEach([&all](const ItemMap::Entry& e) { all.push_back(e.sku); });
    return all;
  }
  // The positions first, then their SKUs in one walk over the map.
  std::vector<size_t> positions;
  positions.reserve(static_cast<size_t>(n));
  std::unordered_set<int64_t> seen;
  while (static_cast<int64_t>(positions.size()) < n) {
    int64_t pos = rng.Intn(size);
    if (!seen.insert(pos).second) continue;
    positions.push_back(static_cast<size_t>(pos));
  }
  std::vector<std::string> picked;
  picked.reserve(positions.size());
  for (const ItemMap::Entry* e : items.nthMany(positions)) picked.push_back(e->sku);
  return picked;
}

std::optional<catalog::Projection> TenantState::get(std::string_view sku, bool* pending) {
  probeCount.fetch_add(1, std::memory_order_relaxed);
  if (pending != nullptr) *pending = false;
  std::optional<catalog::Projection> p = holder_->Get(sku);
  if (p) return p;
  bool changed = false;
  {
    // Under the read lock no batch applies and unserved is not emptied, so
    // what it says of sku holds for the snapshot served now, which may have
    // been swapped in since the lookup above: look there once more.
    std::shared_lock lock(mu);
    changed = items.find(sku) == nullptr || unserved.contains(sku);
    if (!changed) p = holder_->Get(sku);
  }
  if (p) return p;
  if (changed) {
    probePending.fetch_add(1, std::memory_order_relaxed);
  } else {
    probeMisses.fetch_add(1, std::memory_order_relaxed);
  }
  if (pending != nullptr) *pending = changed;
  return std::nullopt;
}

std::optional<catalog::Projection> TenantState::item(std::string_view sku) const {
  std::shared_lock lock(mu);
  const ItemMap::Entry* e = items.find(sku);
  if (e == nullptr) return std::nullopt;
  auto p = catalog::DecodeProjection(e->json);
  if (!p) return std::nullopt;
  return *std::move(p);
}

namespace {

// The JSON texts of a batch's stored projections, encoded before any lock is
// taken: the write lock covers only the map changes themselves.
std::vector<std::string> encodeStored(const std::vector<catalog::ProjectionUpdate>& batch) {
  std::vector<std::string> encoded(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i].Deleted && !batch[i].SKU.empty()) {
      encoded[i] = encodeItem(static_cast<const catalog::Projection&>(batch[i]));
    }
  }
  return encoded;
}

bool storesUnstorableSKU(const std::vector<catalog::ProjectionUpdate>& batch) {
  return std::any_of(batch.begin(), batch.end(), [](const catalog::ProjectionUpdate& u) {
    return !u.Deleted && store::CheckSKU(u.SKU);
  });
}

}  // namespace

void TenantState::applyLocked(const std::vector<catalog::ProjectionUpdate>& batch,
                              std::vector<std::string>& encoded) {
  std::unique_lock lock(mu);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].Deleted) {
      eraseLocked(batch[i].SKU);
    } else if (!batch[i].SKU.empty()) {
      storeLocked(batch[i].SKU, std::move(encoded[i]));
    } else {
      continue;
    }
    unserved.insert(batch[i].SKU);
  }
  rebuildCount.fetch_add(1, std::memory_order_relaxed);
}

base::Error TenantState::rebuild(const std::vector<catalog::ProjectionUpdate>& batch,
                                 RebuildTimes* times) {
  std::vector<std::string> encoded = encodeStored(batch);
  std::lock_guard serial(rebuildMu);
  const auto start = Clock::now();
  applyLocked(batch, encoded);
  const auto unlocked = Clock::now();
  base::Error err = writeSnapshot(1);
  if (times != nullptr) {
    times->locked = unlocked - start;
    times->total = Clock::now() - start;
  }
  return err;
}

void TenantState::rebuildGroup(std::span<GroupedBatch> group) {
  std::vector<std::vector<std::string>> encoded;
  encoded.reserve(group.size());
  for (const GroupedBatch& g : group) encoded.push_back(encodeStored(*g.batch));

  std::lock_guard serial(rebuildMu);
  // The batches applied since the last write that leave the map writable:
  // one write serves them all.
  std::vector<GroupedBatch*> unwritten;
  auto writePending = [&] {
    if (unwritten.empty()) return;
    base::Error err = writeSnapshot(unwritten.size());
    for (GroupedBatch* g : unwritten) g->result = err;
    unwritten.clear();
  };
  for (size_t i = 0; i < group.size(); ++i) {
    // A batch that may leave an SKU the snapshot cannot store must not take
    // the batches before it down with it: publish those first.
    if (storesUnstorableSKU(*group[i].batch)) writePending();
    applyLocked(*group[i].batch, encoded[i]);
    if (unstorable.empty()) {
      unwritten.push_back(&group[i]);
    } else {
      group[i].result = unstorableError();
    }
  }
  writePending();
}

base::Error TenantState::unstorableError() const {
  const std::string& sku = *unstorable.begin();
  return base::Wrapf(store::CheckSKU(sku), "append {}", sku);
}

// The item map as the ordered writer visits it. Read in place: the caller
// holds rebuildMu, so nothing changes it meanwhile.
class TenantState::MapView final : public store::OrderedProjections {
 public:
  explicit MapView(const TenantState& s) : s_(s) {}
  size_t Count() const override { return s_.items.size(); }
  size_t BlobBytes() const override { return s_.items.textBytes(); }
  void ForEach(
      const std::function<void(std::string_view, std::string_view)>& visit) const override {
    s_.items.forEach([&visit](const ItemMap::Entry& e) { visit(e.sku, e.json); });
  }

 private:
  const TenantState& s_;
};

base::Error TenantState::writeSnapshot(size_t batches) {
  // Refused before any file is touched, as an append would be.
  if (!unstorable.empty()) return unstorableError();
  if (publish.deltaMax > 0 && base) return writeDelta(batches);
  return writeFull(batches);
}

base::Error TenantState::writeFull(size_t batches) {
  const auto start = Clock::now();
  // A base written over a delta left on disk must hold every frame of it,
  // or readers would apply the stale frames over the new base.
  if (!seqKnown) {
    seq = store::ReadPublishedSeq(path);
    seqKnown = true;
  }
  auto [dir, name] = splitPath(path);
  // The new snapshot is opened (checked, its keys indexed) while the disk
  // makes it durable, and installed only once it is published.
  std::optional<base::Result<std::unique_ptr<store::SnapshotReader>>> opened;
  // Under rebuildMu nothing changes the map: read without mu.
  base::Result<std::string> written = store::WriteOrderedSnapshot(
      ops, tenant, MapView(*this), dir, name,
      [&opened](const std::string& tmpPath) { opened.emplace(store::ReadSnapshotFile(tmpPath)); },
      seq);
  if (!written) {
    metrics.WriteFailed(Clock::now() - start);
    return base::Wrapf(written.error(), "snapshot write {}", path);
  }
  if (!opened || !*opened) {
    metrics.WriteFailed(Clock::now() - start);
    base::Error err = opened ? opened->error() : base::Errorf("snapshot not opened");
    return base::Wrapf(err, "holder reload {}", *written);
  }
  std::shared_ptr<store::SnapshotReader> served(std::move(**opened));
  holder_->Set(served);
  {
    // Every change applied so far is in the snapshot now serving (nothing
    // applies while rebuildMu is held).
    std::unique_lock lock(mu);
    unserved.clear();
  }
  if (seq > 0 || deltaFile || ::access(deltaPath().c_str(), F_OK) == 0) {
    // The base holds everything: a delta beside it only costs its readers.
    // Should it stay (a failed removal), its frames are all older than the
    // base's and are skipped; the next delta replaces it whole.
    if (!deltaFile) deltaFile = std::make_unique<store::DeltaFile>(ops, deltaPath(), 0);
    (void)deltaFile->Remove();
  }
  changes.clear();
  frames.clear();
  // Only a tenant with a delta keeps its base beyond the holder's use.
  base = publish.deltaMax > 0 ? std::move(served) : nullptr;
  metrics.WriteSucceeded(Clock::now() - start, batches, static_cast<int64_t>(items.size()),
                         store::SnapshotFileSize(items.size(), items.textBytes()) +
                             (seq > 0 ? store::baseTrailerSize : 0));
  return {};
}

}  // namespace vessand
