// The metrics endpoint of the real vessand in watch mode against the private
// test broker, scraped over plain HTTP: what the counters say after events,
// that scrapes amid a burst are whole, and that a bad address is fatal.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rabbit/channel.h"
#include "rabbit/connection.h"
#include "testkit/broker.h"
#include "testkit/http.h"
#include "testkit/process.h"
#include "tests/prom_text.h"
#include "tests/watch_fixture.h"

namespace {

using namespace std::chrono_literals;
using vessand::testing::FreeLoopbackPort;
using vessand::testing::HttpGet;
using vessand::testing::lineWait;
using vessand::testing::ParsePromText;
using vessand::testing::PromScrape;
using vessand::testing::Stream;
using vessand::testing::TempDir;
using vessand::testing::vessandArgv;

std::string tenantSeries(const std::string& name, const std::string& tenant) {
  return name + "{tenant=\"" + tenant + "\"}";
}

class WatchMetricsTest : public vessand::testing::WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    port_ = FreeLoopbackPort();
    env_.push_back("VESSAND_METRICS_ADDR=127.0.0.1:" + std::to_string(port_));
  }
  void TearDown() override {
    if (pubConn_) (void)pubConn_->Close();
    pubChannel_.reset();
    pubConn_.reset();
    WatchTest::TearDown();
  }

  // One scrape, which must be a whole, well-formed answer.
  PromScrape scrape() {
    auto r = HttpGet("127.0.0.1", port_, "/metrics");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(r.complete) << r.body;
    EXPECT_EQ(r.header["content-type"], "text/plain; version=0.0.4");
    PromScrape s = ParsePromText(r.body);
    EXPECT_EQ(s.error, "") << r.body;
    return s;
  }
  // Scrapes until pred holds for a scrape; gives the last.
  PromScrape scrapeUntil(const std::function<bool(const PromScrape&)>& pred) {
    PromScrape last;
    testbroker::WaitUntil(
        [&] {
          last = scrape();
          return pred(last);
        },
        30s);
    return last;
  }

  // Publishes on a connection of the test's own, back to back (see
  // watch_burst_test.cc), then waits until the broker has routed them all.
  void publishBurst(const std::vector<std::string>& bodies) {
    if (!pubChannel_) {
      auto c = rabbit::Connection::Open(broker_.url, "vessand-metrics-publisher");
      ASSERT_TRUE(c) << c.error().Message();
      auto ch = (*c)->OpenChannel();
      ASSERT_TRUE(ch) << ch.error().Message();
      pubConn_ = *c;
      pubChannel_ = *ch;
    }
    for (const auto& b : bodies) {
      ASSERT_FALSE(pubChannel_->Publish(exchange_, "catalog.projection_published", b));
    }
    ASSERT_FALSE(pubChannel_->ExchangeDeclare(exchange_, "topic", true, false, false));
  }

  uint16_t port_ = 0;
  std::shared_ptr<rabbit::Connection> pubConn_;
  std::shared_ptr<rabbit::Channel> pubChannel_;
};

