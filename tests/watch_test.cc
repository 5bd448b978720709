// Watch mode end to end: the real vessand binary against the private test
// broker, events published by amqp-publish, results read back from the
// snapshot files and the broker's own view (rabbitmqctl).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/reader.h"
#include "store/testutil.h"
#include "testkit/broker.h"
#include "testkit/process.h"
#include "tests/watch_fixture.h"

namespace {

using namespace std::chrono_literals;
using vessand::testing::lineWait;
using vessand::testing::Process;
using vessand::testing::Stream;
using vessand::testing::TempDir;
using vessand::testing::vessandArgv;
using vessand::testing::WatchTest;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(WatchTest, RoutesByMetaBySourceAndFallsBackToDefault) {
  start("shop1,shop2,default");
  // The connecting line shows the URL without its password.
  std::string shown = broker_.url;
  shown.replace(shown.find(":guest@"), 7, ":xxxxx@");
  auto connecting = proc_->Lines(Stream::out);
  std::erase_if(connecting,
                [](const std::string& l) { return !l.starts_with("connecting to RabbitMQ: "); });
  ASSERT_EQ(connecting.size(), 1u) << proc_->Text(Stream::out);
  EXPECT_EQ(connecting[0], "connecting to RabbitMQ: " + shown + " (exchange=" + exchange_ + ")");

  publish(R"({"id":"e1","source":"catalog:shop2","meta":{"tenant":" shop1 "},
              "payload":[{"sku":"M1","title":"via meta"}]})");
  publish(R"({"id":"e2","source":"catalog:shop2","payload":[{"sku":"S1","title":"via source"}]})");
  publish(
      R"({"id":"e3","source":"erp","type":"x.y","payload":[{"sku":"D1","title":"via fallback"}]})");
  EXPECT_TRUE(waitTitle("shop1", "M1", "via meta"));
  EXPECT_TRUE(waitTitle("shop2", "S1", "via source"));
  EXPECT_TRUE(waitTitle("default", "D1", "via fallback"));
  EXPECT_FALSE(titleOf("shop2", "M1"));
  EXPECT_FALSE(titleOf("shop1", "D1"));
  auto warn = proc_->WaitForText(Stream::err, "watch WARN:", lineWait);
  ASSERT_TRUE(warn);
  EXPECT_EQ(*warn,
            "watch WARN: event id=e3 source=erp type=x.y \u2014 no Meta[\"tenant\"] and no "
            "\"catalog:<tenant>\" Source prefix \u2014 routing to default");
  // Only the fallback wrote anything to standard error.
  EXPECT_EQ(proc_->Lines(Stream::err).size(), 1u) << proc_->Text(Stream::err);
  shutDown(SIGTERM, "terminated");
}

TEST_F(WatchTest, DeletionsAndReplacementsReachTheSnapshotFile) {
  start("shop1");
  ASSERT_EQ(titleOf("shop1", "B0000001"), "Item 0000001");
  publish(R"({"meta":{"tenant":"shop1"},"payload":[
      {"sku":"B0000000","deleted":true},
      {"sku":"B0000001","title":"renamed","price_inc_vat":1},
      {"sku":"B0000009","title":"added"},
      {"sku":"B0000009","deleted":true},
      {"sku":"B0000008","deleted":true},
      {"sku":"B0000008","title":"back"}]})");
  ASSERT_TRUE(waitTitle("shop1", "B0000001", "renamed"));
  auto r = store::ReadSnapshotFile(snapshot("shop1"));
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->Get("B0000000"));
  EXPECT_FALSE((*r)->Get("B0000009"));
  ASSERT_TRUE((*r)->Get("B0000008"));
  EXPECT_EQ((*r)->Get("B0000008")->Title, "back");
  EXPECT_EQ((*r)->Get("B0000001")->PriceIncVat, money::Cents(1));
  EXPECT_EQ((*r)->Len(), 5);  // 5 - B0000000 + B0000008
  std::string line = shutDown(SIGINT, "interrupt");
  // One first rebuild and one event.
  EXPECT_NE(line.find("(rebuilds=2 "), std::string::npos) << line;
}

