// The topic listener on a durable queue, against the private test broker:
// what is given back for a retry comes again in order, nothing overtakes it,
// the queue outlives whatever consumed it, and a queue that exists with other
// arguments is refused by name.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rabbit/listener_test_fixture.h"
#include "rabbit/topic.h"
#include "testkit/broker.h"

namespace rabbit {
namespace {

using namespace std::chrono_literals;
using testbroker::StderrCapture;

const std::string pattern = "catalog.projection_published";

class DurableTopicTest : public ListenerTest {
 public:
  void SetUp() override {
    ListenerTest::SetUp();
    queue_ = fmt::format("vq.{}.{}", testName(), ::getpid());
  }
  void TearDown() override {
    (void)testbroker::Ctl(broker_, {"delete_queue", queue_});
    (void)testbroker::Ctl(broker_, {"delete_queue", RejectedQueue(queue_)});
    (void)testbroker::Ctl(broker_, {"delete_exchange", exchange_});
  }

  void publish(const std::string& body) { EXPECT_FALSE(pub_->Publish(exchange_, pattern, body)); }
  // Messages ready and unacknowledged in queue, or "" when there is none.
  std::string counts(const std::string& queue) {
    auto rows =
        testbroker::List(broker_, "queues", {"name", "messages_ready", "messages_unacknowledged"});
    EXPECT_TRUE(rows) << rows.error().Message();
    for (auto& r : rows.value_or(std::vector<std::vector<std::string>>{})) {
      if (r[0] == queue) return r[1] + " " + r[2];
    }
    return "";
  }
  DurableQueue durable(std::shared_ptr<RetryDelay> delay = std::make_shared<RetryDelay>(10ms,
                                                                                        40ms)) {
    return DurableQueue{queue_, std::move(delay)};
  }

  std::string queue_;
};

// Accepts every body in order, except that a body listed in failures is
// given back as many times as listed, and with it every later body of the
// same group: one tenant whose write failed, as the command's handler does.
// Records what it accepted.
struct OneTenant {
  std::mutex mu;
  std::vector<std::string> accepted;
  std::map<std::string, int> failures;