TEST_F(WatchMetricsTest, CountsFollowWritesEventsAndRejectionsByTenantAndReason) {
  start("shop1,shop2", {"-probe-tick", "20ms", "-sample", "3"});
  PromScrape s = scrapeUntil([](const PromScrape& s) {
    return s.at(tenantSeries("vessand_tenant_lookups_total", "shop2")) >= 3;
  });
  for (const std::string t : {"shop1", "shop2"}) {
    EXPECT_EQ(s.at(tenantSeries("vessand_tenant_items", t)), 5) << t;
    EXPECT_EQ(s.at(tenantSeries("vessand_tenant_snapshot_bytes", t)),
              static_cast<double>(std::filesystem::file_size(snapshot(t))))
        << t;
    EXPECT_GT(s.at(tenantSeries("vessand_tenant_last_write_timestamp_seconds", t)), 1.7e9) << t;
    EXPECT_EQ(s.at(tenantSeries("vessand_tenant_rebuilds_total", t)), 1) << t;
    EXPECT_EQ(s.at(tenantSeries("vessand_tenant_snapshot_writes_total", t)), 1) << t;
    EXPECT_EQ(s.at(tenantSeries("vessand_tenant_lookup_misses_total", t)), 0) << t;
  }
  EXPECT_EQ(s.at("vessand_broker_connected"), 1);
  EXPECT_EQ(s.at("vessand_events_acked_total"), 0);

  // A directory where shop2's temporary file goes fails its writes.
  std::filesystem::create_directory(snapshot("shop2") + ".tmp");
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"M1","title":"new"}]})");
  publish(R"({"meta":{"tenant":"nobody"},"payload":[]})");
  publish("not an event");
  publish(R"({"meta":{"tenant":"shop1"},"payload":{"sku":"M2"}})");
  publish(R"({"meta":{"tenant":"shop2"},"payload":[{"sku":"F1","title":"not written"}]})");
  s = scrapeUntil([](const PromScrape& s) {
    return s.at("vessand_events_rejected_total{reason=\"rebuild\"}") == 1;
  });
  EXPECT_EQ(s.at("vessand_events_acked_total"), 2);  // shop1's event and the unserved one
  EXPECT_EQ(s.at("vessand_events_rejected_total{reason=\"envelope\"}"), 1);
  EXPECT_EQ(s.at("vessand_events_rejected_total{reason=\"payload\"}"), 1);

  EXPECT_EQ(s.at(tenantSeries("vessand_tenant_items", "shop1")), 6);
  EXPECT_EQ(s.at(tenantSeries("vessand_tenant_snapshot_bytes", "shop1")),
            static_cast<double>(std::filesystem::file_size(snapshot("shop1"))));
  EXPECT_EQ(s.at(tenantSeries("vessand_tenant_rebuilds_total", "shop1")), 2);
  EXPECT_EQ(s.at(tenantSeries("vessand_tenant_snapshot_writes_total", "shop1")), 2);
  EXPECT_EQ(s.at(tenantSeries("vessand_tenant_snapshot_write_failures_total", "shop1")), 0);
  // shop2's batch counts as applied; its snapshot stays as it was.
  EXPECT_EQ(s.at(tenantSeries("vessand_tenant_rebuilds_total", "shop2")), 2);
  EXPECT_EQ(s.at(tenantSeries("vessand_tenant_snapshot_writes_total", "shop2")), 1);
  EXPECT_EQ(s.at(tenantSeries("vessand_tenant_snapshot_write_failures_total", "shop2")), 1);
  EXPECT_EQ(s.at(tenantSeries("vessand_tenant_items", "shop2")), 5);
  // Every write attempt is timed; the group sizes are those of the
  // successful writes.
  EXPECT_EQ(s.at("vessand_tenant_snapshot_write_duration_seconds_count{tenant=\"shop2\"}"), 2);
  EXPECT_EQ(s.at("vessand_tenant_group_size_count{tenant=\"shop2\"}"), 1);
  EXPECT_EQ(s.at("vessand_tenant_group_size_bucket{tenant=\"shop1\",le=\"1\"}"), 2);
  EXPECT_EQ(s.at("vessand_tenant_group_size_sum{tenant=\"shop1\"}"), 2);

  auto other = HttpGet("127.0.0.1", port_, "/");
  EXPECT_EQ(other.status, 404) << other.error;
  shutDown(SIGTERM, "terminated");
  // Nothing of the endpoint reached the output.
  for (const auto& l : proc_->Lines(Stream::err)) {
    EXPECT_EQ(l.find("metrics"), std::string::npos) << l;
  }
}

