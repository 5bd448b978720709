// The command's flags: their values after parsing, and how the command line
// is read into them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace vessand {

struct Options {
  std::string schemas;
  std::string items;
  std::string outDir;
  int64_t sample = 0;
  base::Duration probeTick{};
  std::string tenants;
  int64_t n = 0;
  int64_t seed = 0;
  std::string rabbit;
  // -rabbit as its list of URLs; empty without -rabbit.
  std::vector<std::string> rabbitURLs;
  std::string exchange;
  base::Duration drainGrace{};
  std::string queue;  // a durable queue to consume; empty: a private one
  bool resume = false;
  // -delta-max: the delta's bound in percent of the base (0: every write
  // rewrites the whole snapshot); deltaMaxText as given.
  std::string deltaMaxText;
  double deltaMax = 0;
};

// The -delta-max value: a percentage from 0 to 100, with or without a
// trailing "%" ("2", "2%", "0.5").
base::Result<double> parseDeltaMax(std::string_view text);

// Why name cannot be the -queue value, or success: it must not be empty, the
// broker reserves names that start with "amq.", and name plus ".rejected"
// (the queue of its rejected events) must fit the protocol's 255 bytes.
base::Error queueNameProblem(std::string_view name);

// Reads the command line into opts. Returns -1 to go on, or the exit status
// after a flag error (2) or a help request (0); the message and the usage text
// have been written to standard error then. A missing -schemas counts as a
// flag error.
int parseCommandLine(int argc, char** argv, Options& opts);

}  // namespace vessand

namespace vessand {

// Refuses values outside the flags' working ranges through fail(): a
// negative -sample, in watch mode a -probe-tick of zero or less (a ticker
// cannot run on it), and a tenant name that would not stay a path of its own
// below -out-dir (see tenantNameProblem).
void checkLimits(const Options& opts, const std::vector<std::string>& tenants);

// Why name cannot be a tenant, or empty when it can. A tenant's snapshot is
// <out-dir>/<name>.bin, so a name starting with "/" or holding an empty, "."
// or ".." path element could leave the output directory, or give two names
// one file ("a", "./a", "x/../a") that their rebuilds would write at once.
// Plain subdirectories ("eu/shop") are fine.
std::string tenantNameProblem(std::string_view name);

}  // namespace vessand
