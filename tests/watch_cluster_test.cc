// Watch mode on a three-node RabbitMQ cluster, given every node's URL: when
// the node it is connected to stops, vessand moves to another node of its
// list and goes on consuming, and after a burst of events across the stop
// its snapshot equals a model that applies every event once, in order.
// The cluster is started once for this binary (testkit ClusterRun).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "rabbit/channel.h"
#include "rabbit/connection.h"
#include "rabbit/topic.h"
#include "store/reader.h"
#include "testkit/broker.h"
#include "testkit/http.h"
#include "testkit/process.h"
#include "tests/prom_text.h"

namespace {

using namespace std::chrono_literals;
using vessand::testing::FreeLoopbackPort;
using vessand::testing::HttpGet;
using vessand::testing::ParsePromText;
using vessand::testing::Process;
using vessand::testing::PromScrape;
using vessand::testing::Stream;
using vessand::testing::TempDir;

// The queue vessand consumes from: a durable one, replicated over the
// cluster, so that the stop may fall amid the burst and what is published
// while vessand moves waits for it. With the private queue ({} here), what is
// published while vessand has no consumer is lost, and the test then waits
// for each half of the burst to be applied and for the consumer to be back.
const std::string queueName = "vessand-cluster-test";
const std::vector<std::string> queueFlags = {"-queue", queueName};
const bool durableQueue = !queueFlags.empty();

constexpr auto startWait = 120s;
constexpr auto applyWait = 60s;
const std::string eventKey = "catalog.projection_published";

// SKU -> title: what the tenant's snapshot must hold.
using Model = std::map<std::string, std::string>;

// Event i of the burst, applied to model: it stores "v<i>" under one of 40
// SKUs, and every fifth event also deletes another one, so that only the
// order of application gives the model's result.
std::string nextEvent(int i, Model& model) {
  const std::string sku = fmt::format("K{:02}", i % 40);
  std::string payload = fmt::format(R"([{{"sku":"{}","title":"v{}"}})", sku, i);
  model[sku] = fmt::format("v{}", i);
  if (i % 5 == 4) {
    const std::string gone = fmt::format("K{:02}", (i * 7) % 40);
    if (gone != sku) {
      payload += fmt::format(R"(,{{"sku":"{}","deleted":true}})", gone);
      model.erase(gone);
    }
  }
  return fmt::format(R"({{"id":"e{}","meta":{{"tenant":"shop1"}},"payload":{}]}})", i, payload);
}

// How the tenant's snapshot differs from model; empty when it equals it.
std::string diff(const std::string& path, const Model& model) {
  auto r = store::ReadSnapshotFile(path);
  if (!r) return "no snapshot: " + std::string(r.error().Message());
  std::string out;
  if ((*r)->Len() != static_cast<int64_t>(model.size())) {
    out += fmt::format("{} items, the model has {}; ", (*r)->Len(), model.size());
  }
  for (const auto& [sku, title] : model) {
    auto p = (*r)->Get(sku);
    if (!p || p->Title != title) {
      out += fmt::format("{}: {} (want {}); ", sku, p ? p->Title : "missing", title);
    }
  }
  return out;
}

class WatchClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testbroker::ClusterRun::Start(VESSAND_BROKER_SCRIPT);
    if (!c) {
      setupError_ = new std::string(c.error().Message());
      return;
    }
    cluster_ = c->release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
    delete setupError_;
    setupError_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(cluster_) << *setupError_;
    exchange_ = "vessand-cluster-test-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    port_ = FreeLoopbackPort();
  }
  void TearDown() override {
    if (pubConn_) (void)pubConn_->Close();
    pubChannel_.reset();
    pubConn_.reset();
    if (proc_ && proc_->Running()) {
      proc_->Signal(SIGKILL);
      proc_->Wait(5s);
    }
    cluster_->StartStoppedNodes();
    const testbroker::Broker& any = cluster_->Get().nodes[0];
    (void)testbroker::Ctl(any, {"delete_exchange", exchange_});
    if (durableQueue) {
      (void)testbroker::Ctl(any, {"delete_queue", queueName});
      (void)testbroker::Ctl(any, {"delete_queue", rabbit::RejectedQueue(queueName)});
    }
  }

  const testbroker::Cluster& cluster() const { return cluster_->Get(); }
  std::string snapshot() const { return dir_.path() + "/out/shop1.bin"; }

  // vessand in watch mode on rabbit (a URL list), serving shop1 from no
  // items, with its metrics endpoint; waits until it consumes.
  void start(const std::string& rabbit) {
    std::vector<std::string> argv = {VESSAND_BIN,
                                     "-schemas",
                                     dir_.path() + "/none.json",
                                     "-out-dir",
                                     dir_.path() + "/out",
                                     "-tenants",
                                     "shop1",
                                     "-n",
                                     "0",
                                     "-rabbit",
                                     rabbit,
                                     "-exchange",
                                     exchange_,
                                     "-drain-grace",
                                     "50ms",
                                     "-probe-tick",
                                     "1h"};
    argv.insert(argv.end(), queueFlags.begin(), queueFlags.end());
    proc_ = Process::Start(argv, "", {"VESSAND_METRICS_ADDR=127.0.0.1:" + std::to_string(port_)});
    ASSERT_TRUE(proc_);
    ASSERT_TRUE(
        proc_->WaitForText(Stream::out, "watching \"catalog.projection_published\"", startWait))
        << proc_->Text(Stream::err);
    ASSERT_GE(consumingNode(), 0) << proc_->Text(Stream::err);
  }

  PromScrape scrape() {
    auto r = HttpGet("127.0.0.1", port_, "/metrics");
    return r.status == 200 ? ParsePromText(r.body) : PromScrape{};
  }
  // The node (0 to 2) vessand consumes from, once it does: read from its
  // metrics. -1 when it does not within the wait.
  int consumingNode(int other_than = -1) {
    static const std::regex node(R"re(^vessand_broker_node_info\{node="([^"]+)"\}$)re");
    int found = -1;
    testbroker::WaitUntil(
        [&] {
          PromScrape s = scrape();
          if (s.at("vessand_broker_consuming") != 1) return false;
          for (const auto& [series, value] : s.series) {
            std::smatch m;
            if (value == 1 && std::regex_match(series, m, node)) {
              found = cluster().NodeAt(m[1].str());
              return found >= 0 && found != other_than;
            }
          }
          return false;
        },
        applyWait);
    return found != other_than ? found : -1;
  }

  // Publishes through node n on a connection of the test's own, and waits
  // until the broker has routed every message (a declaration's answer comes
  // after the channel's earlier methods).
  void publish(int n, const std::vector<std::string>& bodies) {
    if (pubNode_ != n) {
      if (pubConn_) (void)pubConn_->Close();
      auto c = rabbit::Connection::Open(cluster().nodes[n].url, "vessand-cluster-publisher");
      ASSERT_TRUE(c) << c.error().Message();
      auto ch = (*c)->OpenChannel();
      ASSERT_TRUE(ch) << ch.error().Message();
      pubConn_ = *c;
      pubChannel_ = *ch;
      pubNode_ = n;
    }
    for (const auto& b : bodies) {
      base::Error err = pubChannel_->Publish(exchange_, eventKey, b);
      ASSERT_FALSE(err) << err.Message();
    }
    base::Error err = pubChannel_->ExchangeDeclare(exchange_, "topic", true, false, false);
    ASSERT_FALSE(err) << err.Message();
  }

  bool waitModel(const Model& model) {
    return testbroker::WaitUntil([&] { return diff(snapshot(), model).empty(); }, applyWait);
  }

  static testbroker::ClusterRun* cluster_;
  static std::string* setupError_;
  std::string exchange_;
  uint16_t port_ = 0;
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  std::shared_ptr<rabbit::Connection> pubConn_;
  std::shared_ptr<rabbit::Channel> pubChannel_;
  int pubNode_ = -1;
};

