// Watch mode publishing deltas (-delta-max) on a durable queue (-queue),
// started again over its own pairs (-resume), against the private test
// broker: vessand is killed at random points of a burst of events over
// several tenants, with a bound so small that compactions run all the
// time, and started again each time. After the burst every tenant's pair,
// read as consumers read it, holds exactly a model that applies every event
// once, in publishing order. And a start without the delta over a pair left
// behind writes the single file a start always wrote, and no delta.
//
// The kill points are drawn from a seed printed at the start of the test;
// VESSAND_TEST_SEED=<seed> replays the same events and points.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "store/delta.h"
#include "store/format.h"
#include "store/reader.h"
#include "store/testutil.h"
#include "testkit/broker.h"
#include "testkit/process.h"
#include "tests/no_loss_model.h"

namespace {

using namespace std::chrono_literals;
using namespace vessand::testing::noloss;
using vessand::testing::vessandArgv;

// How the pair at path differs from want; empty when it serves exactly
// want.
std::string diff(const std::string& path, const Catalog& want) {
  return describeDiff(readPairCatalog(path), want);
}

class WatchDeltaTest : public BurstTest {
 protected:
  WatchDeltaTest() : BurstTest("delta") {}

  std::string deltaOf(const std::string& tenant) const {
    return store::DeltaPathFor(snapshot(tenant));
  }
};

// Kills wherever they fall: amid an append (a torn frame left), amid a
// compaction (its new base or the delta it leaves half done), between a
// publish and its acknowledgements. Each start resumes the pairs as they
// were left, and the deliveries that come again apply once more.
TEST_F(WatchDeltaTest, KilledAtRandomPointsWhileCompactingTheDeltaLosesNothing) {
  constexpr int events = 1500;
  constexpr int kills = 8;
  // 2% of 3000 items: a compaction about every dozen events of a tenant.
  const std::vector<std::string> flags = {"-n",      "3000",       "-queue", queue_,
                                          "-resume", "-delta-max", "2"};
  std::mt19937_64 rng(seed_);
  ASSERT_NO_FATAL_FAILURE(start(tenantList(), flags));
  std::map<std::string, Catalog> first;
  ASSERT_NO_FATAL_FAILURE(readFirst(readPairCatalog, first));
  // A pool twice the no-loss test's, more changes an event: an SKU comes
  // back in many frames and across compactions.
  const Burst burst = makeBurst(rng, events, first, {.firstItems = 40, .mostChanges = 6});
  const std::vector<int> points = stopPoints(rng, events, kills);

  std::atomic<int> published{0};
  std::jthread publisher([&](std::stop_token stop) { publishAll(burst.bodies, published, stop); });
  int writesCut = 0, withDelta = 0;
  for (int point : points) {
    ASSERT_NO_FATAL_FAILURE(stopAt(point, published, rng, SIGKILL));
    bool cut = false, delta = false;
    for (const auto& t : tenants) {
      // A compaction's new base, or a delta written anew, left half done.
      cut = cut || std::filesystem::exists(snapshot(t) + ".tmp") ||
            std::filesystem::exists(deltaOf(t) + ".tmp");
      delta = delta || std::filesystem::exists(deltaOf(t));
    }
    writesCut += cut ? 1 : 0;
    withDelta += delta ? 1 : 0;
    ASSERT_NO_FATAL_FAILURE(start(tenantList(), flags));
    expectEveryTenantResumed();
  }
  publisher.join();
  ASSERT_EQ(published.load(), events);
  std::cout << kills << " kills, " << withDelta << " with a delta on disk, " << writesCut
            << " amid a whole write\n";

  // Deliveries acknowledged only once their frame is durable: once the
  // queue is empty the pairs are final.
  auto pairsEqualModel = [&] {
    return std::all_of(tenants.begin(), tenants.end(), [&](const std::string& t) {
      return diff(snapshot(t), burst.model.at(t)).empty();
    });
  };
  testbroker::WaitUntil(pairsEqualModel, 60s);
  ASSERT_NO_FATAL_FAILURE(expectQueueDrained());
  for (const auto& t : tenants) {
    const Catalog& want = burst.model.at(t);
    EXPECT_EQ(diff(snapshot(t), want), "") << t;
    // The operator's tool reads the pair as any consumer does.
    auto dump = vessand::testing::Run({VESSAND_SNAP_BIN, "dump", snapshot(t)}, "", 60s);
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    std::string lines;
    for (const auto& [sku, json] : want) lines += json + "\n";
    EXPECT_TRUE(dump.out == lines) << t << ": vessand-snap dump differs from the model";
    // The base names the frames it holds: compactions ran.
    auto base = store::ReadSnapshotFile(snapshot(t));
    ASSERT_TRUE(base) << base.error().Message();
    EXPECT_GT((*base)->DeltaSeq(), 0u) << t;
  }
  shutDown(SIGTERM, "terminated");
}

// A pair left by a run with a delta, then a start without -resume and
// without -delta-max: the tenant is built from its source and written whole
// as it always was, the same bytes, followed only by the trailer naming the
// last frame left (so that none of the stale frames could apply over it),
// and the delta is gone. Its events go on rewriting the whole file.
TEST_F(WatchDeltaTest, AStartWithoutTheDeltaOverALeftPairWritesTheSingleFile) {
  const std::string tenant = "shop";
  ASSERT_NO_FATAL_FAILURE(
      start(tenant, {"-n", "3000", "-queue", queue_, "-resume", "-delta-max", "50"}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(publish(fmt::format(
        R"({{"id":"d{}","meta":{{"tenant":"shop"}},"payload":[{{"sku":"LEFT{}","title":"left"}}]}})",
        i, i)));
  }
  auto served = [&](const std::string& sku) {
    auto pair = store::ReadSnapshotPair(snapshot(tenant));
    return pair && (*pair)->Get(sku).has_value();
  };
  ASSERT_TRUE(testbroker::WaitUntil([&] { return served("LEFT2"); }, vessand::testing::lineWait));
  proc_->Signal(SIGKILL);
  ASSERT_TRUE(proc_->Wait(vessand::testing::lineWait));
  ASSERT_TRUE(std::filesystem::exists(deltaOf(tenant)));
  const uint64_t lastFrame = store::ReadPublishedSeq(snapshot(tenant));
  ASSERT_GT(lastFrame, 0u);

  ASSERT_NO_FATAL_FAILURE(start(tenant, {"-n", "3000"}));
  EXPECT_FALSE(std::filesystem::exists(deltaOf(tenant)));
  EXPECT_FALSE(served("LEFT0"));

  // The file a start without any delta history writes, from the same source.
  vessand::testing::TempDir plain;
  auto r =
      vessand::testing::Run(vessandArgv(plain.path(), {"-tenants", tenant, "-n", "3000"}), "", 60s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string want = store::testutil::ReadAll(plain.path() + "/out/shop.bin");
  const std::string got = store::testutil::ReadAll(snapshot(tenant));
  ASSERT_EQ(got.size(), want.size() + store::baseTrailerSize);
  EXPECT_TRUE(got.compare(0, want.size(), want) == 0) << "the records differ from a plain start's";
  auto base = store::ReadSnapshotFile(snapshot(tenant));
  ASSERT_TRUE(base) << base.error().Message();
  EXPECT_EQ((*base)->DeltaSeq(), lastFrame);

  // Later events rewrite the whole file; no delta appears.
  ASSERT_NO_FATAL_FAILURE(publish(
      R"({"id":"after","meta":{"tenant":"shop"},"payload":[{"sku":"AFTER","title":"whole"}]})"));
  ASSERT_TRUE(waitTitle(tenant, "AFTER", "whole"));
  EXPECT_FALSE(std::filesystem::exists(deltaOf(tenant)));
  auto after = store::ReadSnapshotFile(snapshot(tenant));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ((*after)->Len(), 3001);
  shutDown(SIGTERM, "terminated");
}

}  // namespace
