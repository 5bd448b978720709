// Starting a tenant from its published snapshot instead of its source
// items: the file is read back into the item map's entries and served as it
// is, so that every update applied before a restart survives it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // The delta beside the snapshot (store/delta.h), read and checked like
  // the snapshot's records: whether a file is there, the changes of the
  // frames that apply to the snapshot (each SKU's newest, in SKU order: its
  // JSON text as the file holds it, or its deletion), those frames as they
  // lie in the file (number and bytes), the newest frame in the file and
  // the bytes of its whole frames.
  struct Delta {
    bool exists = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    std::vector<std::pair<uint64_t, std::string>> frames;
    uint64_t lastSeq = 0;
    uint64_t validBytes = 0;
  } delta;
};

// Reads the snapshot at path, and the delta beside it if there is one, back
// for tenant's item map. Besides the
// checks of every open, the file must be the tenant's (its tenant field),
// hold each SKU once, in ascending order, and storable, and every blob must
// decode as a projection of its record's SKU: what every snapshot this
// system writes is, and what an item map must be to be written again. The
// records are read in contiguous ranges of at least minPerPart records, one
// per core (base::PartsFor), each on a thread of its own, straight into
// their runs.
// The delta's frames must read (store::ParseDeltaLog: an append a crash cut
// off is left out) and follow the snapshot, and each projection in them
// pass the same checks.
// Errors: ErrNotPublished when nothing is under path; otherwise the
// opening's error, or the first failing record's, without the path; a
// delta's errors name the delta's path.
base::Result<PublishedItems> readPublished(const std::string& path, std::string_view tenant,
                                           size_t minPerPart);

}  // namespace vessand
