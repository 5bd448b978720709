// Watch mode under bursts: events published back to back, so that they pile
// up in the process while earlier ones are applied and may be handled
// together. However they are grouped, each delivery must end as it would
// alone: a bad event is rejected with its own line and costs its neighbours
// nothing, a failed write rejects exactly that tenant's deliveries, the last
// update of an SKU wins, and nothing stays unsettled in the broker. A signal
// amid a burst leaves a whole snapshot, and a backlog of big events must not
// be buffered in memory without bound.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rabbit/channel.h"
#include "rabbit/connection.h"
#include "store/reader.h"
#include "testkit/broker.h"
#include "testkit/process.h"
#include "tests/watch_fixture.h"

namespace {

using namespace std::chrono_literals;
using vessand::testing::lineWait;
using vessand::testing::Stream;

const std::string eventKey = "catalog.projection_published";

// An event routed to tenant by its metadata, with the payload's JSON text.
std::string event(std::string_view tenant, std::string_view payload) {
  return fmt::format(R"({{"id":"burst","meta":{{"tenant":"{}"}},"payload":{}}})", tenant, payload);
}
// An event that stores one item.
std::string store(std::string_view tenant, std::string_view sku, std::string_view title) {
  return event(tenant, fmt::format(R"([{{"sku":"{}","title":"{}"}}])", sku, title));
}

// The message of an "Error processing pattern message: " log line, or
// nothing for any other line.
std::optional<std::string> rejection(const std::string& line) {
  static const std::regex logged(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error processing pattern message: (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, logged)) return std::nullopt;
  return m[1].str();
}

// Peak resident set size of a live process in KiB (VmHWM), or -1.
long peakRssKiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

class WatchBurstTest : public vessand::testing::WatchTest {
 protected:
  void TearDown() override {
    if (pubConn_) (void)pubConn_->Close();
    pubChannel_.reset();
    pubConn_.reset();
    WatchTest::TearDown();
  }

  // Publishes on a connection of the test's own. amqp-publish costs a
  // process per message, which spaces events so far apart that each would
  // be handled alone.
  void send(const std::string& body) {
    if (!pubChannel_) {
      auto c = rabbit::Connection::Open(broker_.url, "vessand-burst-publisher");
      ASSERT_TRUE(c) << c.error().Message();
      auto ch = (*c)->OpenChannel();
      ASSERT_TRUE(ch) << ch.error().Message();
      pubConn_ = *c;
      pubChannel_ = *ch;
    }
    base::Error err = pubChannel_->Publish(exchange_, eventKey, body);
    ASSERT_FALSE(err) << err.Message();
  }
  // Publishing waits for nothing, but a declaration waits for the broker's
  // answer, and the broker handles a channel's methods in order: once it
  // answers, every message sent before has been routed to the queue.
  void flush() {
    base::Error err = pubChannel_->ExchangeDeclare(exchange_, "topic", true, false, false);
    ASSERT_FALSE(err) << err.Message();
  }
  void publishBurst(const std::vector<std::string>& bodies) {
    for (const auto& b : bodies) ASSERT_NO_FATAL_FAILURE(send(b));
    ASSERT_NO_FATAL_FAILURE(flush());
  }

  // Waits until the consumer's queue holds nothing: no message ready and none
  // delivered but still unsettled.
  bool waitDrained() {
    return testbroker::WaitUntil(
        [&] {
          auto qs = exclusiveQueues();
          return qs.size() == 1 && qs[0][1] == "0" && qs[0][2] == "0";
        },
        60s);
  }
  bool waitErrLines(size_t n) {
    return testbroker::WaitUntil([&] { return proc_->Lines(Stream::err).size() >= n; }, 60s);
  }

  // The messages of every line on standard error, each of which must be a
  // rejection's log line.
  std::vector<std::string> rejections() {
    std::vector<std::string> msgs;
    for (const auto& l : proc_->Lines(Stream::err)) {
      auto m = rejection(l);
      EXPECT_TRUE(m) << "not a rejection: " << l;
      msgs.push_back(m.value_or(l));
    }
    return msgs;
  }

  // Each SKU of want with its title in the tenant's current snapshot.
  void expectTitles(const std::string& tenant, const std::map<std::string, std::string>& want) {
    auto r = store::ReadSnapshotFile(snapshot(tenant));
    ASSERT_TRUE(r) << r.error().Message();
    for (const auto& [sku, title] : want) {
      auto p = (*r)->Get(sku);
      ASSERT_TRUE(p) << tenant << " lacks " << sku;
      EXPECT_EQ(p->Title, title) << tenant << " " << sku;
    }
  }