// With -resume a restart keeps what the events changed: the second start
// serves the snapshot the first one published, as it is, and goes on from
// it; the first start, with no snapshot yet, is a plain one.
TEST_F(WatchTest, ResumeKeepsWhatEventsChangedAcrossARestart) {
  // The start-up lines, read once start() has seen the watching line.
  auto startLines = [&] {
    std::vector<std::string> out;
    for (const std::string& line : proc_->Lines(Stream::out)) {
      if (line.starts_with("watching")) break;
      if (!line.starts_with("connecting")) out.push_back(line);
    }
    return out;
  };
  start("shop1", {"-resume"});
  EXPECT_EQ(startLines(),
            (std::vector<std::string>{"initial shop1: 5 items -> " + snapshot("shop1"),
                                      "seeded 5 items across 1 tenants, skipped 0"}));
  publish(R"({"meta":{"tenant":"shop1"},"payload":[
      {"sku":"B0000000","deleted":true},
      {"sku":"B0000001","title":"kept"}]})");
  ASSERT_TRUE(waitTitle("shop1", "B0000001", "kept"));
  shutDown(SIGTERM, "terminated");
  const std::string published = store::testutil::ReadAll(snapshot("shop1"));

  start("shop1", {"-resume"});
  EXPECT_EQ(startLines(),
            (std::vector<std::string>{"resume shop1: 4 items from " + snapshot("shop1"),
                                      "seeded 4 items across 1 tenants, skipped 0"}));
  EXPECT_EQ(store::testutil::ReadAll(snapshot("shop1")), published);
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"B0000002","title":"later"}]})");
  ASSERT_TRUE(waitTitle("shop1", "B0000002", "later"));
  EXPECT_EQ(titleOf("shop1", "B0000001"), "kept");
  EXPECT_EQ(titleOf("shop1", "B0000000"), std::nullopt);
  shutDown(SIGTERM, "terminated");
}

TEST_F(WatchTest, BadEventsAreLoggedRejectedAndNotRedelivered) {
  start("shop1");
  publish("not json");
  publish(R"({"meta":{"tenant":"shop1"},"payload":{"sku":"X"}})");
  // For a tenant not served, even a bad payload is simply acknowledged.
  publish(R"({"meta":{"tenant":"nobody"},"payload":"garbage"})");
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"OK1","title":"after"}]})");
  // One delivery at a time, in order: once the last is applied, the others
  // have been handled.
  ASSERT_TRUE(waitTitle("shop1", "OK1", "after"));

  auto errs = proc_->Lines(Stream::err);
  ASSERT_EQ(errs.size(), 2u) << proc_->Text(Stream::err);
  const std::regex logged(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error processing pattern message: (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(errs[0], m, logged)) << errs[0];
  EXPECT_TRUE(m[1].str().starts_with("decode event: ")) << errs[0];
  ASSERT_TRUE(std::regex_match(errs[1], m, logged)) << errs[1];
  EXPECT_TRUE(m[1].str().starts_with("decode payload as []ProjectionUpdate: ")) << errs[1];

  // Rejected without requeue: nothing waits in or comes back to the queue.
  auto qs = exclusiveQueues();
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0][1], "0");
  EXPECT_EQ(qs[0][2], "0");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(proc_->Lines(Stream::err).size(), 2u) << proc_->Text(Stream::err);
  shutDown(SIGTERM, "terminated");
}

