/*
 * Checks the metrics text character by character and the bucketing that feeds it. EscapeLabelValue
 * is tested alone, then RenderMetrics with two filled-in tenants and with an empty sample, and
 * last the Histogram whose Read gives the HistogramSample that the renderer takes. Each test
 * builds its own data, so they share nothing and can run in any order.
 */
#include "cmd/vessand/metrics_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tenants/histogram.h"

namespace vessand {
namespace {

TEST(MetricsTextTest, LabelValuesEscapeBackslashQuoteAndNewlineOnly) {
  // Inputs are mostly ordinary literals and expected values raw ones: "two\nlines" holds a real
  // newline, while R"(two\nlines)" holds a backslash and an n. Tab, carriage return and a
  // non-ASCII letter must come back as they were.
  const struct {
    std::string in, want;
  } cases[] = {
      {"shop1", "shop1"},
      {"", ""},
      {R"(a\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"tab\tand\rcr", "tab\tand\rcr"},
      {"eu/shop \u00e5", "eu/shop \u00e5"},
  };
  // The input is streamed into the message because all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.want) << c.in;
}

// Two tenants, one with every character that needs escaping in its name,
// histograms with two bounds: the whole text, byte for byte.
TEST(MetricsTextTest, RendersEveryFamilyWithHelpTypeAndCumulativeBuckets) {
  MetricsSample m;
  // emplace_back returns a reference into the vector, which the next emplace_back may invalidate
  // by moving the elements. All of a's fields are therefore set before b is added.
  TenantSample& a = m.tenants.emplace_back();
  // Six characters: a, backslash, double quote, b, newline, c. In the output they take nine,
  // a\\\"b\nc, still on one line.
  a.tenant = "a\\\"b\nc";
  a.items = 5;
  a.snapshotBytes = 1234;
  // A quarter is exact in binary, so the value must print in full as 1700000000.25, neither
  // rounded nor in exponent form.
  a.lastWriteSeconds = 1700000000.25;
  a.rebuilds = 3;
  a.snapshotWrites = 2;
  a.snapshotWriteFailures = 1;
  // The braces are bounds, separate bucket counts and sum. Counts 1, 0, 2 must appear as 1, 1, 3:
  // the empty middle bucket repeats the total before it, and _count is 3.
  a.writeSeconds = {{0.001, 0.5}, {1, 0, 2}, 3.5};
  // Here the bucket past the last bound is empty, so 1, 1, 0 becomes 1, 2, 2. The sum is a whole
  // number and prints as "3".
  a.groupSize = {{1, 2}, {1, 1, 0}, 3};
  a.lookups = 10;
  a.lookupMisses = 1;
  a.lookupsPending = 6;
  a.compactions = 4;
  a.compactionFailures = 1;
  a.lastCompactionSeconds = 0.25;
  // The second tenant leaves its plain numbers unset, and the expected text has 0 for each of
  // them.
  TenantSample& b = m.tenants.emplace_back();
  b.tenant = "b";
  // Zero counts are spelled out because the bucket lines come from the counts: an empty vector
  // would give no _bucket line at all, not even +Inf.
  b.writeSeconds = {{0.001, 0.5}, {0, 0, 0}, 0};
  b.groupSize = {{1, 2}, {0, 0, 0}, 0};
  // Filled by position, so the values must follow the order in which ProcessSample declares its
  // fields. The text below shows 7 as acked, 1, 2 and 3 as the rejection reasons, true as
  // connected, 4 as reconnects and false as consuming.
  m.process = {7, 1, 2, 3, true, 4, false, "127.0.0.1:5673", 3};

  // In a raw string the backslashes stand for themselves, so this reads just as a scraper receives
  // it. The text starts right after the opening parenthesis and the closing one stands on its own
  // line, which gives the final newline. A ")" directly followed by a double quote inside the text
  // would end the literal early.
  const std::string want = R"(# HELP vessand_tenant_items Items in the tenant's current snapshot.
# TYPE vessand_tenant_items gauge
vessand_tenant_items{tenant="a\\\"b\nc"} 5
vessand_tenant_items{tenant="b"} 0
# HELP vessand_tenant_snapshot_bytes Size in bytes of the tenant's current snapshot file.
# TYPE vessand_tenant_snapshot_bytes gauge
vessand_tenant_snapshot_bytes{tenant="a\\\"b\nc"} 1234
vessand_tenant_snapshot_bytes{tenant="b"} 0
# HELP vessand_tenant_last_write_timestamp_seconds Unix time of the tenant's last successful snapshot write (0 before any).
# TYPE vessand_tenant_last_write_timestamp_seconds gauge
vessand_tenant_last_write_timestamp_seconds{tenant="a\\\"b\nc"} 1700000000.25
vessand_tenant_last_write_timestamp_seconds{tenant="b"} 0
# HELP vessand_tenant_rebuilds_total Update batches applied to the tenant (the first build counts one).
# TYPE vessand_tenant_rebuilds_total counter
vessand_tenant_rebuilds_total{tenant="a\\\"b\nc"} 3
vessand_tenant_rebuilds_total{tenant="b"} 0
# HELP vessand_tenant_snapshot_writes_total Successful snapshot writes of the tenant.
# TYPE vessand_tenant_snapshot_writes_total counter
vessand_tenant_snapshot_writes_total{tenant="a\\\"b\nc"} 2
vessand_tenant_snapshot_writes_total{tenant="b"} 0
# HELP vessand_tenant_snapshot_write_failures_total Failed snapshot writes (or reloads) of the tenant.
# TYPE vessand_tenant_snapshot_write_failures_total counter
vessand_tenant_snapshot_write_failures_total{tenant="a\\\"b\nc"} 1
vessand_tenant_snapshot_write_failures_total{tenant="b"} 0
# HELP vessand_tenant_snapshot_write_duration_seconds Duration of each snapshot write of the tenant, reload included.
# TYPE vessand_tenant_snapshot_write_duration_seconds histogram
vessand_tenant_snapshot_write_duration_seconds_bucket{tenant="a\\\"b\nc",le="0.001"} 1
vessand_tenant_snapshot_write_duration_seconds_bucket{tenant="a\\\"b\nc",le="0.5"} 1
vessand_tenant_snapshot_write_duration_seconds_bucket{tenant="a\\\"b\nc",le="+Inf"} 3
vessand_tenant_snapshot_write_duration_seconds_sum{tenant="a\\\"b\nc"} 3.5
vessand_tenant_snapshot_write_duration_seconds_count{tenant="a\\\"b\nc"} 3
vessand_tenant_snapshot_write_duration_seconds_bucket{tenant="b",le="0.001"} 0
vessand_tenant_snapshot_write_duration_seconds_bucket{tenant="b",le="0.5"} 0
vessand_tenant_snapshot_write_duration_seconds_bucket{tenant="b",le="+Inf"} 0
vessand_tenant_snapshot_write_duration_seconds_sum{tenant="b"} 0
vessand_tenant_snapshot_write_duration_seconds_count{tenant="b"} 0
# HELP vessand_tenant_group_size Update batches served by one successful snapshot write of the tenant.
# TYPE vessand_tenant_group_size histogram
vessand_tenant_group_size_bucket{tenant="a\\\"b\nc",le="1"} 1
vessand_tenant_group_size_bucket{tenant="a\\\"b\nc",le="2"} 2
vessand_tenant_group_size_bucket{tenant="a\\\"b\nc",le="+Inf"} 2
vessand_tenant_group_size_sum{tenant="a\\\"b\nc"} 3
vessand_tenant_group_size_count{tenant="a\\\"b\nc"} 2
vessand_tenant_group_size_bucket{tenant="b",le="1"} 0
vessand_tenant_group_size_bucket{tenant="b",le="2"} 0
vessand_tenant_group_size_bucket{tenant="b",le="+Inf"} 0
vessand_tenant_group_size_sum{tenant="b"} 0
vessand_tenant_group_size_count{tenant="b"} 0
# HELP vessand_tenant_lookups_total Lookups through the tenant's snapshot.
# TYPE vessand_tenant_lookups_total counter
vessand_tenant_lookups_total{tenant="a\\\"b\nc"} 10
vessand_tenant_lookups_total{tenant="b"} 0
# HELP vessand_tenant_lookup_misses_total Lookups through the tenant's snapshot that found nothing where it should hold the SKU.
# TYPE vessand_tenant_lookup_misses_total counter
vessand_tenant_lookup_misses_total{tenant="a\\\"b\nc"} 1
vessand_tenant_lookup_misses_total{tenant="b"} 0
# HELP vessand_tenant_lookups_pending_total Lookups of SKUs whose latest change the tenant's snapshot did not serve yet (neither hits nor misses).
# TYPE vessand_tenant_lookups_pending_total counter
vessand_tenant_lookups_pending_total{tenant="a\\\"b\nc"} 6
vessand_tenant_lookups_pending_total{tenant="b"} 0
# HELP vessand_tenant_compactions_total Compactions that published the tenant's base and delta as a new base (-delta-max).
# TYPE vessand_tenant_compactions_total counter
vessand_tenant_compactions_total{tenant="a\\\"b\nc"} 4
vessand_tenant_compactions_total{tenant="b"} 0
# HELP vessand_tenant_compaction_failures_total Compactions of the tenant that failed; the delta is kept and compacted later.
# TYPE vessand_tenant_compaction_failures_total counter
vessand_tenant_compaction_failures_total{tenant="a\\\"b\nc"} 1
vessand_tenant_compaction_failures_total{tenant="b"} 0
# HELP vessand_tenant_last_compaction_duration_seconds How long the tenant's last compaction took (0 before any).
# TYPE vessand_tenant_last_compaction_duration_seconds gauge
vessand_tenant_last_compaction_duration_seconds{tenant="a\\\"b\nc"} 0.25
vessand_tenant_last_compaction_duration_seconds{tenant="b"} 0
# HELP vessand_events_acked_total Events acknowledged to the broker.
# TYPE vessand_events_acked_total counter
vessand_events_acked_total 7
# HELP vessand_events_rejected_total Events rejected without requeue, by reason: the envelope could not be read, the payload could not be read, or the rebuild failed.
# TYPE vessand_events_rejected_total counter
vessand_events_rejected_total{reason="envelope"} 1
vessand_events_rejected_total{reason="payload"} 2
vessand_events_rejected_total{reason="rebuild"} 3
# HELP vessand_broker_connected 1 while connected to the broker, else 0.
# TYPE vessand_broker_connected gauge
vessand_broker_connected 1
# HELP vessand_broker_consuming 1 while bound to the exchange with a consumer taking events, else 0.
# TYPE vessand_broker_consuming gauge
vessand_broker_consuming 0
# HELP vessand_broker_node_info The broker node (host:port) of the current or last connection: 1 while connected to it, else 0. No series before the first connection.
# TYPE vessand_broker_node_info gauge
vessand_broker_node_info{node="127.0.0.1:5673"} 1
# HELP vessand_broker_reconnects_total Broker connections re-established after a loss.
# TYPE vessand_broker_reconnects_total counter
vessand_broker_reconnects_total 4
)";
  // One comparison covers family order, help texts, label escaping and number format, so a change
  // to any of them has to be made above as well.
  EXPECT_EQ(RenderMetrics(m), want);
}

// A default MetricsSample has no tenants and no broker node, so the loops over tenants run zero
// times and the node series is left out.
TEST(MetricsTextTest, WithoutTenantsTheTenantFamiliesHaveNoSeries) {
  const std::string text = RenderMetrics(MetricsSample{});
  // The TYPE line of one family directly followed by the HELP line of the next proves both that
  // the headers are written and that no series stands between them.
  EXPECT_NE(text.find("# TYPE vessand_tenant_items gauge\n# HELP vessand_tenant_snapshot_bytes"),
            std::string::npos)
      << text;
  // Covers the remaining tenant families, histograms included, since each of their series would
  // carry this label.
  EXPECT_EQ(text.find("tenant="), std::string::npos) << text;
  // The newlines on both sides make this match a whole sample line, not part of a HELP or TYPE
  // line.
  EXPECT_NE(text.find("\nvessand_broker_connected 0\n"), std::string::npos) << text;
  // The brace is needed: the bare name still occurs in the family's header lines.
  EXPECT_EQ(text.find("vessand_broker_node_info{"), std::string::npos) << text;
}

// Each observation lands in the first bucket whose bound holds it (bounds
// are inclusive, as "le" says); the sum is scaled to the exposed unit.
TEST(HistogramTest, ObservationsLandInTheFirstBucketThatHoldsThem) {
  static constexpr uint64_t bounds[] = {10, 100};
  // The second argument is the divisor to the exposed unit: observations are made in the raw unit,
  // and bounds 10 and 100 read back as 1 and 10.
  Histogram h(bounds, 10);
  // Values on and just past each bound: 0 and 10 go to the first bucket, 11 and 100 to the second,
  // 101 and 5000 to the one without a bound.
  for (uint64_t v : {0, 10, 11, 100, 101, 5000}) h.Observe(v);
  HistogramSample s = h.Read();
  EXPECT_EQ(s.bounds, (std::vector<double>{1, 10}));
  // Read gives separate counts, not running totals; adding them up is left to the renderer.
  EXPECT_EQ(s.counts, (std::vector<uint64_t>{2, 2, 2}));
  // The raw sum is 0 + 10 + 11 + 100 + 101 + 5000 = 5222, divided by 10. 522.2 has no exact binary
  // form, hence the comparison with a small tolerance.
  EXPECT_DOUBLE_EQ(s.sum, 522.2);
}

}  // namespace
}  // namespace vessand
