/*
 * Runs the metrics endpoint on loopback ports and talks to it over real sockets, after checking
 * the address syntax without opening any. The later tests scrape while another thread changes the
 * counters or keeps slow connections open. What a render callback reads is declared before the
 * server, so the server, whose destructor waits for requests in progress, stops before that state
 * goes.
 */
#include "cmd/vessand/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vessand/metrics_text.h"
#include "tenants/process_metrics.h"
#include "tenants/tenant_metrics.h"
#include "testkit/http.h"

namespace vessand {
namespace {

using vessand::testing::FreeLoopbackPort;
using vessand::testing::HttpGet;

TEST(MetricsListenPortsTest, TakesAnAddressAndAPortAndNothingElse) {
  // The split is at the last colon and the port is judged first. "::1:9464" leaves the host "::1",
  // which has no brackets and so is tried as IPv4 and refused. In the comma row the port 9465 is
  // good and the rest fails as an address, so a list of listeners is not accepted.
  const struct {
    const char* addr;
    const char* err;  // start of the error, or nullptr when accepted
  } cases[] = {
      {"127.0.0.1:9464", nullptr},
      {"0.0.0.0:1", nullptr},
      {"[::1]:65535", nullptr},
      {"[::]:9464", nullptr},
      {"9464", "no port"},
      {"localhost:9464", "bad address"},
      {":9464", "bad address"},
      {"127.0.0.1", "no port"},
      {"127.0.0.1:", "bad port"},
      {"127.0.0.1:0", "bad port"},
      {"127.0.0.1:65536", "bad port"},
      {"127.0.0.1:94640", "bad port"},
      {"127.0.0.1:9464s", "bad port"},
      {"127.0.0.1:+9464", "bad port"},
      {"::1:9464", "bad address"},
      {"[127.0.0.1]:9464", "bad address"},
      {"[::1:9464", "bad address"},
      {"127.0.0.1:9464,127.0.0.1:9465", "bad address"},
      {"", "no port"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> r = MetricsListenPorts(c.addr);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.addr << ": " << r.error().Message();
      // An accepted address comes back unchanged, as the text that Start hands to the HTTP
      // library.
      EXPECT_EQ(*r, c.addr);
      continue;
    }
    ASSERT_FALSE(r) << c.addr;
    EXPECT_TRUE(r.error().Message().starts_with(c.err)) << c.addr << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find("want <IPv4>:<port> or [<IPv6>]:<port>"), std::string::npos)
        << r.error().Message();
  }
}

std::string addrOf(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(MetricsServerTest, ServesMetricsAtItsPathAndNotFoundElsewhere) {
  // Start refuses port 0, so the kernel cannot be asked to choose through it; a number is needed
  // beforehand.
  const uint16_t port = FreeLoopbackPort();
  auto s = MetricsServer::Start(addrOf(port), [] { return std::string("x 1\n"); });
  ASSERT_TRUE(s) << s.error().Message();

  auto r = HttpGet("127.0.0.1", port, "/metrics");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.header["content-type"], "text/plain; version=0.0.4");
  EXPECT_EQ(r.body, "x 1\n");
  // A query does not change the path.
  EXPECT_EQ(HttpGet("127.0.0.1", port, "/metrics?name=x").body, "x 1\n");
  // The handler compares the whole path, so neither a trailing slash nor a longer name matches.
  for (const char* path : {"/", "/metrics/", "/metricsx", "/other", "/metrics/../x"}) {
    auto nf = HttpGet("127.0.0.1", port, path);
    EXPECT_EQ(nf.status, 404) << path << " " << nf.error;
    EXPECT_EQ(nf.body.find("x 1"), std::string::npos) << path;
  }
}

TEST(MetricsServerTest, APortInUseIsAnErrorAndStartsNothing) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 from a{}, so the kernel picks a free one and getsockname below reads it
  // back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  // A listening socket blocks a second bind even with SO_REUSEADDR, which Start's trial bind sets.
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto s = MetricsServer::Start(addrOf(ntohs(a.sin_port)), [] { return std::string(); });
  ::close(fd);
  // The socket is closed before this because a failed ASSERT returns at once and would leak it.
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message(), "") << s.error().Message();
}

