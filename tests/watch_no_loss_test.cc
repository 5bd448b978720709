// Watch mode on a durable queue (-queue) started again over its own
// snapshots (-resume), against the private test broker: no update is lost
// or applied twice when vessand is stopped amid a burst of events
// (SIGTERM) or killed at random points of one (SIGKILL), events being
// published all the while. After the burst every tenant's snapshot file
// equals, byte for byte, the file the store's writer makes from the
// tenant's first snapshot with every event's batch applied once, in
// publishing order.
//
// The kill points are drawn from a seed printed at the start of the test;
// VESSAND_TEST_SEED=<seed> replays the same events and points.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "store/testutil.h"
#include "store/writer.h"
#include "testkit/broker.h"
#include "tests/no_loss_model.h"

namespace {

using namespace std::chrono_literals;
using namespace vessand::testing::noloss;

// The bytes of the snapshot that the store's writer makes of c for tenant.
std::string snapshotBytes(const std::string& tenant, const Catalog& c) {
  store::testutil::TempDir dir;
  store::SnapshotWriter w;
  w.WithTenant(tenant);
  for (const auto& [sku, json] : c) EXPECT_FALSE(w.AppendEncoded(sku, json));
  auto path = w.Write(dir.Path(), "model.bin");
  EXPECT_TRUE(path) << path.error().Message();
  return path ? store::testutil::ReadAll(*path) : std::string();
}

// How the snapshot at path differs from want; empty when it holds exactly
// want.
std::string diff(const std::string& path, const Catalog& want) {
  return describeDiff(readSnapshotCatalog(path), want);
}

// How a run interrupts vessand.
struct Interruptions {
  int events = 0;      // in the burst
  int stops = 0;       // at random points of it
  int signal = 0;      // SIGTERM (a clean stop) or SIGKILL (a crash)
  int downEvents = 0;  // up to this many published while vessand is down
};

class WatchNoLossTest : public BurstTest {
 protected:
  WatchNoLossTest() : BurstTest("no-loss") {}

  void startResumed() { start(tenantList(), {"-n", "200", "-queue", queue_, "-resume"}); }

  // Starts vessand, runs a burst with the given interruptions, each
  // followed by a start with -queue and -resume, and checks the outcome.
  void run(const Interruptions& plan) {
    std::mt19937_64 rng(seed_);
    ASSERT_NO_FATAL_FAILURE(startResumed());
    std::map<std::string, Catalog> first;
    ASSERT_NO_FATAL_FAILURE(readFirst(readSnapshotCatalog, first));
    const Burst burst = makeBurst(rng, plan.events, first, {.firstItems = 20, .mostChanges = 4});
    const std::vector<int> points = stopPoints(rng, plan.events, plan.stops);

    std::atomic<int> published{0};
    std::jthread publisher(
        [&](std::stop_token stop) { publishAll(burst.bodies, published, stop); });
    int writesCut = 0;
    for (int point : points) {
      ASSERT_NO_FATAL_FAILURE(stopAt(point, published, rng, plan.signal));
      bool cut = false;
      for (const auto& t : tenants) cut = cut || std::filesystem::exists(snapshot(t) + ".tmp");
      writesCut += cut ? 1 : 0;
      const int resumeAt =
          std::min(plan.events, published.load() + static_cast<int>(rng() % (plan.downEvents + 1)));
      ASSERT_TRUE(testbroker::WaitUntil([&] { return published.load() >= resumeAt; }, 120s));
      ASSERT_NO_FATAL_FAILURE(startResumed());
      expectEveryTenantResumed();
    }
    publisher.join();
    ASSERT_EQ(published.load(), plan.events);
    std::cout << plan.stops << " stops, " << writesCut << " of them amid a snapshot write\n";

    // After the burst: every tenant's file is the model's, nothing is left
    // in the queue, nothing delivered and not yet acknowledged, nothing
    // rejected. (A file may equal the model for a while before deliveries
    // that come again take it back: the files are compared again once the
    // queue is empty. A delivery is acknowledged only once its snapshot is
    // published and durable, so then they are final.)
    std::map<std::string, std::string> want;
    for (const auto& t : tenants) want[t] = snapshotBytes(t, burst.model.at(t));
    auto filesEqualModel = [&] {
      return std::all_of(tenants.begin(), tenants.end(), [&](const std::string& t) {
        return store::testutil::ReadAll(snapshot(t)) == want[t];
      });
    };
    testbroker::WaitUntil(filesEqualModel, 60s);
    ASSERT_NO_FATAL_FAILURE(expectQueueDrained());
    for (const auto& t : tenants) {
      EXPECT_TRUE(store::testutil::ReadAll(snapshot(t)) == want[t])
          << t << " differs from the model: " << diff(snapshot(t), burst.model.at(t));
      EXPECT_FALSE(std::filesystem::exists(snapshot(t) + ".tmp")) << t;
    }
    shutDown(SIGTERM, "terminated");
  }
};

// A clean stop amid the burst, more events while vessand is down: the start
// over its own snapshots takes them in after what it had applied.
TEST_F(WatchNoLossTest, StopAmidABurstAndStartAgain) {
  run({.events = 600, .stops = 1, .signal = SIGTERM, .downEvents = 150});
}

// Ten kills, wherever they fall: amid a write (its temporary file left
// behind), between a snapshot's publication and the acknowledgements
// (the deliveries come again and apply a second time), with deliveries
// waiting in the queue at the next start.
TEST_F(WatchNoLossTest, KilledAtRandomPointsOfABurst) {
  run({.events = 2000, .stops = 10, .signal = SIGKILL, .downEvents = 40});
}

}  // namespace
