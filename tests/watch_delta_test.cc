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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/projection.h"
#include "rabbit/channel.h"
#include "rabbit/connection.h"
#include "rabbit/topic.h"
#include "store/delta.h"
#include "store/format.h"
#include "store/reader.h"
#include "store/testutil.h"
#include "testkit/broker.h"
#include "testkit/process.h"
#include "tests/watch_fixture.h"

namespace {

using namespace std::chrono_literals;
using vessand::testing::Stream;

const std::string eventKey = "catalog.projection_published";
// One tenant in a subdirectory: its pair lies, and is resumed, below out/eu.
const std::vector<std::string> tenants = {"shop1", "shop2", "eu/shop3"};

// A tenant's catalog as its pair serves it: SKU -> the projection's JSON
// text, in SKU order.
using Catalog = std::map<std::string, std::string>;

base::Result<Catalog> readPair(const std::string& path) {
  auto r = store::ReadSnapshotPair(path);
  if (!r) return base::Fail(r.error());
  Catalog c;
  (*r)->Merged([&](const char* record, std::string_view json) {
    std::string_view sku = store::DecodeRecord(record).SKU;
    sku = sku.substr(0, sku.find('\0'));
    c.emplace(std::string(sku), std::string(json));
    return true;
  });
  return c;
}

// How the pair at path differs from want (a few SKUs named); empty when it
// serves exactly want.
std::string diff(const std::string& path, const Catalog& want) {
  auto got = readPair(path);
  if (!got) return "unreadable: " + std::string(got.error().Message());
  std::string out;
  int shown = 0;
  auto note = [&](const std::string& sku, std::string_view what) {
    if (shown++ < 8) out += fmt::format("{}: {}; ", sku, what);
  };
  for (const auto& [sku, json] : want) {
    auto it = got->find(sku);
    if (it == got->end()) {
      note(sku, "missing");
    } else if (it->second != json) {
      note(sku, fmt::format("holds {} (want {})", it->second, json));
    }
  }
  for (const auto& [sku, json] : *got) {
    if (!want.contains(sku)) note(sku, "should be gone");
  }
  if (shown > 8) out += fmt::format("and {} more", shown - 8);
  return out;
}

// The events of a burst and the catalogs they lead to.
struct Burst {
  std::vector<std::string> bodies;
  std::map<std::string, Catalog> model;
};

// count events over the tenants, each storing an SKU no other event stores
// (so that a lost event shows), about one in four deleting such an SKU of
// an earlier event of its tenant, and each making one to six changes drawn
// from a pool of SKUs per tenant (forty of its first items and ten new
// ones), a third of them deletions: an SKU comes back in many frames and
// across compactions, and only the batches applied in order give the model.
Burst makeBurst(std::mt19937_64& rng, int count, std::map<std::string, Catalog> model) {
  std::map<std::string, std::vector<std::string>> pools;
  for (const auto& [tenant, c] : model) {
    auto& pool = pools[tenant];
    for (const auto& [sku, json] : c) {
      if (pool.size() == 40) break;
      pool.push_back(sku);
    }
    for (int k = 0; k < 10; ++k) pool.push_back(fmt::format("NEW{:02}", k));
  }
  std::map<std::string, std::vector<std::string>> own;  // stored, not yet deleted
  Burst b;
  for (int i = 0; i < count; ++i) {
    const std::string& tenant = tenants[rng() % tenants.size()];
    const auto& pool = pools[tenant];
    auto& mine = own[tenant];
    std::string payload;
    auto add = [&](const std::string& change) { payload += (payload.empty() ? "" : ",") + change; };
    if (!mine.empty() && rng() % 4 == 0) {
      const size_t k = rng() % mine.size();
      add(fmt::format(R"({{"sku":"{}","deleted":true}})", mine[k]));
      mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(k));
    }
    mine.push_back(fmt::format("OWN{:05}", i));
    add(fmt::format(R"({{"sku":"{}","title":"e{}"}})", mine.back(), i));
    const int changes = 1 + static_cast<int>(rng() % 6);
    for (int j = 0; j < changes; ++j) {
      const std::string& sku = pool[rng() % pool.size()];
      if (rng() % 3 == 0) {
        add(fmt::format(R"({{"sku":"{}","deleted":true}})", sku));
      } else {
        add(fmt::format(R"({{"sku":"{}","title":"e{}.{}","price_inc_vat":{}}})", sku, i, j,
                        rng() % 100000));
      }
    }
    payload = "[" + payload + "]";
    auto updates = catalog::DecodeUpdates(payload);
    EXPECT_TRUE(updates) << updates.error().Message();
    Catalog& c = b.model.try_emplace(tenant, model[tenant]).first->second;
    for (const catalog::ProjectionUpdate& u :
         updates.value_or(std::vector<catalog::ProjectionUpdate>{})) {
      if (u.Deleted) {
        c.erase(u.SKU);
      } else {
        std::string json;
        catalog::AppendJSON(json, static_cast<const catalog::Projection&>(u));
        c[u.SKU] = std::move(json);
      }
    }
    b.bodies.push_back(
        fmt::format(R"({{"id":"e{}","meta":{{"tenant":"{}"}},"payload":{}}})", i, tenant, payload));
  }
  for (auto& [tenant, c] : model) b.model.try_emplace(tenant, std::move(c));
  return b;
}

