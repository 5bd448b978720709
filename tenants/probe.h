// The probe: looks a random sample of every tenant's SKUs up through the
// tenants' snapshots, reports hits, misses and lookup time, and fails on any
// miss. probeLoop repeats it on a ticker in watch mode.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "tenants/tenant_state.h"

namespace vessand {

// The command's tenant states by name, complete before any probe runs and
// only read afterwards.
using States = std::unordered_map<std::string, std::unique_ptr<TenantState>>;

// One probe over tenants in list order with one generator seeded by seed.
// Writes "MISS: tenant/sku" per miss, then the summary line when any lookup
// was made; gives "%d probe misses" when there were misses. A lookup that
// is pending (see TenantState::get: the SKU's latest change is not served
// yet) is no miss: no line, and the summary line counts it apart
// ("probe: H hits, M misses, P pending, ...", the part left out when none).
base::Error probe(const States& states, const std::vector<std::string>& tenants, int64_t sampleSize,
                  int64_t seed);

// Calls probe every interval with seeds 1, 2, 3..., dropping its result,
// until stop is requested. Ticks that fall due during a slow probe collapse
// into one that runs at once; there is no backlog. Returns at once for an
// interval of zero or less.
void probeLoop(const States& states, const std::vector<std::string>& tenants, int64_t sampleSize,
               base::Duration interval, std::stop_token stop);

}  // namespace vessand
