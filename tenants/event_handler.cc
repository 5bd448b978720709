#include "tenants/event_handler.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "base/output.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "catalog/projection.h"
#include "store/format.h"

namespace vessand {

namespace {

constexpr std::string_view catalogSourcePrefix = "catalog:";

}  // namespace

routedEvent routeTenant(const event::Event& ev) {
  if (auto it = ev.Meta.find("tenant"); it != ev.Meta.end()) {
    std::string_view t = base::TrimSpace(it->second);
    if (!t.empty()) return {std::string(t), false};
  }
  // Byte for byte and at the very start: "Catalog:" or " catalog:" is some
  // other producer, not a tenant name.
  std::string_view src = ev.Source;
  if (src.starts_with(catalogSourcePrefix)) {
    std::string_view t = base::TrimSpace(src.substr(catalogSourcePrefix.size()));
    if (!t.empty()) return {std::string(t), false};
  }
  return {"default", true};
}

namespace {

// Runs step and gives its error, or, should it throw, the error that the
// exception becomes. The one place where a handler's exception is caught: the
// listener relies on it and catches nothing.
template <class Step>
base::Error recoverPanic(Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::exception& e) {
    return base::Errorf("handler panic recovered: {}", e.what());
  } catch (...) {
    return base::Errorf("handler panic recovered: unknown exception");
  }
}

// One delivery routed to a served tenant, with its decoded batch.
struct Routed {
  size_t index = 0;  // in the group
  std::vector<catalog::ProjectionUpdate> batch;
};

// The deliveries of one tenant in the group, in arrival order.
struct TenantGroup {
  TenantState* state = nullptr;
  std::string tenant;
  std::vector<Routed> deliveries;
};

// Why batch would leave in the item map an SKU that no snapshot can store
// ("append <sku>: <cause>", as the write would say), or success. Only the
// last change of an SKU in the batch counts: a store undone by a later
// delete in the same batch leaves nothing behind.
base::Error unstorableLeft(const std::vector<catalog::ProjectionUpdate>& batch) {
  std::vector<std::string_view> decided;  // SKUs whose last change was seen; few
  for (auto u = batch.rbegin(); u != batch.rend(); ++u) {
    base::Error bad = store::CheckSKU(u->SKU);
    if (!bad) continue;
    if (std::find(decided.begin(), decided.end(), u->SKU) != decided.end()) continue;
    if (!u->Deleted) return base::Wrapf(std::move(bad), "append {}", u->SKU);
    decided.push_back(u->SKU);
  }
  return {};
}

// Decodes and routes one body. Success with no batch: the event is for a
// tenant not served here. stage names the part being read when it fails (or
// throws): the envelope, then the payload. With durableQueue, a batch
// that would leave an SKU no snapshot can store fails here too, at the
// rebuild stage, before it touches the tenant.
base::Error decodeAndRoute(std::string_view body, const States& states, TenantState*& state,
                           std::string& tenant, std::vector<catalog::ProjectionUpdate>& batch,
                           RejectReason& stage, bool durableQueue) {
  stage = RejectReason::envelope;
  base::Result<event::Event> ev = event::Decode(body);
  if (!ev) return base::Error::Wrap("decode event", ev.error());

  routedEvent route = routeTenant(*ev);
  if (route.fallback) {
    base::Err(
        "watch WARN: event id={} source={} type={} \u2014 no Meta[{}] and no \"catalog:<tenant>\" "
        "Source prefix \u2014 routing to default",
        ev->ID, ev->Source, ev->Type, base::Quote("tenant"));
  }

  auto it = states.find(route.tenant);
  // Events for shops this process does not serve are someone else's business:
  // acknowledge them untouched rather than reject what may be valid.
  if (it == states.end()) return {};

  stage = RejectReason::payload;
  base::Result<std::vector<catalog::ProjectionUpdate>> decoded =
      catalog::DecodeUpdates(ev->Payload);
  if (!decoded) return base::Error::Wrap("decode payload as []ProjectionUpdate", decoded.error());
  if (durableQueue) {
    stage = RejectReason::rebuild;
    if (base::Error err = unstorableLeft(*decoded)) {
      return base::Wrapf(std::move(err), "rebuild {}", route.tenant);
    }
  }
  state = it->second.get();
  tenant = std::move(route.tenant);
  batch = *std::move(decoded);
  return {};
}

// Settles delivery i and counts it when rejected, for why.
void settle(rabbit::Settler& settler, size_t i, base::Error err, RejectReason why,
            ProcessMetrics* metrics) {
  // An acknowledgement counts once it has gone out (bindOnce's listener).
  if (metrics != nullptr && err) metrics->Rejected(why);
  settler.Settle(i, std::move(err));
}

// True when a rebuild failed only because of what the batches hold (an SKU
// no snapshot can store): applying them again fails again.
bool failsForGood(const base::Error& err) {
  return base::Is(err, store::ErrSKUTooLong) || base::Is(err, store::ErrSKUZeroByte);
}

// Applies and writes one tenant's share of the group, then settles it. From a
// durable queue, a delivery whose write failed for a passing cause (memory, a
// full disk, an I/O error) is to be tried again (Settler::Retry); the others
// are acknowledged or rejected.
void commitTenant(TenantGroup& tg, rabbit::Settler& settler, ProcessMetrics* metrics,
                  bool durableQueue) {
  std::vector<GroupedBatch> grouped(tg.deliveries.size());
  for (size_t i = 0; i < grouped.size(); ++i) grouped[i].batch = &tg.deliveries[i].batch;
  base::Error panic = recoverPanic([&] {
    tg.state->rebuildGroup(grouped);
    return base::Error();
  });
  for (size_t i = 0; i < grouped.size(); ++i) {
    base::Error err = panic ? panic : grouped[i].result;
    if (err && !panic) err = base::Wrapf(err, "rebuild {}", tg.tenant);
    if (durableQueue && err && !failsForGood(err)) {
      settler.Retry(tg.deliveries[i].index, std::move(err));
      continue;
    }
    settle(settler, tg.deliveries[i].index, std::move(err), RejectReason::rebuild, metrics);
  }
}

}  // namespace

