// Starting a tenant from its published snapshot instead of its source
// items: the file is read back into the item map's entries and served as it
// is, so that every update applied before a restart survives it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/reader.h"
#include "tenants/item_map.h"

namespace vessand {

// What readPublished gives when nothing is under the path: the tenant has
// no published snapshot and starts from its source.
inline constexpr base::Sentinel ErrNotPublished{"no snapshot published"};

// A tenant's published snapshot, read back.
struct PublishedItems {
  // The file, opened and checked as a holder opens it: to be served as it is.
  std::unique_ptr<store::SnapshotReader> snapshot;
  // One entry per record, in SKU order, in runs of ItemMap::loadBlock (for
  // ItemMap::assignRuns): the record's SKU and its JSON text exactly as the
  // file holds it, so that a snapshot written from them is the same file,
  // byte for byte.
  std::vector<std::vector<ItemMap::Entry>> runs;
};

// Reads the snapshot at path back for tenant's item map. Besides the
// checks of every open, the file must be the tenant's (its tenant field),
// hold each SKU once, in ascending order, and storable, and every blob must
// decode as a projection of its record's SKU: what every snapshot this
// system writes is, and what an item map must be to be written again. The
// records are read in contiguous ranges of at least minPerPart records, one
// per core (base::PartsFor), each on a thread of its own, straight into
// their runs.
// Errors: ErrNotPublished when nothing is under path; otherwise the
// opening's error, or the first failing record's, without the path.
base::Result<PublishedItems> readPublished(const std::string& path, std::string_view tenant,
                                           size_t minPerPart);

}  // namespace vessand
