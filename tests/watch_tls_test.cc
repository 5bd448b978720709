// Watch mode over TLS: the real vessand binary against the private test
// broker's TLS listener. The broker's certificate names only "localhost" and
// comes from a throw-away CA that no system store holds, so the child trusts
// it only when SSL_CERT_FILE points at it. Events are published on the plain
// listener of the same broker; only vessand's own connection uses TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

constexpr auto lineWait = 15s;

class WatchTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testbroker::FromEnv();
    ASSERT_TRUE(b) << b.error().Message();
    broker_ = *b;
    ASSERT_FALSE(broker_.tlsUrl.empty() || broker_.caFile.empty())
        << "the test broker has no TLS listener (VESSAND_TEST_AMQPS_URL, VESSAND_TEST_CA_FILE): "
           "restart it with scripts/broker";
    static std::atomic<int> n{0};
    exchange_ = "vessand-tls-test-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  }
  void TearDown() override {
    if (proc_ && proc_->Running()) {
      proc_->Signal(SIGKILL);
      proc_->Wait(5s);
    }
    (void)testbroker::Ctl(broker_, {"delete_exchange", exchange_});
  }

  // vessand in watch mode on url with five synthetic items (B0000000 to
  // B0000004) for tenant shop1. Whatever trust store settings the test run
  // has are dropped; trustCA adds the test CA through SSL_CERT_FILE.
  std::vector<std::string> command(const std::string& url, bool trustCA) const {
    std::vector<std::string> argv = {"env", "-u", "SSL_CERT_FILE", "-u", "SSL_CERT_DIR"};
    if (trustCA) argv.push_back("SSL_CERT_FILE=" + broker_.caFile);
    for (std::string a :
         {std::string(VESSAND_BIN), std::string("-schemas"), dir_.path() + "/none.json",
          std::string("-out-dir"), out(), std::string("-tenants"), std::string("shop1"),
          std::string("-n"), std::string("5"), std::string("-rabbit"), url,
          std::string("-exchange"), exchange_, std::string("-drain-grace"), std::string("50ms"),
          std::string("-probe-tick"), std::string("1h")}) {
      argv.push_back(std::move(a));
    }
    return argv;
  }

  void startTrusted() {
    proc_ = Process::Start(command(broker_.tlsUrl, true));
    ASSERT_TRUE(proc_);
    ASSERT_TRUE(proc_->WaitForText(
        Stream::out, "watching \"catalog.projection_published\" on exchange", lineWait))
        << proc_->Text(Stream::err);
  }

  std::string out() const { return dir_.path() + "/out"; }

  void publish(const std::string& body) {
    // amqp-publish reads a bare trailing "/" as the empty vhost name.
    std::string url = broker_.url;
    if (url.ends_with("/")) url.pop_back();
    auto r = vessand::testing::Run({"amqp-publish", "--url=" + url, "-e", exchange_, "-r",
                                    "catalog.projection_published", "-b", body},
                                   "", 20s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  bool waitTitle(const std::string& sku, const std::string& title) const {
    return testbroker::WaitUntil(
        [&] {
          auto r = store::ReadSnapshotFile(out() + "/shop1.bin");
          if (!r) return false;
          auto p = (*r)->Get(sku);
          return p && p->Title == title;
        },
        lineWait);
  }

  // The "ssl" column of every client connection the broker has.
  std::vector<std::string> connectionsTls() {
    auto rows = testbroker::List(broker_, "connections", {"ssl"});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> tls;
    for (const auto& r : rows.value_or(std::vector<std::vector<std::string>>{}))
      tls.push_back(r[0]);
    return tls;
  }

  bool queueBound() {
    auto rows = testbroker::List(broker_, "queues", {"name", "exclusive"});
    if (!rows) return false;
    int n = 0;
    for (const auto& r : *rows) n += r[1] == "true";
    return n == 1;
  }

  void shutDown() {
    proc_->Signal(SIGTERM);
    EXPECT_TRUE(
        proc_->WaitForText(Stream::out, "received signal terminated; shutting down", lineWait))
        << proc_->Text(Stream::err);
    EXPECT_TRUE(proc_->Wait(lineWait));
    EXPECT_EQ(proc_->exitCode(), 0) << proc_->Text(Stream::err);
  }

  testbroker::Broker broker_;
  std::string exchange_;
  TempDir dir_;
  std::unique_ptr<Process> proc_;
};

TEST_F(WatchTlsTest, EventsArriveOverTlsWhenTheCAIsTrusted) {
  startTrusted();
  std::string shown = broker_.tlsUrl;
  shown.replace(shown.find(":guest@"), 7, ":xxxxx@");
  EXPECT_NE(proc_->Text(Stream::out).find("connecting to RabbitMQ: " + shown + " (exchange="),
            std::string::npos)
      << proc_->Text(Stream::out);
  // The broker sees one client, and it came in over TLS.
  EXPECT_EQ(connectionsTls(), std::vector<std::string>{"true"});

  publish(R"({"meta":{"tenant":"shop1"},"payload":[
      {"sku":"T1","title":"over tls"},{"sku":"B0000000","deleted":true}]})");
  EXPECT_TRUE(waitTitle("T1", "over tls"));
  shutDown();
  EXPECT_TRUE(proc_->Lines(Stream::err).empty()) << proc_->Text(Stream::err);
}

