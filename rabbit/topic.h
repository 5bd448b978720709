// Topic listener: binds a private, broker-named queue to a topic exchange with
// a routing pattern and hands the deliveries to a handler on a dispatch thread
// of its own, acknowledging what the handler accepts and rejecting (without
// requeue) what it fails.
//
// Deliveries are handed over in groups: when the dispatch thread takes one, it
// also takes those already received behind it (within GroupLimits), never
// waiting for more. A group handler settles each delivery of its group as
// soon as that delivery's outcome is known, so one expensive step (a snapshot
// write) can serve many deliveries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rabbit/channel.h"
#include "rabbit/delivery_stream.h"

namespace rabbit {

// Settles the deliveries of one group. Settle(i, {}) acknowledges delivery i
// of the group; Settle(i, err) writes the log line "Error processing pattern
// message: <err>" and rejects it without requeue. Only the first call for a
// delivery counts. Used by the dispatch thread only, during the handler call.
class Settler {
 public:
  virtual ~Settler() = default;
  virtual void Settle(size_t i, base::Error err) = 0;
};

// Handles one group, in arrival order, settling each delivery (deliveries it
// leaves unsettled are rejected).
//
// A handler must not throw. The dispatch thread catches nothing, so an
// exception that escapes ends the process (std::terminate): only the handler
// knows which deliveries a failure of one of its steps concerns, so turning
// that failure into their errors is its job.
using GroupHandler = std::function<void(std::span<const Delivery> group, Settler& settler)>;
// Handles one delivery: success acknowledges it, an error rejects it. It must
// not throw either.
using Handler = std::function<base::Error(const Delivery&)>;

// How much one group may take. The bytes bound keeps what a group decodes at
// once in proportion; the count bound keeps the first acknowledgements of a
// burst from waiting behind too many others. The consumer's prefetch is twice
// the count, so that the next group arrives while one is handled.
struct GroupLimits {
  size_t maxCount = 256;
  size_t maxBytes = size_t{16} << 20;
  uint16_t Prefetch() const {
    return static_cast<uint16_t>(std::min<size_t>(2 * maxCount, UINT16_MAX));
  }
};

// A handle on one dispatch thread. Copyable; dropping every handle does not
// stop the thread (it owns itself and ends when its delivery stream ends, even
// after the connection and channel are gone). Thread-safe.
class Listener {
 public:
  struct Dispatch;

  Listener() = default;
  explicit Listener(std::shared_ptr<Dispatch> d) : d_(std::move(d)) {}

  // Stops taking deliveries and waits until the group in progress, if any,
  // has been handled and every delivery in it acknowledged or rejected.
  // Deliveries not yet taken are left unacknowledged (the broker gets them
  // back when the channel closes). Safe to call more than once, and from the
  // handler itself (then it does not wait, since that would wait for itself).
  void Stop();
  // True once the dispatch thread has ended (stream ended or Stop).
  bool Finished() const;
  // How the consumer's stream ended: nothing while it runs.
  std::optional<StreamEnd> End() const;
  // The name of its queue.
  std::string Queue() const;

 private:
  std::shared_ptr<Dispatch> d_;
};

// What a listener tells its owner, and whom it follows.
struct ListenHooks {
  // Listeners of earlier bindings (of a connection since lost, of a consumer
  // the broker cancelled). The new dispatch thread first stops each (they
  // take no more deliveries: theirs are gone with their channel anyway) and
  // waits until it has finished the group it holds; only then does it
  // handle anything. So deliveries apply in the order the broker sent them,
  // across bindings too. The queue of one whose channel the broker closed
  // (the connection living on) is deleted before the new one is declared:
  // it would stay bound, filling, as long as the connection.
  std::vector<Listener> after;
  // On the connection's I/O thread, each time an acknowledgement has been
  // written to the socket (one that could not be sent is not told).
  std::function<void()> onAckSent;
  // On the connection's I/O thread, when the broker ends the consumer while
  // the connection lives: it cancelled the consumer (the queue was deleted,
  // its node went away) or closed the channel. Nothing consumes for this
  // binding any more; the dispatch thread ends after the group it holds.
  // Quick, and no call back into the connection.
  std::function<void(const StreamEnd& why)> onConsumerLost;
};

// Declares the durable topic exchange, an exclusive broker-named queue, binds
// it with pattern, limits the channel's unacknowledged deliveries to
// limits.Prefetch() and starts a manual-ack consumer on ch, then starts the
// dispatch thread. On error (the client's, unchanged) nothing is started and
// the channel is left as it is (closed by the broker after a failed
// declaration).
base::Result<Listener> ListenToPattern(std::shared_ptr<Channel> ch, const std::string& exchange,
                                       const std::string& pattern, GroupHandler handler,
                                       GroupLimits limits = {}, ListenHooks hooks = {});
// The same with a handler of one delivery at a time.
base::Result<Listener> ListenToPattern(std::shared_ptr<Channel> ch, const std::string& exchange,
                                       const std::string& pattern, Handler handler,
                                       GroupLimits limits = {}, ListenHooks hooks = {});

}  // namespace rabbit