// Valid JSON never fails an event because of what nobody reads: odd numbers
// and lone surrogate escapes in unread members are applied; a number that is
// read is judged by its field, under the payload's prefix.
TEST_F(WatchTest, OddButValidJSONIsJudgedOnlyWhereItIsRead) {
  start("shop1");
  const std::string odd = R"([-9223372036854775809,123456789012345678901234567890,1e400,"\ud800"])";
  publish(
      R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"BAD","updated_at":-9223372036854775809}]})");
  publish(R"({"id":"e1","extra":)" + odd + R"(,"meta":{"tenant":"shop1"},)" +
          R"("payload":[{"sku":"ODD","title":"odd\ud800","colour":)" + odd + "}]}");
  ASSERT_TRUE(waitTitle("shop1", "ODD", "odd\uFFFD")) << proc_->Text(Stream::err);
  EXPECT_FALSE(titleOf("shop1", "BAD"));
  ASSERT_TRUE(proc_->WaitForText(Stream::err, "Error processing pattern message", lineWait));
  auto errs = proc_->Lines(Stream::err);
  ASSERT_EQ(errs.size(), 1u) << proc_->Text(Stream::err);
  EXPECT_TRUE(errs[0].ends_with(
      " Error processing pattern message: decode payload as []ProjectionUpdate: json: update 0: "
      "cannot read number beyond the 64-bit range into field \"updated_at\" (want integer)"))
      << errs[0];
  shutDown(SIGTERM, "terminated");
}

TEST_F(WatchTest, OnlyTheProjectionPublishedKeyIsConsumed) {
  start("shop1");
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"K1","title":"other key"}]})",
          "catalog.projection_updated");
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"K1","title":"other key"}]})",
          "catalog.projection_published.extra");
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"K2","title":"right key"}]})");
  ASSERT_TRUE(waitTitle("shop1", "K2", "right key"));
  EXPECT_FALSE(titleOf("shop1", "K1"));
  std::string line = shutDown(SIGTERM, "terminated");
  EXPECT_NE(line.find("(rebuilds=2 "), std::string::npos) << line;
}

TEST_F(WatchTest, BrokerSeesTheConnectionName) {
  start("shop1");
  auto rows = testbroker::List(broker_, "connections", {"client_properties"});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE((*rows)[0][0].find("{\"connection_name\",\"vessand\"}"), std::string::npos)
      << (*rows)[0][0];
  shutDown(SIGTERM, "terminated");
}

TEST_F(WatchTest, ForcedCloseRedialsAtOnceAndBindsAgain) {
  start("shop1");
  auto closed = testbroker::CloseAllConnections(broker_);
  ASSERT_TRUE(closed) << closed.error().Message();
  ASSERT_EQ(*closed, 1);
  auto lost = proc_->WaitForText(Stream::err, "rabbit: connection vessand lost: ", lineWait);
  ASSERT_TRUE(lost) << proc_->Text(Stream::err);
  EXPECT_TRUE(lost->ends_with("(reconnecting)")) << *lost;
  ASSERT_TRUE(proc_->WaitForText(Stream::err, "rabbit: connection vessand re-established", 5s))
      << proc_->Text(Stream::err);
  EXPECT_EQ(proc_->Text(Stream::err).find("retry in"), std::string::npos)
      << proc_->Text(Stream::err);
  // A new queue is bound on the new connection, and events apply again.
  ASSERT_TRUE(testbroker::WaitUntil([&] { return exclusiveQueues().size() == 1; }));
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"R1","title":"after redial"}]})");
  EXPECT_TRUE(waitTitle("shop1", "R1", "after redial"));
  shutDown(SIGTERM, "terminated");
}

TEST_F(WatchTest, BrokerDownRetriesWithGrowingDelayAndRecovers) {
  start("shop1");
  ASSERT_TRUE(testbroker::Ctl(broker_, {"stop_app"}));
  stopped_ = true;
  ASSERT_TRUE(proc_->WaitForText(Stream::err, "rabbit: connection vessand lost: ", lineWait));
  for (std::string delay : {"1s", "2s", "4s"}) {
    auto line = proc_->WaitForText(Stream::err, "rabbit: reconnect for vessand failed: ", lineWait);
    ASSERT_TRUE(line) << proc_->Text(Stream::err);
    EXPECT_TRUE(line->ends_with("(retry in " + delay + ")")) << *line;
  }
  ASSERT_TRUE(testbroker::Ctl(broker_, {"start_app"}));
  stopped_ = false;
  ASSERT_TRUE(proc_->WaitForText(Stream::err, "rabbit: connection vessand re-established", 20s))
      << proc_->Text(Stream::err);
  ASSERT_TRUE(testbroker::WaitUntil([&] { return exclusiveQueues().size() == 1; }));
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"U1","title":"back up"}]})");
  EXPECT_TRUE(waitTitle("shop1", "U1", "back up"));
  shutDown(SIGINT, "interrupt");
}