TEST_F(WatchTlsTest, ReconnectsOverTlsAfterTheBrokerClosesTheConnection) {
  startTrusted();
  auto closed = testbroker::CloseAllConnections(broker_);
  ASSERT_TRUE(closed) << closed.error().Message();
  ASSERT_EQ(*closed, 1);
  ASSERT_TRUE(proc_->WaitForText(Stream::err, "rabbit: connection vessand lost: ", lineWait))
      << proc_->Text(Stream::err);
  ASSERT_TRUE(
      proc_->WaitForText(Stream::err, "rabbit: connection vessand re-established", lineWait))
      << proc_->Text(Stream::err);
  // The redial verified the certificate again and bound a new queue.
  ASSERT_TRUE(testbroker::WaitUntil([&] { return queueBound(); }));
  EXPECT_EQ(connectionsTls(), std::vector<std::string>{"true"});
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"R1","title":"after redial"}]})");
  EXPECT_TRUE(waitTitle("R1", "after redial"));
  shutDown();
}

// A signal while a redial hangs in its TLS handshake ends the process at
// once and cleanly, however the hung redial then ends. vessand dials the TLS
// listener through a pass-through of the test's own; once it watches, the
// pass-through cuts the connection and answers the redial with nothing, then
// drops it a few milliseconds after the signal, different in each round, so
// that the redial fails while the process stops (under AddressSanitizer a
// thread still inside the TLS library as the process exits would show), or
// never (the process must not wait for it).
TEST_F(WatchTlsTest, ASignalDuringAHungRedialEndsTheProcessCleanly) {
  const std::string tail = broker_.tlsUrl.substr(broker_.tlsUrl.rfind(':') + 1);
  const auto tlsPort = static_cast<uint16_t>(std::stoi(tail));
  constexpr int never = -1;
  for (int delayMs : {0, 1, 3, 10, 30, 100, never}) {
    SCOPED_TRACE(delayMs == never
                     ? std::string("redial never dropped")
                     : "redial dropped " + std::to_string(delayMs) + "ms after the signal");
    FakeBroker proxy({FakeBroker::PassThrough(tlsPort), FakeBroker::BlackHole()});
    proc_ = Process::Start(command(
        "amqps://guest:guest@localhost:" + std::to_string(proxy.Port()) + "/?heartbeat=1", true));
    ASSERT_TRUE(proc_);
    ASSERT_TRUE(
        proc_->WaitForText(Stream::out, "watching \"catalog.projection_published\"", lineWait))
        << proc_->Text(Stream::err);
    proxy.CloseAll();
    ASSERT_TRUE(proc_->WaitForText(Stream::err, "rabbit: connection vessand lost: ", lineWait))
        << proc_->Text(Stream::err);
    ASSERT_TRUE(testbroker::WaitUntil([&] { return proxy.Connections() >= 2; }));
    std::this_thread::sleep_for(100ms);  // well into the handshake
    const auto t0 = std::chrono::steady_clock::now();
    proc_->Signal(SIGTERM);
    if (delayMs != never) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      proxy.CloseAll();
    }
    ASSERT_TRUE(proc_->Wait(60s)) << proc_->Text(Stream::err);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    EXPECT_EQ(proc_->exitCode(), 0) << "signal " << proc_->termSignal() << "\n"
                                    << proc_->Text(Stream::err);
    for (const char* bad : {"Sanitizer", "runtime error", "FATAL"}) {
      EXPECT_EQ(proc_->Text(Stream::err).find(bad), std::string::npos) << proc_->Text(Stream::err);
    }
    EXPECT_NE(proc_->Text(Stream::out).find("received signal terminated; shutting down"),
              std::string::npos);
  }
}

// A certificate the client cannot trust, or one for another name, ends the
// process at the first dial with one fatal line, before any password is sent.
TEST_F(WatchTlsTest, UntrustedCertificateOrWrongNameIsFatal) {
  // The TLS port, and a password that must show up nowhere.
  const std::string port = broker_.tlsUrl.substr(broker_.tlsUrl.rfind(':'));
  const std::string secret = "s3cr%40t";
  struct Case {
    const char* what;
    std::string host;
    bool trustCA;
    const char* reason;  // the client's words for the failure, with the cause
  };
  const Case cases[] = {
      {"CA not trusted", "localhost", false,
       ": SSL peer cert verification failed (self-signed certificate"},
      {"certificate names another host", "127.0.0.1", true,
       ": SSL hostname verification failed (the certificate is not for 127.0.0.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string url = "amqps://guest:" + secret + "@" + c.host + port;
    auto r = vessand::testing::Run(command(url, c.trustCA), "", 60s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(
        r.out.find("connecting to RabbitMQ: amqps://guest:xxxxx@" + c.host + port + " (exchange="),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(r.err.starts_with("FATAL: rabbit dial: ")) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    for (std::string s : {secret, std::string("s3cr@t")}) {
      EXPECT_EQ(r.out.find(s), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(s), std::string::npos) << r.err;
    }
  }
}

}  // namespace