class WatchDeltaTest : public vessand::testing::WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    queue_ = fmt::format("vessand-delta-test-{}", ::getpid());
    const char* s = std::getenv("VESSAND_TEST_SEED");
    seed_ = s != nullptr ? std::strtoull(s, nullptr, 10) : std::random_device{}();
    std::cout << "seed " << seed_ << " (VESSAND_TEST_SEED=" << seed_ << " replays it)\n";
    RecordProperty("seed", std::to_string(seed_));
  }
  void TearDown() override {
    WatchTest::TearDown();
    if (auto c = rabbit::Connection::Open(broker_.url, "vessand-delta-cleanup")) {
      if (auto ch = (*c)->OpenChannel()) {
        (void)(*ch)->QueueDelete(queue_);
        (void)(*ch)->QueueDelete(rabbit::RejectedQueue(queue_));
      }
      (void)(*c)->Close();
    }
  }

  std::string tenantList() const {
    std::string list;
    for (const auto& t : tenants) list += (list.empty() ? "" : ",") + t;
    return list;
  }
  std::string deltaOf(const std::string& tenant) const {
    return store::DeltaPathFor(snapshot(tenant));
  }

  // Messages ready and unacknowledged of the durable queue and of its
  // rejected queue ({-1, -1} for one that does not exist).
  std::map<std::string, std::pair<long, long>> depths() {
    std::map<std::string, std::pair<long, long>> out = {{queue_, {-1, -1}},
                                                        {rabbit::RejectedQueue(queue_), {-1, -1}}};
    auto rows =
        testbroker::List(broker_, "queues", {"name", "messages_ready", "messages_unacknowledged"});
    for (auto& r : rows.value_or(std::vector<std::vector<std::string>>{})) {
      if (r.size() == 3 && out.contains(r[0])) out[r[0]] = {std::stol(r[1]), std::stol(r[2])};
    }
    return out;
  }

  // Publishes the bodies on a connection of its own, about five seconds a
  // thousand; counts in published.
  void publishAll(const std::vector<std::string>& bodies, std::atomic<int>& published,
                  std::stop_token stop) {
    auto c = rabbit::Connection::Open(broker_.url, "vessand-delta-publisher");
    ASSERT_TRUE(c) << c.error().Message();
    auto ch = (*c)->OpenChannel();
    ASSERT_TRUE(ch) << ch.error().Message();
    std::mt19937 pace(static_cast<unsigned>(seed_));
    for (const std::string& body : bodies) {
      if (stop.stop_requested()) break;
      base::Error err = (*ch)->Publish(exchange_, eventKey, body);
      ASSERT_FALSE(err) << err.Message();
      published.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(pace() % 10000));
    }
    // Answered after every message sent before it is routed.
    base::Error err = (*ch)->ExchangeDeclare(exchange_, "topic", true, false, false);
    EXPECT_FALSE(err) << err.Message();
    (void)(*c)->Close();
  }

  std::string queue_;
  uint64_t seed_ = 0;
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
  for (const auto& t : tenants) {
    auto c = readPair(snapshot(t));
    ASSERT_TRUE(c) << t << ": " << c.error().Message();
    first[t] = *std::move(c);
  }
  const Burst burst = makeBurst(rng, events, first);
  std::vector<int> points;
  for (int k = 0; k < kills; ++k) {
    points.push_back(events / 20 + static_cast<int>(rng() % (events * 9 / 10)));
  }
  std::sort(points.begin(), points.end());

  std::atomic<int> published{0};
  std::jthread publisher([&](std::stop_token stop) { publishAll(burst.bodies, published, stop); });
  int writesCut = 0, withDelta = 0;
  for (int point : points) {
    ASSERT_TRUE(testbroker::WaitUntil([&] { return published.load() >= point; }, 120s));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_TRUE(proc_->Running()) << proc_->Text(Stream::err);
    proc_->Signal(SIGKILL);
    ASSERT_TRUE(proc_->Wait(vessand::testing::lineWait));
    ASSERT_EQ(proc_->termSignal(), SIGKILL) << proc_->Text(Stream::err);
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
    const std::string startLines = proc_->Text(Stream::out);
    for (const auto& t : tenants) {
      EXPECT_NE(startLines.find("resume " + t + ": "), std::string::npos) << startLines;
    }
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
  std::map<std::string, std::pair<long, long>> left;
  ASSERT_TRUE(testbroker::WaitUntil(
      [&] {
        left = depths();
        return left[queue_] == std::pair{0L, 0L};
      },
      120s))
      << left[queue_].first << " ready, " << left[queue_].second << " unacknowledged\n"
      << proc_->Text(Stream::err);
  EXPECT_EQ(left[rabbit::RejectedQueue(queue_)], (std::pair{0L, 0L}));
  EXPECT_EQ(proc_->Text(Stream::err), "");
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
  auto r = vessand::testing::Run({VESSAND_BIN, "-schemas", dir_.path() + "/none.json", "-out-dir",
                                  plain.path() + "/out", "-tenants", tenant, "-n", "3000"},
                                 "", 60s);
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
