// Watch mode losing its binding and getting it back, against the private test
// broker: a consumer the broker cancels, a binding the broker refuses, and a
// group of events cut off by a reconnection while it is being written. The
// process says what happened, binds again without flooding the broker or the
// log, reports the binding (not only the connection) in its metrics, never
// lets an older update land on a newer one, and counts an acknowledgement
// only once it went out.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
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

const std::string eventKey = "catalog.projection_published";

std::string store(std::string_view tenant, std::string_view sku, std::string_view title) {
  return fmt::format(R"({{"meta":{{"tenant":"{}"}},"payload":[{{"sku":"{}","title":"{}"}}]}})",
                     tenant, sku, title);
}

class WatchRecoveryTest : public vessand::testing::WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    port_ = FreeLoopbackPort();
    env_.push_back("VESSAND_METRICS_ADDR=127.0.0.1:" + std::to_string(port_));
  }
  void TearDown() override {
    if (stoppedPid_ > 0) ::kill(stoppedPid_, SIGCONT);
    if (pubConn_) (void)pubConn_->Close();
    pubChannel_.reset();
    pubConn_.reset();
    WatchTest::TearDown();
  }

  PromScrape scrape() {
    auto r = HttpGet("127.0.0.1", port_, "/metrics");
    EXPECT_EQ(r.status, 200) << r.error;
    PromScrape s = ParsePromText(r.body);
    EXPECT_EQ(s.error, "") << r.body;
    return s;
  }
  bool scrapeUntil(const std::function<bool(const PromScrape&)>& pred,
                   std::chrono::milliseconds timeout = lineWait) {
    return testbroker::WaitUntil([&] { return pred(scrape()); }, timeout);
  }

  // Publishes on a connection of the test's own and waits until the broker
  // has routed it (see watch_burst_test.cc).
  void send(const std::vector<std::string>& bodies) {
    if (!pubChannel_) {
      auto c = rabbit::Connection::Open(broker_.url, "vessand-recovery-publisher");
      ASSERT_TRUE(c) << c.error().Message();
      auto ch = (*c)->OpenChannel();
      ASSERT_TRUE(ch) << ch.error().Message();
      pubConn_ = *c;
      pubChannel_ = *ch;
    }
    for (const auto& b : bodies) ASSERT_FALSE(pubChannel_->Publish(exchange_, eventKey, b));
    ASSERT_FALSE(pubChannel_->ExchangeDeclare(exchange_, "topic", true, false, false));
  }

  // Force-closes vessand's connection only (the test's publisher stays).
  void closeVessandConnection() {
    auto rows = testbroker::List(broker_, "connections", {"pid", "client_properties"});
    ASSERT_TRUE(rows) << rows.error().Message();
    int closed = 0;
    for (const auto& r : *rows) {
      if (r[1].find("{\"connection_name\",\"vessand\"}") == std::string::npos) continue;
      ASSERT_TRUE(testbroker::Ctl(broker_, {"close_connection", r[0], "test cuts the group"}));
      closed++;
    }
    std::string listed;
    for (const auto& r : *rows) listed += r[0] + " " + r[1] + "\n";
    ASSERT_EQ(closed, 1) << listed;
  }

  // A stop takes at most the documented 5 s once no group is in progress
  // (and a second for a loaded machine), whatever the binding's state.
  void stopWithinBound() {
    const auto t0 = std::chrono::steady_clock::now();
    shutDown(SIGTERM, "terminated");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  }

  // The inode of path, or 0 when there is no such file.
  static ino_t inodeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  uint16_t port_ = 0;
  pid_t stoppedPid_ = -1;
  std::shared_ptr<rabbit::Connection> pubConn_;
  std::shared_ptr<rabbit::Channel> pubChannel_;
};

// Deleting the queue cancels the consumer: the binding is gone although the
// connection lives. The process says so and binds a new queue at once.
TEST_F(WatchRecoveryTest, AConsumerCancelledByTheBrokerIsBoundAgain) {
  start("shop1");
  auto queues = exclusiveQueues();
  ASSERT_EQ(queues.size(), 1u);
  const std::string first = queues[0][0];
  ASSERT_TRUE(testbroker::Ctl(broker_, {"delete_queue", first}));
  auto line = proc_->WaitForText(Stream::err, "watch: consumer ", lineWait);
  ASSERT_TRUE(line) << proc_->Text(Stream::err);
  EXPECT_NE(line->find("cancelled by the broker"), std::string::npos) << *line;
  EXPECT_NE(line->find("binding again"), std::string::npos) << *line;
  ASSERT_TRUE(testbroker::WaitUntil([&] {
    auto q = exclusiveQueues();
    return q.size() == 1 && q[0][0] != first;
  })) << proc_->Text(Stream::err);
  EXPECT_TRUE(scrapeUntil([](const PromScrape& s) {
    return s.at("vessand_broker_consuming") == 1 && s.at("vessand_broker_connected") == 1;
  }));
  publish(store("shop1", "C1", "after the cancel"));
  EXPECT_TRUE(waitTitle("shop1", "C1", "after the cancel")) << proc_->Text(Stream::err);
  // The cancel, and no other line.
  EXPECT_EQ(proc_->Lines(Stream::err).size(), 1u) << proc_->Text(Stream::err);
  stopWithinBound();
}

