// The fixture of the watch-mode end-to-end tests: the real vessand binary
// (VESSAND_BIN, defined by the test target) in watch mode against the private
// test broker, events published by amqp-publish, results read back from the
// snapshot files and the broker's own view (rabbitmqctl).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/reader.h"
#include "testkit/broker.h"
#include "testkit/process.h"

namespace vessand::testing {

inline constexpr auto lineWait = std::chrono::seconds(15);
// Start-up builds every tenant's first snapshot: a big tenant under a
// sanitizer on a loaded machine takes longer than any single line.
inline constexpr auto startWait = std::chrono::seconds(120);

// An exchange name no other test of any binary uses, so that a test never
// sees another's events.
inline std::string uniqueExchange() {
  static std::atomic<int> n{0};
  return "vessand-watch-test-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

// vessand's command line with no schemas (dir holds no none.json) and its
// snapshots in dir/out, then flags.
inline std::vector<std::string> vessandArgv(const std::string& dir,
                                            const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {VESSAND_BIN, "-schemas", dir + "/none.json", "-out-dir",
                                   dir + "/out"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testbroker::FromEnv();
    ASSERT_TRUE(b) << b.error().Message();
    broker_ = *b;
    exchange_ = uniqueExchange();
  }
  void TearDown() override {
    if (stopped_) (void)testbroker::Ctl(broker_, {"start_app"});
    if (proc_ && proc_->Running()) {
      proc_->Signal(SIGKILL);
      proc_->Wait(std::chrono::seconds(5));
    }
    (void)testbroker::Ctl(broker_, {"delete_exchange", exchange_});
  }

  // Starts vessand in watch mode with five synthetic items (B0000000 to
  // B0000004) per tenant and waits until it is watching (with its standard
  // output's reader gone: until the broker shows its queue). A flag given
  // again in extra overrides these (the last value counts).
  void start(const std::string& tenants, std::vector<std::string> extra = {},
             Output output = Output::captured) {
    std::vector<std::string> argv = vessandArgv(
        dir_.path(), {"-tenants", tenants, "-n", "5", "-rabbit", broker_.url, "-exchange",
                      exchange_, "-drain-grace", "50ms", "-probe-tick", "1h"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = Process::Start(argv, "", env_, output);
    ASSERT_TRUE(proc_);
    if (output == Output::readerGone) {
      ASSERT_TRUE(testbroker::WaitUntil([&] { return exclusiveQueues().size() == 1; }, startWait))
          << proc_->Text(Stream::err);
      return;
    }
    ASSERT_TRUE(proc_->WaitForText(
        Stream::out, "watching \"catalog.projection_published\" on exchange", startWait))
        << proc_->Text(Stream::err);
  }

  std::string out() const { return dir_.path() + "/out"; }
  std::string snapshot(const std::string& tenant) const { return out() + "/" + tenant + ".bin"; }

  void publish(const std::string& body, const std::string& key = "catalog.projection_published") {
    // amqp-publish reads a bare trailing "/" as the empty vhost name; without
    // it, the default vhost is used, as by vessand.
    std::string url = broker_.url;
    if (url.ends_with("/")) url.pop_back();
    auto r = vessand::testing::Run(
        {"amqp-publish", "--url=" + url, "-e", exchange_, "-r", key, "-b", body}, "",
        std::chrono::seconds(20));
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // The title of sku in the tenant's current snapshot file, or nullopt.
  std::optional<std::string> titleOf(const std::string& tenant, const std::string& sku) const {
    auto r = store::ReadSnapshotFile(snapshot(tenant));
    if (!r) return std::nullopt;
    auto p = (*r)->Get(sku);
    if (!p) return std::nullopt;
    return p->Title;
  }
  bool waitTitle(const std::string& tenant, const std::string& sku, const std::string& title) {
    return testbroker::WaitUntil([&] { return titleOf(tenant, sku) == title; }, lineWait);
  }

  std::vector<std::vector<std::string>> exclusiveQueues() {
    auto rows = testbroker::List(
        broker_, "queues", {"name", "messages_ready", "messages_unacknowledged", "exclusive"});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::vector<std::string>> outRows;
    for (auto& r : rows.value_or(std::vector<std::vector<std::string>>{})) {
      if (r.size() == 4 && r[3] == "true") outRows.push_back(r);
    }
    return outRows;
  }

  // Sends sig and expects the summary line and a clean exit; returns the line.
  std::string shutDown(int sig, const std::string& name) {
    proc_->Signal(sig);
    auto line =
        proc_->WaitForText(Stream::out, "received signal " + name + "; shutting down", lineWait);
    EXPECT_TRUE(line) << proc_->Text(Stream::err);
    EXPECT_TRUE(proc_->Wait(lineWait));
    EXPECT_EQ(proc_->exitCode(), 0) << "signal " << proc_->termSignal() << "\n"
                                    << proc_->Text(Stream::err);
    return line.value_or("");
  }

  testbroker::Broker broker_;
  std::string exchange_;
  std::vector<std::string> env_;  // "NAME=value" added to vessand's environment
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  bool stopped_ = false;
};

}  // namespace vessand::testing
