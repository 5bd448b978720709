#include "cmd/vessand/watch.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/output.h"
#include "base/quote.h"
#include "cmd/vessand/fail.h"
#include "cmd/vessand/redact.h"
#include "cmd/vessand/service_notify.h"
#include "cmd/vessand/service_status.h"
#include "rabbit/conn.h"
#include "tenants/event_handler.h"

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

namespace {

// Polls between waits for a signal: how late a finished first dial or
// binding is noticed.
constexpr auto startSlice = std::chrono::milliseconds(20);
// After the connection is closed, how long the stop waits for the reconnect
// thread; one still inside a dial is not waited for (see runWatch).
constexpr auto loopGrace = std::chrono::seconds(1);

// Waits until done() holds, or until a shutdown signal arrives: then its
// number. For the steps of watch mode's start that wait on the broker, so
// that a signal cuts them short.
std::optional<int> waitUnlessSignalled(const std::function<bool()>& done) {
  sigset_t set = shutdownSignals();
  const timespec slice{0, std::chrono::nanoseconds(startSlice).count()};
  while (!done()) {
    int sig = sigtimedwait(&set, nullptr, &slice);
    if (sig > 0) return sig;
  }
  return std::nullopt;
}

// READY=1 goes out once the process both says it is watching and consumes:
// the first time both hold, from whichever thread makes the second one true.
class Readiness {
 public:
  void Watching() { set(watching_); }
  void Consuming() { set(consuming_); }

 private:
  void set(bool& flag) {
    {
      std::lock_guard lock(mu_);
      flag = true;
      if (!watching_ || !consuming_ || sent_) return;
      sent_ = true;
    }
    NotifyService("READY=1");
  }
  std::mutex mu_;
  bool watching_ = false;   // guarded by mu_
  bool consuming_ = false;  // guarded by mu_
  bool sent_ = false;       // guarded by mu_
};

// Why watch mode must end with a fatal error, recorded by the reconnect
// thread for the main thread, which Set wakes from its wait for a signal.
class FatalSlot {
 public:
  FatalSlot() : main_(pthread_self()) {}
  void Set(const base::Error& err) {
    {
      std::lock_guard lock(mu_);
      if (message_) return;
      message_ = std::string(err.Message());
    }
    // The main thread waits in sigwait for SIGTERM among others; sent to
    // that thread alone, the signal only wakes it, and it looks here first.
    pthread_kill(main_, SIGTERM);
  }
  std::optional<std::string> Message() {
    std::lock_guard lock(mu_);
    return message_;
  }

 private:
  const pthread_t main_;
  std::mutex mu_;
  std::optional<std::string> message_;  // guarded by mu_
};

void summarize(int sig, const States& states) {
  uint64_t rebuilds = 0, probes = 0, misses = 0;
  for (const auto& [name, st] : states) {
    rebuilds += st->rebuildCount.load();
    probes += st->probeCount.load();
    misses += st->probeMisses.load();
  }
  base::Out("received signal {}; shutting down (rebuilds={} probes={} misses={})", signalName(sig),
            rebuilds, probes, misses);
}

}  // namespace

