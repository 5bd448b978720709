// The AMQP 0-9-1 client of the broker layer: one Connection per socket, whose
// single I/O thread owns the socket and all protocol state. Every other thread
// talks to it through requests (open a channel, declare, bind, consume, ack,
// close) and waits, bounded, for the reply. Deliveries arrive on per-consumer
// DeliveryStreams. No AMQP library type appears here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace rabbit {

// One received message. The handler of this system reads only the body.
struct Delivery {
  std::string body;
  std::string exchange;
  std::string routingKey;
  std::string consumerTag;
  uint64_t deliveryTag = 0;
  bool redelivered = false;
};

// A closable queue of deliveries for one consumer. The connection's I/O thread
// pushes; one dispatch thread takes, one delivery or a group at a time.
// Closing drops what is still queued: those delivery tags belong to a
// channel that is gone (or being given up), so they can no longer be
// acknowledged.
//
// The stream also counts the body bytes it holds: pushed and not yet
// released. A delivery taken stays counted until the dispatch thread
// releases it after settling it, so the count covers everything received
// and not yet done with; the connection stops reading from the socket while
// its streams hold too much (see Connection). Thread-safe.
class DeliveryStream {
 public:
  DeliveryStream() = default;
  DeliveryStream(const DeliveryStream&) = delete;
  DeliveryStream& operator=(const DeliveryStream&) = delete;

  // Queues d; false when the stream is already closed.
  bool Push(Delivery d);
  // Blocks until a delivery is queued or the stream is closed (then nullopt).
  // The delivery's bytes are released as it is taken.
  std::optional<Delivery> Next();
  // Blocks until a delivery is queued or the stream is closed (then an empty
  // group); then takes it and, without waiting for more, the deliveries
  // queued behind it, in arrival order, while the group stays within
  // maxCount deliveries and maxBytes of bodies. The first is always taken,
  // whatever its size. The group's bytes stay held until Release.
  std::vector<Delivery> NextGroup(size_t maxCount, size_t maxBytes);
  // Gives back bytes of taken deliveries that are settled.
  void Release(size_t bytes);
  // Body bytes pushed and not yet released (dropped ones excluded).
  size_t HeldBytes() const;
  // Runs (with no lock held) whenever bytes are released or dropped; the
  // connection uses it to resume reading. Set before the first Push.
  void OnRelease(std::function<void()> fn);

  void Close();
  bool Closed() const;

 private:
  void released();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> queue_;        // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  size_t held_ = 0;                   // guarded by mu_
  std::function<void()> onRelease_;   // guarded by mu_
};

class Channel;

// One AMQP connection. Owned by whoever opened it (the reconnecting Conn in
// this system); its destructor closes it gracefully when it is still open and
// waits for the I/O thread. All methods may be called from any thread except
// from a close callback (which runs on the I/O thread).
//
// Back-pressure: while its consumers' streams hold more than BacklogBytes of
// bodies received and not yet released, the I/O thread reads nothing from
// the socket, so TCP flow control holds the broker back instead of the
// process buffering without bound. It keeps sending heartbeats and requests
// meanwhile, and does not count the broker's silence as missed heartbeats.
class Connection {
 public:
  struct Impl;

  // Opens a connection to url ("amqp://user:pass@host:port/vhost", query
  // options heartbeat=<s> and connection_timeout=<s>; "amqps" for TLS) and
  // logs in, announcing name as "connection_name" unless it is empty.
  static base::Result<std::shared_ptr<Connection>> Open(const std::string& url,
                                                        const std::string& name);

  // Above this many held body bytes the connection stops reading: a few
  // groups' worth, so the next group is queued while one is handled.
  static constexpr size_t BacklogBytes = size_t{64} << 20;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  base::Result<std::shared_ptr<Channel>> OpenChannel();

  // Graceful close: ends every channel and consumer stream. An error when the
  // connection was already closed (or lost).
  base::Error Close();

  // Calls fn exactly once when the connection ends: with the reason when it
  // ends abnormally (broker close, socket error, missed heartbeats), with an
  // empty error after a graceful Close from this side. On a connection that
  // has already ended, fn runs at once on the calling thread with the same
  // argument it would have had. fn runs on the I/O thread otherwise, with no
  // lock of this class held; it must not call back into this connection.
  void NotifyClose(std::function<void(base::Error reason)> fn);

  bool IsClosed() const;

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One AMQP channel on a Connection. Shared by whoever uses it (a dispatch
// thread keeps it alive while it acknowledges); the last owner closes it. Every
// method may be called from any thread. After the broker or the connection has
// closed the channel, calls fail with the reason.
class Channel {
 public:
  Channel(std::shared_ptr<Connection::Impl> conn, uint16_t id) : conn_(std::move(conn)), id_(id) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  uint16_t Id() const { return id_; }

  base::Error ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                              bool autoDelete, bool internal);
  // Returns the queue's name (the broker's choice when name is empty).
  base::Result<std::string> QueueDeclare(const std::string& name, bool durable, bool autoDelete,
                                         bool exclusive);
  base::Error QueueBind(const std::string& queue, const std::string& key,
                        const std::string& exchange);
  // basic.qos for this channel's consumers: at most prefetchCount deliveries
  // unacknowledged at a time (0: no limit).
  base::Error Qos(uint16_t prefetchCount);
  // Starts a consumer; an empty tag lets the broker choose one. The stream
  // ends when the consumer, its channel or its connection ends.
  base::Result<std::shared_ptr<DeliveryStream>> Consume(const std::string& queue,
                                                        const std::string& consumerTag,
                                                        bool autoAck, bool exclusive, bool noLocal);
  // Acknowledgements are sent without waiting for the broker (it sends no
  // reply); an error only when the channel is already known to be gone.
  base::Error Ack(uint64_t deliveryTag);
  base::Error Reject(uint64_t deliveryTag, bool requeue);
  base::Error Publish(const std::string& exchange, const std::string& routingKey,
                      const std::string& body);
  // Closes the channel once; later calls return success and do nothing.
  base::Error Close();

 private:
  std::shared_ptr<Connection::Impl> conn_;
  uint16_t id_;
  std::atomic<bool> closed_{false};
};

}  // namespace rabbit
