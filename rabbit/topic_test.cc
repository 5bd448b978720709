#include "rabbit/topic.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "rabbit/listener_test_fixture.h"
#include "testkit/broker.h"

namespace rabbit {
namespace {

using namespace std::chrono_literals;
using testbroker::StderrCapture;

const std::string pattern = "catalog.projection_published";

// Bodies seen by a handler, in order; fails those that start with "bad".
struct Recorder {
  std::mutex mu;
  std::vector<std::string> bodies;

  Handler handler() {
    return [this](const Delivery& d) -> base::Error {
      std::lock_guard lk(mu);
      bodies.push_back(d.body);
      if (d.body.starts_with("bad")) return base::Errorf("cannot use {}", d.body);
      return {};
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return bodies;
  }
  bool waitCount(size_t n) {
    return testbroker::WaitUntil([&] { return seen().size() >= n; });
  }
};

class TopicTest : public ListenerTest {
 public:
  void publish(const std::string& key, const std::string& body) {
    EXPECT_FALSE(pub_->Publish(exchange_, key, body));
  }
  // name, messages ready, messages unacknowledged of the exclusive queues.
  std::vector<std::vector<std::string>> queues() {
    auto rows = testbroker::List(
        broker_, "queues", {"name", "messages_ready", "messages_unacknowledged", "exclusive"});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::vector<std::string>> out;
    for (auto& r : rows.value_or(std::vector<std::vector<std::string>>{})) {
      if (r[3] == "true") out.push_back(r);
    }
    return out;
  }
};

TEST_F(TopicTest, OnlyTheMatchingRoutingKeyReachesTheHandlerAndIsAcknowledged) {
  Recorder rec;
  std::atomic<int> sent{0};
  ListenHooks hooks;
  hooks.onAckSent = [&] { sent++; };
  auto l = ListenToPattern(channel(), exchange_, pattern, rec.handler(), {}, hooks);
  ASSERT_TRUE(l) << l.error().Message();
  publish(pattern, "one");
  publish("catalog.projection_deleted", "other");
  publish("catalog.projection_published.extra", "longer");
  publish(pattern, "two");
  ASSERT_TRUE(rec.waitCount(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(testbroker::WaitUntil([&] {
    auto q = queues();
    return q.size() == 1 && q[0][1] == "0" && q[0][2] == "0";
  })) << "messages left unacknowledged";
  EXPECT_EQ(sent, 2);
}

TEST_F(TopicTest, HandlerErrorIsLoggedOnceAndTheMessageRejectedForGood) {
  StderrCapture cap;
  Recorder rec;
  auto l = ListenToPattern(channel(), exchange_, pattern, rec.handler());
  ASSERT_TRUE(l) << l.error().Message();
  publish(pattern, "bad-1");
  publish(pattern, "good");
  ASSERT_TRUE(rec.waitCount(2));
  // A requeued message would come back at once.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"bad-1", "good"}));
  auto lines = cap.Lines("Error processing pattern message: ");
  ASSERT_EQ(lines.size(), 1u) << cap.Text();
  EXPECT_TRUE(lines[0].ends_with(" Error processing pattern message: cannot use bad-1"))
      << lines[0];
  EXPECT_TRUE(testbroker::WaitUntil([&] {
    auto q = queues();
    return q.size() == 1 && q[0][1] == "0" && q[0][2] == "0";
  }));
}

TEST_F(TopicTest, ExchangeOfAnotherKindFailsAndClosesTheChannel) {
  {
    auto ch = channel();
    ASSERT_FALSE(ch->ExchangeDeclare(exchange_, "direct", false, true, false));
  }
  auto ch = channel();
  Recorder rec;
  auto l = ListenToPattern(ch, exchange_, pattern, rec.handler());
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Message().find("406"), std::string_view::npos) << l.error().Message();
  EXPECT_NE(l.error().Message().find("PRECONDITION_FAILED"), std::string_view::npos);
  // The broker closed the channel; the connection itself is fine.
  EXPECT_TRUE(ch->QueueDeclare("", false, false, true).error());
  EXPECT_TRUE(queues().empty());
  auto other = channel();
  EXPECT_TRUE(other->QueueDeclare("", false, false, true));
}

TEST_F(TopicTest, TwoListenersGetTwoQueuesAndEachMessage) {
  Recorder a, b;
  auto la = ListenToPattern(channel(), exchange_, pattern, a.handler());
  auto lb = ListenToPattern(channel(), exchange_, pattern, b.handler());
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(queues().size(), 2u);
  publish(pattern, "both");
  ASSERT_TRUE(a.waitCount(1) && b.waitCount(1));
  EXPECT_EQ(a.seen(), b.seen());
}

// Each way the broker can take the stream away ends the dispatch thread
// without a log line, and says how it ended. A consumer the broker ended
// while the connection lives is a binding lost, told to the owner.
TEST_F(TopicTest, BrokerEndingTheStreamEndsDispatchSilentlyAndSaysHow) {
  struct Case {
    const char* name;
    std::function<void(TopicTest&, Channel&, const std::string& queue)> end;
    StreamEnd::Kind kind;
    bool lost;  // told to onConsumerLost
  };
  const Case cases[] = {
      {"connection closed",
       [](TopicTest& t, Channel&, const std::string&) {
         ASSERT_TRUE(testbroker::CloseAllConnections(t.broker_));
       },
       StreamEnd::Kind::connectionEnded, false},
      {"queue deleted (consumer cancelled)",
       [](TopicTest& t, Channel&, const std::string& queue) {
         ASSERT_TRUE(testbroker::Ctl(t.broker_, {"delete_queue", queue}));
       },
       StreamEnd::Kind::cancelled, true},
      {"channel closed (bad acknowledgement)",
       [](TopicTest&, Channel& ch, const std::string&) { (void)ch.Ack(424242); },
       StreamEnd::Kind::channelClosed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection of its own: the queues of the one before go with it.
    (void)conn_->Close();
    (void)pubConn_->Close();
    SetUp();
    StderrCapture cap;
    Recorder rec;
    std::atomic<int> lost{0};
    ListenHooks hooks;
    hooks.onConsumerLost = [&](const StreamEnd&) { lost++; };
    auto ch = channel();
    auto l = ListenToPattern(ch, exchange_, pattern, rec.handler(), {}, hooks);
    ASSERT_TRUE(l) << l.error().Message();
    auto q = queues();
    ASSERT_EQ(q.size(), 1u);
    publish(pattern, "before");
    ASSERT_TRUE(rec.waitCount(1));
    c.end(*this, *ch, q[0][0]);
    EXPECT_TRUE(testbroker::WaitUntil([&] { return l->Finished(); }));
    EXPECT_EQ(cap.Text(), "");
    ASSERT_TRUE(l->End());
    EXPECT_EQ(l->End()->kind, c.kind);
    EXPECT_EQ(lost, c.lost ? 1 : 0);
    l->Stop();
    EXPECT_EQ(l->End()->kind, c.kind);  // the first end is the one kept

    // Bound again (on a new connection when the old one went): one queue,
    // the new one, whatever became of the old.
    if (conn_->IsClosed()) SetUp();
    ListenHooks next;
    next.after = {*l};
    auto again = ListenToPattern(channel(), exchange_, pattern, rec.handler(), {}, next);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(testbroker::WaitUntil([&] {
      auto q = queues();
      return q.size() == 1 && q[0][0] == again->Queue();
    }));
    publish(pattern, "after");
    EXPECT_TRUE(rec.waitCount(2));
    again->Stop();
  }
}

// A listener that follows another handles nothing before the other has
// finished the group it holds, although its own deliveries arrive first.
TEST_F(TopicTest, AListenerHandlesNothingBeforeTheOneItFollowsHasFinished) {
  std::mutex mu;
  std::vector<std::string> order;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> oldStarted{false};
  auto oldL = ListenToPattern(channel(), exchange_, pattern, [&](const Delivery& d) -> base::Error {
    oldStarted = true;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    order.push_back("old " + d.body);
    return {};
  });
  ASSERT_TRUE(oldL) << oldL.error().Message();
  publish(pattern, "m1");
  ASSERT_TRUE(testbroker::WaitUntil([&] { return oldStarted.load(); }));
  ListenHooks hooks;
  hooks.after = {*oldL};
  auto newL = ListenToPattern(
      channel(), exchange_, pattern,
      [&](const Delivery& d) -> base::Error {
        std::lock_guard lk(mu);
        order.push_back("new " + d.body);
        return {};
      },
      {}, hooks);
  ASSERT_TRUE(newL) << newL.error().Message();
  publish(pattern, "m2");
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(order.empty());
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testbroker::WaitUntil([&] {
    std::lock_guard lk(mu);
    return order.size() == 2;
  }));
  // The old one was stopped: its copy of m2 went with its stream.
  EXPECT_EQ(order, (std::vector<std::string>{"old m1", "new m2"}));
  EXPECT_TRUE(oldL->Finished());
  newL->Stop();
}

TEST_F(TopicTest, StopWaitsForTheDeliveryInProgressAndTakesNoMore) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0}, finished{0};
  auto l = ListenToPattern(channel(), exchange_, pattern, [&](const Delivery&) -> base::Error {
    started++;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    finished++;
    return {};
  });
  ASSERT_TRUE(l) << l.error().Message();
  publish(pattern, "slow");
  ASSERT_TRUE(testbroker::WaitUntil([&] { return started == 1; }));
  // Received while the first is handled, so not part of its group.
  publish(pattern, "queued");
  ASSERT_TRUE(testbroker::WaitUntil([&] {
    auto q = queues();
    return q.size() == 1 && q[0][2] == "2";
  }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    l->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(l->Finished());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started, 1);
  // The finished delivery was acknowledged; the untaken one is still held.
  EXPECT_TRUE(testbroker::WaitUntil([&] {
    auto q = queues();
    return q.size() == 1 && q[0][2] == "1";
  }));
}

// Blocks the handler of the first group until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST_F(TopicTest, QueuedDeliveriesComeInBoundedGroupsInArrivalOrder) {
  Gate gate;
  std::mutex mu;
  std::vector<size_t> sizes;
  std::vector<std::string> bodies;
  GroupHandler handler = [&](std::span<const Delivery> group, Settler& settler) {
    bool first;
    {
      std::lock_guard lk(mu);
      first = sizes.empty();
      sizes.push_back(group.size());
      for (const Delivery& d : group) bodies.push_back(d.body);
    }
    if (first) gate.wait();
    for (size_t i = 0; i < group.size(); ++i) settler.Settle(i, {});
  };
  const GroupLimits limits;
  auto l = ListenToPattern(channel(), exchange_, pattern, handler, limits);
  ASSERT_TRUE(l) << l.error().Message();
  publish(pattern, "m0");
  ASSERT_TRUE(testbroker::WaitUntil([&] {
    std::lock_guard lk(mu);
    return !sizes.empty();
  }));
  const int burst = 3 * static_cast<int>(limits.Prefetch()) / 2;
  for (int i = 1; i <= burst; ++i) publish(pattern, "m" + std::to_string(i));
  // While a group is handled the broker sends no more than the prefetch.
  EXPECT_TRUE(testbroker::WaitUntil([&] {
    auto q = queues();
    return q.size() == 1 && q[0][1] == std::to_string(burst + 1 - limits.Prefetch()) &&
           q[0][2] == std::to_string(limits.Prefetch());
  })) << "ready/unacknowledged while blocked: "
      << fmt::format("{}", fmt::join(queues().at(0), " "));
  gate.release();
  ASSERT_TRUE(testbroker::WaitUntil([&] {
    std::lock_guard lk(mu);
    return bodies.size() == static_cast<size_t>(burst + 1);
  }));
  std::lock_guard lk(mu);
  for (int i = 0; i <= burst; ++i) ASSERT_EQ(bodies[i], "m" + std::to_string(i));
  EXPECT_EQ(sizes[0], 1u);  // never waits for more to arrive
  EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), 1u);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), limits.maxCount);
  EXPECT_TRUE(testbroker::WaitUntil([&] {
    auto q = queues();
    return q.size() == 1 && q[0][1] == "0" && q[0][2] == "0";
  }));
}