// Scrapes back to back on two threads while a burst of events is applied:
// each answer is whole and parses, and no counter goes back.
TEST_F(WatchMetricsTest, ScrapesDuringABurstAreCompleteAndNeverGoBack) {
  start("shop1,shop2", {"-n", "5000", "-probe-tick", "10ms", "-sample", "20"});
  constexpr int events = 300;
  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  auto scraper = [&] {
    double lastAcked = 0, lastWrites = 0, lastItems = 0;
    while (!done) {
      auto r = HttpGet("127.0.0.1", port_, "/metrics");
      PromScrape s = ParsePromText(r.body);
      ASSERT_EQ(r.status, 200) << r.error;
      ASSERT_TRUE(r.complete) << r.body;
      ASSERT_EQ(s.error, "") << r.body;
      const double acked = s.at("vessand_events_acked_total");
      const double writes = s.at(tenantSeries("vessand_tenant_snapshot_writes_total", "shop1"));
      const double items = s.at(tenantSeries("vessand_tenant_items", "shop1"));
      EXPECT_GE(acked, lastAcked);
      EXPECT_GE(writes, lastWrites);
      EXPECT_GE(items, lastItems);
      EXPECT_EQ(s.at("vessand_tenant_group_size_count{tenant=\"shop1\"}"),
                s.at("vessand_tenant_group_size_bucket{tenant=\"shop1\",le=\"+Inf\"}"));
      lastAcked = acked;
      lastWrites = writes;
      lastItems = items;
      scrapes++;
    }
  };
  std::thread a(scraper), b(scraper);
  std::vector<std::string> bodies;
  for (int i = 0; i < events; ++i) {
    bodies.push_back(fmt::format(
        R"({{"meta":{{"tenant":"shop{}"}},"payload":[{{"sku":"X{:05}","title":"t"}}]}})", 1 + i % 2,
        i));
  }
  publishBurst(bodies);
  PromScrape end = scrapeUntil(
      [&](const PromScrape& s) { return s.at("vessand_events_acked_total") == events; });
  done = true;
  a.join();
  b.join();
  EXPECT_GT(scrapes, 2);
  EXPECT_EQ(end.at("vessand_events_acked_total"), events);
  for (const std::string t : {"shop1", "shop2"}) {
    EXPECT_EQ(end.at(tenantSeries("vessand_tenant_items", t)), 5000 + events / 2) << t;
    // Every applied batch was served by exactly one successful write.
    EXPECT_EQ(end.at(tenantSeries("vessand_tenant_rebuilds_total", t)), 1 + events / 2) << t;
    EXPECT_EQ(end.at("vessand_tenant_group_size_sum{tenant=\"" + t + "\"}"), 1 + events / 2) << t;
    EXPECT_EQ(end.at("vessand_tenant_group_size_count{tenant=\"" + t + "\"}"),
              end.at(tenantSeries("vessand_tenant_snapshot_writes_total", t)))
        << t;
  }
  shutDown(SIGTERM, "terminated");
}

// Only when the variable is set: a bad address or a port in use ends the
// start-up before anything is built or dialled.
TEST(WatchMetricsFatalTest, BadAddressOrPortInUseIsFatal) {
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string inUse = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  const struct {
    std::string addr, want;  // the start of the FATAL line
  } cases[] = {
      {"9464", "FATAL: VESSAND_METRICS_ADDR \"9464\": no port (want "},
      {"localhost:9464", "FATAL: VESSAND_METRICS_ADDR \"localhost:9464\": bad address (want "},
      {"127.0.0.1:0", "FATAL: VESSAND_METRICS_ADDR \"127.0.0.1:0\": bad port (want "},
      {inUse, "FATAL: VESSAND_METRICS_ADDR \"" + inUse + "\": bind: Address already in use\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = vessand::testing::Run(
        vessandArgv(dir.path(), {"-n", "3", "-rabbit", "amqp://app:s3cret@127.0.0.1:1/"}), "", 60s,
        {"VESSAND_METRICS_ADDR=" + c.addr});
    EXPECT_EQ(r.exitCode, 1) << c.addr << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.addr;
    EXPECT_TRUE(r.err.starts_with(c.want)) << c.addr << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  ::close(busy);
}

}  // namespace
