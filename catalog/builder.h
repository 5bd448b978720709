// The projection builder: applies a tenant's Schema to one source item and
// gives the normalised Projection, or an error that names the key and the
// reason. Stateless; any thread may call it concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalog/projection.h"
#include "catalog/schema.h"
#include "catalog/source_value.h"
#include "money/money.h"

namespace catalog {

inline constexpr base::Sentinel ErrProjectionBuild{"catalog: projection build failed"};

// Wall clock in whole milliseconds since 1970-01-01 UTC.
using MillisClock = std::function<int64_t()>;
int64_t NowMillis();

// Builds the projection of source under s. Every error wraps
// ErrProjectionBuild; price and update-time errors wrap their own cause too.
// The clock is read only when the schema stamps the build time.
base::Result<Projection> Apply(const Schema& s, const SourceItem& source);
base::Result<Projection> Apply(const Schema& s, const SourceItem& source, const MillisClock& now);

// The steps of Apply, visible for tests.

// The text form of source[key]; empty for an empty key, absent or null.
std::string stringOf(const SourceItem& source, std::string_view key);
// The truth of source[key]; texts are trimmed, lower-cased and looked up in
// truthy byte for byte.
bool boolOf(const SourceItem& source, std::string_view key, const std::vector<std::string>& truthy);
// The price in minor units of a value read at the given price scale.
base::Result<money::Cents> coercePrice(SourceValue value, int64_t scale);
// The update time in milliseconds, stamped by now or read from the item.
base::Result<int64_t> coerceUpdatedAt(const Schema& s, const SourceItem& source,
                                      const MillisClock& now);
// x rounded to the nearest integer, halves away from zero. x must lie within
// the signed 64-bit range (coercePrice checks before it rounds).
int64_t roundHalfAwayFromZero(double x);

}  // namespace catalog
