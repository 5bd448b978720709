// The reconnecting connection over several URLs, without a real broker: fake
// brokers on loopback play the nodes that answer or drop a connection, and
// reserved ports nobody listens on play the nodes that are down.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rabbit/conn.h"
#include "testkit/broker.h"
#include "testkit/fake_broker.h"

namespace rabbit {
namespace {

using namespace std::chrono_literals;
using testbroker::StderrCapture;
using vessand::testing::AmqpPeer;
using vessand::testing::FakeBroker;

// A loopback port bound but not listening: a dial to it is refused at once,
// and nobody else takes the port while this lives.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;

  std::string Url() const { return "amqp://guest:s3cret@127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Node() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string nodeOf(const FakeBroker& b) { return "127.0.0.1:" + std::to_string(b.Port()); }

// What the log lines hold once the time prefix and the client's error texts
// are cut out: "<head>: … (<tail>)" for the lines of failed dials and losses.
std::vector<std::string> shape(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    size_t at = l.find("rabbit: ");
    std::string s = at == std::string::npos ? l : l.substr(at);
    for (std::string_view cut : {" failed:", " lost:"}) {
      if (size_t f = s.find(cut); f != std::string::npos) {
        s = s.substr(0, f + cut.size()) + " … " + s.substr(s.rfind(" (") + 1);
      }
    }
    out.push_back(s);
  }
  return out;
}

// Logs in and drops the connection a moment later, as a node that fails.
void loginThenDrop(AmqpPeer& p) {
  if (p.Handshake()) (void)p.NextMethod(200ms);
}
// Closes the connection before any answer: a dial to it fails.
void refuse(AmqpPeer&) {}
void serve(AmqpPeer& p) {
  if (p.Handshake()) p.Serve();
}

// A loss on the second of three URLs: the dials go on from the third, wrap
// around and end each round with the node that failed; the delay comes
// between rounds (20ms, then 40ms), never between the URLs of one round.
TEST(ConnFailoverTest, RedialsInTurnFromTheNextURLWithTheDelayPerRound) {
  DeadPort a, c;
  FakeBroker b({loginThenDrop, refuse, refuse, serve});
  StderrCapture cap;
  std::mutex mu;
  std::vector<std::pair<bool, size_t>> changes;
  Conn::Options options{20ms, 1s, [&](bool connected, size_t url) {
                          std::lock_guard lk(mu);
                          changes.emplace_back(connected, url);
                        }};
  auto conn = Conn::Dial({a.Url(), b.Url(), c.Url()}, "t", options);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->URLIndex(), 1u);
  ASSERT_TRUE(cap.WaitFor("re-established")) << cap.Text();
  EXPECT_EQ((*conn)->URLIndex(), 1u);
  EXPECT_EQ(b.Connections(), 4);

  const std::string A = a.Node(), B = nodeOf(b), C = c.Node();
  EXPECT_EQ(shape(cap.Lines("rabbit: ")),
            (std::vector<std::string>{
                "rabbit: dial for t to " + A + " failed: … (trying " + B + " next)",
                "rabbit: connection t established to " + B,
                "rabbit: connection t to " + B + " lost: … (reconnecting)",
                "rabbit: reconnect for t to " + C + " failed: … (trying " + A + " next)",
                "rabbit: reconnect for t to " + A + " failed: … (trying " + B + " next)",
                "rabbit: reconnect for t to " + B + " failed: … (retry in 20ms)",
                "rabbit: reconnect for t to " + C + " failed: … (trying " + A + " next)",
                "rabbit: reconnect for t to " + A + " failed: … (trying " + B + " next)",
                "rabbit: reconnect for t to " + B + " failed: … (retry in 40ms)",
                "rabbit: reconnect for t to " + C + " failed: … (trying " + A + " next)",
                "rabbit: reconnect for t to " + A + " failed: … (trying " + B + " next)",
                "rabbit: connection t re-established to " + B,
            }))
      << cap.Text();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(changes, (std::vector<std::pair<bool, size_t>>{{false, 1}, {true, 1}}));
  }
  EXPECT_EQ(cap.Text().find("s3cret"), std::string::npos) << cap.Text();
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE((*conn)->WaitStopped(1s));
}

// The first dial is one round from the first URL: a URL that does not parse
// is a dial that fails like any other, and when every URL fails the error
// names the last node. Nothing is retried then, as with a single URL.
TEST(ConnFailoverTest, FirstDialIsOneRoundFromTheFirstURL) {
  DeadPort a, c;
  FakeBroker b({serve});
  const std::string bad = "http://guest:s3cret@127.0.0.1/";
  {
    StderrCapture cap;
    auto conn = Conn::Dial({bad, b.Url()}, "t", Conn::Options{});
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->URLIndex(), 1u);
    EXPECT_EQ(shape(cap.Lines("rabbit: ")),
              (std::vector<std::string>{
                  "rabbit: dial for t to URL #1 failed: … (trying " + nodeOf(b) + " next)",
                  "rabbit: connection t established to " + nodeOf(b)}))
        << cap.Text();
    EXPECT_NE(cap.Text().find("invalid broker URL"), std::string::npos) << cap.Text();
    EXPECT_EQ(cap.Text().find("s3cret"), std::string::npos) << cap.Text();
    EXPECT_FALSE((*conn)->Close());
  }
  {
    StderrCapture cap;
    auto start = std::chrono::steady_clock::now();
    auto conn = Conn::Dial({a.Url(), bad, c.Url()}, "t", Conn::Options{});
    ASSERT_FALSE(conn);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const std::string msg(conn.error().Message());
    EXPECT_TRUE(msg.starts_with("rabbit: all 3 broker URLs failed; the last, " + c.Node() +
                                ": rabbit: dial " + c.Node() + ": "))
        << msg;
    EXPECT_EQ(shape(cap.Lines("rabbit: ")),
              (std::vector<std::string>{
                  "rabbit: dial for t to " + a.Node() + " failed: … (trying URL #2 next)",
                  "rabbit: dial for t to URL #2 failed: … (trying " + c.Node() + " next)"}))
        << cap.Text();
    EXPECT_EQ(cap.Text().find("s3cret"), std::string::npos) << cap.Text();
  }
}

}  // namespace
}  // namespace rabbit