testbroker::ClusterRun* WatchClusterTest::cluster_ = nullptr;
std::string* WatchClusterTest::setupError_ = nullptr;

// Twice: the node vessand consumes from stops amid a burst, vessand moves
// on to another node of its list, and the burst ends applied once and in
// order. The first node is back (restarted) before the second one stops.
TEST_F(WatchClusterTest, ANodeThatStopsAmidABurstIsLeftForAnotherAndNoEventIsLost) {
  ASSERT_NO_FATAL_FAILURE(start(cluster().URLs()));
  Model model;
  int next = 0;
  auto burst = [&](int count) {
    std::vector<std::string> bodies;
    for (int i = 0; i < count; ++i) bodies.push_back(nextEvent(next++, model));
    return bodies;
  };

  int node = consumingNode();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}, stopping node {}", round, node + 1));
    const int publisher = (node + 1) % 3;
    ASSERT_NO_FATAL_FAILURE(publish(publisher, burst(300)));
    if (!durableQueue) {
      ASSERT_TRUE(waitModel(model)) << diff(snapshot(), model);
    }
    ASSERT_FALSE(cluster_->StopNode(node + 1));
    if (!durableQueue) {
      const int moved = consumingNode(node);
      ASSERT_GE(moved, 0) << proc_->Text(Stream::err);
    }
    ASSERT_NO_FATAL_FAILURE(publish(publisher, burst(300)));
    ASSERT_TRUE(waitModel(model)) << diff(snapshot(), model) << proc_->Text(Stream::err);

    const int now = consumingNode(node);
    ASSERT_GE(now, 0);
    const std::string from = cluster().nodes[node].url, to = cluster().nodes[now].url;
    auto hostPort = [](const std::string& url) {
      return url.substr(url.find('@') + 1, url.rfind('/') - url.find('@') - 1);
    };
    EXPECT_TRUE(proc_->WaitForText(
        Stream::err, fmt::format("rabbit: connection vessand to {} lost: ", hostPort(from)),
        applyWait));
    EXPECT_TRUE(proc_->WaitForText(
        Stream::err, fmt::format("rabbit: connection vessand re-established to {}", hostPort(to)),
        applyWait));
    ASSERT_FALSE(cluster_->StartNode(node + 1));
    node = now;
  }
  EXPECT_EQ(proc_->Text(Stream::err).find("Error processing"), std::string::npos)
      << proc_->Text(Stream::err);
  EXPECT_EQ(proc_->Text(Stream::out).find("guest:guest"), std::string::npos);
  proc_->Signal(SIGTERM);
  EXPECT_TRUE(proc_->Wait(15s));
  EXPECT_EQ(proc_->exitCode(), 0);
}

