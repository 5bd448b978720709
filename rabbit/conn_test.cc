#include "rabbit/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/broker.h"

namespace rabbit {
namespace {

using namespace std::chrono_literals;
using testbroker::StderrCapture;

class ConnTest : public testing::Test {
 protected:
  void SetUp() override {
    auto b = testbroker::FromEnv();
    ASSERT_TRUE(b) << b.error().Message();
    broker_ = *b;
  }
  // Restarts the broker application even when an assertion ended the test
  // early, so that later tests find it running.
  void TearDown() override {
    if (stopped_) (void)testbroker::Ctl(broker_, {"start_app"});
  }
  void stopApp() {
    stopped_ = true;
    auto r = testbroker::Ctl(broker_, {"stop_app"});
    ASSERT_TRUE(r) << r.error().Message();
  }
  void startApp() {
    auto r = testbroker::Ctl(broker_, {"start_app"});
    ASSERT_TRUE(r) << r.error().Message();
    stopped_ = false;
  }
  size_t connectionCount() {
    auto rows = testbroker::List(broker_, "connections", {"pid"});
    return rows ? rows->size() : 0;
  }

  testbroker::Broker broker_;
  bool stopped_ = false;
};

// Fast backoff for tests that are about the sequence, not the real delays.
const Conn::Options fast{20ms, 80ms, {}};

TEST(ConnDial, FailsFastWithoutLogAndWithoutPassword) {
  const char* cases[] = {
      "amqp://guest:s3cret@127.0.0.1:1/",  // nothing listens
      "http://guest:s3cret@127.0.0.1/",    // not an AMQP URL
      "amqp://guest:s3cret@127.0.0.1:5672/?heartbeat=x",
  };
  for (const char* url : cases) {
    StderrCapture cap;
    auto start = std::chrono::steady_clock::now();
    auto c = Conn::Dial(url, "vessand");
    ASSERT_FALSE(c) << url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << url;
    EXPECT_EQ(cap.Text(), "") << url;
    EXPECT_EQ(c.error().Message().find("s3cret"), std::string_view::npos) << c.error().Message();
  }
}

TEST_F(ConnTest, ConnectionNameReachesTheBrokerOnlyWhenSet) {
  for (std::string name : {"vessand", ""}) {
    auto c = Conn::Dial(broker_.url, name);
    ASSERT_TRUE(c) << c.error().Message();
    auto rows = testbroker::List(broker_, "connections", {"client_properties"});
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    const auto& props = (*rows)[0][0];
    if (name.empty()) {
      EXPECT_EQ(props.find("connection_name"), std::string::npos) << props;
    } else {
      EXPECT_NE(props.find("{\"connection_name\",\"vessand\"}"), std::string::npos) << props;
    }
    // The library's own identification and the cancel notification stay.
    EXPECT_NE(props.find("rabbitmq-c"), std::string::npos) << props;
    EXPECT_NE(props.find("{\"consumer_cancel_notify\",true}"), std::string::npos) << props;
    EXPECT_FALSE((*c)->Close());
    EXPECT_TRUE(testbroker::WaitUntil([&] { return connectionCount() == 0; }));
  }
}

TEST_F(ConnTest, HeartbeatsKeepAnIdleConnectionOpen) {
  StderrCapture cap;
  auto c = Conn::Dial(broker_.url + "?heartbeat=1", "vessand");
  ASSERT_TRUE(c) << c.error().Message();
  auto rows = testbroker::List(broker_, "connections", {"timeout"});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0][0], "1");
  // Without our heartbeats the broker drops the connection after two
  // missed ones; without reading its heartbeats we would drop it.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(connectionCount(), 1u);
  EXPECT_EQ(cap.Lines("lost").size(), 0u) << cap.Text();
  EXPECT_TRUE((*c)->Channel());
}

