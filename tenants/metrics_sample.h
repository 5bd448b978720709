// The metrics of watch mode as a scrape shows them: plain values read from
// the counters at one moment. Filled by the tenants' and the process's
// counters, rendered by the command's metrics endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tenants/histogram.h"

namespace vessand {

// One tenant's values (see TenantMetrics and TenantState's counters).
struct TenantSample {
  std::string tenant;
  int64_t items = 0;
  uint64_t snapshotBytes = 0;
  double lastWriteSeconds = 0;  // unix time; 0 before any write
  uint64_t rebuilds = 0;
  uint64_t snapshotWrites = 0;
  uint64_t snapshotWriteFailures = 0;
  HistogramSample writeSeconds;
  HistogramSample groupSize;
  uint64_t lookups = 0;
  uint64_t lookupMisses = 0;
  uint64_t lookupsPending = 0;
  // With a delta (-delta-max): compactions published and failed, and how
  // long the last one took.
  uint64_t compactions = 0;
  uint64_t compactionFailures = 0;
  double lastCompactionSeconds = 0;
};

// The process's values (see ProcessMetrics).
struct ProcessSample {
  uint64_t acked = 0;
  uint64_t rejectedEnvelope = 0;
  uint64_t rejectedPayload = 0;
  uint64_t rejectedRebuild = 0;
  bool brokerConnected = false;
  uint64_t reconnects = 0;
  bool brokerConsuming = false;
  // The node (host:port) of the current or last connection, empty before
  // the first; and how many nodes -rabbit names.
  std::string brokerNode;
  size_t brokerNodeCount = 0;
};

struct MetricsSample {
  std::vector<TenantSample> tenants;  // rendered in this order
  ProcessSample process;
};

}  // namespace vessand
