// One-shot mode: after start-up has written and loaded every tenant's first
// snapshot, one probe through the snapshots, and the process is done.
#pragma once

#include <string>
#include <vector>

#include "cmd/vessand/options.h"
#include "tenants/probe.h"

namespace vessand {

// One probe with -seed + 1; misses are fatal ("probe miss: {}").
void runOneShot(const Options& opts, const std::vector<std::string>& tenants, const States& states);

}  // namespace vessand