// More scraping threads than workers and cores, while another thread counts:
// every answer is whole and consistent in itself, and a counter never goes
// back between two scrapes of one thread.
TEST(MetricsServerTest, ScrapesBesideCountingAreCompleteAndMonotonic) {
  auto process = std::make_shared<ProcessMetrics>();
  TenantMetrics tenant;
  // Runs on several workers at once: each call fills its own sample, and only the counters behind
  // process and tenant are shared.
  auto render = [&] {
    MetricsSample m;
    TenantSample& t = m.tenants.emplace_back();
    t.tenant = "shop";
    tenant.Read(t);
    m.process = process->Read();
    return RenderMetrics(m);
  };
  const uint16_t port = FreeLoopbackPort();
  auto s = MetricsServer::Start(addrOf(port), render);
  ASSERT_TRUE(s) << s.error().Message();

  std::atomic<bool> done{false};
  std::thread counter([&] {
    // The changing i takes the duration through 0 to 4999 microseconds and the next argument
    // through 0 to 299, so the recorded values keep varying during the scrapes.
    for (uint64_t i = 0; !done; ++i) {
      process->Acked();
      tenant.WriteSucceeded(std::chrono::microseconds(i % 5000), i % 300, 5, 100);
    }
  });
  // The leading newline ties the match to the start of a line, so "# TYPE" lines do not count, and
  // the space rules out longer names. For the 26 characters of vessand_events_acked_total the
  // number starts at + 28. A missing series gives -1.
  auto valueOf = [](const std::string& body, const std::string& series) -> int64_t {
    size_t at = body.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(body.substr(at + series.size() + 2));
  };
  std::vector<std::thread> scrapers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    scrapers.emplace_back([&] {
      // Kept per thread, since answers to different threads may arrive in any order and cannot be
      // compared.
      int64_t lastAcked = 0;
      for (int i = 0; i < 30; ++i) {
        auto r = HttpGet("127.0.0.1", port, "/metrics");
        const int64_t acked = valueOf(r.body, "vessand_events_acked_total");
        const int64_t count = valueOf(r.body, "vessand_tenant_group_size_count{tenant=\"shop\"}");
        // The +Inf bucket of a histogram covers every observation, so it must equal the count
        // within one answer.
        const int64_t inf =
            valueOf(r.body, "vessand_tenant_group_size_bucket{tenant=\"shop\",le=\"+Inf\"}");
        // The fixed last lines show that the body was not cut short; nothing here counts
        // reconnects, so the value stays 0. A missing series fails too: its -1 is below lastAcked,
        // below 0, or unequal to count.
        if (r.status != 200 || !r.complete ||
            !r.body.ends_with("\n# TYPE "
                              "vessand_broker_reconnects_total "
                              "counter\n"
                              "vessand_broker_reconnects_total "
                              "0\n") ||
            acked < lastAcked || count < 0 || count != inf) {
          failures++;
          ADD_FAILURE() << r.status << " " << r.error << "\n" << r.body;
        }
        lastAcked = acked;
      }
    });
  }
  // The scrapers are joined first so that counting goes on beside every scrape. Both joins are
  // needed before the function ends, as destroying a joinable std::thread terminates the process.
  for (auto& t : scrapers) t.join();
  done = true;
  counter.join();
  EXPECT_EQ(failures, 0);
}

// Keeps count clients connected to port until stopped: half of them send
// nothing, half send a request a byte at a time and never end it. A client
// the server has dropped (it timed out) is replaced at once, so that count
// are open all along.
class Crowd {
 public:
  Crowd(uint16_t port, int count) : port_(port), fds_(static_cast<size_t>(count), -1) {
    // All connections are attempted before the thread starts, so fds_ needs no lock.
    for (size_t i = 0; i < fds_.size(); ++i) fds_[i] = connectTo();
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Crowd() {
    thread_.request_stop();
    // Joined before the sockets are closed, or run could still use or replace a descriptor being
    // closed here.
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int Replaced() const { return replaced_.load(); }

 private:
  int connectTo() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run(std::stop_token stop) {
    // Ends inside a header value, so the blank line that would complete the request is not in it.
    // At one byte per 50 ms round, its 40 bytes take about 2 s.
    static constexpr std::string_view dribble = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    size_t step = 0;
    while (!stop.stop_requested()) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        // A timeout of 0 only looks and does not wait. A connection closed by the server counts as
        // readable, just like one with an answer.
        pollfd p{fds_[i], POLLIN, 0};
        if (fds_[i] < 0 || ::poll(&p, 1, 0) > 0) {  // dropped (or answered): replace it
          if (fds_[i] >= 0) ::close(fds_[i]);
          fds_[i] = connectTo();
          // Counts attempts: when connectTo gives -1 the slot is tried again on the next round.
          replaced_++;
          continue;
        }
        if (i % 2 == 1) {
          // Past the end of the text the last character, a space, is repeated. MSG_NOSIGNAL
          // matters because the server may have closed the connection, and SIGPIPE would then end
          // the test process.
          const char c = dribble[std::min(step, dribble.size() - 1)];
          (void)::send(fds_[i], &c, 1, MSG_NOSIGNAL);
        }
      }
      ++step;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const uint16_t port_;
  std::vector<int> fds_;  // used by the thread alone once it runs
  std::atomic<int> replaced_{0};
  std::jthread thread_;
};

// Idle and slow clients hold a worker for a short request timeout at most,
// and there are workers enough: with 50 of them connected all along, every
// scrape still answers within a second.
TEST(MetricsServerTest, IdleAndSlowClientsDoNotHoldUpScrapes) {
  const uint16_t port = FreeLoopbackPort();
  auto s = MetricsServer::Start(addrOf(port), [] { return std::string("x 1\n"); });
  ASSERT_TRUE(s) << s.error().Message();
  // With 32 workers, 50 clients leave 18 waiting for one. Declared after the server, the crowd is
  // gone before the server stops.
  Crowd crowd(port, 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // every worker taken
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The client's limit is far above the one second checked below, so a slow scrape shows its
    // real time instead of a client timeout.
    auto r = HttpGet("127.0.0.1", port, "/metrics", std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "x 1\n");
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // The pause does not divide the 500 ms request timeout, so the scrapes start at different
    // points of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The server did drop the crowd's clients as they timed out.
  EXPECT_GT(crowd.Replaced(), 0);
}

}  // namespace
}  // namespace vessand
