#include "cmd/vessand/service_status.h"

#include <gtest/gtest.h>

#include <string>

namespace vessand {
namespace {

TEST(ServiceStatusTest, PhaseThenCountersSummedOverTenantsAndReasons) {
  MetricsSample m;
  for (uint64_t i = 1; i <= 2; ++i) {
    TenantSample& t = m.tenants.emplace_back();
    t.rebuilds = 10 * i;
    t.lookups = 100 * i;
    t.lookupMisses = i;
  }
  // One URL: the node is not named.
  m.process = {40, 1, 2, 3, false, 3, false, "127.0.0.1:5672", 1};
  const struct {
    BrokerPhase phase;
    std::string reason, want;
  } cases[] = {
      {BrokerPhase::connected, "",
       "connected; rebuilds=30 acked=40 rejected=6 lookups=300 misses=3"},
      {BrokerPhase::binding, "",
       "connected, binding; rebuilds=30 acked=40 rejected=6 lookups=300 misses=3"},
      {BrokerPhase::disconnected, "",
       "disconnected, reconnecting (reconnects=3); rebuilds=30 acked=40 rejected=6 lookups=300 "
       "misses=3"},
      {BrokerPhase::bindFailed, "PRECONDITION_FAILED - inequivalent arg 'type'",
       "bind failed: PRECONDITION_FAILED - inequivalent arg 'type'; rebuilds=30 acked=40 "
       "rejected=6 lookups=300 misses=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatStatus(c.phase, c.reason, m), c.want);

  // Several: the connected phases name the node of the connection.
  m.process.brokerNodeCount = 3;
  const std::string counters = "; rebuilds=30 acked=40 rejected=6 lookups=300 misses=3";
  EXPECT_EQ(FormatStatus(BrokerPhase::connected, "", m), "connected to 127.0.0.1:5672" + counters);
  EXPECT_EQ(FormatStatus(BrokerPhase::binding, "", m),
            "connected to 127.0.0.1:5672, binding" + counters);
  EXPECT_EQ(FormatStatus(BrokerPhase::disconnected, "", m),
            "disconnected, reconnecting (reconnects=3)" + counters);
  EXPECT_EQ(FormatStatus(BrokerPhase::connected, "", MetricsSample{}),
            "connected; rebuilds=0 acked=0 rejected=0 lookups=0 misses=0");
}

}  // namespace
}  // namespace vessand
