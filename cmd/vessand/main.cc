// vessand: builds per-tenant catalog snapshots and serves lookups from them,
// once (one-shot mode) or kept current from broker events (watch mode).
#include <string>
#include <vector>

#include "base/quote.h"
#include "cmd/vessand/fail.h"
#include "cmd/vessand/options.h"

int main(int argc, char** argv) {
  vessand::Options opts;
  if (int status = vessand::parseCommandLine(argc, argv, opts); status >= 0) return status;

  std::vector<std::string> tenants = vessand::splitCSV(opts.tenants);
  if (tenants.empty()) vessand::fail("no tenants parsed from -tenants {}", base::Quote(opts.tenants));
  vessand::checkLimits(opts);
  return 0;
}