  std::shared_ptr<rabbit::Connection> pubConn_;
  std::shared_ptr<rabbit::Channel> pubChannel_;
};

TEST_F(WatchBurstTest, BadEventsAmidABurstAreRejectedAloneAndTheRestApplies) {
  // Big enough that a rewrite takes a while, so the burst queues up behind it.
  start("shop1,shop2", {"-n", "20000"});
  std::vector<std::string> burst;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 50; i++) {
    // Even updates have SKUs of their own, so each must show; odd ones take
    // turns on three SKUs, so only the last of each may show.
    std::string sku = i % 2 == 0 ? fmt::format("U{:02}", i) : fmt::format("S{}", i % 3);
    std::string title = fmt::format("v{}", i);
    burst.push_back(store("shop1", sku, title));
    want[sku] = title;
    if (i == 20) burst.push_back("not json");
    if (i == 25) burst.push_back(event("shop1", R"({"sku":"X1","title":"not a batch"})"));
    // Not served: acknowledged unseen, bad payload and all.
    if (i == 30) burst.push_back(event("nobody", R"("garbage")"));
  }
  ASSERT_NO_FATAL_FAILURE(publishBurst(burst));
  ASSERT_TRUE(waitTitle("shop1", "S1", "v49"));
  ASSERT_TRUE(waitDrained()) << proc_->Text(Stream::err);

  auto msgs = rejections();
  ASSERT_EQ(msgs.size(), 2u) << proc_->Text(Stream::err);
  EXPECT_TRUE(msgs[0].starts_with("decode event: ")) << msgs[0];
  EXPECT_TRUE(msgs[1].starts_with("decode payload as []ProjectionUpdate: ")) << msgs[1];
  expectTitles("shop1", want);
  EXPECT_FALSE(titleOf("shop1", "X1"));
  EXPECT_EQ(titleOf("shop2", "B0000001"), "Item 0000001");
  EXPECT_FALSE(titleOf("shop2", "U00"));

  // Rejected means gone: once a later event is through, nothing came back.
  publish(store("shop1", "Z1", "after"));
  ASSERT_TRUE(waitTitle("shop1", "Z1", "after"));
  EXPECT_EQ(proc_->Lines(Stream::err).size(), 2u) << proc_->Text(Stream::err);
  shutDown(SIGTERM, "terminated");
}

TEST_F(WatchBurstTest, AFailedWriteRejectsEachOfThatTenantsDeliveriesAndNoOtherTenants) {
  start("shop1,shop2", {"-n", "20000"});
  // A directory where shop2's temporary file goes makes every write of shop2
  // fail (as root an unwritable directory would not).
  const std::string blocker = snapshot("shop2") + ".tmp";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);

  std::vector<std::string> burst;
  std::map<std::string, std::string> want1, want2;
  for (int i = 0; i < 36; i++) {
    if (i % 3 == 1) {
      std::string sku = fmt::format("Q{:02}", i), title = fmt::format("w{}", i);
      burst.push_back(store("shop2", sku, title));
      want2[sku] = title;
    } else {
      std::string sku = fmt::format("P{:02}", i), title = fmt::format("v{}", i);
      burst.push_back(store("shop1", sku, title));
      want1[sku] = title;
    }
  }
  ASSERT_NO_FATAL_FAILURE(publishBurst(burst));
  ASSERT_TRUE(waitTitle("shop1", "P35", "v35"));
  ASSERT_TRUE(waitErrLines(want2.size())) << proc_->Text(Stream::err);
  ASSERT_TRUE(waitDrained()) << proc_->Text(Stream::err);

  auto msgs = rejections();
  ASSERT_EQ(msgs.size(), want2.size()) << proc_->Text(Stream::err);
  for (const auto& m : msgs) {
    EXPECT_TRUE(m.starts_with("rebuild shop2: snapshot write " + snapshot("shop2") + ": ")) << m;
  }
  expectTitles("shop1", want1);
  // shop2 keeps serving its last good snapshot.
  EXPECT_EQ(titleOf("shop2", "B0000001"), "Item 0000001");
  EXPECT_FALSE(titleOf("shop2", "Q01"));

  // The failed deliveries' updates stayed in shop2's items: the next write
  // that succeeds carries them. It also shows that none came back.
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  publish(store("shop2", "Z2", "after"));
  ASSERT_TRUE(waitTitle("shop2", "Z2", "after"));
  expectTitles("shop2", want2);
  EXPECT_EQ(proc_->Lines(Stream::err).size(), want2.size()) << proc_->Text(Stream::err);
  shutDown(SIGTERM, "terminated");
}

