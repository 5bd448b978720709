// ProcessMetrics: watch mode's counters that belong to no tenant — how the
// deliveries were settled and the state of the broker connection — and the
// collection of every counter into one MetricsSample for a scrape or the
// service status.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tenants/metrics_sample.h"
#include "tenants/probe.h"

namespace vessand {

// Why a delivery was rejected.
enum class RejectReason {
  envelope,  // the event envelope could not be read
  payload,   // the update batch could not be read
  rebuild,   // applying or writing it failed
};

// Shared (shared_ptr) by the event handler, the connection's callbacks, the
// status reporter and the metrics endpoint, which may outlive watch mode's
// own frame. Any thread may update or read any field but brokerNodes; every
// such field is a relaxed atomic, so neither side ever waits. brokerNodes is
// filled once before any other thread sees the struct, and only read then.
struct ProcessMetrics {
  std::atomic<uint64_t> acked{0};
  std::array<std::atomic<uint64_t>, 3> rejected{};  // by RejectReason
  std::atomic<bool> brokerConnected{false};
  // Connected and bound: a consumer takes the events. False from a loss, a
  // refused binding or a consumer the broker ended until the next binding.
  std::atomic<bool> brokerConsuming{false};
  std::atomic<uint64_t> reconnects{0};
  // The broker's nodes as "host:port", one per URL of -rabbit in its order,
  // and the index of the node of the current (or last) connection; -1
  // before the first.
  std::vector<std::string> brokerNodes;
  std::atomic<int64_t> brokerNode{-1};

  void Acked() { acked.fetch_add(1, std::memory_order_relaxed); }
  void Rejected(RejectReason why) {
    rejected[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }
  ProcessSample Read() const;
};

// Every counter at one moment: each tenant's (sorted by name) when states is
// not null, and the process's. Reads atomics only; takes no lock that a
// rebuild holds. states must be complete (see States).
MetricsSample CollectMetrics(const States* states, const ProcessMetrics& process);

}  // namespace vessand