// The broker closing the connection mid-group: the group is still handled to
// the end (its settlements fail quietly: the queue went with the
// connection), then the dispatch thread ends without a line. Of the
// acknowledgements, only those that went out are told.
TEST_F(TopicTest, AGroupInProgressFinishesWhenTheConnectionGoes) {
  Gate gate;
  std::atomic<size_t> taken{0}, settled{0};
  std::atomic<int> sent{0};
  ListenHooks hooks;
  hooks.onAckSent = [&] { sent++; };
  GroupHandler handler = [&](std::span<const Delivery> group, Settler& settler) {
    taken += group.size();
    gate.wait();
    for (size_t i = 0; i < group.size(); ++i) {
      settler.Settle(i, {});
      settled++;
    }
  };
  StderrCapture cap;
  auto l = ListenToPattern(channel(), exchange_, pattern, handler, {}, hooks);
  ASSERT_TRUE(l) << l.error().Message();
  publish(pattern, "first");
  ASSERT_TRUE(testbroker::WaitUntil([&] { return taken >= 1; }));
  ASSERT_TRUE(testbroker::CloseAllConnections(broker_));
  ASSERT_TRUE(testbroker::WaitUntil([&] { return conn_->IsClosed(); }));
  gate.release();
  EXPECT_TRUE(testbroker::WaitUntil([&] { return l->Finished(); }));
  EXPECT_EQ(settled.load(), taken.load());
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(cap.Text(), "");
  l->Stop();
}

