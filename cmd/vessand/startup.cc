#include "cmd/vessand/startup.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/output.h"
#include "base/parallel.h"
#include "base/quote.h"
#include "catalog/source_items.h"
#include "cmd/vessand/fail.h"
#include "store/file_ops.h"
#include "store/holder.h"
#include "tenants/initial_items.h"
#include "tenants/resume.h"

namespace vessand {

namespace {

// Below this many items a tenant is built on one thread: a thread costs
// more than it saves.
constexpr size_t minItemsPerThread = 4096;

// With -resume: every tenant whose snapshot is published starts from it,
// served as it is; gives those tenants, each reported on a "resume" line.
// Every file is read and checked before anything is written, so that a bad
// one ends the start with every snapshot as it was.
std::set<std::string> resumeTenants(const std::vector<std::string>& tenants, States& states) {
  std::set<std::string> resumed;
  for (const std::string& t : tenants) {
    TenantState& state = *states.at(t);
    if (!resumed.contains(t)) {
      base::Result<PublishedItems> published = failOnThrow(fmt::format("resume {}", t), [&] {
        return readPublished(state.path, t, minItemsPerThread);
      });
      if (!published) {
        if (base::Is(published.error(), ErrNotPublished)) continue;
        fail("resume {} from {}: {}", t, state.path, published.error());
      }
      state.resume(*std::move(published));
      resumed.insert(t);
    }
    base::Out("resume {}: {} items from {}", t, state.holder().Len(), state.path);
  }
  return resumed;
}

// Loads the source items of every tenant that did not resume into its
// state, built on every core; gives the number of items the builder
// refused, each reported in item order.
int64_t loadItems(const Options& opts, const catalog::Registry& registry,
                  const std::vector<std::string>& tenants, const std::set<std::string>& resumed,
                  States& states) {
  std::vector<std::string> sourced;
  for (const std::string& t : tenants) {
    if (!resumed.contains(t)) sourced.push_back(t);
  }
  if (sourced.empty()) return 0;  // the items file is not even read
  int64_t skipped = 0;
  auto store = [&](const std::string& t, BuiltItems built) {
    for (const base::Error& err : built.skipped) base::Err("skip {}: {}", t, err);
    skipped += static_cast<int64_t>(built.skipped.size());
    states.at(t)->upsertAll(std::move(built.entries));
  };

  if (opts.items.empty()) {
    // One generator seeded with -seed, shared by the tenants in list order.
    // A tenant that resumed still has its draws taken, so that every other
    // tenant gets the items it would get from a start without -resume.
    catalog::Rng rng(opts.seed);
    size_t toBuild = sourced.size();
    for (const std::string& t : tenants) {
      if (toBuild == 0) break;
      const catalog::Schema schema = registry.SchemaFor(t);
      if (resumed.contains(t)) {
        catalog::skipSynthItems(schema, rng, opts.n > 0 ? opts.n : 0);
        continue;
      }
      const size_t parts =
          base::PartsFor(opts.n > 0 ? static_cast<size_t>(opts.n) : 0, minItemsPerThread);
      store(t, buildSynthetic(schema, rng, opts.n, parts));
      --toBuild;
    }
    return skipped;
  }
  base::Result<catalog::Sources> sources =
      catalog::loadOrSynthesize(opts.items, sourced, opts.n, opts.seed, registry);
  if (!sources) fail("load items: {}", sources.error());
  for (const std::string& t : sourced) {
    auto items = sources->find(t);
    if (items == sources->end()) continue;
    // The registry's schema as it is: the tenant name filled into the
    // state's copy plays no part in building.
    store(t, buildListed(registry.SchemaFor(t), items->second,
                         base::PartsFor(items->second.size(), minItemsPerThread)));
  }
  return skipped;
}

}  // namespace

void startUp(const Options& opts, const std::vector<std::string>& tenants,
             catalog::Registry& registry, States& states) {
  // Running out of memory or threads throws; each step turns that into its
  // own fatal line rather than an abort.
  if (base::Error err =
          failOnThrow("load schemas", [&] { return registry.LoadFile(opts.schemas); })) {
    fail("load schemas: {}", err);
  }
  if (base::Error err = store::RealFileOps().MkdirAll(opts.outDir, 0755)) {
    fail("mkdir out-dir {}: {}", base::Quote(opts.outDir), err);
  }
  // One writer per directory, before anything is written: two would publish
  // each other's half-written temporary files. Held until the process ends.
  static std::optional<store::DirectoryLock> outDirLock;
  base::Result<store::DirectoryLock> locked = store::LockDirectory(opts.outDir);
  if (!locked) {
    if (base::Is(locked.error(), store::ErrDirectoryLocked)) {
      fail("out-dir {} is in use by another vessand: {}", base::Quote(opts.outDir), locked.error());
    }
    fail("lock out-dir {}: {}", base::Quote(opts.outDir), locked.error());
  }
  outDirLock.emplace(*std::move(locked));

  states.reserve(tenants.size());
  for (const std::string& t : tenants) {
    catalog::Schema schema = registry.SchemaFor(t);
    if (schema.Tenant.empty()) schema.Tenant = t;
    std::string path = store::JoinClean(opts.outDir, t + ".bin");
    // A repeated name replaces the earlier state; nothing else refers to it.
    auto holder = failOnThrow(fmt::format("start snapshot holder of {}", t),
                              [&] { return store::NewSnapshotHolder(opts.drainGrace); });
    states[t] = newTenantState(t, std::move(schema), std::move(holder), std::move(path),
                               store::RealFileOps(), PublishOptions{.deltaMax = opts.deltaMax});
  }
  setCleanup([&states] {
    // A compaction ends unpublished before the holders close under it.
    for (auto& [name, state] : states) state->stopCompaction();
    for (auto& [name, state] : states) (void)state->holder().Close();
  });

  const std::set<std::string> resumed =
      opts.resume ? resumeTenants(tenants, states) : std::set<std::string>();
  int64_t skipped = 0;
  failOnThrow("load items", [&] { skipped = loadItems(opts, registry, tenants, resumed, states); });

  for (const std::string& t : tenants) {
    if (resumed.contains(t)) continue;  // served as it was found
    TenantState& state = *states.at(t);
    base::Error err =
        failOnThrow(fmt::format("initial rebuild {}", t), [&] { return state.rebuild({}); });
    if (err) fail("initial rebuild {}: {}", t, err);
    base::Out("initial {}: {} items -> {}", t, state.holder().Len(), state.path);
  }

  int64_t sumCounts = 0;
  for (const auto& [name, state] : states) sumCounts += state->count();
  base::Out("seeded {} items across {} tenants, skipped {}", sumCounts, tenants.size(), skipped);
}

}  // namespace vessand
