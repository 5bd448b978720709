#include "cmd/vessand/watch.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/output.h"
#include "base/quote.h"
#include "cmd/vessand/event_handler.h"
#include "cmd/vessand/fail.h"
#include "cmd/vessand/redact.h"
#include "rabbit/conn.h"

namespace vessand {

namespace {

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockShutdownSignals() {
  // A shell starting us in the background sets SIGINT to "ignore"; with the
  // signals taken by sigwait that would be meaningless, so restore the
  // default before blocking.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitShutdownSignal() {
  sigset_t set = shutdownSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown";
  }
}

void runWatch(const Options& opts, const std::vector<std::string>& tenants, const States& states) {
  base::Out("connecting to RabbitMQ: {} (exchange={})", redactURL(opts.rabbit), opts.exchange);
  base::Result<std::unique_ptr<rabbit::Conn>> dialed = rabbit::Conn::Dial(opts.rabbit, "vessand");
  if (!dialed) {
    // The client's text is shown as it comes, minus the password should it
    // quote the URL back.
    fail("rabbit dial: {}", redactSecret(dialed.error().Message(), opts.rabbit));
  }
  std::unique_ptr<rabbit::Conn> rc = std::move(*dialed);

  // Shared with the registered bind function, which the reconnect thread may
  // still call after this function has returned (a dial that completes
  // during Close); by then the set is closed, and a closed set makes
  // bindOnce return before it touches the connection or the states.
  auto listeners = std::make_shared<ListenerSet>();
  rabbit::Conn* conn = rc.get();
  rc->NotifyOnReconnect([conn, exchange = opts.exchange, &states, listeners] {
    bindOnce(*conn, exchange, states, *listeners);
  });
  base::Out("watching {} on exchange {}", base::Quote(projectionPublishedPattern),
            base::Quote(opts.exchange));

  std::jthread prober(
      [&states, &tenants, sample = opts.sample, tick = opts.probeTick](std::stop_token stop) {
        probeLoop(states, tenants, sample, tick, stop);
      });

  int sig = waitShutdownSignal();
  uint64_t rebuilds = 0, probes = 0, misses = 0;
  for (const auto& [name, st] : states) {
    rebuilds += st->rebuildCount.load();
    probes += st->probeCount.load();
    misses += st->probeMisses.load();
  }
  base::Out("received signal {}; shutting down (rebuilds={} probes={} misses={})", signalName(sig),
            rebuilds, probes, misses);

  // Everything that reads or reloads a snapshot stops before the holders
  // close: the probe loop is joined, and every listener finishes the delivery
  // it is handling and takes no more. Only then go the connection and the
  // holders.
  prober.request_stop();
  prober.join();
  listeners->StopAll();
  (void)rc->Close();
  runCleanup();
}

}  // namespace vessand
