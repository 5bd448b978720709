// Watch mode: the command as a long-lived consumer of catalog events. It
// connects to the broker, binds on every (re)connection, probes on a ticker
// and, at the first interrupt or termination signal, prints its counters and
// shuts down in an order that never lets a lookup or a reload touch a closed
// snapshot.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vessand/options.h"
#include "tenants/probe.h"
#include "tenants/process_metrics.h"

namespace vessand {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts afterwards. Watch mode calls it first thing, before any thread
// exists (the holders' sweep thread included): the signals then stay
// pending until the main thread takes them with waitShutdownSignal, and no
// other thread can be stopped by their default action. The mask is kept: a
// second signal during shutdown stays pending and changes nothing.
void blockShutdownSignals();

// Waits for SIGINT or SIGTERM (blocked beforehand) and returns its number.
// The kernel keeps at most one pending instance of each: a queue of one.
int waitShutdownSignal();

// "interrupt" for SIGINT, "terminated" for SIGTERM.
std::string_view signalName(int sig);

// Runs watch mode after start-up until the first signal; returns when the
// connection is closed and the cleanup has run (the caller exits with 0).
// A failed first dial ends the process through fail ("rabbit dial: {}"). A
// signal while the first dial or the first binding waits for the broker
// stops at once; a stop never waits on the broker for more than a few
// seconds after the group in progress, and when the reconnect thread is
// still stuck in a dial it ends the process itself (status 0) rather than
// run the exit handlers under that thread.
// states must stay as they are while it runs. Counts into process what is not
// a tenant's (acknowledgements sent, rejections, the broker connection and
// binding). Tells the service manager, when there is one, that it is ready
// once it watches and consumes, keeps the status current and tells it that
// it is stopping at the signal.
void runWatch(const Options& opts, const std::vector<std::string>& tenants, const States& states,
              std::shared_ptr<ProcessMetrics> process);

}  // namespace vessand