TEST_F(WatchTest, SummaryCountsFirstRebuildsOfDistinctTenantsAndProbes) {
  start("a,b", {"-probe-tick", "20ms", "-sample", "3"});
  ASSERT_TRUE(proc_->WaitForText(Stream::out, "probe: 6 hits, 0 misses", lineWait))
      << proc_->Text(Stream::out);
  std::string line = shutDown(SIGINT, "interrupt");
  const std::regex summary(
      R"(^received signal interrupt; shutting down \(rebuilds=2 probes=(\d+) misses=0\)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, summary)) << line;
  EXPECT_GE(std::stoi(m[1].str()), 6);
}

TEST_F(WatchTest, SecondSignalDuringShutdownChangesNothing) {
  start("shop1");
  proc_->Signal(SIGINT);
  proc_->Signal(SIGINT);
  proc_->Signal(SIGTERM);
  ASSERT_TRUE(proc_->Wait(lineWait));
  EXPECT_EQ(proc_->exitCode(), 0) << proc_->Text(Stream::err);
  auto lines = proc_->Lines(Stream::out);
  int summaries = 0;
  for (const auto& l : lines) summaries += l.starts_with("received signal ");
  EXPECT_EQ(summaries, 1) << proc_->Text(Stream::out);
  EXPECT_EQ(lines.back(),
            "received signal interrupt; shutting down (rebuilds=1 probes=0 misses=0)");
  // The broker saw the connection closed, not dropped.
  EXPECT_TRUE(testbroker::WaitUntil([&] {
    auto rows = testbroker::List(broker_, "connections", {"name"});
    return rows && rows->empty();
  }));
}

TEST_F(WatchTest, ShutdownWhileEventsArriveLetsTheRebuildInProgressFinish) {
  // Big enough that a rebuild takes a while; the shutdown lands amid them.
  // (The grace stays long enough for any lookup to finish on a displaced
  // snapshot; a shorter one would unmap under a slow probe by design.)
  start("shop1", {"-n", "20000", "-probe-tick", "5ms", "-sample", "50", "-drain-grace", "2s"});
  for (int i = 0; i < 10; i++) {
    publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"B0000001","title":"v)" +
            std::to_string(i) + R"("}]})");
  }
  ASSERT_TRUE(
      testbroker::WaitUntil([&] { return titleOf("shop1", "B0000001") != "Item 0000001"; }));
  shutDown(SIGTERM, "terminated");
  // No lookup or reload ran into a closed snapshot.
  for (const auto& l : proc_->Lines(Stream::err)) {
    EXPECT_EQ(l.find("MISS"), std::string::npos) << l;
    EXPECT_EQ(l.find("Error processing"), std::string::npos) << l;
  }
}

// A link from the temporary name to the live snapshot: following it would
// truncate the mapped file under the lookups (SIGBUS) and publish the link.
TEST_F(WatchTest, LinkPlantedUnderTheTemporaryNameIsNotFollowed) {
  start("shop1", {"-probe-tick", "5ms", "-sample", "5"});
  std::filesystem::create_symlink("shop1.bin", snapshot("shop1") + ".tmp");
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"L1","title":"through no link"}]})");
  EXPECT_TRUE(waitTitle("shop1", "L1", "through no link")) << proc_->Text(Stream::err);
  // The title can show while the file is still being written; once the
  // process has ended, the rebuild is complete.
  std::string summary = shutDown(SIGTERM, "terminated");
  EXPECT_NE(summary.find("(rebuilds=2 "), std::string::npos) << summary;
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(snapshot("shop1"))));
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(snapshot("shop1") + ".tmp")));
  EXPECT_EQ(titleOf("shop1", "L1"), "through no link");
  EXPECT_EQ(titleOf("shop1", "B0000003"), "Item 0000003");
}

