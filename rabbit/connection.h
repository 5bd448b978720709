// One AMQP 0-9-1 connection of the broker layer, whose single I/O thread owns
// the socket and all protocol state. Every other thread talks to it through
// requests (open a channel, declare, bind, consume, ack, close) and waits,
// bounded, for the reply; deliveries arrive on per-consumer DeliveryStreams
// (rabbit/delivery_stream.h), channels are rabbit/channel.h. No AMQP library
// type appears here.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace rabbit {

class Channel;

// One AMQP connection. Owned by whoever opened it (the reconnecting Conn in
// this system); its destructor closes it gracefully when it is still open and
// waits for the I/O thread. All methods may be called from any thread except
// from a close callback (which runs on the I/O thread).
//
// Back-pressure: while its consumers' streams hold bodies received and not
// yet released, and those with the delivery being received come to more
// than backlogBytes, the I/O thread reads nothing from the socket, so TCP
// flow control holds the broker back instead of the process buffering
// without bound. It keeps sending heartbeats and requests meanwhile, and
// does not count the broker's silence as missed heartbeats. A delivery that
// arrives while the streams hold nothing is read whole, whatever its size:
// the bound holds back only what comes behind it.
//
// What the broker sends is not trusted for sizes: a content header that
// announces more than maxBodyBytes ends the connection (with that reason),
// and a body is stored as it arrives, never by the size announced. A body
// that stops arriving for as long as a silent broker is given (two
// heartbeat intervals) ends the connection too, heartbeats or not.
class Connection {
 public:
  struct Impl;  // the I/O thread's state (rabbit/io_thread_internal.h)

  // Opens a connection to url ("amqp://user:pass@host:port/vhost", query
  // options heartbeat=<s> and connection_timeout=<s>; "amqps" for TLS) and
  // logs in, announcing name as "connection_name" unless it is empty.
  static base::Result<std::shared_ptr<Connection>> Open(const std::string& url,
                                                        const std::string& name);

  // Above this many held body bytes the connection stops reading: a few
  // groups' worth, so the next group is queued while one is handled.
  static constexpr size_t backlogBytes = size_t{64} << 20;
  // The largest message body taken: RabbitMQ's own default maximum
  // (max_message_size), so nothing a default broker accepts is refused.
  static constexpr size_t maxBodyBytes = size_t{128} << 20;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  base::Result<std::shared_ptr<Channel>> OpenChannel();

  // Graceful close: ends every channel and consumer stream, and returns
  // within a few seconds whatever the broker does: a broker that does not
  // answer in time is dropped. An error when the connection was already
  // closed (or lost).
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

}  // namespace rabbit
