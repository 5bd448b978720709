// The service manager's notifications without a service manager: the test
// listens on a datagram socket of its own, hands its path to the real
// vessand as NOTIFY_SOCKET and reads what arrives, while vessand watches the
// private test broker.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rabbit/channel.h"
#include "rabbit/connection.h"
#include "testkit/broker.h"
#include "testkit/process.h"
#include "tests/watch_fixture.h"

namespace {

using namespace std::chrono_literals;
using vessand::testing::lineWait;
using vessand::testing::Stream;
using vessand::testing::TempDir;
using vessand::testing::vessandArgv;

// The address of a socket named as NOTIFY_SOCKET names it: a path, or
// "@name" for an abstract one.
std::pair<sockaddr_un, socklen_t> notifyAddress(const std::string& name) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, name.c_str(), sizeof a.sun_path - 1);
  if (name.starts_with('@')) a.sun_path[0] = '\0';
  return {a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())};
}

// A datagram socket bound under dir (or, with an abstract name, nowhere in
// the file system) that keeps every message it receives, read by a thread
// of its own until the object goes; or, when told not to read, that nobody
// ever reads, its queue filled up at once.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& dir, const std::string& abstractName = "",
                        bool read = true)
      : path_(abstractName.empty() ? dir + "/notify.sock" : "@" + abstractName) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto [a, len] = notifyAddress(path_);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
    if (ok_ && read) reader_ = std::thread([this] { this->read(); });
    if (ok_ && !read) fill();
  }
  ~NotifySocket() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return ok_ && filled_ != 0; }
  const std::string& path() const { return path_; }

  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The index of the first message from index from on that satisfies pred.
  std::optional<size_t> WaitFor(const std::function<bool(const std::string&)>& pred,
                                size_t from = 0, std::chrono::milliseconds timeout = lineWait) {
    std::unique_lock lock(mu_);
    std::optional<size_t> found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < messages_.size(); ++i) {
        if (pred(messages_[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<size_t> WaitForText(const std::string& prefix, size_t from = 0,
                                    std::chrono::milliseconds timeout = lineWait) {
    return WaitFor([&](const std::string& m) { return m.starts_with(prefix); }, from, timeout);
  }

 private:
  // Sends to the socket until its queue takes no more.
  void fill() {
    filled_ = 0;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto [a, len] = notifyAddress(path_);
    for (int i = 0; i < 100000; ++i) {
      if (::sendto(fd, "FILLER=1", 8, 0, reinterpret_cast<sockaddr*>(&a), len) != 8) break;
      ++filled_;
    }
    if (errno != EAGAIN) filled_ = 0;  // full is the only way this may end
    ::close(fd);
  }

  void read() {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      messages_.emplace_back(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }

  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  int filled_ = -1;  // messages sent to fill the queue; -1 when read
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;  // guarded by mu_
  std::thread reader_;
};

class WatchNotifyTest : public vessand::testing::WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    ASSERT_TRUE(notify_.ok()) << std::strerror(errno);
    env_.push_back("NOTIFY_SOCKET=" + notify_.path());
  }
  std::string allMessages() const {
    std::string all;
    for (const auto& m : notify_.Messages()) all += m + "\n";
    return all;
  }

  TempDir sockDir_;
  NotifySocket notify_{sockDir_.path()};
};

TEST_F(WatchNotifyTest, ReadyOnceWatchingStatusFollowsTheBrokerStoppingAtTheSignal) {
  start("shop1");
  // Start-up asked for time first; ready comes once, after the first
  // snapshots, when the watching line is out.
  auto ready = notify_.WaitForText("READY=1");
  ASSERT_TRUE(ready) << allMessages();
  auto extend = notify_.WaitForText("EXTEND_TIMEOUT_USEC=10000000");
  ASSERT_TRUE(extend) << allMessages();
  EXPECT_LT(*extend, *ready);

  auto status = notify_.WaitForText(
      "STATUS=connected; rebuilds=1 acked=0 rejected=0 lookups=0 misses=0", *ready);
  ASSERT_TRUE(status) << allMessages();
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"N1","title":"counted"}]})");
  publish("not an event");
  status = notify_.WaitForText("STATUS=connected; rebuilds=2 acked=1 rejected=1 ", *status);
  ASSERT_TRUE(status) << allMessages();

  // The broker goes away and comes back.
  ASSERT_TRUE(testbroker::Ctl(broker_, {"stop_app"}));
  stopped_ = true;
  status = notify_.WaitForText(
      "STATUS=disconnected, reconnecting (reconnects=0); rebuilds=2 acked=1 rejected=1", *status);
  ASSERT_TRUE(status) << allMessages();
  ASSERT_TRUE(testbroker::Ctl(broker_, {"start_app"}));
  stopped_ = false;
  status = notify_.WaitForText("STATUS=connected; rebuilds=2 acked=1 rejected=1", *status, 30s);
  ASSERT_TRUE(status) << allMessages() << proc_->Text(Stream::err);

  shutDown(SIGTERM, "terminated");
  auto stopping = notify_.WaitForText("STOPPING=1", *status);
  ASSERT_TRUE(stopping) << allMessages();
  auto all = notify_.Messages();
  EXPECT_EQ(*stopping, all.size() - 1) << allMessages();  // the last word
  int readies = 0;
  for (const auto& m : all) {
    readies += m == "READY=1";
    // One assignment a message, never a line break inside a value.
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
  }
  EXPECT_EQ(readies, 1) << allMessages();
}