// Every local user can read a process's command line; the password must not
// stay there for the watcher's life. The URL itself keeps working.
TEST_F(WatchTest, PasswordIsWipedFromTheCommandLine) {
  const std::string user = "vessand-argv-" + std::to_string(getpid());
  const std::string password = "pw-" + std::to_string(getpid()) + "-S3cret";
  ASSERT_TRUE(testbroker::Ctl(broker_, {"add_user", user, password}));
  ASSERT_TRUE(testbroker::Ctl(broker_, {"set_permissions", "-p", "/", user, ".*", ".*", ".*"}));
  const std::string url =
      std::regex_replace(broker_.url, std::regex("//[^@/]*@"), "//" + user + ":" + password + "@");
  broker_.url = url;
  start("shop1");
  const std::string cmdline = readFile("/proc/" + std::to_string(proc_->pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find(password), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("//" + user + ":" + std::string(password.size(), 'x') + "@"),
            std::string::npos)
      << cmdline;
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"P1","title":"still connected"}]})");
  EXPECT_TRUE(waitTitle("shop1", "P1", "still connected"));
  shutDown(SIGTERM, "terminated");
  (void)testbroker::Ctl(broker_, {"delete_user", user});
}

// One writer per output directory: a second vessand on the same -out-dir
// stops before it writes anything, naming the directory and the first
// one's process; readers of the snapshots are not affected; once the first
// has ended, the directory is free again.
TEST_F(WatchTest, ASecondWriterOfTheOutputDirectoryIsFatal) {
  start("shop1");
  const std::string before = readFile(snapshot("shop1"));
  auto second = vessand::testing::Run(
      vessandArgv(dir_.path(), {"-tenants", "shop1,other", "-n", "7"}), "", 60s);
  EXPECT_EQ(second.exitCode, 1) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "FATAL: out-dir \"" + out() + "\" is in use by another vessand: " + out() +
                            "/.vessand.lock is held by process " + std::to_string(proc_->pid()) +
                            "\n");
  EXPECT_EQ(readFile(snapshot("shop1")), before);
  EXPECT_FALSE(std::filesystem::exists(snapshot("other")));
  EXPECT_EQ(titleOf("shop1", "B0000002"), "Item 0000002");  // a reader, as ever
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"W1","title":"first writer"}]})");
  EXPECT_TRUE(waitTitle("shop1", "W1", "first writer"));
  shutDown(SIGTERM, "terminated");

  auto after =
      vessand::testing::Run(vessandArgv(dir_.path(), {"-tenants", "shop1", "-n", "7"}), "", 60s);
  EXPECT_EQ(after.exitCode, 0) << after.err;
  auto r = store::ReadSnapshotFile(snapshot("shop1"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Len(), 7);
}

// Text from an event reaches the log escaped, on one line: an id, source or
// SKU holding a line break or a terminal escape cannot write a line of its
// own (a forged FATAL one, say) nor drive the operator's terminal.
TEST_F(WatchTest, EventTextCannotForgeLogLines) {
  start("shop1");
  publish(R"({"id":"e1\nFATAL: forged\u001b[2J","source":"erp\r","type":"t\u0007",
              "payload":[]})");
  const std::string longSKU = R"(x\n2026/01/01 00:00:00 rabbit: forged \u001b]0;title\u0007)";
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":")" + longSKU + R"("}]})");
  auto rejected = proc_->WaitForText(Stream::err, "Error processing pattern message", lineWait);
  ASSERT_TRUE(rejected) << proc_->Text(Stream::err);
  auto errs = proc_->Lines(Stream::err);
  ASSERT_EQ(errs.size(), 2u) << proc_->Text(Stream::err);
  EXPECT_EQ(errs[0],
            "watch WARN: event id=e1\\nFATAL: forged\\x1b[2J source=erp\\r type=t\\a \u2014 no "
            "Meta[\"tenant\"] and no \"catalog:<tenant>\" Source prefix \u2014 routing to default");
  EXPECT_TRUE(errs[1].ends_with(
      " Error processing pattern message: rebuild shop1: append x\\n2026/01/01 00:00:00 rabbit: "
      "forged \\x1b]0;title\\a: catalog: SKU longer than 32 bytes"))
      << errs[1];
  // Every byte of standard error is printable, bar the line ends.
  for (char c : proc_->Text(Stream::err)) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  }
  shutDown(SIGTERM, "terminated");
}

