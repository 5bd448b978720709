#include "cmd/vessand/service_status.h"

#include <fmt/format.h>

#include <utility>

#include "cmd/vessand/service_notify.h"

namespace vessand {

std::string FormatStatus(BrokerPhase phase, std::string_view reason, const MetricsSample& m) {
  uint64_t rebuilds = 0, lookups = 0, misses = 0;
  for (const TenantSample& t : m.tenants) {
    rebuilds += t.rebuilds;
    lookups += t.lookups;
    misses += t.lookupMisses;
  }
  const ProcessSample& p = m.process;
  std::string head;
  // The node is named when there are several to tell apart.
  const std::string node =
      p.brokerNodeCount > 1 && !p.brokerNode.empty() ? " to " + p.brokerNode : "";
  switch (phase) {
    case BrokerPhase::connected:
      head = "connected" + node;
      break;
    case BrokerPhase::binding:
      head = fmt::format("connected{}, binding", node);
      break;
    case BrokerPhase::disconnected:
      head = fmt::format("disconnected, reconnecting (reconnects={})", p.reconnects);
      break;
    case BrokerPhase::bindFailed:
      head = fmt::format("bind failed: {}", reason);
      break;
  }
  return fmt::format("{}; rebuilds={} acked={} rejected={} lookups={} misses={}", head, rebuilds,
                     p.acked, p.rejectedEnvelope + p.rejectedPayload + p.rejectedRebuild, lookups,
                     misses);
}

StatusReporter::StatusReporter(std::function<MetricsSample()> collect, base::Duration interval)
    : collect_(std::move(collect)), interval_(interval) {}

StatusReporter::~StatusReporter() { Stop(); }

void StatusReporter::Start() {
  if (!ServiceNotifyEnabled() || thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void StatusReporter::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void StatusReporter::Connected() { set(BrokerPhase::connected, ""); }
void StatusReporter::Binding() { set(BrokerPhase::binding, ""); }
void StatusReporter::Lost() { set(BrokerPhase::disconnected, ""); }
void StatusReporter::BindFailed(std::string reason) {
  set(BrokerPhase::bindFailed, std::move(reason));
}

void StatusReporter::set(BrokerPhase phase, std::string reason) {
  {
    std::lock_guard lock(mu_);
    phase_ = phase;
    reason_ = std::move(reason);
    changed_ = true;
  }
  cv_.notify_all();
}

void StatusReporter::run(std::stop_token stop) {
  std::string last;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const BrokerPhase phase = phase_;
    const std::string reason = reason_;
    changed_ = false;
    lock.unlock();
    std::string text = FormatStatus(phase, reason, collect_());
    if (text != last) {
      NotifyStatus(text);
      last = std::move(text);
    }
    lock.lock();
    cv_.wait_for(lock, stop, interval_, [this] { return changed_; });
  }
}

}  // namespace vessand
