// A broker that misbehaves, for tests of the broker layer's defences: a
// loopback TCP server that speaks just enough AMQP 0-9-1 to log a client in
// and start its consumer, then does what the test's script says (a content
// header announcing an impossible body, a body that stops half-way, silence).
// It can also pass a connection through to a real broker, or accept one and
// never answer (a dial that hangs). Nothing here checks what the client
// sends beyond the method it is: the real broker is the reference for that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vessand::testing {

// One AMQP method received from the client.
struct AmqpMethod {
  uint16_t channel = 0;
  uint16_t classId = 0;
  uint16_t methodId = 0;
  bool is(uint16_t c, uint16_t m) const { return classId == c && methodId == m; }
};

class FakeBroker;

// The broker's side of one accepted connection, handed to a script that runs
// on a thread of its own. Every call returns (false, or nothing) once the
// client has gone away or the broker is stopping.
class AmqpPeer {
 public:
  AmqpPeer(FakeBroker& broker, int fd) : broker_(broker), fd_(fd) {}
  AmqpPeer(const AmqpPeer&) = delete;
  AmqpPeer& operator=(const AmqpPeer&) = delete;

  // Reads the protocol header and logs the client in: connection.start,
  // connection.tune with the broker's heartbeat, connection.open-ok.
  bool Handshake();
  // Answers the client's set-up (channel, exchange, queue, binding, qos) up
  // to and including its basic.consume.
  bool AcceptConsumer();
  // basic.deliver to the consumer, a content header announcing bodySize and
  // the body frames of body, which may be shorter than announced (the rest
  // never comes).
  bool Deliver(uint64_t bodySize, std::string_view body);
  bool Deliver(std::string_view body) { return Deliver(body.size(), body); }
  bool SendHeartbeat();
  // Behaves like a quiet, healthy broker until the client closes the
  // connection: heartbeats, replies to set-up and close methods, counts the
  // acknowledgements (FakeBroker::Acks).
  void Serve();
  // Reads and drops whatever comes and answers nothing, not even a close;
  // with heartbeats, keeps sending those (a broker alive but stuck).
  void Silent(bool heartbeats);
  // Replies to a set-up or close method as a broker would; false for any
  // other method.
  bool Answer(const AmqpMethod& m);
  // The next method from the client within timeout; frames that are not
  // methods (heartbeats, content) are dropped.
  std::optional<AmqpMethod> NextMethod(std::chrono::milliseconds timeout);

 private:
  friend class FakeBroker;
  struct Frame {
    uint8_t type = 0;
    uint16_t channel = 0;
    std::string payload;
  };
  std::optional<Frame> readFrame(std::chrono::steady_clock::time_point deadline);
  // The method a frame carries (counting acknowledgements), if it is one.
  std::optional<AmqpMethod> method(const Frame& f);
  bool sendFrame(uint8_t type, uint16_t channel, std::string_view payload);
  bool sendMethod(uint16_t channel, uint16_t classId, uint16_t methodId, std::string_view args);
  // Reads exactly n bytes, waiting at most until deadline.
  bool readFull(char* buf, size_t n, std::chrono::steady_clock::time_point deadline);

  FakeBroker& broker_;
  int fd_;
  uint16_t consumerChannel_ = 0;
  uint64_t nextDeliveryTag_ = 1;
  std::chrono::steady_clock::time_point lastSent_{};
};

// The server. Connection i (from 0) runs scripts[i], the last script for every
// connection beyond them; when a script returns, its connection is closed.
// Stopping (the destructor) closes every connection and joins every thread.
class FakeBroker {
 public:
  using Script = std::function<void(AmqpPeer&)>;

  // heartbeat: the seconds the broker offers in connection.tune (and keeps
  // to in Serve).
  explicit FakeBroker(std::vector<Script> scripts, uint16_t heartbeat = 1);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  uint16_t Port() const { return port_; }
  // "amqp://guest:guest@127.0.0.1:<port>/?heartbeat=<heartbeat>".
  std::string Url() const;
  // Connections accepted so far.
  int Connections() const { return accepted_.load(); }
  // Acknowledgements received so far, over all connections.
  int Acks() const { return acks_.load(); }
  uint16_t Heartbeat() const { return heartbeat_; }
  bool Stopping() const { return stop_.load(); }
  // Cuts every open connection (both sides of a pass-through).
  void CloseAll();

  // Scripts that are not AMQP: pass the bytes through to 127.0.0.1:port, or
  // accept and never answer.
  static Script PassThrough(uint16_t port);
  static Script BlackHole();

 private:
  friend class AmqpPeer;
  void acceptLoop();
  void track(int fd);

  const std::vector<Script> scripts_;
  const uint16_t heartbeat_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> acks_{0};
  std::mutex mu_;
  std::vector<int> open_;             // guarded by mu_: sockets to cut on CloseAll or stop
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace vessand::testing