// A binding the broker refuses is tried again after 1s, 2s, 4s..., like a
// dial; meanwhile the metrics say connected but not consuming. Over 3.5s that
// is three attempts, where retrying at once made hundreds.
TEST_F(WatchRecoveryTest, ARefusedBindingIsRetriedWithAGrowingDelay) {
  struct Case {
    const char* what;
    std::string exchange;
  };
  const Case cases[] = {
      {"a name longer than the protocol allows", std::string(300, 'x')},
      {"the default exchange", ""},
      {"a reserved name", "amq.vessand-test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start("shop1", {"-exchange", c.exchange});
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3500ms);
    PromScrape s = scrape();
    const auto binds = proc_->Lines(Stream::err);
    int failures = 0, losses = 0;
    for (const auto& l : binds) {
      failures += l.starts_with("watch: bind pattern \"catalog.projection_published\": ");
      losses += l.find("rabbit: connection vessand lost: ") != std::string::npos;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(failures, 2) << proc_->Text(Stream::err);
    EXPECT_LE(failures, 4) << "in " << seconds << "s\n" << proc_->Text(Stream::err);
    EXPECT_LE(losses, failures) << proc_->Text(Stream::err);
    auto retries = proc_->Lines(Stream::err);
    std::erase_if(retries, [](const std::string& l) {
      return l.find("rabbit: set-up on connection vessand failed: ") == std::string::npos;
    });
    ASSERT_GE(retries.size(), 2u) << proc_->Text(Stream::err);
    EXPECT_TRUE(retries[0].ends_with("(retry in 1s)")) << retries[0];
    EXPECT_TRUE(retries[1].ends_with("(retry in 2s)")) << retries[1];
    EXPECT_EQ(s.at("vessand_broker_consuming"), 0);
    stopWithinBound();
  }
}

// A group [big tenant, small tenant] is cut by a reconnection while the big
// tenant is written; an event for the small tenant published on the new
// connection must not be overwritten by the cut group's older one. The cut
// group's acknowledgements cannot reach the broker and are not counted.
TEST_F(WatchRecoveryTest, AGroupCutByAReconnectionNeverOverwritesANewerEvent) {
  // A big tenant whose write takes a while, and a small one. (A sanitizer
  // makes each write several times slower: fewer items keep the same window
  // and spare the start-up.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int bigItems = 100000;
#else
  constexpr int bigItems = 300000;
#endif
  std::string items =
      R"({"small":[{"sku":"Y","title":"start","price_inc_vat":1,"updated_at":1}],"big":[)";
  const std::string pad(150, 'p');
  for (int i = 0; i < bigItems; i++) {
    if (i > 0) items += ',';
    fmt::format_to(std::back_inserter(items),
                   R"({{"sku":"B{:07}","title":"{} {}","price_inc_vat":{},"updated_at":1}})", i,
                   pad, i, 100 + i % 900);
  }
  items += "]}";
  start("big,small", {"-items", dir_.WriteFile("items.json", items)});
  items = std::string();
  const std::string bigTmp = snapshot("big") + ".tmp";
  constexpr int rounds = 3;
  for (int r = 1; r <= rounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    // e0 keeps the dispatch thread busy writing big, so that e1 and e2
    // arrive meanwhile and form the next group together.
    ASSERT_NO_FATAL_FAILURE(send({store("big", "K0", fmt::format("e0-{}", r))}));
    ino_t first = 0;
    ASSERT_TRUE(testbroker::WaitUntil([&] { return (first = inodeOf(bigTmp)) != 0; }, lineWait));
    ASSERT_NO_FATAL_FAILURE(send({store("big", "K1", fmt::format("e1-{}", r)),
                                  store("small", "Y", fmt::format("old-{}", r))}));
    // The next group's write of big: a temporary file made afresh.
    ASSERT_TRUE(testbroker::WaitUntil(
        [&] {
          ino_t now = inodeOf(bigTmp);
          return now != 0 && now != first;
        },
        lineWait));
    ASSERT_EQ(::kill(proc_->pid(), SIGSTOP), 0);
    stoppedPid_ = proc_->pid();
    ASSERT_NO_FATAL_FAILURE(closeVessandConnection());
    ASSERT_EQ(::kill(proc_->pid(), SIGCONT), 0);
    stoppedPid_ = -1;
    // The new connection consumes; its event is newer than the cut group's.
    ASSERT_TRUE(scrapeUntil([&](const PromScrape& s) {
      return s.at("vessand_broker_reconnects_total") == r && s.at("vessand_broker_consuming") == 1;
    })) << proc_->Text(Stream::err);
    ASSERT_NO_FATAL_FAILURE(send({store("small", "Y", fmt::format("new-{}", r))}));
    ASSERT_TRUE(waitTitle("small", "Y", fmt::format("new-{}", r))) << proc_->Text(Stream::err);
    // Once the cut group is through, the newer value still stands.
    ASSERT_TRUE(waitTitle("big", "K1", fmt::format("e1-{}", r)));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(titleOf("small", "Y"), fmt::format("new-{}", r));
    // e0 and the newer event were acknowledged; the cut group's two were
    // settled on a connection already gone.
    EXPECT_TRUE(scrapeUntil(
        [&](const PromScrape& s) { return s.at("vessand_events_acked_total") == 2 * r; }, 5s))
        << scrape().at("vessand_events_acked_total");
    EXPECT_EQ(scrape().at("vessand_events_acked_total"), 2 * r);
  }
  stopWithinBound();
}

}  // namespace
