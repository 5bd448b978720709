// Watch mode's event handling: which tenant an event is for (routeTenant),
// the delivery handler that applies an event's update batch to that tenant
// (makeHandler), and the bind function that starts a listener with it on each
// broker connection (bindOnce).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "event/event.h"
#include "rabbit/conn.h"
#include "rabbit/topic.h"
#include "tenants/probe.h"
#include "tenants/process_metrics.h"

namespace vessand {

// The routing key of the events watch mode applies.
inline constexpr std::string_view projectionPublishedPattern = "catalog.projection_published";

struct routedEvent {
  std::string tenant;
  bool fallback = false;  // nothing named a tenant; "default" was chosen
};

// Meta["tenant"] when it is not blank, else the rest of a Source that starts
// with exactly "catalog:" when that is not blank (both trimmed of Unicode
// white space), else "default" as a fallback.
routedEvent routeTenant(const event::Event& ev);

// Handles a group of deliveries taken together, settling each one with the
// outcome it would have had on its own:
//  1. in arrival order, decodes each body, routes it and decodes its batch;
//     one that fails is settled with its error there and then ("decode
//     event: ...", "decode payload as []ProjectionUpdate: ...", "handler
//     panic recovered: ..."), and an event for a tenant not in states is
//     acknowledged without its payload being looked at;
//  2. then, tenant by tenant in order of first appearance, applies the
//     tenant's batches in arrival order and writes its snapshot once
//     (TenantState::rebuildGroup), and settles that tenant's deliveries in
//     arrival order: acknowledged, or rejected with "rebuild {}: {}" (the
//     tenant, then the cause).
// With durableQueue (deliveries from a durable queue, whose rejections are
// kept and whose failures can wait in the queue):
//  - a batch that would leave an SKU no snapshot can store is rejected in
//    step 1 ("rebuild {}: append {}: {}") without touching its tenant, so
//    that it never holds back the tenant's later batches;
//  - a delivery whose write failed for a passing cause (memory, a full
//    disk, an I/O error: anything but such an SKU) is to be tried again
//    (Settler::Retry) with the error it would have been rejected with.
// No delivery is acknowledged before a snapshot holding its batch serves.
// When metrics is not null, each delivery rejected counts there, for its
// envelope, its payload or its rebuild. (Acknowledgements count once they are
// sent: see bindOnce.)
// An exception from any of these steps becomes "handler panic recovered: ..."
// for the deliveries it concerns. This is the one layer that catches a
// handler's exceptions: the topic listener relies on it and catches nothing
// (rabbit/topic.h). Only an allocation that fails outside those steps
// escapes, and ends the process, as running out of memory does everywhere in
// the command.
void handleGroup(std::span<const rabbit::Delivery> group, rabbit::Settler& settler,
                 const States& states, ProcessMetrics* metrics = nullptr,
                 bool durableQueue = false);

// One delivery body handled as a group of its own; its outcome.
base::Error handleEvent(std::string_view body, const States& states);

// handleGroup as a listener handler. states must outlive every listener;
// metrics (may be null) is shared with it.
rabbit::GroupHandler makeHandler(const States& states,
                                 std::shared_ptr<ProcessMetrics> metrics = nullptr,
                                 bool durableQueue = false);

// The listeners bindOnce has started, one per successful binding, so that
// shutdown can stop them all — waiting for the group each is handling —
// before the tenants' holders are closed, and so that each new listener
// follows the ones before it (rabbit::ListenHooks::after). Once closed, no
// listener survives: a binding that completes afterwards is stopped by
// bindOnce itself. Thread-safe.
class ListenerSet {
 public:
  // Marks the start of a binding; false once the set is closed (then nothing
  // may be started). Every true must be followed by exactly one finishBind.
  bool beginBind();
  // Ends a binding begun with beginBind, keeping l (if it started) or, when
  // the set was closed meanwhile, stopping it before returning.
  void finishBind(std::optional<rabbit::Listener> l);
  // The listeners kept so far (a new one's predecessors).
  std::vector<rabbit::Listener> Current();
  bool Closed();
  // Closes the set and stops every listener, each after the group it holds;
  // then runs closeConnection, which makes a binding in progress fail fast,
  // and waits for bindings in progress to end. Runs once.
  void StopAll(const std::function<void()>& closeConnection);

 private:
  std::mutex mu;
  std::condition_variable bindsDone;
  bool closed = false;                      // guarded by mu
  int bindsInProgress = 0;                  // guarded by mu
  std::vector<rabbit::Listener> listeners;  // guarded by mu
};

// Opens a channel on rc and starts a listener for the event pattern on
// exchange, handing deliveries to makeHandler(states, metrics); the new
// listener handles nothing before the ones already in listeners have ended.
// Reports failures on standard error ("watch: open channel: {}", "watch:
// bind pattern {}: {}" with the pattern quoted, closing the channel in the
// second case; no line when listeners was closed meanwhile, the stop having
// closed the connection under it) and returns the client's error; retrying
// is the caller's business (the reconnecting connection's). The listener started goes into
// listeners. Once listeners is closed it does nothing and returns success.
// When metrics is not null, each acknowledgement counts there once it has
// been sent. When the broker ends the consumer while the connection lives
// (rabbit::ListenHooks::onConsumerLost), a line says so ("watch: consumer of
// {} lost: {} (binding again)") and onConsumerLost (if set) runs, on the
// connection's I/O thread; it also runs, on the listener's dispatch thread,
// when the listener gave deliveries back to a durable queue.
// With durable.name set, the listener consumes that durable queue
// (rabbit::DurableQueue) instead of a private one, and refuses unstorable
// batches up front (handleGroup); one that exists with other arguments fails
// with rabbit::ErrQueueMismatch.
base::Error bindOnce(rabbit::Conn& rc, const std::string& exchange, const States& states,
                     ListenerSet& listeners, std::shared_ptr<ProcessMetrics> metrics = nullptr,
                     std::function<void()> onConsumerLost = {}, rabbit::DurableQueue durable = {});

}  // namespace vessand
