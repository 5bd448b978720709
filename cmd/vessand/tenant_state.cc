/*
 * Keeps one tenant's items as encoded JSON by SKU and turns them into the snapshot file that
 * answers lookups. Changes enter through upsert or rebuild, both of which encode before locking
 * and then change the map with rebuildMu and mu held. Only rebuild goes on to writeSnapshot, which
 * writes the whole map to path and reloads the holder. So get() sees an upserted item only after a
 * later rebuild has succeeded, while item(), count() and sample() see it at once.
 */
#include "cmd/vessand/tenant_state.h"

#include <chrono>
#include <unordered_set>
#include <utility>

#include "catalog/file_ops.h"
#include "catalog/snapshot.h"

namespace vessand {

namespace {

using Clock = std::chrono::steady_clock;

// The directory part of a cleaned path and its last element.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  // "out/t1.snap" gives {"out", "t1.snap"}, "t1.snap" gives {".", "t1.snap"} and "/t1.snap" gives
  // {"/", "t1.snap"}; without the case for slash 0 the directory part would be empty.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  std::string dir = slash == 0 ? std::string("/") : catalog::JoinClean(path.substr(0, slash), "");
  return {dir, path.substr(slash + 1)};
}

std::string encode(const catalog::Projection& p) {
  std::string json;
  catalog::AppendJSON(json, p);
  return json;
}

}  // namespace

TenantState::TenantState(std::string tenantName, catalog::Schema tenantSchema,
                         std::unique_ptr<catalog::SnapshotHolder> holder, std::string snapshotPath)
    : tenant(std::move(tenantName)),
      schema(std::move(tenantSchema)),
      path(std::move(snapshotPath)),
      holder_(std::move(holder)) {}

std::unique_ptr<TenantState> newTenantState(std::string tenant, catalog::Schema schema,
                                            std::unique_ptr<catalog::SnapshotHolder> holder, std::string path) {
  return std::make_unique<TenantState>(std::move(tenant), std::move(schema), std::move(holder), std::move(path));
}

// The caller holds mu exclusively. blobBytes must stay the exact sum of the stored texts, so a
// replaced text is subtracted first: with a total of 100, replacing 30 bytes by 45 gives 115.
void TenantState::storeLocked(std::string sku, std::string json) {
  auto [it, inserted] = items.try_emplace(std::move(sku));
  if (!inserted) blobBytes -= it->second.size();
  // The size is taken before json is moved from.
  blobBytes += json.size();
  it->second = std::move(json);
}

void TenantState::eraseLocked(const std::string& sku) {
  auto it = items.find(sku);
  // Deleting an unknown SKU is no error and leaves the total alone.
  if (it == items.end()) return;
  blobBytes -= it->second.size();
  items.erase(it);
}

void TenantState::upsert(const catalog::Projection& p) {
  std::string json = encode(p);  // outside the locks
  // Taken although only the map changes: writeSnapshot walks the map without mu and relies on
  // rebuildMu to keep writers out. An upsert therefore waits for a running rebuild, file write and
  // reload included.
  std::lock_guard serial(rebuildMu);
  std::unique_lock lock(mu);
  storeLocked(p.SKU, std::move(json));
}

int64_t TenantState::count() const {
  std::shared_lock lock(mu);
  return static_cast<int64_t>(items.size());
}

std::vector<std::string> TenantState::sample(Rng& rng, int64_t n) const {
  std::shared_lock lock(mu);
  if (items.empty() || n <= 0) return {};
  // Views of the map's keys, valid only while the read lock is held; the SKUs returned are copies.
  std::vector<std::string_view> candidates;
  candidates.reserve(items.size());
  for (const auto& [sku, json] : items) candidates.push_back(sku);
  if (static_cast<uint64_t>(n) >= candidates.size()) {
    return std::vector<std::string>(candidates.begin(), candidates.end());
  }
  std::vector<std::string> picked;
  picked.reserve(static_cast<size_t>(n));
  std::unordered_set<int64_t> seen;
  const auto size = static_cast<int64_t>(candidates.size());
  // Draws positions and skips those already seen. It ends because n is below size here; with size
  // 5 and n 3, the draws 2, 2, 4, 0 pick positions 2, 4 and 0.
  while (static_cast<int64_t>(picked.size()) < n) {
    int64_t pos = rng.Intn(size);
    if (!seen.insert(pos).second) continue;
    picked.emplace_back(candidates[static_cast<size_t>(pos)]);
  }
  return picked;
}

std::optional<catalog::Projection> TenantState::get(std::string_view sku) {
  probeCount.fetch_add(1, std::memory_order_relaxed);
  std::optional<catalog::Projection> p = holder_->Get(sku);
  if (!p) probeMisses.fetch_add(1, std::memory_order_relaxed);
  return p;
}

std::optional<catalog::Projection> TenantState::item(std::string_view sku) const {
  std::shared_lock lock(mu);
  auto it = items.find(sku);
  if (it == items.end()) return std::nullopt;
  auto p = catalog::DecodeProjection(it->second);
  // Text that does not decode looks the same to the caller as a missing SKU.
  if (!p) return std::nullopt;
  return *std::move(p);
}

base::Error TenantState::rebuild(const std::vector<catalog::ProjectionUpdate>& batch, RebuildTimes* times) {
  // Encode the batch before any lock: the write lock covers only the map
  // changes themselves.
  std::vector<std::string> encoded(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i].Deleted && !batch[i].SKU.empty()) {
      encoded[i] = encode(static_cast<const catalog::Projection&>(batch[i]));
    }
  }

  std::lock_guard serial(rebuildMu);
  // Taken once rebuildMu is held, so neither time includes the encoding or the wait for another
  // rebuild; locked does include the wait for mu.
  const auto start = Clock::now();
  {
    std::unique_lock lock(mu);
    // In batch order, so the last update for a repeated SKU wins. An entry that is not a deletion
    // and has an empty SKU is skipped.
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].Deleted) {
        eraseLocked(batch[i].SKU);
      } else if (!batch[i].SKU.empty()) {
        storeLocked(batch[i].SKU, std::move(encoded[i]));
      }
    }
    rebuildCount.fetch_add(1, std::memory_order_relaxed);
  }
  const auto unlocked = Clock::now();

  // mu is released by now, so readers of the map are not held up by the file write; rebuildMu
  // stays held until the return.
  base::Error err = writeSnapshot();
  if (times != nullptr) {
    times->locked = unlocked - start;
    times->total = Clock::now() - start;
  }
  return err;
}

// Call with rebuildMu held. The first error returns at once, so Reload is reached only after a
// complete write.
base::Error TenantState::writeSnapshot() {
  catalog::SnapshotWriter w = catalog::NewSnapshotWriter();
  w.WithTenant(tenant);
  // No change can run while rebuildMu is held, so the map is read in place.
  w.Reserve(blobBytes, items.size());
  for (const auto& [sku, json] : items) {
    if (base::Error err = w.AppendEncoded(sku, json)) return base::Wrapf(err, "append {}", sku);
  }
  auto [dir, name] = splitPath(path);
  base::Result<std::string> written = w.Write(dir, name);
  if (!written) return base::Wrapf(written.error(), "snapshot write {}", path);
  if (base::Error err = holder_->Reload(*written)) {
    return base::Wrapf(err, "holder reload {}", *written);
  }
  return {};
}

}  // namespace vessand
