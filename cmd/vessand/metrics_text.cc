/*
 * Appends the Prometheus text for one MetricsSample to a single string. RenderMetrics owns that
 * string, a Writer holds a reference to it, and the perTenant helpers write a family's header and
 * then loop over the tenants, which keeps the series of one family together as the format asks.
 * Tenant names and the broker node go through EscapeLabelValue before they are put between quotes,
 * because the Writer pastes label text in as it gets it. No state outlives a call.
 */
#include "cmd/vessand/metrics_text.h"

#include <fmt/format.h>

#include <iterator>

namespace vessand {

// Works byte by byte in a single pass, so a backslash added for one character is never escaped
// again. The bytes of a multi-byte UTF-8 character are all 0x80 or above, match no case and pass
// through unchanged.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  // Enough when nothing needs escaping; each escaped character adds one byte, and the string grows
  // then.
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      // A raw newline would end the sample line inside the label. It becomes two characters, a
      // backslash and the letter n.
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Writes the families in order; every sample line names its family.
class Writer {
 public:
  // Keeps the reference, so the string must outlive the Writer.
  explicit Writer(std::string& out) : out_(out) {}

  // Call this once for a family, before its samples. The arguments come as type then help, while
  // the HELP line is printed first. The help text is not escaped, so it must hold no newline or
  // backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }

  // name{labels} value; labels is the text between the braces, empty for
  // none. Integers print as integers, other values in their shortest form
  // that reads back exactly.
  template <class V>
  void sample(std::string_view name, std::string_view labels, V value) {
    // An unlabelled series is written without braces.
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    } else {
      // In the format string "{{" and "}}" print literal braces and the "{}" between them takes
      // the labels: name x, labels tenant="b" and value 0 give x{tenant="b"} 0.
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
  }

  // The _bucket series (cumulative, ending with le="+Inf"), _sum and _count.
  void histogram(std::string_view name, std::string_view labels, const HistogramSample& h) {
    // The le label follows the caller's labels, so the comma is needed only when there are some.
    const std::string sep = labels.empty() ? "" : ",";
    uint64_t cumulative = 0;
    // h.counts holds separate buckets, while the format wants running totals: counts 1, 0, 2 are
    // written as 1, 1, 3.
    for (size_t i = 0; i < h.counts.size(); ++i) {
      cumulative += h.counts[i];
      // counts must be one longer than bounds. The last count has no bound and gets "+Inf"; with
      // fewer counts that line would be lacking, with more it would repeat.
      const std::string le = i < h.bounds.size() ? fmt::format("{}", h.bounds[i]) : "+Inf";
      fmt::format_to(std::back_inserter(out_), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, sep,
                     le, cumulative);
    }
    sample(fmt::format("{}_sum", name), labels, h.sum);
    // The total left by the loop is reused, so _count equals the +Inf bucket, as the format
    // requires.
    sample(fmt::format("{}_count", name), labels, cumulative);
  }

 private:
  std::string& out_;
};

// Gives the finished label text, quotes included, ready to go between the braces.
std::string tenantLabel(const TenantSample& t) {
  return fmt::format("tenant=\"{}\"", EscapeLabelValue(t.tenant));
}

// One family with one series per tenant.
template <class Get>
void perTenant(Writer& w, const MetricsSample& m, std::string_view name, std::string_view type,
               std::string_view help, Get get) {
  // The header is written even when there are no tenants, so the family stays visible without
  // series.
  w.family(name, type, help);
  // The return type of get becomes sample's V, which is why integer fields print without a decimal
  // point.
  for (const TenantSample& t : m.tenants) w.sample(name, tenantLabel(t), get(t));
}

// Like perTenant, but the type is fixed and each tenant gives a whole set of lines: one per
// bucket, then _sum and _count.
template <class Get>
void perTenantHistogram(Writer& w, const MetricsSample& m, std::string_view name,
                        std::string_view help, Get get) {
  w.family(name, "histogram", help);
  for (const TenantSample& t : m.tenants) w.histogram(name, tenantLabel(t), get(t));
}

}  // namespace