void handleGroup(std::span<const rabbit::Delivery> group, rabbit::Settler& settler,
                 const States& states, ProcessMetrics* metrics, bool durableQueue) {
  // One bad event must not take the consumer down with it: whatever escapes
  // a step is turned into the error of the deliveries it concerns.
  std::vector<TenantGroup> tenants;  // in order of first appearance; few
  for (size_t i = 0; i < group.size(); ++i) {
    TenantState* state = nullptr;
    std::string tenant;
    std::vector<catalog::ProjectionUpdate> batch;
    RejectReason stage = RejectReason::envelope;
    base::Error err = recoverPanic([&] {
      return decodeAndRoute(group[i].body, states, state, tenant, batch, stage, durableQueue);
    });
    if (err || state == nullptr) {
      settle(settler, i, std::move(err), stage, metrics);
      continue;
    }
    auto tg = std::find_if(tenants.begin(), tenants.end(),
                           [&](const TenantGroup& t) { return t.state == state; });
    if (tg == tenants.end()) {
      tenants.push_back(TenantGroup{state, std::move(tenant), {}});
      tg = std::prev(tenants.end());
    }
    tg->deliveries.push_back(Routed{i, std::move(batch)});
  }
  // One tenant at a time, holding only that tenant's rebuild lock: another
  // dispatch thread (briefly, across a reconnection) can never deadlock with
  // this one.
  for (TenantGroup& tg : tenants) commitTenant(tg, settler, metrics, durableQueue);
}

namespace {

// Keeps the outcome of a group of one.
class OutcomeOfOne final : public rabbit::Settler {
 public:
  void Settle(size_t, base::Error err) override {
    if (!settled) outcome = std::move(err);
    settled = true;
  }
  base::Error outcome;
  bool settled = false;
};

}  // namespace

base::Error handleEvent(std::string_view body, const States& states) {
  rabbit::Delivery d;
  d.body = std::string(body);
  OutcomeOfOne one;
  handleGroup(std::span<const rabbit::Delivery>(&d, 1), one, states);
  return one.outcome;
}

