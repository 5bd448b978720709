// What the watch tests that stop vessand amid a burst of events on a
// durable queue share: the model of the tenants' catalogs, which applies
// every event's batch once, in publishing order; the burst it is made
// from; and a fixture that publishes the burst, stops vessand at points of
// it and checks what the queue is left with. Each test keeps what it
// compares: whole snapshot files, or pairs read as consumers read them.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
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
#include "testkit/broker.h"
#include "testkit/process.h"
#include "tests/watch_fixture.h"

namespace vessand::testing::noloss {

inline const std::string eventKey = "catalog.projection_published";
// One tenant in a subdirectory of the output directory: its files are
// written, and resumed, below out/eu.
inline const std::vector<std::string> tenants = {"shop1", "shop2", "eu/shop3"};

// A tenant's catalog as its files serve it: SKU -> the projection's JSON
// text, in SKU (byte) order.
using Catalog = std::map<std::string, std::string>;

inline bool addRecord(Catalog& c, const char* record, std::string_view json) {
  std::string_view sku = store::DecodeRecord(record).SKU;
  sku = sku.substr(0, sku.find('\0'));
  c.emplace(std::string(sku), std::string(json));
  return true;
}

// The catalog of the snapshot file at path alone.
inline base::Result<Catalog> readSnapshotCatalog(const std::string& path) {
  auto r = store::ReadSnapshotFile(path);
  if (!r) return base::Fail(r.error());
  Catalog c;
  (*r)->Walk(0, static_cast<uint64_t>((*r)->Len()),
             [&](const char* record, std::string_view json) { return addRecord(c, record, json); });
  return c;
}

// The catalog of the pair at path (the snapshot and the delta beside it),
// read as consumers read it.
inline base::Result<Catalog> readPairCatalog(const std::string& path) {
  auto r = store::ReadSnapshotPair(path);
  if (!r) return base::Fail(r.error());
  Catalog c;
  (*r)->Merged(
      [&](const char* record, std::string_view json) { return addRecord(c, record, json); });
  return c;
}

// How got differs from want (at most a few SKUs named); empty when it holds
// exactly want.
inline std::string describeDiff(const base::Result<Catalog>& got, const Catalog& want) {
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

// The changes of a burst's events besides the SKU each stores of its own.
struct BurstShape {
  size_t firstItems = 20;  // of a tenant's first items in its pool of SKUs
  int mostChanges = 4;     // drawn from the pool by an event, at least one
};

// count events over the tenants. Each stores an SKU of its own that no
// other event stores, so that an event lost anywhere in the burst shows;
// about one in four also deletes such an SKU of an earlier event of its
// tenant. Each also makes one to shape.mostChanges changes drawn from a
// small pool of SKUs per tenant (shape.firstItems of its first items and
// ten new ones), about a third of them deletions: those SKUs come back in
// many batches (and across compactions), sometimes twice in one, so that
// only applying the batches in order gives the model. model starts as the
// tenants' first catalogs.
inline Burst makeBurst(std::mt19937_64& rng, int count, std::map<std::string, Catalog> model,
                       BurstShape shape) {
  std::map<std::string, std::vector<std::string>> pools;
  for (const auto& [tenant, c] : model) {
    auto& pool = pools[tenant];
    for (const auto& [sku, json] : c) {
      if (pool.size() == shape.firstItems) break;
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
    const int changes = 1 + static_cast<int>(rng() % static_cast<uint64_t>(shape.mostChanges));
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
    // each stored projection as the files hold it.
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

// stops points of a burst of events, in order, none in its first or last
// twentieth.
inline std::vector<int> stopPoints(std::mt19937_64& rng, int events, int stops) {
  std::vector<int> points;
  for (int k = 0; k < stops; ++k) {
    points.push_back(events / 20 +
                     static_cast<int>(rng() % static_cast<uint64_t>(events * 9 / 10)));
  }
  std::sort(points.begin(), points.end());
  return points;
}

// Watch mode on a durable queue of the test's own, every tenant of
// tenants, the events drawn from a seed printed at the start of the test
// (VESSAND_TEST_SEED=<seed> replays it).
class BurstTest : public WatchTest {
 protected:
  // name tells the durable queue and the test's own connections from
  // another test's.
  explicit BurstTest(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    WatchTest::SetUp();
    queue_ = fmt::format("vessand-{}-test-{}", name_, ::getpid());
    const char* s = std::getenv("VESSAND_TEST_SEED");
    seed_ = s != nullptr ? std::strtoull(s, nullptr, 10) : std::random_device{}();
    std::cout << "seed " << seed_ << " (VESSAND_TEST_SEED=" << seed_ << " replays it)\n";
    RecordProperty("seed", std::to_string(seed_));
  }
  void TearDown() override {
    WatchTest::TearDown();
    // Over AMQP: rabbitmqctl takes seconds a call on a loaded machine.
    if (auto c = rabbit::Connection::Open(broker_.url, fmt::format("vessand-{}-cleanup", name_))) {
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

  // Every tenant's first catalog, read with read from its files.
  void readFirst(base::Result<Catalog> (*read)(const std::string&),
                 std::map<std::string, Catalog>& first) {
    for (const auto& t : tenants) {
      auto c = read(snapshot(t));
      ASSERT_TRUE(c) << t << ": " << c.error().Message();
      first[t] = *std::move(c);
    }
  }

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
    auto c = rabbit::Connection::Open(broker_.url, fmt::format("vessand-{}-publisher", name_));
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

  // Once point events are published and a random moment more, stops
  // vessand with sig: SIGTERM a clean stop (its summary line and a clean
  // exit), SIGKILL a crash.
  void stopAt(int point, const std::atomic<int>& published, std::mt19937_64& rng, int sig) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(testbroker::WaitUntil([&] { return published.load() >= point; }, 120s));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_TRUE(proc_->Running()) << proc_->Text(Stream::err);
    if (sig == SIGTERM) {
      shutDown(SIGTERM, "terminated");
      return;
    }
    proc_->Signal(SIGKILL);
    ASSERT_TRUE(proc_->Wait(lineWait));
    ASSERT_EQ(proc_->termSignal(), SIGKILL) << proc_->Text(Stream::err);
  }

  // Every tenant started from its own files (the lines come before the one
  // start() waited for).
  void expectEveryTenantResumed() {
    const std::string startLines = proc_->Text(Stream::out);
    for (const auto& t : tenants) {
      EXPECT_NE(startLines.find("resume " + t + ": "), std::string::npos) << startLines;
    }
  }

  // Waits until nothing is left in the durable queue, nothing delivered and
  // not yet acknowledged; then nothing may be rejected, nor written to
  // vessand's standard error.
  void expectQueueDrained() {
    using namespace std::chrono_literals;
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
  }

  std::string queue_;
  uint64_t seed_ = 0;

 private:
  std::string name_;
};

}  // namespace vessand::testing::noloss
