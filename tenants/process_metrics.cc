/*
 * Turns live counters into plain structs that a reader can keep: CollectMetrics walks the tenants,
 * then adds the process's part through ProcessMetrics::Read. Each counter is loaded on its own, so
 * a sample taken during updates can mix slightly different moments.
 */
#include "tenants/process_metrics.h"

#include <algorithm>

namespace vessand {

ProcessSample ProcessMetrics::Read() const {
  ProcessSample s;
  s.acked = acked.load(std::memory_order_relaxed);
  s.rejectedEnvelope =
      rejected[static_cast<size_t>(RejectReason::envelope)].load(std::memory_order_relaxed);
  s.rejectedPayload =
      rejected[static_cast<size_t>(RejectReason::payload)].load(std::memory_order_relaxed);
  s.rejectedRebuild =
      rejected[static_cast<size_t>(RejectReason::rebuild)].load(std::memory_order_relaxed);
  s.brokerConnected = brokerConnected.load(std::memory_order_relaxed);
  s.brokerConsuming = brokerConsuming.load(std::memory_order_relaxed);
  s.reconnects = reconnects.load(std::memory_order_relaxed);
  s.brokerNodeCount = brokerNodes.size();
  // Loaded once, so the range check and the indexing use the same value. With two nodes, 1 picks
  // the second, while -1 or 2 leaves s.brokerNode as it was constructed.
  const int64_t node = brokerNode.load(std::memory_order_relaxed);
  if (node >= 0 && static_cast<size_t>(node) < brokerNodes.size()) {
    s.brokerNode = brokerNodes[static_cast<size_t>(node)];
  }
  return s;
}

MetricsSample CollectMetrics(const States* states, const ProcessMetrics& process) {
  MetricsSample m;
  // Without states the tenant list stays empty, but the process's counters are still filled in.
  if (states != nullptr) {
    m.tenants.reserve(states->size());
    for (const auto& [name, st] : *states) {
      TenantSample& t = m.tenants.emplace_back();
      t.tenant = name;
      st->metrics.Read(t);
      t.rebuilds = st->rebuildCount.load(std::memory_order_relaxed);
      t.lookups = st->probeCount.load(std::memory_order_relaxed);
      t.lookupMisses = st->probeMisses.load(std::memory_order_relaxed);
      t.lookupsPending = st->probePending.load(std::memory_order_relaxed);
    }
    // An unordered_map iterates in no particular order; sorting keeps successive samples
    // comparable.
    std::sort(m.tenants.begin(), m.tenants.end(),
              [](const TenantSample& a, const TenantSample& b) { return a.tenant < b.tenant; });
  }
  m.process = process.Read();
  return m;
}

}  // namespace vessand
