// The catalog start-up loads: each tenant's source items, read from the
// items file or synthesised, built into projections and encoded as the item
// map stores them, a range of items per core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "catalog/rng.h"
#include "catalog/schema.h"
#include "catalog/source_value.h"
#include "tenants/item_map.h"

namespace vessand {

// One tenant's items, built: the item map's entries in item order, and the
// builder's refusals in item order.
struct BuiltItems {
  std::vector<ItemMap::Entry> entries;
  std::vector<base::Error> skipped;
};

// Builds items under schema in parts contiguous ranges, each on a thread of
// its own (parts 1: on the calling thread). The result does not depend on
// parts.
BuiltItems buildListed(const catalog::Schema& schema, const std::vector<catalog::SourceItem>& items,
                       size_t parts);

// Builds n synthetic items under schema (synthItemFor's items 0 to n-1)
// the same way, without holding the source items: each range starts from
// the generator's state at its first item, so the result is that of one
// sequential synthesis from rng, whatever parts is, and rng ends where that
// synthesis leaves it.
BuiltItems buildSynthetic(const catalog::Schema& schema, catalog::Rng& rng, int64_t n,
                          size_t parts);

}  // namespace vessand