// Above its backlog bound the connection stops reading, which also stops it
// hearing the broker's heartbeats: that silence must not end the connection.
TEST_F(TopicTest, HoldingBackPastTheBacklogBoundKeepsTheConnectionAlive) {
  auto c = Connection::Open(broker_.url + "?heartbeat=1", "listener-heartbeat");
  ASSERT_TRUE(c) << c.error().Message();
  auto ch = (*c)->OpenChannel();
  ASSERT_TRUE(ch) << ch.error().Message();
  Gate gate;
  std::atomic<size_t> handled{0};
  GroupHandler handler = [&](std::span<const Delivery> group, Settler& settler) {
    if (handled == 0) gate.wait();
    for (size_t i = 0; i < group.size(); ++i) settler.Settle(i, {});
    handled += group.size();
  };
  auto l = ListenToPattern(*ch, exchange_, pattern, handler);
  ASSERT_TRUE(l) << l.error().Message();
  const std::string big(Connection::backlogBytes / 3, 'b');
  const int count = 5;
  for (int i = 0; i < count; ++i) publish(pattern, big);
  // Several heartbeat intervals with the connection holding back.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE((*c)->IsClosed());
  gate.release();
  EXPECT_TRUE(testbroker::WaitUntil([&] { return handled == static_cast<size_t>(count); }, 30s));
  EXPECT_FALSE((*c)->IsClosed());
  l->Stop();
}

}  // namespace
}  // namespace rabbit