// An exchange of another type under the name refuses the binding: the
// watcher keeps running and says so, but is not ready while nothing is
// consumed. The binding is tried again after a growing delay; once the
// exchange is out of the way it succeeds, and only then comes READY.
TEST_F(WatchNotifyTest, ReadyOnlyOnceBoundAndAFailedBindIsTheStatus) {
  // A direct exchange that lives as long as the test's own queue is bound to
  // it: the broker deletes it (auto-delete) once that connection closes.
  auto c = rabbit::Connection::Open(broker_.url, "vessand-notify-test");
  ASSERT_TRUE(c) << c.error().Message();
  auto ch = (*c)->OpenChannel();
  ASSERT_TRUE(ch) << ch.error().Message();
  ASSERT_FALSE((*ch)->ExchangeDeclare(exchange_, "direct", false, true, false));
  auto queue = (*ch)->QueueDeclare("", false, false, true);
  ASSERT_TRUE(queue) << queue.error().Message();
  ASSERT_FALSE((*ch)->QueueBind(*queue, "x", exchange_));
  start("shop1");
  ASSERT_TRUE(proc_->WaitForText(Stream::err, "watch: bind pattern", lineWait));
  auto status = notify_.WaitForText("STATUS=bind failed: ");
  ASSERT_TRUE(status) << allMessages();
  const std::string text = notify_.Messages()[*status];
  EXPECT_NE(text.find("PRECONDITION_FAILED"), std::string::npos) << text;
  EXPECT_NE(text.find("; rebuilds=1 acked=0 rejected=0 "), std::string::npos) << text;
  EXPECT_EQ(text.find(":guest@"), std::string::npos) << text;
  EXPECT_FALSE(notify_.WaitForText("READY=1", 0, 500ms)) << allMessages();

  ASSERT_FALSE((*c)->Close());
  auto ready = notify_.WaitForText("READY=1", *status, 20s);
  ASSERT_TRUE(ready) << allMessages() << proc_->Text(Stream::err);
  EXPECT_TRUE(notify_.WaitForText("STATUS=connected; ", *status)) << allMessages();
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"N1","title":"bound at last"}]})");
  EXPECT_TRUE(waitTitle("shop1", "N1", "bound at last"));
  shutDown(SIGTERM, "terminated");
  EXPECT_TRUE(notify_.WaitForText("STOPPING=1", *ready));
}

// A manager that does not read its socket (its queue full) delays nothing:
// notifications are dropped, never waited for, so start-up, events and the
// stop at a signal go on as without one.
class UnreadNotifyTest : public vessand::testing::WatchTest {};

TEST_F(UnreadNotifyTest, ANotifySocketNobodyReadsBlocksNothing) {
  TempDir sockDir;
  NotifySocket unread(sockDir.path(), "", false);
  ASSERT_TRUE(unread.ok()) << std::strerror(errno);
  env_.push_back("NOTIFY_SOCKET=" + unread.path());
  start("shop1");
  publish(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"N1","title":"not held"}]})");
  EXPECT_TRUE(waitTitle("shop1", "N1", "not held"));
  shutDown(SIGTERM, "terminated");
}

// One-shot mode asks for time while it builds, but is never "ready": it ends.
TEST(OneShotNotifyTest, AsksForStartUpTimeAndNeverReportsReady) {
  TempDir dir;
  NotifySocket notify(dir.path());
  ASSERT_TRUE(notify.ok());
  auto r = vessand::testing::Run(vessandArgv(dir.path(), {"-n", "50"}), "", 60s,
                                 {"NOTIFY_SOCKET=" + notify.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(notify.WaitForText("EXTEND_TIMEOUT_USEC=10000000", 0, 5s));
  std::this_thread::sleep_for(100ms);
  for (const auto& m : notify.Messages()) {
    EXPECT_TRUE(m.starts_with("EXTEND_TIMEOUT_USEC=")) << m;
  }
}

// NOTIFY_SOCKET may name an abstract socket ("@name").
TEST(OneShotNotifyTest, AnAbstractNotifySocketIsReached) {
  TempDir dir;
  NotifySocket notify(dir.path(), "vessand-notify-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(notify.ok());
  auto r = vessand::testing::Run(vessandArgv(dir.path(), {"-n", "50"}), "", 60s,
                                 {"NOTIFY_SOCKET=" + notify.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(notify.WaitForText("EXTEND_TIMEOUT_USEC=10000000", 0, 5s));
}

}  // namespace