// A URL that does not parse, among good ones, is a node whose dial fails:
// logged with its place in the list, and the next URL serves. Its password
// shows nowhere.
TEST_F(WatchClusterTest, AURLThatDoesNotParseIsSkippedForTheNext) {
  const std::string node2 = cluster().nodes[1].url;
  ASSERT_NO_FATAL_FAILURE(start("amqp://guest:s3cret@127.0.0.1:notaport/," + node2));
  EXPECT_EQ(consumingNode(), 1);
  const std::string shown = "amqp://guest:xxxxx@" + node2.substr(node2.find('@') + 1);
  EXPECT_NE(proc_->Text(Stream::out)
                .find("connecting to RabbitMQ: amqp://guest:xxxxx@127.0.0.1:notaport/," + shown +
                      " (exchange=" + exchange_ + ")\n"),
            std::string::npos)
      << proc_->Text(Stream::out);
  EXPECT_NE(proc_->Text(Stream::err).find("rabbit: dial for vessand to URL #1 failed: "),
            std::string::npos)
      << proc_->Text(Stream::err);
  Model model;
  ASSERT_NO_FATAL_FAILURE(publish(2, {nextEvent(0, model)}));
  EXPECT_TRUE(waitModel(model)) << diff(snapshot(), model);
  EXPECT_EQ(proc_->Text(Stream::out).find("s3cret"), std::string::npos) << proc_->Text(Stream::out);
  EXPECT_EQ(proc_->Text(Stream::err).find("s3cret"), std::string::npos) << proc_->Text(Stream::err);
}

}  // namespace