// An SKU holding a zero byte would be stored as the SKU without it: the
// batch is refused whole, naming the SKU, and nothing of it is stored.
TEST_F(WatchTest, AnSKUWithAZeroByteFailsItsBatch) {
  start("shop1");
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"OK1","title":"same batch"},
              {"sku":"Z\u0000","title":"nul"}]})");
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"Z","title":"plain"}]})");
  ASSERT_TRUE(waitTitle("shop1", "Z", "plain"));
  auto errs = proc_->Lines(Stream::err);
  ASSERT_EQ(errs.size(), 1u) << proc_->Text(Stream::err);
  EXPECT_TRUE(errs[0].ends_with(
      " Error processing pattern message: decode payload as []ProjectionUpdate: json: update 1: "
      "sku \"Z\\x00\" holds a zero byte"))
      << errs[0];
  auto r = store::ReadSnapshotFile(snapshot("shop1"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Len(), 6);
  EXPECT_FALSE((*r)->Get("OK1"));
  shutDown(SIGTERM, "terminated");
}

// A reader of standard output that went away (and no metrics endpoint,
// whose library would ignore SIGPIPE for us) ends that output, not the
// process: events still apply, and a signal still stops it cleanly.
TEST_F(WatchTest, AClosedOutputPipeEndsTheOutputNotTheProcess) {
  start("shop1", {}, vessand::testing::Output::readerGone);
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"P1","title":"unseen lines"}]})");
  EXPECT_TRUE(waitTitle("shop1", "P1", "unseen lines")) << proc_->Text(Stream::err);
  EXPECT_TRUE(proc_->Running());
  proc_->Signal(SIGTERM);
  ASSERT_TRUE(proc_->Wait(lineWait));
  EXPECT_EQ(proc_->termSignal(), 0);
  EXPECT_EQ(proc_->exitCode(), 0) << proc_->Text(Stream::err);
  EXPECT_EQ(proc_->Text(Stream::err), "");
}

TEST(WatchFatalTest, UnreachableBrokerIsFatalAndHidesThePassword) {
  TempDir dir;
  // Port 1 on loopback: refused at once.
  auto r = vessand::testing::Run(
      vessandArgv(dir.path(),
                  {"-n", "3", "-rabbit", "amqp://app:s3cr%40t@127.0.0.1:1/", "-exchange", "ex1"}),
      "", 60s);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("connecting to RabbitMQ: amqp://app:xxxxx@127.0.0.1:1/ (exchange=ex1)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.err.starts_with("FATAL: rabbit dial: ")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  for (std::string secret : {"s3cr%40t", "s3cr@t"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
}

// A mistyped URL is no URL the client takes, but the password in it is
// still the password: neither the connecting line nor the fatal one shows it.
TEST(WatchFatalTest, MistypedBrokerURLsNeverShowThePassword) {
  TempDir dir;
  for (const std::string url :
       {"amqp:/app:s3cret@127.0.0.1:1/", "amqp:app:s3cret@127.0.0.1:1/", "app:s3cret@127.0.0.1:1/",
        "amqp://app:s3cret", "amqp://app@s3cret@127.0.0.1:1/"}) {
    SCOPED_TRACE(url);
    auto r = vessand::testing::Run(vessandArgv(dir.path(), {"-n", "3", "-rabbit", url}), "", 60s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.out.find("connecting to RabbitMQ: "), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.starts_with("FATAL: rabbit dial: ")) << r.err;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
}

}  // namespace
