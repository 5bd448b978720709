#include "cmd/vessand/oneshot.h"

#include <cstdint>

#include "cmd/vessand/fail.h"

namespace vessand {

void runOneShot(const Options& opts, const std::vector<std::string>& tenants,
                const States& states) {
  // -seed + 1, wrapping at the 64-bit bound rather than overflowing.
  const auto seed = static_cast<int64_t>(static_cast<uint64_t>(opts.seed) + 1);
  if (base::Error err = probe(states, tenants, opts.sample, seed)) fail("probe miss: {}", err);
}

}  // namespace vessand
