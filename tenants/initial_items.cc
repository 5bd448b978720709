#include "tenants/initial_items.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "base/parallel.h"
#include "catalog/builder.h"
#include "catalog/source_items.h"
#include "tenants/tenant_state.h"

namespace vessand {

namespace {

void addItem(const catalog::Schema& schema, const catalog::SourceItem& item, BuiltItems& out) {
  base::Result<catalog::Projection> p = catalog::Apply(schema, item);
  if (!p) {
    out.skipped.push_back(p.error());
    return;
  }
  std::string json = encodeItem(*p);
  out.entries.push_back({std::move(p->SKU), std::move(json)});
}

// Runs build(k, out) for every range k on a thread of its own and joins the
// parts in range order.
BuiltItems buildInRanges(const std::vector<base::IndexRange>& ranges,
                         const std::function<void(size_t, BuiltItems&)>& build) {
  std::vector<BuiltItems> parts(ranges.size());
  std::vector<std::function<void()>> tasks;
  for (size_t k = 0; k < ranges.size(); ++k) {
    tasks.push_back([&, k] {
      parts[k].entries.reserve(ranges[k].end - ranges[k].begin);
      build(k, parts[k]);
    });
  }
  base::RunTasks(tasks);
  if (parts.size() == 1) return std::move(parts[0]);

  BuiltItems all;
  size_t total = 0;
  for (const BuiltItems& part : parts) total += part.entries.size();
  all.entries.reserve(total);
  for (BuiltItems& part : parts) {
    std::move(part.entries.begin(), part.entries.end(), std::back_inserter(all.entries));
    std::move(part.skipped.begin(), part.skipped.end(), std::back_inserter(all.skipped));
    part = {};  // the moved-from strings' vector goes at once
  }
  return all;
}

}  // namespace

BuiltItems buildListed(const catalog::Schema& schema, const std::vector<catalog::SourceItem>& items,
                       size_t parts) {
  const std::vector<base::IndexRange> ranges = base::SplitEvenly(items.size(), parts);
  return buildInRanges(ranges, [&](size_t k, BuiltItems& out) {
    for (size_t i = ranges[k].begin; i < ranges[k].end; ++i) addItem(schema, items[i], out);
  });
}

BuiltItems buildSynthetic(const catalog::Schema& schema, catalog::Rng& rng, int64_t n,
                          size_t parts) {
  const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  const std::vector<base::IndexRange> ranges = base::SplitEvenly(count, parts);
  // The generator's state at each range's first item. Skipping costs the
  // draws alone, a small part of building an item.
  std::vector<catalog::Rng> starts;
  starts.reserve(ranges.size());
  for (const base::IndexRange& r : ranges) {
    starts.push_back(rng);
    catalog::skipSynthItems(schema, rng, static_cast<int64_t>(r.end - r.begin));
  }
  return buildInRanges(ranges, [&](size_t k, BuiltItems& out) {
    catalog::Rng draws = starts[k];
    // A builder keeps every item it has made; a fresh one per batch lets a
    // batch's source items go once they are built.
    constexpr size_t batch = 4096;
    for (size_t from = ranges[k].begin; from < ranges[k].end; from += batch) {
      catalog::SourceItemBuilder builder;
      const size_t to = std::min(from + batch, ranges[k].end);
      for (size_t i = from; i < to; ++i) {
        addItem(schema, catalog::synthItemFor(schema, draws, static_cast<int64_t>(i), builder),
                out);
      }
    }
  });
}

}  // namespace vessand
