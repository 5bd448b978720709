// The command's start-up sequence (schemas, output directory, tenant states,
// source items, first snapshots). Fatal conditions end the process through
// fail().
#pragma once

#include <string>
#include <vector>

#include "catalog/registry.h"
#include "cmd/vessand/options.h"
#include "tenants/probe.h"

namespace vessand {

// Fills registry and states for tenants and writes and loads every
// tenant's first snapshot. Arms the cleanup to close every holder as soon as
// the states exist. Prints the "initial" lines and the "seeded" line.
void startUp(const Options& opts, const std::vector<std::string>& tenants,
             catalog::Registry& registry, States& states);

}  // namespace vessand