void runWatch(const Options& opts, const std::vector<std::string>& tenants, const States& states,
              std::shared_ptr<ProcessMetrics> process) {
  base::Out("connecting to RabbitMQ: {} (exchange={})", redactURL(opts.rabbit), opts.exchange);
  // The service manager's status line. The connection's callbacks share it,
  // and may still call it after this function has returned: it only records
  // then, since its thread (the one reader of states) stops first.
  auto status = std::make_shared<StatusReporter>(
      [&states, process] { return CollectMetrics(&states, *process); }, std::chrono::seconds(1));
  rabbit::Conn::Options connOptions;
  connOptions.onStateChange = [process, status](bool connected, size_t url) {
    process->brokerNode.store(static_cast<int64_t>(url), std::memory_order_relaxed);
    process->brokerConnected.store(connected, std::memory_order_relaxed);
    process->brokerConsuming.store(false, std::memory_order_relaxed);
    if (connected) {
      process->reconnects.fetch_add(1, std::memory_order_relaxed);
      status->Binding();
    } else {
      status->Lost();
    }
  };

  // The first dial on a thread of its own, so that a signal need not wait
  // for a broker that does not answer (a dial can take a minute to fail).
  // Should a signal come first, the dial is left behind: the process ends
  // without returning (std::_Exit), so that nothing it uses goes before it.
  auto dialed = std::make_shared<std::optional<base::Result<std::unique_ptr<rabbit::Conn>>>>();
  auto dialDone = std::make_shared<std::atomic<bool>>(false);
  std::thread dialer([dialed, dialDone, urls = opts.rabbitURLs, connOptions] {
    *dialed = rabbit::Conn::Dial(urls, "vessand", connOptions);
    dialDone->store(true);
  });
  if (std::optional<int> sig = waitUnlessSignalled([&] { return dialDone->load(); })) {
    dialer.detach();
    summarize(*sig, states);
    NotifyService("STOPPING=1");
    runCleanup();
    std::_Exit(0);
  }
  dialer.join();
  if (!**dialed) {
    // The client's text is shown as it comes, minus the password should it
    // quote the URL back.
    fail("rabbit dial: {}", redactSecret((*dialed)->error().Message(), opts.rabbit));
  }
  std::unique_ptr<rabbit::Conn> rc = std::move(***dialed);
  process->brokerNode.store(static_cast<int64_t>(rc->URLIndex()), std::memory_order_relaxed);
  process->brokerConnected.store(true, std::memory_order_relaxed);
  status->Binding();

  // Shared with the registered bind function, which the reconnect thread
  // runs; once the set is closed bindOnce returns before it touches the
  // connection or the states.
  auto listeners = std::make_shared<ListenerSet>();
  // A durable queue that exists with other arguments ends the process, from
  // the main thread: the reconnect thread records why and wakes it.
  auto fatal = std::make_shared<FatalSlot>();
  rabbit::DurableQueue durable;
  durable.name = opts.queue;
  auto ready = std::make_shared<Readiness>();
  // Set on the reconnect thread once the first binding has been tried.
  auto firstBindDone = std::make_shared<std::atomic<bool>>(false);
  rabbit::Conn* conn = rc.get();
  rc->NotifyOnReconnect([conn, exchange = opts.exchange, &states, listeners, process, status, ready,
                         firstBindDone, url = opts.rabbit, fatal, durable]() -> base::Error {
    // A consumer the broker ended (its queue deleted, say) is a binding
    // lost: bind again, as after a reconnection. Runs on an I/O thread that
    // Close joins, so conn outlives it.
    auto lost = [conn, process, status] {
      process->brokerConsuming.store(false, std::memory_order_relaxed);
      status->Binding();
      conn->Rebind();
    };
    base::Error err = bindOnce(*conn, exchange, states, *listeners, process, lost, durable);
    if (base::Is(err, rabbit::ErrQueueMismatch)) fatal->Set(err);
    if (err) {
      process->brokerConsuming.store(false, std::memory_order_relaxed);
      status->BindFailed(redactSecret(err.Message(), url));
    } else if (!listeners->Closed()) {
      process->brokerConsuming.store(true, std::memory_order_relaxed);
      status->Connected();
      ready->Consuming();
    }
    firstBindDone->store(true);
    return err;
  });

  std::optional<int> sig = waitUnlessSignalled([&] { return firstBindDone->load(); });
  std::jthread prober;
  if (!sig && !fatal->Message()) {
    base::Out("watching {} on exchange {}", base::Quote(projectionPublishedPattern),
              base::Quote(opts.exchange));
    ready->Watching();
    status->Start();
    prober =
        std::jthread([&states, &tenants, sample = opts.sample, tick = opts.probeTick](
                         std::stop_token stop) { probeLoop(states, tenants, sample, tick, stop); });
    sig = waitShutdownSignal();
  }
  const std::optional<std::string> fatalMessage = fatal->Message();
  if (!fatalMessage) summarize(*sig, states);
  status->Stop();
  NotifyService("STOPPING=1");

  // Everything that reads or reloads a snapshot stops before the holders
  // close: the probe loop is joined, and every listener finishes the group
  // it is handling and takes no more. Then the connection closes (within a
  // few seconds, whatever the broker does), which also ends a binding in
  // progress, and the reconnect thread ends.
  if (prober.joinable()) {
    prober.request_stop();
    prober.join();
  }
  listeners->StopAll([&rc] { (void)rc->Close(); });
  const bool loopEnded = rc->WaitStopped(loopGrace);
  // Stopped in the same order as at a signal, so that nothing reads a
  // snapshot the cleanup closes.
  if (fatalMessage) fail("{}", redactSecret(*fatalMessage, opts.rabbit));
  runCleanup();
  // A reconnect thread still inside a dial (a TLS handshake, a login) cannot
  // be cut short, and exiting normally would run the process's exit
  // handlers (OpenSSL's among them) under its feet: end without them.
  if (!loopEnded) std::_Exit(0);
}

}  // namespace vessand