TEST_F(WatchBurstTest, AnOverLongSKUFailsEveryRebuildUntilABatchDeletesIt) {
  start("shop1", {"-n", "20000"});
  const std::string longSKU = "LONG-" + std::string(28, 'x');
  ASSERT_EQ(longSKU.size(), 33u);
  std::vector<std::string> burst;
  // A few updates ahead, so that the five behind them arrive while one is
  // written.
  for (int i = 0; i < 3; i++) burst.push_back(store("shop1", "F1", fmt::format("f{}", i)));
  // Written; failed; failed too (the long SKU is still there); written
  // (it deletes the long SKU); written.
  burst.push_back(store("shop1", "A1", "a"));
  burst.push_back(store("shop1", longSKU, "too long"));
  burst.push_back(store("shop1", "B1", "b"));
  burst.push_back(event("shop1", fmt::format(R"([{{"sku":"{}","deleted":true}}])", longSKU)));
  burst.push_back(store("shop1", "C1", "c"));
  ASSERT_NO_FATAL_FAILURE(publishBurst(burst));
  ASSERT_TRUE(waitTitle("shop1", "C1", "c"));
  ASSERT_TRUE(waitDrained()) << proc_->Text(Stream::err);

  auto msgs = rejections();
  const std::string tooLong =
      "rebuild shop1: append " + longSKU + ": catalog: SKU longer than 32 bytes";
  EXPECT_EQ(msgs, std::vector<std::string>(2, tooLong)) << proc_->Text(Stream::err);
  // B1 stayed in the items after its rebuild failed; a later one wrote it.
  expectTitles("shop1", {{"F1", "f2"}, {"A1", "a"}, {"B1", "b"}, {"C1", "c"}});
  EXPECT_FALSE(titleOf("shop1", longSKU));
  shutDown(SIGINT, "interrupt");
}

// One event larger than the backlog bound (64 MiB; the broker takes up to
// 128 MiB) is taken whole, and the events behind it follow: no stall, none
// lost, and the stop afterwards is prompt.
TEST_F(WatchBurstTest, AnEventAboveTheBacklogBoundIsTakenAndTheEventsBehindItFollow) {
  start("shop1");
  // 70 MiB, nearly all of it a member nobody reads.
  std::string big = R"({"meta":{"tenant":"shop1"},"pad":")";
  big.append(size_t{70} << 20, 'x');
  big += R"(","payload":[{"sku":"L1","title":"large"}]})";
  ASSERT_NO_FATAL_FAILURE(send(big));
  big = std::string();
  std::vector<std::string> small;
  for (int i = 0; i < 5; i++) small.push_back(store("shop1", fmt::format("A{}", i), "after"));
  ASSERT_NO_FATAL_FAILURE(publishBurst(small));
  ASSERT_TRUE(testbroker::WaitUntil([&] { return titleOf("shop1", "A4") == "after"; }, 90s))
      << proc_->Text(Stream::err);
  ASSERT_TRUE(waitDrained()) << proc_->Text(Stream::err);
  expectTitles("shop1", {{"L1", "large"},
                         {"A0", "after"},
                         {"A1", "after"},
                         {"A2", "after"},
                         {"A3", "after"},
                         {"A4", "after"}});
  EXPECT_TRUE(proc_->Lines(Stream::err).empty()) << proc_->Text(Stream::err);
  const auto t0 = std::chrono::steady_clock::now();
  shutDown(SIGTERM, "terminated");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
}

struct SignalCase {
  int sig;
  const char* name;
};

class WatchBurstSignalTest : public WatchBurstTest,
                             public ::testing::WithParamInterface<SignalCase> {};