TEST_F(ConnTest, ForcedCloseRedialsAtOnceAndRerunsFunctionsInOrder) {
  StderrCapture cap;
  auto c = Conn::Dial(broker_.url, "vessand", fast);
  ASSERT_TRUE(c) << c.error().Message();
  Conn& conn = **c;
  std::mutex mu;
  std::vector<std::string> calls;
  auto record = [&](std::string what) {
    return [&, what]() -> base::Error {
      // Registered functions can use the connection they are called for.
      auto ch = conn.Channel();
      std::lock_guard lk(mu);
      calls.push_back(ch ? what : what + " (no channel)");
      return {};
    };
  };
  conn.NotifyOnReconnect(record("a"));
  conn.NotifyOnReconnect(record("b"));
  // Each runs once soon after its registration, on the reconnect thread.
  ASSERT_TRUE(testbroker::WaitUntil([&] {
    std::lock_guard lk(mu);
    return calls.size() == 2;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  }
  auto signal = conn.OnReconnect();
  for (int round = 1; round <= 2; round++) {
    auto first = conn.Connection();
    auto n = testbroker::CloseAllConnections(broker_);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_TRUE(cap.WaitFor("rabbit: connection vessand re-established", round)) << cap.Text();
    ASSERT_TRUE(testbroker::WaitUntil([&] {
      std::lock_guard lk(mu);
      return calls.size() == 2u + 2u * round;
    }));
    EXPECT_NE(conn.Connection(), first);
    EXPECT_TRUE(first->IsClosed());
  }
  EXPECT_TRUE(signal->IsSet());
  EXPECT_FALSE(conn.OnReconnect()->IsSet());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
  }
  auto lost = cap.Lines("rabbit: connection vessand lost: ");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_NE(lost[0].find("CONNECTION_FORCED"), std::string::npos) << lost[0];
  EXPECT_NE(lost[0].find("(reconnecting)"), std::string::npos) << lost[0];
  EXPECT_EQ(cap.Lines("failed").size(), 0u) << cap.Text();  // the first redial succeeded
  EXPECT_FALSE(conn.Close());
}

// The owner learns of each loss and each new connection (not of the first,
// nor of failed redials), in that order, before the reconnect functions run.
TEST_F(ConnTest, StateChangesAreToldOnLossAndOnEachNewConnection) {
  StderrCapture cap;
  std::mutex mu;
  std::vector<std::string> events;
  Conn::Options options = fast;
  options.onStateChange = [&](bool connected, size_t) {
    std::lock_guard lk(mu);
    events.push_back(connected ? "up" : "down");
  };
  auto c = Conn::Dial(broker_.url, "vessand", options);
  ASSERT_TRUE(c) << c.error().Message();
  (*c)->NotifyReconnect([&]() -> base::Error {
    std::lock_guard lk(mu);
    events.push_back("bind");
    return {};
  });
  auto n = testbroker::CloseAllConnections(broker_);
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_TRUE(cap.WaitFor("rabbit: connection vessand re-established")) << cap.Text();
  stopApp();
  ASSERT_TRUE(cap.WaitFor("rabbit: reconnect for vessand failed: ", 2)) << cap.Text();
  startApp();
  ASSERT_TRUE(cap.WaitFor("rabbit: connection vessand re-established", 2, 15s)) << cap.Text();
  ASSERT_TRUE(testbroker::WaitUntil([&] {
    std::lock_guard lk(mu);
    return events.size() == 6;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(events, (std::vector<std::string>{"down", "up", "bind", "down", "up", "bind"}));
  }
  EXPECT_FALSE((*c)->Close());
}

// The real delays, for the first three steps (about 8 seconds).
TEST_F(ConnTest, BrokerDownRetriesAfterOneTwoFourSecondsThenRecovers) {
  StderrCapture cap;
  auto c = Conn::Dial(broker_.url, "vessand");
  ASSERT_TRUE(c) << c.error().Message();
  std::atomic<int> runs{0};
  (*c)->NotifyOnReconnect([&]() -> base::Error {
    runs++;
    return {};
  });
  ASSERT_TRUE(testbroker::WaitUntil([&] { return runs == 1; }));
  stopApp();
  ASSERT_TRUE(cap.WaitFor("rabbit: connection vessand lost: ")) << cap.Text();
  ASSERT_TRUE(cap.WaitFor("rabbit: reconnect for vessand failed: ", 3, 15s)) << cap.Text();
  startApp();
  ASSERT_TRUE(cap.WaitFor("rabbit: connection vessand re-established", 1, 15s)) << cap.Text();
  auto failed = cap.Lines("rabbit: reconnect for vessand failed: ");
  ASSERT_GE(failed.size(), 3u);
  const char* delays[] = {"(retry in 1s)", "(retry in 2s)", "(retry in 4s)"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(failed[i].ends_with(delays[i])) << failed[i];
  }
  EXPECT_TRUE(testbroker::WaitUntil([&] { return runs == 2; }));
  EXPECT_FALSE((*c)->Close());
}

TEST_F(ConnTest, BackoffDoublesToItsCapAndStartsOverAfterRecovery) {
  StderrCapture cap;
  auto c = Conn::Dial(broker_.url, "vessand", fast);
  ASSERT_TRUE(c) << c.error().Message();
  const std::string failedLine = "rabbit: reconnect for vessand failed: ";
  stopApp();
  ASSERT_TRUE(cap.WaitFor(failedLine, 5)) << cap.Text();
  startApp();
  ASSERT_TRUE(cap.WaitFor("re-established")) << cap.Text();
  auto before = cap.Lines(failedLine);
  const char* delays[] = {"(retry in 20ms)", "(retry in 40ms)", "(retry in 80ms)",
                          "(retry in 80ms)", "(retry in 80ms)"};
  for (size_t i = 0; i < 5; i++) EXPECT_TRUE(before[i].ends_with(delays[i])) << before[i];

  stopApp();
  ASSERT_TRUE(cap.WaitFor(failedLine, static_cast<int>(before.size()) + 1)) << cap.Text();
  startApp();
  ASSERT_TRUE(cap.WaitFor("re-established", 2)) << cap.Text();
  EXPECT_TRUE(cap.Lines(failedLine)[before.size()].ends_with("(retry in 20ms)"));
  EXPECT_FALSE((*c)->Close());
}

TEST_F(ConnTest, CloseDuringRetryWaitEndsItAndLaterClosesDoNothing) {
  StderrCapture cap;
  auto c = Conn::Dial(broker_.url, "vessand", Conn::Options{300ms, 300ms, {}});
  ASSERT_TRUE(c) << c.error().Message();
  std::atomic<int> runs{0};
  (*c)->NotifyOnReconnect([&]() -> base::Error {
    runs++;
    return {};
  });
  ASSERT_TRUE(testbroker::WaitUntil([&] { return runs == 1; }));
  stopApp();
  ASSERT_TRUE(cap.WaitFor("(retry in 300ms)")) << cap.Text();
  size_t failures = cap.Lines("failed").size();
  // The connection was lost and not replaced: closing it reports that.
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->Done().IsSet());
  EXPECT_FALSE((*c)->Close());
  startApp();
  // A dial after the wait would log again or run the function again.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(cap.Lines("failed").size(), failures) << cap.Text();
  EXPECT_EQ(cap.Lines("re-established").size(), 0u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(connectionCount(), 0u);
  EXPECT_TRUE((*c)->WaitStopped(1s));
}

// A set-up function that fails is run again on the same connection after
// the dial delays, alone of its list, until it succeeds; the delays then
// start over. Rebind runs every function again at once.
TEST_F(ConnTest, FailedSetUpIsRetriedWithTheGrowingDelayAndRebindRunsItAgain) {
  StderrCapture cap;
  auto c = Conn::Dial(broker_.url, "vessand", fast);
  ASSERT_TRUE(c) << c.error().Message();
  Conn& conn = **c;
  std::atomic<int> good{0}, flaky{0};
  std::atomic<int> failFor{4};
  conn.NotifyOnReconnect([&]() -> base::Error {
    good++;
    return {};
  });
  conn.NotifyOnReconnect([&]() -> base::Error {
    flaky++;
    if (failFor-- > 0) return base::Errorf("refused {}", flaky.load());
    return {};
  });
  ASSERT_TRUE(testbroker::WaitUntil([&] { return flaky == 5; }));
  const std::string failedLine = "rabbit: set-up on connection vessand failed: ";
  auto failed = cap.Lines(failedLine);
  ASSERT_EQ(failed.size(), 4u) << cap.Text();
  const char* delays[] = {"refused 1 (retry in 20ms)", "refused 2 (retry in 40ms)",
                          "refused 3 (retry in 80ms)", "refused 4 (retry in 80ms)"};
  for (size_t i = 0; i < 4; i++) EXPECT_TRUE(failed[i].ends_with(delays[i])) << failed[i];
  EXPECT_EQ(good, 1);  // the function that succeeded is not run again
  EXPECT_EQ(cap.Lines("lost").size(), 0u) << cap.Text();
  EXPECT_EQ(connectionCount(), 1u);

  failFor = 1;
  conn.Rebind();
  ASSERT_TRUE(testbroker::WaitUntil([&] { return flaky == 7 && good == 2; })) << cap.Text();
  failed = cap.Lines(failedLine);
  ASSERT_EQ(failed.size(), 5u) << cap.Text();
  EXPECT_TRUE(failed[4].ends_with("(retry in 20ms)")) << failed[4];  // started over
  EXPECT_FALSE(conn.Close());
  EXPECT_TRUE(conn.WaitStopped(1s));
}

}  // namespace
}  // namespace rabbit
