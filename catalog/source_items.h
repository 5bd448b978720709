// Source items, what the builder turns into projections: read from an items
// file (tenant name to a list of items) or synthesised from a seed, shaped
// after each tenant's schema so that the builder accepts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "catalog/registry.h"
#include "catalog/rng.h"
#include "catalog/schema.h"
#include "catalog/source_value.h"

namespace catalog {

// Tenant name to that tenant's items in order; a tenant without an entry
// has no items.
using Sources = std::unordered_map<std::string, std::vector<SourceItem>>;

// The largest items file loadOrSynthesize reads. The file is held whole in
// memory beside its parsed form while start-up runs, so one far beyond this
// could not be built on a usual host anyway; the bound turns an endless
// input (a device, a pipe that never closes) into an error instead of a
// process that reads until memory runs out.
inline constexpr size_t maxItemsFileBytes = size_t{4} << 30;

// With a non-empty path, reads the items file: a read error comes back
// unchanged (it names the path), a malformed file as "parse items: {}" around the cause;
// unlisted tenants are dropped. With an empty path, synthesises n items per
// listed tenant (none for n <= 0) from one generator seeded with seed, shared
// by the tenants in list order.
base::Result<Sources> loadOrSynthesize(const std::string& path,
                                       const std::vector<std::string>& tenants, int64_t n,
                                       int64_t seed, const Registry& registry);

// Reads the content of an items file (the file step of loadOrSynthesize
// without reading it from disk); the error is "parse items: {}" around the cause.
base::Result<Sources> DecodeItems(SourceBytes bytes, const std::vector<std::string>& tenants);

// Synthetic item number i under schema s; takes the draws of the rows whose
// key s names. Items made with one builder share its storage.
SourceItem synthItemFor(const Schema& s, Rng& rng, int64_t i, SourceItemBuilder& builder);
SourceItem synthItemFor(const Schema& s, Rng& rng, int64_t i);

// Moves rng past the draws of count synthetic items under s, as count calls
// of synthItemFor would, without building them: where the synthesis of a
// later range of items starts, so that ranges can be built apart and still
// give the items of one sequential run.
void skipSynthItems(const Schema& s, Rng& rng, int64_t count);

}  // namespace catalog