rabbit::GroupHandler makeHandler(const States& states, std::shared_ptr<ProcessMetrics> metrics,
                                 bool durableQueue) {
  return [&states, metrics = std::move(metrics), durableQueue](
             std::span<const rabbit::Delivery> group, rabbit::Settler& settler) {
    handleGroup(group, settler, states, metrics.get(), durableQueue);
  };
}

bool ListenerSet::beginBind() {
  std::lock_guard lock(mu);
  if (closed) return false;
  bindsInProgress++;
  return true;
}

void ListenerSet::finishBind(std::optional<rabbit::Listener> l) {
  std::unique_lock lock(mu);
  if (l && closed) {
    // Shutdown has begun and will not see this listener: stop it here, before
    // StopAll can return, so no delivery is handled after the holders close.
    lock.unlock();
    l->Stop();
    lock.lock();
  } else if (l) {
    // Listeners of connections that died end by themselves; drop those.
    std::erase_if(listeners, [](const rabbit::Listener& x) { return x.Finished(); });
    listeners.push_back(std::move(*l));
  }
  bindsInProgress--;
  bindsDone.notify_all();
}

std::vector<rabbit::Listener> ListenerSet::Current() {
  std::lock_guard lock(mu);
  return listeners;
}

bool ListenerSet::Closed() {
  std::lock_guard lock(mu);
  return closed;
}

void ListenerSet::StopAll(const std::function<void()>& closeConnection) {
  std::vector<rabbit::Listener> toStop;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    toStop.swap(listeners);
  }
  // The groups in progress are finished and settled on a connection still
  // open; only then does it close.
  for (rabbit::Listener& l : toStop) l.Stop();
  toStop.clear();
  closeConnection();
  // A binding still waiting for the broker fails now that its connection is
  // closed; one that started its listener stops it in finishBind.
  std::unique_lock lock(mu);
  bindsDone.wait(lock, [this] { return bindsInProgress == 0; });
}

base::Error bindOnce(rabbit::Conn& rc, const std::string& exchange, const States& states,
                     ListenerSet& listeners, std::shared_ptr<ProcessMetrics> metrics,
                     std::function<void()> onConsumerLost, rabbit::DurableQueue durable) {
  if (!listeners.beginBind()) return {};
  std::optional<rabbit::Listener> started;
  base::Error failed;
  const std::string pattern(projectionPublishedPattern);
  base::Result<std::shared_ptr<rabbit::Channel>> ch = rc.Channel();
  if (!ch) {
    // A binding cut short by the stop (its connection closed under it) is
    // not a failure worth a line.
    if (!listeners.Closed()) base::Err("watch: open channel: {}", ch.error());
    failed = ch.error();
  } else {
    rabbit::ListenHooks hooks;
    // Deliveries of an earlier binding still being applied go first.
    hooks.after = listeners.Current();
    if (metrics) hooks.onAckSent = [metrics] { metrics->Acked(); };
    // Deliveries given back to a durable queue come again through a new
    // binding, as after a lost consumer but without a line of its own: the
    // listener said why it gave them back.
    hooks.onReturned = onConsumerLost;
    hooks.onConsumerLost = [pattern,
                            lost = std::move(onConsumerLost)](const rabbit::StreamEnd& why) {
      base::Err("watch: consumer of {} lost: {} (binding again)", base::Quote(pattern), why.reason);
      if (lost) lost();
    };
    // A durable queue's rejections are kept for an operator to inspect and
    // replay, so they are only the batches no retry can ever store.
    const bool durableQueue = !durable.name.empty();
    base::Result<rabbit::Listener> l = rabbit::ListenToPattern(
        *ch, exchange, pattern, makeHandler(states, std::move(metrics), durableQueue), {},
        std::move(hooks), std::move(durable));
    if (!l) {
      if (!listeners.Closed()) {
        base::Err("watch: bind pattern {}: {}", base::Quote(pattern), l.error());
      }
      failed = l.error();
      (void)(*ch)->Close();
    } else {
      started = std::move(*l);
    }
  }
  listeners.finishBind(std::move(started));
  return failed;
}

}  // namespace vessand
