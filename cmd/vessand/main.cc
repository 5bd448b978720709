// vessand: builds per-tenant catalog snapshots and serves lookups from them,
// once (one-shot mode) or kept current from broker events (watch mode).
//
// The flow: flags and tenant list, then start-up (registry, output
// directory, tenant states, source items, first snapshots), then one mode.
#include <string>
#include <vector>

#include "base/quote.h"
#include "catalog/registry.h"
#include "cmd/vessand/fail.h"
#include "cmd/vessand/oneshot.h"
#include "cmd/vessand/options.h"
#include "cmd/vessand/probe.h"
#include "cmd/vessand/redact.h"
#include "cmd/vessand/startup.h"
#include "cmd/vessand/watch.h"

int main(int argc, char** argv) {
  vessand::installFatalTerminate();
  vessand::Options opts;
  if (int status = vessand::parseCommandLine(argc, argv, opts); status >= 0) return status;
  vessand::hideBrokerPassword(argc, argv);

  std::vector<std::string> tenants = vessand::splitCSV(opts.tenants);
  if (tenants.empty())
    vessand::fail("no tenants parsed from -tenants {}", base::Quote(opts.tenants));
  vessand::checkLimits(opts, tenants);
  // Before any thread exists, so that every thread inherits the mask and the
  // signals wait for watch mode's main thread.
  if (!opts.rabbit.empty()) vessand::blockShutdownSignals();

  catalog::Registry registry;
  vessand::States states;
  vessand::startUp(opts, tenants, registry, states);

  if (opts.rabbit.empty()) {
    vessand::failOnThrow("probe", [&] { vessand::runOneShot(opts, tenants, states); });
  } else {
    vessand::failOnThrow("watch mode", [&] { vessand::runWatch(opts, tenants, states); });
  }
  vessand::runCleanup();
  return 0;
}
