// Watch mode on a durable queue (-queue), against the private test broker:
// events that can never be applied are kept, as they came, in the queue's
// rejected queue while the stream goes on; an event whose snapshot write
// fails for a passing cause is retried until it applies, in order with the
// tenant's later events; events published while vessand is down wait for
// it; and a queue that exists with other arguments ends the process.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rabbit/channel.h"
#include "rabbit/connection.h"
#include "rabbit/topic.h"
#include "testkit/broker.h"
#include "testkit/process.h"
#include "tests/watch_fixture.h"

namespace {

using namespace std::chrono_literals;
using vessand::testing::lineWait;
using vessand::testing::Process;
using vessand::testing::Stream;
using vessand::testing::vessandArgv;

// The lines of stream s that contain needle.
std::vector<std::string> linesWith(const Process& p, Stream s, const std::string& needle) {
  std::vector<std::string> out = p.Lines(s);
  std::erase_if(out, [&](const std::string& l) { return l.find(needle) == std::string::npos; });
  return out;
}

std::string store(std::string_view tenant, std::string_view sku, std::string_view title) {
  return fmt::format(R"({{"meta":{{"tenant":"{}"}},"payload":[{{"sku":"{}","title":"{}"}}]}})",
                     tenant, sku, title);
}

class WatchQueueTest : public vessand::testing::WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    static std::atomic<int> n{0};
    queue_ = fmt::format("vessand-queue-test-{}-{}", ::getpid(), n++);
  }
  void TearDown() override {
    consumer_.reset();
    if (conn_) (void)conn_->Close();
    WatchTest::TearDown();
    (void)testbroker::Ctl(broker_, {"delete_queue", queue_});
    (void)testbroker::Ctl(broker_, {"delete_queue", rabbit::RejectedQueue(queue_)});
  }

  std::shared_ptr<rabbit::Channel> channel() {
    if (!conn_) {
      auto c = rabbit::Connection::Open(broker_.url, "vessand-queue-test");
      EXPECT_TRUE(c) << c.error().Message();
      if (!c) return nullptr;
      conn_ = *c;
    }
    auto ch = conn_->OpenChannel();
    EXPECT_TRUE(ch) << ch.error().Message();
    return ch ? *ch : nullptr;
  }

  // Messages ready in queue ("" when there is no such queue).
  std::string ready(const std::string& queue) {
    auto rows = testbroker::List(broker_, "queues", {"name", "messages_ready"});
    EXPECT_TRUE(rows) << rows.error().Message();
    for (auto& r : rows.value_or(std::vector<std::vector<std::string>>{})) {
      if (r[0] == queue) return r[1];
    }
    return "";
  }

  // Takes n messages off the rejected queue, in order.
  std::vector<std::string> takeRejected(size_t n) {
    consumer_ = channel();
    auto stream =
        consumer_->Consume(rabbit::RejectedQueue(queue_), "", /*autoAck=*/true, false, false);
    EXPECT_TRUE(stream) << stream.error().Message();
    std::vector<std::string> bodies;
    while (stream && bodies.size() < n) {
      auto d = (*stream)->Next();
      if (!d) break;
      bodies.push_back(d->body);
    }
    return bodies;
  }

  std::string queue_;
  std::shared_ptr<rabbit::Connection> conn_;
  std::shared_ptr<rabbit::Channel> consumer_;
};

// A bad envelope, a bad payload and a batch with an SKU no snapshot can store
// are rejected with the usual line and land in the rejected queue byte for
// byte; the tenant's next event still applies (the unstorable SKU was never
// taken in, so it holds nothing back).
TEST_F(WatchQueueTest, PoisonEventsLandInTheRejectedQueueIntactAndTheStreamGoesOn) {
  start("shop1", {"-queue", queue_});
  const std::vector<std::string> poison = {
      "not json at all \x01",
      R"({"meta":{"tenant":"shop1"},"payload":{"sku":"not a list"}})",
      store("shop1", std::string(40, 'L'), "too long an SKU"),
  };
  for (const std::string& body : poison) publish(body);
  publish(store("shop1", "C1", "after the poison"));
  ASSERT_TRUE(waitTitle("shop1", "C1", "after the poison")) << proc_->Text(Stream::err);
  ASSERT_TRUE(testbroker::WaitUntil([&] { return ready(rabbit::RejectedQueue(queue_)) == "3"; }))
      << ready(rabbit::RejectedQueue(queue_)) << "\n"
      << proc_->Text(Stream::err);
  EXPECT_EQ(takeRejected(3), poison);

  const auto lines = proc_->Lines(Stream::err);
  ASSERT_EQ(lines.size(), 3u) << proc_->Text(Stream::err);
  EXPECT_NE(lines[0].find(" Error processing pattern message: decode event: "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" Error processing pattern message: decode payload as "
                          "[]ProjectionUpdate: "),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" Error processing pattern message: rebuild shop1: append " +
                          std::string(40, 'L') + ": catalog: SKU longer than 32 bytes"),
            std::string::npos)
      << lines[2];
  shutDown(SIGTERM, "terminated");
}

