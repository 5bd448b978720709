// The metrics of watch mode as a scrape shows them: plain values read from
// the counters at one moment (MetricsSample), and their rendering in the
// Prometheus text exposition format, version 0.0.4.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vessand/histogram.h"

namespace vessand {

// The Content-Type of what RenderMetrics gives.
inline constexpr std::string_view metricsContentType = "text/plain; version=0.0.4";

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
};

struct MetricsSample {
  std::vector<TenantSample> tenants;  // rendered in this order
  ProcessSample process;
};

// Every family with its HELP and TYPE lines, the tenant families first, each
// with one series per tenant (none when there are no tenants). Label values
// are escaped as the format wants (backslash, double quote, newline).
std::string RenderMetrics(const MetricsSample& m);

// A label value escaped for the text format.
std::string EscapeLabelValue(std::string_view v);

}  // namespace vessand
