#include "cmd/vessand/startup.h"

#include <cstdint>

#include "base/output.h"
#include "base/quote.h"
#include "catalog/builder.h"
#include "catalog/source_items.h"
#include "cmd/vessand/fail.h"
#include "store/file_ops.h"
#include "store/holder.h"

namespace vessand {

namespace {

// Turns every tenant's source items into projections in its state; gives the
// number of items the builder refused.
int64_t applySources(const catalog::Registry& registry, const std::vector<std::string>& tenants,
                     const catalog::Sources& sources, States& states) {
  int64_t skipped = 0;
  for (const std::string& t : tenants) {
    auto items = sources.find(t);
    if (items == sources.end()) continue;
    // The registry's schema as it is: the tenant name filled into the
    // state's copy plays no part in building.
    const catalog::Schema schema = registry.SchemaFor(t);
    TenantState& state = *states.at(t);
    for (const catalog::SourceItem& item : items->second) {
      base::Result<catalog::Projection> p = catalog::Apply(schema, item);
      if (!p) {
        base::Err("skip {}: {}", t, p.error());
        ++skipped;
        continue;
      }
      state.upsert(*p);
    }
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

  states.reserve(tenants.size());
  for (const std::string& t : tenants) {
    catalog::Schema schema = registry.SchemaFor(t);
    if (schema.Tenant.empty()) schema.Tenant = t;
    std::string path = store::JoinClean(opts.outDir, t + ".bin");
    // A repeated name replaces the earlier state; nothing else refers to it.
    auto holder = failOnThrow(fmt::format("start snapshot holder of {}", t),
                              [&] { return store::NewSnapshotHolder(opts.drainGrace); });
    states[t] = newTenantState(t, std::move(schema), std::move(holder), std::move(path));
  }
  setCleanup([&states] {
    for (auto& [name, state] : states) (void)state->holder().Close();
  });

  int64_t skipped = 0;
  {
    // The source items are only needed until they are built; dropping them
    // before the first snapshots are written keeps the peak memory down.
    failOnThrow("load items", [&] {
      base::Result<catalog::Sources> sources =
          catalog::loadOrSynthesize(opts.items, tenants, opts.n, opts.seed, registry);
      if (!sources) fail("load items: {}", sources.error());
      skipped = applySources(registry, tenants, *sources, states);
    });
  }

  for (const std::string& t : tenants) {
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
