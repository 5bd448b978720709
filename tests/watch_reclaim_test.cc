// Snapshot reclamation under load, through the real binary: watch mode with
// the shortest drain grace and probe interval, while a stream of events keeps
// every tenant's snapshot being rewritten and swapped. The probe's lookups
// then regularly outlive the grace of the snapshot they started on; the
// process must keep serving and end cleanly instead of faulting on a
// snapshot unmapped under a running lookup.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rabbit/channel.h"
#include "rabbit/connection.h"
#include "testkit/broker.h"
#include "testkit/process.h"

namespace {

using namespace std::chrono_literals;
using vessand::testing::Process;
using vessand::testing::Stream;
using vessand::testing::TempDir;

constexpr auto lineWait = 15s;

TEST(WatchReclaim, LookupsSurviveSnapshotsSwappedAndReclaimedEveryMillisecond) {
  auto b = testbroker::FromEnv();
  ASSERT_TRUE(b) << b.error().Message();
  const std::string exchange = fmt::format("vessand-reclaim-test-{}", getpid());
  TempDir dir;
  const std::vector<std::string> tenants = {"shop1", "shop2"};

  auto proc = Process::Start({VESSAND_BIN, "-schemas", dir.path() + "/none.json", "-out-dir",
                              dir.path() + "/out", "-tenants", "shop1,shop2", "-n", "2000",
                              "-rabbit", b->url, "-exchange", exchange, "-drain-grace", "1ms",
                              "-probe-tick", "1ms", "-sample", "500"});
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->WaitForText(Stream::out, "watching \"catalog.projection_published\"", lineWait))
      << proc->Text(Stream::err);

  auto conn = rabbit::Connection::Open(b->url, "vessand-reclaim-publisher");
  ASSERT_TRUE(conn) << conn.error().Message();
  auto ch = (*conn)->OpenChannel();
  ASSERT_TRUE(ch) << ch.error().Message();

  // Small events, a few at a time with a short pause, so that rebuilds follow
  // each other closely without a backlog building up in the broker.
  const auto until = std::chrono::steady_clock::now() + 6s;
  int sent = 0;
  while (std::chrono::steady_clock::now() < until && proc->Running()) {
    for (int k = 0; k < 4; ++k, ++sent) {
      const std::string body = fmt::format(
          R"({{"id":"r{0}","meta":{{"tenant":"{1}"}},"payload":[{{"sku":"B{2:07d}","title":"t{0}"}}]}})",
          sent, tenants[sent % tenants.size()], sent % 2000);
      base::Error err = (*ch)->Publish(exchange, "catalog.projection_published", body);
      ASSERT_FALSE(err) << err.Message();
    }
    std::this_thread::sleep_for(2ms);
  }
  (void)(*ch)->Close();
  (void)(*conn)->Close();

  ASSERT_TRUE(proc->Running()) << "died by signal " << proc->termSignal() << " after " << sent
                               << " events\n"
                               << proc->Text(Stream::err);
  proc->Signal(SIGTERM);
  auto line = proc->WaitForText(Stream::out, "received signal terminated; shutting down", lineWait);
  ASSERT_TRUE(line) << proc->Text(Stream::err);
  ASSERT_TRUE(proc->Wait(lineWait));
  EXPECT_EQ(proc->exitCode(), 0) << "signal " << proc->termSignal() << "\n"
                                 << proc->Text(Stream::err);
  // The run swapped snapshots and probed many times, and no lookup missed.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(*line, m, std::regex(R"(\(rebuilds=(\d+) probes=(\d+) misses=(\d+)\))")))
      << *line;
  EXPECT_GT(std::stoll(m[1]), 100) << *line;
  EXPECT_GT(std::stoll(m[2]), 100) << *line;
  EXPECT_EQ(m[3], "0") << *line;
  (void)testbroker::Ctl(*b, {"delete_exchange", exchange});
}

}  // namespace
