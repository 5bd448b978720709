#include "cmd/vessand/event_handler.h"

#include <exception>
#include <utility>

#include "base/output.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "catalog/projection.h"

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

base::Error handleEventSteps(std::string_view body, const States& states) {
  base::Result<event::Event> ev = event::Decode(body);
  if (!ev) return base::Error::Wrap("decode event", ev.error());

  routedEvent route = routeTenant(*ev);
  if (route.fallback) {
    base::Err("watch WARN: event id={} source={} type={} \u2014 no Meta[{}] and no \"catalog:<tenant>\" "
              "Source prefix \u2014 routing to default",
              ev->ID, ev->Source, ev->Type, base::Quote("tenant"));
  }

  auto it = states.find(route.tenant);
  // Events for shops this process does not serve are someone else's business:
  // acknowledge them untouched rather than reject what may be valid.
  if (it == states.end()) return {};

  base::Result<std::vector<catalog::ProjectionUpdate>> batch = catalog::DecodeUpdates(ev->Payload);
  if (!batch) return base::Error::Wrap("decode payload as []ProjectionUpdate", batch.error());

  if (base::Error err = it->second->rebuild(*batch)) return base::Wrapf(err, "rebuild {}", route.tenant);
  return {};
}

}  // namespace

base::Error handleEvent(std::string_view body, const States& states) {
  // One bad event must not take the consumer down with it: whatever escapes
  // a step is turned into this delivery's error, and the listener rejects it.
  try {
    return handleEventSteps(body, states);
  } catch (const std::exception& e) {
    return base::Errorf("handler panic recovered: {}", e.what());
  } catch (...) {
    return base::Errorf("handler panic recovered: unknown exception");
  }
}

rabbit::Handler makeHandler(const States& states) {
  return [&states](const rabbit::Delivery& d) { return handleEvent(d.body, states); };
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

void ListenerSet::StopAll() {
  std::vector<rabbit::Listener> toStop;
  {
    std::unique_lock lock(mu);
    if (closed) return;
    closed = true;
    bindsDone.wait(lock, [this] { return bindsInProgress == 0; });
    toStop.swap(listeners);
  }
  for (rabbit::Listener& l : toStop) l.Stop();
}

void bindOnce(rabbit::Conn& rc, const std::string& exchange, const States& states,
              ListenerSet& listeners) {
  if (!listeners.beginBind()) return;
  std::optional<rabbit::Listener> started;
  base::Result<std::shared_ptr<rabbit::Channel>> ch = rc.Channel();
  if (!ch) {
    base::Err("watch: open channel: {}", ch.error());
  } else {
    const std::string pattern(projectionPublishedPattern);
    base::Result<rabbit::Listener> l = rabbit::ListenToPattern(*ch, exchange, pattern, makeHandler(states));
    if (!l) {
      base::Err("watch: bind pattern {}: {}", base::Quote(pattern), l.error());
      (void)(*ch)->Close();
    } else {
      started = std::move(*l);
    }
  }
  listeners.finishBind(std::move(started));
}

}  // namespace vessand