TEST_P(WatchBurstSignalTest, ASignalAmidABurstLeavesAWholeSnapshot) {
  const auto [sig, name] = GetParam();
  // Enough events, and a tenant big enough, that the burst takes several
  // rewrites however they are grouped, so the signal lands amid them.
  constexpr int n = 1000;
  constexpr int base = 100000;
  start("shop1", {"-n", std::to_string(base)});
  // Event i adds N<i>; applied in order and whole, they leave a prefix.
  std::vector<std::string> burst;
  for (int i = 0; i < n; i++)
    burst.push_back(store("shop1", fmt::format("N{:04}", i), fmt::format("t{}", i)));
  ASSERT_NO_FATAL_FAILURE(publishBurst(burst));
  ASSERT_TRUE(waitTitle("shop1", "N0000", "t0"));
  std::string line = shutDown(sig, name);

  const std::regex summary(fmt::format(
      R"(^received signal {}; shutting down \(rebuilds=(\d+) probes=\d+ misses=\d+\)$)", name));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, summary)) << line;

  auto r = store::ReadSnapshotFile(snapshot("shop1"));
  ASSERT_TRUE(r) << r.error().Message();
  int applied = 0;
  while (applied < n && (*r)->Get(fmt::format("N{:04}", applied))) applied++;
  for (int i = 0; i < n; i++) {
    auto p = (*r)->Get(fmt::format("N{:04}", i));
    if (i < applied) {
      ASSERT_TRUE(p);
      EXPECT_EQ(p->Title, fmt::format("t{}", i));
    } else {
      EXPECT_FALSE(p) << "N" << i << " present after N" << applied << " missing";
    }
  }
  EXPECT_EQ((*r)->Len(), base + applied);
  // The start-up rebuild and at least the first event counted; never more
  // than the events whose updates reached the file.
  EXPECT_GE(std::stoi(m[1].str()), 2) << line;
  EXPECT_LE(std::stoi(m[1].str()), 1 + applied) << line;
  // The write in progress finished; none was cut off.
  EXPECT_FALSE(std::filesystem::exists(snapshot("shop1") + ".tmp"));
  for (const auto& l : proc_->Lines(Stream::err)) EXPECT_FALSE(rejection(l)) << l;
  std::cout << "[          ] " << name << ": " << applied << " of " << n
            << " events written before exit\n";
}

INSTANTIATE_TEST_SUITE_P(Signals, WatchBurstSignalTest,
                         ::testing::Values(SignalCase{SIGINT, "interrupt"},
                                           SignalCase{SIGTERM, "terminated"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A backlog of big events is held back (by the prefetch limit and by not
// reading the socket), not buffered: a process with thirty waiting needs
// little more memory than one that gets a single one.
TEST_F(WatchBurstTest, ABacklogOfBigEventsIsNotBufferedWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator and shadow memory are not the process's own
  // figures, and it runs many times slower over 1.8 GB of events.
  GTEST_SKIP() << "peak memory is not measured under a sanitizer";
#endif
  constexpr int items = 200000;
  constexpr int events = 30;
  const std::string pad(260, 'x');
  auto title = [&](int round) { return fmt::format("r{:02} {}", round, pad); };
  // One event of about 59 MB: the same SKUs every round, so the items do not
  // grow, with the round in every title. Built once; each round only patches
  // its number in, so that the test publishes far faster than the process
  // can apply.
  std::string body;
  std::vector<size_t> roundAt;
  {
    std::string payload = "[";
    payload.reserve(size_t{items} * 300);
    for (int i = 0; i < items; i++) {
      if (i > 0) payload += ',';
      fmt::format_to(std::back_inserter(payload), R"({{"sku":"M{:07}","title":")", i);
      roundAt.push_back(payload.size() + 1);
      payload += title(0);
      payload += "\"}";
    }
    payload += ']';
    body = event("shop1", payload);
    const size_t shift = body.find(payload);
    for (auto& at : roundAt) at += shift;
  }
  ASSERT_NEAR(static_cast<double>(body.size()), 59e6, 1e6);
  auto patch = [&](int round) {
    for (size_t at : roundAt) {
      body[at] = static_cast<char>('0' + round / 10);
      body[at + 1] = static_cast<char>('0' + round % 10);
    }
  };

  // Sends rounds events back to back and returns vessand's peak RSS once the
  // last is served. Each send waits only for the broker to take the event,
  // which keeps the test's own memory at about one event.
  auto peakWith = [&](int rounds) -> long {
    start("shop1");
    for (int r = 0; r < rounds; r++) {
      patch(r);
      send(body);
      flush();
      if (HasFatalFailure()) return -1;
    }
    // Each poll maps a 59 MB file; poll slowly to leave the CPU to vessand.
    const std::string want = title(rounds - 1);
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    while (titleOf("shop1", fmt::format("M{:07}", items - 1)) != want) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "round " << rounds - 1 << " not served\n" << proc_->Text(Stream::err);
        return -1;
      }
      std::this_thread::sleep_for(250ms);
    }
    long kib = peakRssKiB(proc_->pid());
    EXPECT_TRUE(proc_->Lines(Stream::err).empty()) << proc_->Text(Stream::err);
    shutDown(SIGTERM, "terminated");
    return kib;
  };

  long one = peakWith(1);
  ASSERT_GT(one, 0);
  long many = peakWith(events);
  ASSERT_GT(many, 0);
  std::cout << "[          ] peak RSS: " << one / 1024 << " MiB with 1 event, " << many / 1024
            << " MiB with " << events << "\n";
  EXPECT_LE(many, 2 * one) << "peak RSS " << many << " KiB with " << events
                           << " big events waiting, " << one << " KiB with one";
}

}  // namespace
