// Watch mode against a broker that misbehaves: a fake one on loopback
// (testkit/fake_broker.h) logs the real vessand in and starts its consumer,
// then sends what no sane broker would, or stops answering. However it
// behaves, the process keeps running, says why it dropped the connection,
// consumes again on the next one, and a signal ends it within the stop
// bound, also while the broker is still misbehaving.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/reader.h"
#include "testkit/broker.h"
#include "testkit/fake_broker.h"
#include "testkit/process.h"

namespace {

using namespace std::chrono_literals;
using vessand::testing::AmqpPeer;
using vessand::testing::FakeBroker;
using vessand::testing::Process;
using vessand::testing::Stream;
using vessand::testing::TempDir;

constexpr auto lineWait = 30s;
// What a stop may take when no group is in progress: the documented bound
// (docs/operations.md) and a second for a loaded machine.
constexpr auto stopBound = 6s;

const std::string goodEvent =
    R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"G1","title":"after the fault"}]})";

// Logs the client in and starts its consumer; false when the client went
// away first.
bool login(AmqpPeer& peer) { return peer.Handshake() && peer.AcceptConsumer(); }

// A broker behaving well: delivers the good event and serves.
void healthy(AmqpPeer& peer) {
  if (!login(peer)) return;
  peer.Deliver(goodEvent);
  peer.Serve();
}

class WatchHostileBrokerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (proc_ && proc_->Running()) {
      proc_->Signal(SIGKILL);
      proc_->Wait(5s);
    }
  }

  // vessand in watch mode on broker with five synthetic items for shop1.
  void run(FakeBroker& broker) {
    proc_ = Process::Start({VESSAND_BIN, "-schemas", dir_.path() + "/none.json", "-out-dir",
                            dir_.path() + "/out", "-tenants", "shop1", "-n", "5", "-rabbit",
                            broker.Url(), "-drain-grace", "50ms", "-probe-tick", "1h"});
    ASSERT_TRUE(proc_);
  }
  void runWatching(FakeBroker& broker) {
    ASSERT_NO_FATAL_FAILURE(run(broker));
    ASSERT_TRUE(
        proc_->WaitForText(Stream::out, "watching \"catalog.projection_published\"", lineWait))
        << proc_->Text(Stream::err);
  }

  std::optional<std::string> titleOf(const std::string& sku) const {
    auto r = store::ReadSnapshotFile(dir_.path() + "/out/shop1.bin");
    if (!r) return std::nullopt;
    auto p = (*r)->Get(sku);
    if (!p) return std::nullopt;
    return p->Title;
  }

  // Sends SIGTERM and expects a clean end within the stop bound.
  void stopWithinBound() {
    const auto start = std::chrono::steady_clock::now();
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Wait(60s)) << proc_->Text(Stream::err);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, stopBound)
        << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << "ms\n"
        << proc_->Text(Stream::err);
    EXPECT_EQ(proc_->exitCode(), 0) << "signal " << proc_->termSignal() << "\n"
                                    << proc_->Text(Stream::err);
    EXPECT_EQ(proc_->Text(Stream::err).find("FATAL"), std::string::npos)
        << proc_->Text(Stream::err);
  }

  TempDir dir_;
  std::unique_ptr<Process> proc_;
};

struct Fault {
  const char* name;
  // What the first connection does once the consumer runs.
  std::function<void(AmqpPeer&)> misbehave;
  // The reason the "lost" line gives.
  const char* reason;
};

// A delivery whose body stops half-way: 512 KiB of an announced 1 MiB.
bool halfBody(AmqpPeer& peer) {
  return peer.Deliver(size_t{1} << 20, std::string(size_t{512} << 10, ' '));
}

// The first connection misbehaves, the next ones are healthy: each fault
// costs that connection only. The broker's heartbeat is 1s, so a silent
// broker or a stopped body is noticed within two.
TEST_F(WatchHostileBrokerTest, AFaultyDeliveryCostsTheConnectionNotTheProcess) {
  const Fault faults[] = {
      {"a body of 2^62 bytes announced",
       [](AmqpPeer& p) {
         if (p.Deliver(uint64_t{1} << 62, "")) p.Silent(true);
       },
       "above the limit"},
      {"a body of 200 MB announced, then silence",
       [](AmqpPeer& p) {
         if (p.Deliver(200'000'000, std::string(1000, ' '))) p.Silent(false);
       },
       "above the limit"},
      {"half a body, then heartbeats only",
       [](AmqpPeer& p) {
         if (halfBody(p)) p.Silent(true);
       },
       "stopped arriving"},
      {"half a body, then silence",
       [](AmqpPeer& p) {
         if (halfBody(p)) p.Silent(false);
       },
       "heartbeat"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    FakeBroker broker({[&](AmqpPeer& p) {
                         if (login(p)) f.misbehave(p);
                       },
                       healthy});
    ASSERT_NO_FATAL_FAILURE(runWatching(broker));
    auto lost = proc_->WaitForText(Stream::err, "rabbit: connection vessand lost: ", lineWait);
    ASSERT_TRUE(lost) << proc_->Text(Stream::err);
    EXPECT_NE(lost->find(f.reason), std::string::npos) << *lost;
    EXPECT_TRUE(lost->ends_with("(reconnecting)")) << *lost;
    ASSERT_TRUE(testbroker::WaitUntil([&] { return titleOf("G1") == "after the fault"; }, lineWait))
        << proc_->Text(Stream::err);
    EXPECT_TRUE(testbroker::WaitUntil([&] { return broker.Acks() == 1; })) << broker.Acks();
    stopWithinBound();
    EXPECT_EQ(broker.Connections(), 2) << proc_->Text(Stream::err);
  }
}

// A signal while the broker is still misbehaving: nothing the broker does (or
// fails to do) holds the stop. The heartbeat is 10s here, so that no timeout
// of the connection ends the fault before the signal does.
TEST_F(WatchHostileBrokerTest, ASignalEndsTheProcessWhileTheBrokerMisbehaves) {
  struct Case {
    const char* name;
    FakeBroker::Script first;
    bool watching;  // the process gets as far as watching
  };
  const Case cases[] = {
      {"a body stopped half-way, heartbeats going on",
       [](AmqpPeer& p) {
         if (login(p) && halfBody(p)) p.Silent(true);
       },
       true},
      {"a body stopped half-way, then silence",
       [](AmqpPeer& p) {
         if (login(p) && halfBody(p)) p.Silent(false);
       },
       true},
      {"no answer to the exchange declaration",
       [](AmqpPeer& p) {
         if (!p.Handshake()) return;
         while (auto m = p.NextMethod(10s)) {
           if (m->is(40, 10)) break;  // exchange.declare: never answered
           p.Answer(*m);
         }
         p.Silent(true);
       },
       false},
      {"no answer at all to the first dial", FakeBroker::BlackHole(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker({c.first, healthy}, 10);
    if (c.watching) {
      ASSERT_NO_FATAL_FAILURE(runWatching(broker));
    } else {
      ASSERT_NO_FATAL_FAILURE(run(broker));
      ASSERT_TRUE(proc_->WaitForText(Stream::out, "connecting to RabbitMQ: ", lineWait));
    }
    // Well into the fault.
    std::this_thread::sleep_for(1500ms);
    stopWithinBound();
    EXPECT_NE(proc_->Text(Stream::out).find("received signal terminated; shutting down"),
              std::string::npos)
        << proc_->Text(Stream::out);
  }
}

}  // namespace
