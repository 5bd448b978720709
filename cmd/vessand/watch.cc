#include "cmd/vessand/watch.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/output.h"
#include "base/quote.h"
#include "cmd/vessand/event_handler.h"
#include "cmd/vessand/fail.h"
#include "cmd/vessand/redact.h"
#include "cmd/vessand/service_notify.h"
#include "cmd/vessand/service_status.h"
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

void runWatch(const Options& opts, const std::vector<std::string>& tenants, const States& states,
              std::shared_ptr<ProcessMetrics> process) {
  base::Out("connecting to RabbitMQ: {} (exchange={})", redactURL(opts.rabbit), opts.exchange);
  // The service manager's status line. The connection's callbacks share it,
  // and may still call it after this function has returned: it only records
  // then, since its thread (the one reader of states) stops first.
  auto status = std::make_shared<StatusReporter>(
      [&states, process] { return CollectMetrics(&states, *process); }, std::chrono::seconds(1));
  rabbit::Conn::Options connOptions;
  connOptions.onStateChange = [process, status](bool connected) {
    process->brokerConnected.store(connected, std::memory_order_relaxed);
    if (connected) {
      process->reconnects.fetch_add(1, std::memory_order_relaxed);
      status->Connected();
    } else {
      status->Lost();
    }
  };
  base::Result<std::unique_ptr<rabbit::Conn>> dialed =
      rabbit::Conn::Dial(opts.rabbit, "vessand", connOptions);
  if (!dialed) {
    // The client's text is shown as it comes, minus the password should it
    // quote the URL back.
    fail("rabbit dial: {}", redactSecret(dialed.error().Message(), opts.rabbit));
  }
  std::unique_ptr<rabbit::Conn> rc = std::move(*dialed);
  process->brokerConnected.store(true, std::memory_order_relaxed);
  status->Connected();

  // Shared with the registered bind function, which the reconnect thread may
  // still call after this function has returned (a dial that completes
  // during Close); by then the set is closed, and a closed set makes
  // bindOnce return before it touches the connection or the states.
  auto listeners = std::make_shared<ListenerSet>();
  rabbit::Conn* conn = rc.get();
  rc->NotifyOnReconnect(
      [conn, exchange = opts.exchange, &states, listeners, process, status, url = opts.rabbit] {
        if (base::Error err = bindOnce(*conn, exchange, states, *listeners, process)) {
          status->BindFailed(redactSecret(err.Message(), url));
        }
      });
  base::Out("watching {} on exchange {}", base::Quote(projectionPublishedPattern),
            base::Quote(opts.exchange));
  NotifyService("READY=1");
  status->Start();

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
  status->Stop();
  NotifyService("STOPPING=1");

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