// The order of the calls below is the order of the families in the output, and the tests compare
// the full text, so moving or rewording a family means changing them too.
std::string RenderMetrics(const MetricsSample& m) {
  std::string out;
  // A size estimate to avoid repeated growth, not a limit: two tenants reserve 2048 + 2 * 4096 =
  // 10240 bytes.
  out.reserve(2048 + m.tenants.size() * 4096);
  Writer w(out);
  perTenant(w, m, "vessand_tenant_items", "gauge", "Items in the tenant's current snapshot.",
            [](const TenantSample& t) { return t.items; });
  perTenant(w, m, "vessand_tenant_snapshot_bytes", "gauge",
            "Size in bytes of the tenant's current snapshot file.",
            [](const TenantSample& t) { return t.snapshotBytes; });
  perTenant(w, m, "vessand_tenant_last_write_timestamp_seconds", "gauge",
            "Unix time of the tenant's last successful snapshot write (0 before any).",
            [](const TenantSample& t) { return t.lastWriteSeconds; });
  perTenant(w, m, "vessand_tenant_rebuilds_total", "counter",
            "Update batches applied to the tenant (the first build counts one).",
            [](const TenantSample& t) { return t.rebuilds; });
  perTenant(w, m, "vessand_tenant_snapshot_writes_total", "counter",
            "Successful snapshot writes of the tenant.",
            [](const TenantSample& t) { return t.snapshotWrites; });
  perTenant(w, m, "vessand_tenant_snapshot_write_failures_total", "counter",
            "Failed snapshot writes (or reloads) of the tenant.",
            [](const TenantSample& t) { return t.snapshotWriteFailures; });
  // The explicit reference return type matters: without it the lambda would return by value and
  // copy the histogram's vectors for each tenant.
  perTenantHistogram(
      w, m, "vessand_tenant_snapshot_write_duration_seconds",
      "Duration of each snapshot write of the tenant, reload included.",
      [](const TenantSample& t) -> const HistogramSample& { return t.writeSeconds; });
  perTenantHistogram(w, m, "vessand_tenant_group_size",
                     "Update batches served by one successful snapshot write of the tenant.",
                     [](const TenantSample& t) -> const HistogramSample& { return t.groupSize; });
  perTenant(w, m, "vessand_tenant_lookups_total", "counter",
            "Lookups through the tenant's snapshot.",
            [](const TenantSample& t) { return t.lookups; });
  perTenant(w, m, "vessand_tenant_lookup_misses_total", "counter",
            "Lookups through the tenant's snapshot that found nothing where it should hold the "
            "SKU.",
            [](const TenantSample& t) { return t.lookupMisses; });
  perTenant(w, m, "vessand_tenant_lookups_pending_total", "counter",
            "Lookups of SKUs whose latest change the tenant's snapshot did not serve yet "
            "(neither hits nor misses).",
            [](const TenantSample& t) { return t.lookupsPending; });
  perTenant(w, m, "vessand_tenant_compactions_total", "counter",
            "Compactions that published the tenant's base and delta as a new base (-delta-max).",
            [](const TenantSample& t) { return t.compactions; });
  perTenant(w, m, "vessand_tenant_compaction_failures_total", "counter",
            "Compactions of the tenant that failed; the delta is kept and compacted later.",
            [](const TenantSample& t) { return t.compactionFailures; });
  perTenant(w, m, "vessand_tenant_last_compaction_duration_seconds", "gauge",
            "How long the tenant's last compaction took (0 before any).",
            [](const TenantSample& t) { return t.lastCompactionSeconds; });

  const ProcessSample& p = m.process;
  w.family("vessand_events_acked_total", "counter", "Events acknowledged to the broker.");
  w.sample("vessand_events_acked_total", "", p.acked);
  w.family("vessand_events_rejected_total", "counter",
           "Events rejected without requeue, by reason: the envelope could not be read, the "
           "payload could not be read, or the rebuild failed.");
  // The three reasons are series of one family, so they share the single header above.
  w.sample("vessand_events_rejected_total", "reason=\"envelope\"", p.rejectedEnvelope);
  w.sample("vessand_events_rejected_total", "reason=\"payload\"", p.rejectedPayload);
  w.sample("vessand_events_rejected_total", "reason=\"rebuild\"", p.rejectedRebuild);
  w.family("vessand_broker_connected", "gauge", "1 while connected to the broker, else 0.");
  // fmt prints a bool as "true" or "false", which is no valid sample value, hence the 1 or 0.
  w.sample("vessand_broker_connected", "", p.brokerConnected ? 1 : 0);
  w.family("vessand_broker_consuming", "gauge",
           "1 while bound to the exchange with a consumer taking events, else 0.");
  w.sample("vessand_broker_consuming", "", p.brokerConsuming ? 1 : 0);
  w.family("vessand_broker_node_info", "gauge",
           "The broker node (host:port) of the current or last connection: 1 while connected "
           "to it, else 0. No series before the first connection.");
  // With no node known yet only the header is written. After a loss the name is still there, and
  // the series stays with value 0.
  if (!p.brokerNode.empty()) {
    w.sample("vessand_broker_node_info", fmt::format("node=\"{}\"", EscapeLabelValue(p.brokerNode)),
             p.brokerConnected ? 1 : 0);
  }
  w.family("vessand_broker_reconnects_total", "counter",
           "Broker connections re-established after a loss.");
  w.sample("vessand_broker_reconnects_total", "", p.reconnects);
  return out;
}

}  // namespace vessand
