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
#include "store/format.h"
#include "store/reader.h"
#include "store/testutil.h"
#include "store/writer.h"
#include "testkit/broker.h"
#include "testkit/process.h"
#include "tests/watch_fixture.h"

namespace {

using namespace std::chrono_literals;
using vessand::testing::Stream;

const std::string eventKey = "catalog.projection_published";
// One tenant in a subdirectory of the output directory: its snapshot is
// written, and resumed, below out/eu.
const std::vector<std::string> tenants = {"shop1", "shop2", "eu/shop3"};

// A tenant's catalog as its snapshot holds it: SKU -> the projection's JSON
// text, in the snapshot's own (byte) order.
using Catalog = std::map<std::string, std::string>;

base::Result<Catalog> readCatalog(const std::string& path) {
  auto r = store::ReadSnapshotFile(path);
  if (!r) return base::Fail(r.error());
  Catalog c;
  (*r)->Walk(0, static_cast<uint64_t>((*r)->Len()), [&](const char* record, std::string_view json) {
    std::string_view sku = store::DecodeRecord(record).SKU;
    sku = sku.substr(0, sku.find('\0'));
    c.emplace(std::string(sku), std::string(json));
    return true;
  });
  return c;
}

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

// How the snapshot at path differs from want (at most a few SKUs named);
// empty when it holds exactly want.
std::string diff(const std::string& path, const Catalog& want) {
  auto got = readCatalog(path);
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

// count events over the tenants. Each stores an SKU of its own that no
// other event stores, so that an event lost anywhere in the burst shows;
// about one in four also deletes such an SKU of an earlier event of its
// tenant. Each also makes one to four changes drawn from a small pool of
// SKUs per tenant (twenty of its first items and ten new ones), about a
// third of them deletions: those SKUs come back in many batches, sometimes
// twice in one, so that only applying the batches in order gives the
// model. model starts as the tenants' first catalogs.
Burst makeBurst(std::mt19937_64& rng, int count, std::map<std::string, Catalog> model) {
  std::map<std::string, std::vector<std::string>> pools;
  for (const auto& [tenant, c] : model) {
    auto& pool = pools[tenant];
    for (const auto& [sku, json] : c) {
      if (pool.size() == 20) break;
      pool.push_back(sku);
    }
    for (int k = 0; k < 10; ++k) pool.push_back(fmt::format("NEW{:02}", k));
  }
  std::map<std::string, std::vector<std::string>> ownSKUs;  // stored, not yet deleted
  Burst b;
  for (int i = 0; i < count; ++i) {
    const std::string& tenant = tenants[rng() % tenants.size()];
    const auto& pool = pools[tenant];
    auto& own = ownSKUs[tenant];
    std::string payload;
    auto add = [&](const std::string& change) { payload += (payload.empty() ? "" : ",") + change; };
    if (!own.empty() && rng() % 4 == 0) {
      const size_t k = rng() % own.size();
      add(fmt::format(R"({{"sku":"{}","deleted":true}})", own[k]));
      own.erase(own.begin() + static_cast<std::ptrdiff_t>(k));
    }
    own.push_back(fmt::format("OWN{:05}", i));
    add(fmt::format(R"({{"sku":"{}","title":"e{}"}})", own.back(), i));
    const int changes = 1 + static_cast<int>(rng() % 4);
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
    // The model applies the batch as read by the event decoder, and keeps
    // each stored projection as the snapshot holds it.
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
  // A tenant the burst never drew keeps its first catalog.
  for (auto& [tenant, c] : model) b.model.try_emplace(tenant, std::move(c));
  return b;
}

// How a run interrupts vessand.
struct Interruptions {
  int events = 0;      // in the burst
  int stops = 0;       // at random points of it
  int signal = 0;      // SIGTERM (a clean stop) or SIGKILL (a crash)
  int downEvents = 0;  // up to this many published while vessand is down
};

class WatchNoLossTest : public vessand::testing::WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    queue_ = fmt::format("vessand-no-loss-test-{}", ::getpid());
    const char* s = std::getenv("VESSAND_TEST_SEED");
    seed_ = s != nullptr ? std::strtoull(s, nullptr, 10) : std::random_device{}();
    std::cout << "seed " << seed_ << " (VESSAND_TEST_SEED=" << seed_ << " replays it)\n";
    RecordProperty("seed", std::to_string(seed_));
  }
  void TearDown() override {
    WatchTest::TearDown();
    // Over AMQP: rabbitmqctl takes seconds a call on a loaded machine.
    if (auto c = rabbit::Connection::Open(broker_.url, "vessand-no-loss-cleanup")) {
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
  void startResumed() { start(tenantList(), {"-n", "200", "-queue", queue_, "-resume"}); }

  // Messages ready and unacknowledged, by queue, for the durable queue and
  // its rejected queue ({-1, -1} for one that does not exist): one call of
  // rabbitmqctl, which takes seconds on a loaded machine.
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

  // Publishes the burst on a connection of its own, pacing it so that it
  // lasts about five seconds a thousand events; counts in published.
  void publishAll(const std::vector<std::string>& bodies, std::atomic<int>& published,
                  std::stop_token stop) {
    auto c = rabbit::Connection::Open(broker_.url, "vessand-no-loss-publisher");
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
    // The broker answers a declaration after routing every message the
    // channel sent before it.
    base::Error err = (*ch)->ExchangeDeclare(exchange_, "topic", true, false, false);
    EXPECT_FALSE(err) << err.Message();
    (void)(*c)->Close();
  }

  // Starts vessand, runs a burst with the given interruptions, each
  // followed by a start with -queue and -resume, and checks the outcome.
  void run(const Interruptions& plan) {
    std::mt19937_64 rng(seed_);
    ASSERT_NO_FATAL_FAILURE(startResumed());
    std::map<std::string, Catalog> first;
    for (const auto& t : tenants) {
      auto c = readCatalog(snapshot(t));
      ASSERT_TRUE(c) << t << ": " << c.error().Message();
      first[t] = *std::move(c);
    }
    const Burst burst = makeBurst(rng, plan.events, first);
    std::vector<int> points;
    for (int k = 0; k < plan.stops; ++k) {
      points.push_back(plan.events / 20 + static_cast<int>(rng() % (plan.events * 9 / 10)));
    }
    std::sort(points.begin(), points.end());

    std::atomic<int> published{0};
    std::jthread publisher(
        [&](std::stop_token stop) { publishAll(burst.bodies, published, stop); });
    int writesCut = 0;
    for (int point : points) {
      ASSERT_TRUE(testbroker::WaitUntil([&] { return published.load() >= point; }, 120s));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
      ASSERT_TRUE(proc_->Running()) << proc_->Text(Stream::err);
      if (plan.signal == SIGTERM) {
        shutDown(SIGTERM, "terminated");
      } else {
        proc_->Signal(SIGKILL);
        ASSERT_TRUE(proc_->Wait(vessand::testing::lineWait));
        ASSERT_EQ(proc_->termSignal(), SIGKILL) << proc_->Text(Stream::err);
      }
      bool cut = false;
      for (const auto& t : tenants) cut = cut || std::filesystem::exists(snapshot(t) + ".tmp");
      writesCut += cut ? 1 : 0;
      const int resumeAt =
          std::min(plan.events, published.load() + static_cast<int>(rng() % (plan.downEvents + 1)));
      ASSERT_TRUE(testbroker::WaitUntil([&] { return published.load() >= resumeAt; }, 120s));
      ASSERT_NO_FATAL_FAILURE(startResumed());
      // Every tenant started from its own snapshot (the lines come before
      // the one start() waited for).
      const std::string startLines = proc_->Text(Stream::out);
      for (const auto& t : tenants) {
        EXPECT_NE(startLines.find("resume " + t + ": "), std::string::npos) << startLines;
      }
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
      EXPECT_TRUE(store::testutil::ReadAll(snapshot(t)) == want[t])
          << t << " differs from the model: " << diff(snapshot(t), burst.model.at(t));
      EXPECT_FALSE(std::filesystem::exists(snapshot(t) + ".tmp")) << t;
    }
    shutDown(SIGTERM, "terminated");
  }

  std::string queue_;
  uint64_t seed_ = 0;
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