// A directory where the snapshot's temporary file goes makes every write of
// the tenant fail. The event is given back and retried after 1s, 2s...; a
// later event of the same tenant, published meanwhile, never lands before
// it; once the directory is gone both apply, in order, and nothing was
// rejected. The other tenant is not held up.
TEST_F(WatchQueueTest, AFailedWriteIsRetriedUntilItAppliesAndKeepsTheTenantsOrder) {
  start("shop1,shop2", {"-queue", queue_});
  const std::string blocker = snapshot("shop1") + ".tmp";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
  publish(store("shop1", "C1", "first"));
  auto line = proc_->WaitForText(Stream::err, "Returning pattern message to the queue", lineWait);
  ASSERT_TRUE(line) << proc_->Text(Stream::err);
  EXPECT_NE(line->find("for a retry in 1s: rebuild shop1: snapshot write "), std::string::npos)
      << *line;
  publish(store("shop1", "C1", "second"));
  publish(store("shop1", "C2", "second too"));
  publish(store("shop2", "C1", "other tenant"));
  // Retried (with the later events behind it) and failing again.
  ASSERT_TRUE(proc_->WaitForText(Stream::err, "for a retry in 2s: rebuild shop1", lineWait))
      << proc_->Text(Stream::err);
  EXPECT_EQ(titleOf("shop1", "C1"), std::nullopt);
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);

  ASSERT_TRUE(waitTitle("shop1", "C2", "second too")) << proc_->Text(Stream::err);
  EXPECT_EQ(titleOf("shop1", "C1"), "second");
  EXPECT_TRUE(waitTitle("shop2", "C1", "other tenant"));
  EXPECT_EQ(linesWith(*proc_, Stream::err, "Error processing pattern message").size(), 0u)
      << proc_->Text(Stream::err);
  EXPECT_EQ(ready(rabbit::RejectedQueue(queue_)), "0");
  EXPECT_TRUE(testbroker::WaitUntil([&] { return ready(queue_) == "0"; }));
  shutDown(SIGTERM, "terminated");
}

// The queue outlives the process: what is published while vessand is down
// is applied when it starts again.
TEST_F(WatchQueueTest, EventsPublishedWhileStoppedApplyAtTheNextStart) {
  start("shop1", {"-queue", queue_});
  shutDown(SIGTERM, "terminated");
  publish(store("shop1", "C1", "while down"));
  ASSERT_TRUE(testbroker::WaitUntil([&] { return ready(queue_) == "1"; }));
  start("shop1", {"-queue", queue_});
  EXPECT_TRUE(waitTitle("shop1", "C1", "while down")) << proc_->Text(Stream::err);
  shutDown(SIGTERM, "terminated");
}

// A queue of that name declared by someone else with other arguments (here
// a classic queue) is fatal at the first binding: the line names the queue
// and gives the broker's reason, and the queue is left alone.
TEST_F(WatchQueueTest, AQueueWithOtherArgumentsIsFatal) {
  ASSERT_TRUE(channel()->QueueDeclare(queue_, true, false, false));
  proc_ = Process::Start(
      vessandArgv(dir_.path(), {"-tenants", "shop1", "-n", "5", "-rabbit", broker_.url, "-exchange",
                                exchange_, "-probe-tick", "1h", "-queue", queue_}),
      "", env_);
  ASSERT_TRUE(proc_);
  ASSERT_TRUE(proc_->Wait(vessand::testing::startWait)) << proc_->Text(Stream::err);
  EXPECT_EQ(proc_->exitCode(), 1);
  auto fatal = linesWith(*proc_, Stream::err, "FATAL: ");
  ASSERT_EQ(fatal.size(), 1u) << proc_->Text(Stream::err);
  EXPECT_TRUE(fatal[0].starts_with("FATAL: queue \"" + queue_ + "\" exists with other arguments: "))
      << fatal[0];
  EXPECT_NE(fatal[0].find("PRECONDITION_FAILED"), std::string::npos) << fatal[0];
  EXPECT_EQ(proc_->Text(Stream::out).find("watching"), std::string::npos);
  EXPECT_EQ(ready(queue_), "0");
}

}  // namespace