  GroupHandler handler() {
    return [this](std::span<const Delivery> group, Settler& settler) {
      std::lock_guard lk(mu);
      bool failing = false;
      for (size_t i = 0; i < group.size(); ++i) {
        if (auto f = failures.find(group[i].body); f != failures.end() && f->second > 0) {
          f->second--;
          failing = true;
        }
        if (failing) {
          settler.Retry(i, base::Errorf("disk full under {}", group[i].body));
        } else {
          accepted.push_back(group[i].body);
          settler.Settle(i, {});
        }
      }
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return accepted.size();
  }
};

// A delivery given back after a passing failure comes again before anything
// that was behind it, and every delivery is accepted exactly once and in
// publishing order, although a channel's worth of deliveries (prefetched and
// on their way) goes back with it, three times in a row, then once more
// later. The delay grows while failures follow each other, and starts over
// after a success.
TEST_F(DurableTopicTest, ReturnedDeliveriesComeBackInOrderAndNothingOvertakesThem) {
  StderrCapture cap;
  OneTenant rec;
  rec.failures = {{"m010", 3}, {"m150", 1}};
  auto delay = std::make_shared<RetryDelay>(10ms, 40ms);
  std::vector<std::string> expected;
  // Queued before anyone consumes, so that groups are full and deliveries
  // are in flight when the first one fails.
  auto firstChannel = channel();
  auto first = ListenToPattern(firstChannel, exchange_, pattern, rec.handler(), {4, 1 << 20}, {},
                               durable(delay));
  ASSERT_TRUE(first) << first.error().Message();
  first->Stop();
  ASSERT_FALSE(firstChannel->Close());
  for (int i = 0; i < 200; ++i) {
    expected.push_back(fmt::format("m{:03}", i));
    publish(expected.back());
  }

  // Binds again each time the listener gave back, as the command does.
  std::mutex mu;
  std::vector<Listener> listeners{*first};
  std::atomic<int> rebinds{0};
  std::function<void()> bind = [&] {
    std::lock_guard lk(mu);
    ListenHooks hooks;
    hooks.after = listeners;
    hooks.onReturned = [&] {
      rebinds++;
      // Off the dispatch thread, like the reconnect loop.
      std::thread(bind).detach();
    };
    auto l = ListenToPattern(channel(), exchange_, pattern, rec.handler(), {4, 1 << 20}, hooks,
                             durable(delay));
    ASSERT_TRUE(l) << l.error().Message();
    listeners.push_back(*l);
  };
  bind();
  ASSERT_TRUE(testbroker::WaitUntil([&] { return rec.count() >= expected.size(); }, 30s))
      << rec.count();
  std::this_thread::sleep_for(200ms);  // anything applied twice would show now
  {
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.accepted, expected);
  }
  EXPECT_EQ(rebinds, 4);
  std::vector<std::string> firstLines;  // of each return: the failed delivery's
  for (const std::string& l : cap.Lines("Returning pattern message to the queue for a retry in ")) {
    if (l.find("m010") != std::string::npos || l.find("m150") != std::string::npos) {
      firstLines.push_back(l.substr(l.find("retry in ")));
    }
  }
  EXPECT_EQ(firstLines,
            (std::vector<std::string>{
                "retry in 10ms: disk full under m010", "retry in 20ms: disk full under m010",
                "retry in 40ms: disk full under m010", "retry in 10ms: disk full under m150"}))
      << cap.Text();
  EXPECT_EQ(cap.Lines("Error processing pattern message").size(), 0u) << cap.Text();
  EXPECT_TRUE(testbroker::WaitUntil([&] { return counts(queue_) == "0 0"; })) << counts(queue_);
  std::lock_guard lk(mu);
  for (Listener& l : listeners) l.Stop();
}

// What the broker publishes while nobody consumes waits in the queue, and a
// listener that follows one whose channel the broker closed leaves the
// queue as it is: a private queue would be deleted then, a durable one
// never.
TEST_F(DurableTopicTest, TheQueueOutlivesItsConsumers) {
  OneTenant rec;
  auto ch = channel();
  auto l = ListenToPattern(ch, exchange_, pattern, rec.handler(), {}, {}, durable());
  ASSERT_TRUE(l) << l.error().Message();
  publish("seen");
  ASSERT_TRUE(testbroker::WaitUntil([&] { return rec.count() == 1; }));
  (void)ch->Ack(424242);  // the broker closes the channel for that
  ASSERT_TRUE(testbroker::WaitUntil([&] { return l->Finished(); }));
  ASSERT_EQ(l->End()->kind, StreamEnd::Kind::channelClosed);
  publish("while nobody consumes");
  ASSERT_TRUE(testbroker::WaitUntil([&] { return counts(queue_) == "1 0"; })) << counts(queue_);

  ListenHooks next;
  next.after = {*l};
  auto again = ListenToPattern(channel(), exchange_, pattern, rec.handler(), {}, next, durable());
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(testbroker::WaitUntil([&] { return rec.count() == 2; }));
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.accepted, (std::vector<std::string>{"seen", "while nobody consumes"}));
  again->Stop();
}

// A rejected delivery goes to the rejected queue as it came; the stream
// goes on.
TEST_F(DurableTopicTest, ARejectedDeliveryLandsInTheRejectedQueueIntact) {
  std::atomic<int> seen{0};
  Handler h = [&](const Delivery& d) -> base::Error {
    seen++;
    if (d.body.starts_with("bad")) return base::Errorf("cannot use it");
    return {};
  };
  auto l = ListenToPattern(channel(), exchange_, pattern, h, {}, {}, durable());
  ASSERT_TRUE(l) << l.error().Message();
  const std::string bad = "bad \x01 body {\"with\": \"bytes\"}\xff";
  publish(bad);
  publish("good");
  ASSERT_TRUE(testbroker::WaitUntil([&] { return seen == 2; }));
  EXPECT_TRUE(testbroker::WaitUntil([&] { return counts(RejectedQueue(queue_)) == "1 0"; }))
      << counts(RejectedQueue(queue_));
  auto consumer = channel();
  auto stream = consumer->Consume(RejectedQueue(queue_), "", /*autoAck=*/true, false, false);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto d = (*stream)->Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, bad);
  l->Stop();
}

// A queue that exists with other arguments than the listener's (here a
// classic one) is refused, naming the queue and giving the broker's reason;
// nothing is started, and the queue is left as it was.
TEST_F(DurableTopicTest, AQueueWithOtherArgumentsIsRefusedByName) {
  struct Case {
    const char* what;
    std::string name;
  };
  const Case cases[] = {{"the queue", queue_}, {"its rejected queue", RejectedQueue(queue_)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    ASSERT_TRUE(channel()->QueueDeclare(c.name, true, false, false));
    OneTenant rec;
    auto l = ListenToPattern(channel(), exchange_, pattern, rec.handler(), {}, {}, durable());
    ASSERT_FALSE(l);
    EXPECT_TRUE(base::Is(l.error(), ErrQueueMismatch)) << l.error().Message();
    const std::string msg(l.error().Message());
    EXPECT_TRUE(msg.starts_with("queue \"" + c.name + "\" exists with other arguments: ")) << msg;
    EXPECT_NE(msg.find("PRECONDITION_FAILED"), std::string::npos) << msg;
    EXPECT_EQ(counts(c.name), "0 0");
  }
}

}  // namespace
}  // namespace rabbit
