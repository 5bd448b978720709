#include "testkit/fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vessand::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t frameMethod = 1;
constexpr uint8_t frameHeader = 2;
constexpr uint8_t frameBody = 3;
constexpr uint8_t frameHeartbeat = 8;
constexpr uint8_t frameEnd = 0xCE;
constexpr uint32_t frameMax = 131072;

// Big-endian field encoders of the protocol.
void put8(std::string& s, uint8_t v) { s.push_back(static_cast<char>(v)); }
void put16(std::string& s, uint16_t v) {
  put8(s, static_cast<uint8_t>(v >> 8));
  put8(s, static_cast<uint8_t>(v));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v));
}
void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v >> 32));
  put32(s, static_cast<uint32_t>(v));
}
void shortstr(std::string& s, std::string_view v) {
  put8(s, static_cast<uint8_t>(v.size()));
  s.append(v);
}
void longstr(std::string& s, std::string_view v) {
  put32(s, static_cast<uint32_t>(v.size()));
  s.append(v);
}
uint16_t get16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
uint32_t get32(const char* p) { return (uint32_t{get16(p)} << 16) | get16(p + 2); }

// Waits until fd is readable or until deadline, in short slices so that a
// stopping broker is noticed; false on timeout or stop.
bool waitReadable(int fd, Clock::time_point deadline, const std::atomic<bool>& stop) {
  while (!stop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool AmqpPeer::readFull(char* buf, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!waitReadable(fd_, deadline, broker_.stop_)) return false;
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool AmqpPeer::sendFrame(uint8_t type, uint16_t channel, std::string_view payload) {
  std::string f;
  put8(f, type);
  put16(f, channel);
  put32(f, static_cast<uint32_t>(payload.size()));
  f.append(payload);
  put8(f, frameEnd);
  lastSent_ = Clock::now();
  return writeAll(fd_, f.data(), f.size());
}

bool AmqpPeer::sendMethod(uint16_t channel, uint16_t classId, uint16_t methodId,
                          std::string_view args) {
  std::string p;
  put16(p, classId);
  put16(p, methodId);
  p.append(args);
  return sendFrame(frameMethod, channel, p);
}

bool AmqpPeer::SendHeartbeat() { return sendFrame(frameHeartbeat, 0, {}); }

std::optional<AmqpPeer::Frame> AmqpPeer::readFrame(Clock::time_point deadline) {
  char head[7];
  if (!readFull(head, sizeof head, deadline)) return std::nullopt;
  Frame f;
  f.type = static_cast<uint8_t>(head[0]);
  f.channel = get16(head + 1);
  const uint32_t size = get32(head + 3);
  if (size > frameMax) return std::nullopt;
  f.payload.resize(size + 1);
  // Once a frame has begun, the rest of it is on its way.
  if (!readFull(f.payload.data(), f.payload.size(), std::max(deadline, Clock::now() + 5s))) {
    return std::nullopt;
  }
  if (static_cast<uint8_t>(f.payload.back()) != frameEnd) return std::nullopt;
  f.payload.pop_back();
  return f;
}

std::optional<AmqpMethod> AmqpPeer::NextMethod(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto f = readFrame(deadline);
    if (!f) return std::nullopt;
    if (auto m = method(*f)) return m;
  }
}

std::optional<AmqpMethod> AmqpPeer::method(const Frame& f) {
  if (f.type != frameMethod || f.payload.size() < 4) return std::nullopt;
  AmqpMethod m;
  m.channel = f.channel;
  m.classId = get16(f.payload.data());
  m.methodId = get16(f.payload.data() + 2);
  if (m.is(60, 80)) broker_.acks_++;  // basic.ack
  return m;
}

bool AmqpPeer::Handshake() {
  char header[8];
  if (!readFull(header, sizeof header, Clock::now() + 10s)) return false;
  if (std::string_view(header, 4) != "AMQP") return false;
  std::string start;
  put8(start, 0);
  put8(start, 9);
  put32(start, 0);  // server properties: none
  longstr(start, "PLAIN");
  longstr(start, "en_US");
  if (!sendMethod(0, 10, 10, start)) return false;
  auto m = NextMethod(10s);
  if (!m || !m->is(10, 11)) return false;  // start-ok
  std::string tune;
  put16(tune, 2047);
  put32(tune, frameMax);
  put16(tune, broker_.heartbeat_);
  if (!sendMethod(0, 10, 30, tune)) return false;
  m = NextMethod(10s);
  if (!m || !m->is(10, 31)) return false;  // tune-ok
  m = NextMethod(10s);
  if (!m || !m->is(10, 40)) return false;  // connection.open
  std::string ok;
  shortstr(ok, "");
  return sendMethod(0, 10, 41, ok);
}

bool AmqpPeer::Answer(const AmqpMethod& m) {
  std::string args;
  if (m.is(20, 10)) {  // channel.open
    longstr(args, "");
    return sendMethod(m.channel, 20, 11, args);
  }
  if (m.is(40, 10)) return sendMethod(m.channel, 40, 11, "");  // exchange.declare
  if (m.is(50, 10)) {                                          // queue.declare
    shortstr(args, "fake-queue");
    put32(args, 0);
    put32(args, 0);
    return sendMethod(m.channel, 50, 11, args);
  }
  if (m.is(50, 20)) return sendMethod(m.channel, 50, 21, "");  // queue.bind
  if (m.is(60, 10)) return sendMethod(m.channel, 60, 11, "");  // basic.qos
  if (m.is(60, 20)) {                                          // basic.consume
    consumerChannel_ = m.channel;
    shortstr(args, "fake-ctag");
    return sendMethod(m.channel, 60, 21, args);
  }
  if (m.is(20, 40)) return sendMethod(m.channel, 20, 41, "");  // channel.close
  if (m.is(10, 50)) return sendMethod(0, 10, 51, "");          // connection.close
  return false;
}

bool AmqpPeer::AcceptConsumer() {
  for (;;) {
    auto m = NextMethod(10s);
    if (!m) return false;
    Answer(*m);
    if (m->is(60, 20)) return true;
  }
}

bool AmqpPeer::Deliver(uint64_t bodySize, std::string_view body) {
  std::string deliver;
  shortstr(deliver, "fake-ctag");
  put64(deliver, nextDeliveryTag_++);
  put8(deliver, 0);
  shortstr(deliver, "");
  shortstr(deliver, "catalog.projection_published");
  if (!sendMethod(consumerChannel_, 60, 60, deliver)) return false;
  std::string header;
  put16(header, 60);
  put16(header, 0);
  put64(header, bodySize);
  put16(header, 0);  // no properties
  if (!sendFrame(frameHeader, consumerChannel_, header)) return false;
  constexpr size_t chunk = frameMax - 8;
  for (size_t at = 0; at < body.size(); at += chunk) {
    if (!sendFrame(frameBody, consumerChannel_, body.substr(at, chunk))) return false;
  }
  return true;
}

void AmqpPeer::Serve() {
  const auto beat = std::chrono::milliseconds(500 * std::max<int>(broker_.heartbeat_, 1));
  while (!broker_.stop_) {
    if (Clock::now() - lastSent_ >= beat && !SendHeartbeat()) return;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    auto f = readFrame(Clock::now() + beat);
    if (!f) return;  // the client went away
    auto m = method(*f);
    if (!m) continue;
    Answer(*m);
    if (m->is(10, 50) || m->is(10, 51)) return;  // connection.close / close-ok
  }
}

void AmqpPeer::Silent(bool heartbeats) {
  const auto beat = std::chrono::milliseconds(500 * std::max<int>(broker_.heartbeat_, 1));
  char buf[4096];
  while (!broker_.stop_) {
    if (heartbeats && Clock::now() - lastSent_ >= beat && !SendHeartbeat()) return;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

FakeBroker::FakeBroker(std::vector<Script> scripts, uint16_t heartbeat)
    : scripts_(std::move(scripts)), heartbeat_(heartbeat) {
  if (scripts_.empty()) throw std::invalid_argument("FakeBroker needs a script");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("FakeBroker: listen: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeBroker::~FakeBroker() {
  stop_ = true;
  acceptor_.join();
  CloseAll();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

std::string FakeBroker::Url() const {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) +
         "/?heartbeat=" + std::to_string(heartbeat_);
}

void FakeBroker::track(int fd) {
  std::lock_guard lk(mu_);
  open_.push_back(fd);
}

void FakeBroker::CloseAll() {
  std::lock_guard lk(mu_);
  // Shut down, not closed: the connection's own thread closes its socket
  // (under mu_, after taking it out of open_), so no number is reused here.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void FakeBroker::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int i = accepted_++;
    const Script& script = scripts_[std::min<size_t>(i, scripts_.size() - 1)];
    track(fd);
    std::lock_guard lk(mu_);
    threads_.emplace_back([this, fd, &script] {
      {
        AmqpPeer peer(*this, fd);
        script(peer);
      }
      std::lock_guard lk(mu_);
      std::erase(open_, fd);
      ::close(fd);
    });
  }
}

FakeBroker::Script FakeBroker::PassThrough(uint16_t port) {
  return [port](AmqpPeer& peer) {
    FakeBroker& broker = peer.broker_;
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (up < 0) return;
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    broker.track(up);
    char buf[65536];
    pollfd fds[2] = {{peer.fd_, POLLIN, 0}, {up, POLLIN, 0}};
    while (!broker.stop_) {
      int n = ::poll(fds, 2, 50);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
        done = r <= 0 || !writeAll(fds[1 - i].fd, buf, static_cast<size_t>(r));
      }
      if (done) break;
    }
    std::lock_guard lk(broker.mu_);
    std::erase(broker.open_, up);
    ::close(up);
  };
}

FakeBroker::Script FakeBroker::BlackHole() {
  return [](AmqpPeer& peer) { peer.Silent(false); };
}

}  // namespace vessand::testing
