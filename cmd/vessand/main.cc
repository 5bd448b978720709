// vessand: builds per-tenant catalog snapshots and serves lookups from them,
// once (one-shot mode) or kept current from broker events (watch mode).
//
// The flow: flags and tenant list, then start-up (registry, output
// directory, tenant states, source items, first snapshots), then one mode.
//
// Two optional services come from the environment alone: the service
// manager's notifications (NOTIFY_SOCKET; start-up asks it for more time,
// watch mode reports ready, status and stopping) and, in watch mode, the
// metrics endpoint (VESSAND_METRICS_ADDR).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/quote.h"
#include "catalog/registry.h"
#include "cmd/vessand/fail.h"
#include "cmd/vessand/metrics_server.h"
#include "cmd/vessand/metrics_text.h"
#include "cmd/vessand/oneshot.h"
#include "cmd/vessand/options.h"
#include "cmd/vessand/redact.h"
#include "cmd/vessand/service_notify.h"
#include "cmd/vessand/startup.h"
#include "cmd/vessand/watch.h"
#include "rabbit/url.h"
#include "tenants/probe.h"
#include "tenants/process_metrics.h"

namespace {

// How often start-up asks the service manager for more time.
constexpr auto startupTick = std::chrono::seconds(5);

// The metrics endpoint when VESSAND_METRICS_ADDR names one (an empty value
// names none). It serves from before start-up, so that a bad address or a
// port in use ends the process before a long first build; the tenants show
// once served points at their complete states. A failure to listen is
// fatal.
std::unique_ptr<vessand::MetricsServer> startMetrics(
    std::shared_ptr<const vessand::ProcessMetrics> process,
    const std::atomic<const vessand::States*>& served) {
  const char* addr = std::getenv("VESSAND_METRICS_ADDR");
  if (addr == nullptr || *addr == '\0') return nullptr;
  auto server = vessand::MetricsServer::Start(addr, [process, &served] {
    return vessand::RenderMetrics(
        vessand::CollectMetrics(served.load(std::memory_order_acquire), *process));
  });
  if (!server) vessand::fail("VESSAND_METRICS_ADDR {}: {}", base::Quote(addr), server.error());
  return *std::move(server);
}

}  // namespace

int main(int argc, char** argv) {
  vessand::installFatalTerminate();
  // A reader of standard output or standard error that went away (a closed
  // pipe) ends that output, not the process: writes then fail with EPIPE,
  // and the line output stops using that stream (base/output.h). Sockets
  // fail the same way instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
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
  auto process = std::make_shared<vessand::ProcessMetrics>();
  for (size_t i = 0; i < opts.rabbitURLs.size(); ++i) {
    process->brokerNodes.push_back(rabbit::NodeName(opts.rabbitURLs[i], i));
  }
  std::atomic<const vessand::States*> served{nullptr};
  // Declared after what it reads, so that it stops before they go. One-shot
  // mode ends as soon as it has probed: nothing would scrape it.
  std::unique_ptr<vessand::MetricsServer> metrics;
  if (!opts.rabbit.empty()) metrics = startMetrics(process, served);
  {
    vessand::StartupTimeoutExtender extend(startupTick);
    vessand::startUp(opts, tenants, registry, states);
  }
  served.store(&states, std::memory_order_release);

  if (opts.rabbit.empty()) {
    vessand::failOnThrow("probe", [&] { vessand::runOneShot(opts, tenants, states); });
    vessand::runCleanup();
    // The snapshots are closed and every line is written (unbuffered). What
    // is left is the item maps, up to millions of strings: the kernel takes
    // them back with the process at once, where freeing them one by one
    // would add a tenth of a second to a large run.
    std::_Exit(0);
  } else {
    vessand::failOnThrow("watch mode", [&] { vessand::runWatch(opts, tenants, states, process); });
  }
  vessand::runCleanup();
  return 0;
}
