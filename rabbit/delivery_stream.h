// The deliveries of one consumer: what a received message holds, and the
// closable queue through which the connection's I/O thread hands them to a
// dispatch thread, counting the bytes they hold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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

// Why a stream ended: the first Close says.
struct StreamEnd {
  enum class Kind {
    stopped,          // closed by its consumer's own side (Listener::Stop, a channel we closed)
    connectionEnded,  // the connection ended (lost, or closed by us)
    channelClosed,    // the broker closed the channel; the connection lives
    cancelled,        // the broker cancelled the consumer (its queue went away)
  };
  Kind kind = Kind::stopped;
  base::Error reason;  // what the broker or the connection said, if anything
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

  // Closes the stream, dropping what is queued. Only the first close counts:
  // it is the one End reports and the one OnEnd hears of.
  void Close(StreamEnd why = {});
  bool Closed() const;
  // Waits at most d for the stream to close; true when it is closed.
  bool WaitClosed(std::chrono::nanoseconds d) const;
  // How the stream ended; nothing while it is open.
  std::optional<StreamEnd> End() const;
  // Runs fn (with no lock held, on the closing thread) when a close by the
  // broker's or the connection's side ends the stream: every kind but
  // stopped. A stream that ended so before OnEnd runs fn at once, on the
  // calling thread. Set once.
  void OnEnd(std::function<void(const StreamEnd&)> fn);

 private:
  void released();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Delivery> queue_;                   // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
  StreamEnd end_;                                // guarded by mu_; valid once closed_
  size_t held_ = 0;                              // guarded by mu_
  std::function<void()> onRelease_;              // guarded by mu_
  std::function<void(const StreamEnd&)> onEnd_;  // guarded by mu_
};

}  // namespace rabbit
