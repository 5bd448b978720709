// Topic listener: binds a queue to a topic exchange with a routing pattern and
// hands the deliveries to a handler on a dispatch thread of its own,
// acknowledging what the handler accepts and rejecting (without requeue) what
// it fails. The queue is a private, broker-named one that dies with the
// connection, or a durable one named by the caller (DurableQueue), whose
// rejected deliveries the broker keeps in a queue beside it and whose
// deliveries that failed for a passing cause go back to it for a later try.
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
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "rabbit/channel.h"
#include "rabbit/delivery_stream.h"

namespace rabbit {

// Settles the deliveries of one group. Settle(i, {}) acknowledges delivery i
// of the group; Settle(i, err) writes the log line "Error processing pattern
// message: <err>" and rejects it without requeue (on a durable queue the
// broker then moves it to the queue's rejected queue). Only the first call
// for a delivery counts. Used by the dispatch thread only, during the handler
// call.
class Settler {
 public:
  virtual ~Settler() = default;
  virtual void Settle(size_t i, base::Error err) = 0;
  // Delivery i failed for a passing cause (a full disk, say) and must come
  // again. On a durable queue, once the group is handled, the listener
  // writes "Returning pattern message to the queue for a retry in <delay>:
  // <err>" for each such delivery, waits that delay and gives it back to the
  // broker together with every delivery not yet acknowledged, so that none
  // of them is overtaken by a later one; then binding again is its owner's
  // business (ListenHooks::onReturned). On a private queue, which would not
  // outlive a failing process anyway, it is Settle(i, err). This default is
  // for settlers with no queue behind them.
  virtual void Retry(size_t i, base::Error err) { Settle(i, std::move(err)); }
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

// The growing delay before deliveries that failed for a passing cause go
// back to their queue: first, doubled at each return in a row, capped at
// max; back to first after a group returns nothing. Shared by the listeners
// of one queue, one after the other. Thread-safe.
class RetryDelay {
 public:
  explicit RetryDelay(base::Duration first = std::chrono::seconds(1),
                      base::Duration max = std::chrono::seconds(30))
      : first_(first), max_(max), next_(first) {}
  // The delay to wait now; the next one doubles.
  base::Duration Next();
  void Reset();

 private:
  const base::Duration first_, max_;
  std::mutex mu_;
  base::Duration next_;  // guarded by mu_
};

// A durable queue to consume from instead of a private one. Declared (each
// time: the declarations are idempotent) as a replicated quorum queue with a
// single active consumer, so that a second process consuming it by mistake
// waits as a standby rather than splitting the stream, and with its
// rejected deliveries dead-lettered through the default exchange to
// "<name>.rejected", a durable quorum queue declared beside it. Its name must
// leave room for that suffix within the protocol's 255 bytes.
struct DurableQueue {
  std::string name;
  std::shared_ptr<RetryDelay> retryDelay = std::make_shared<RetryDelay>();
};

// The queue that holds the rejected deliveries of the durable queue name.
std::string RejectedQueue(const std::string& name);

// A durable queue exists with other arguments than the listener declares
// (the broker's 406): consuming it would not give what it promises.
inline constexpr base::Sentinel ErrQueueMismatch{"rabbit: queue exists with other arguments"};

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
  // True for a durable queue (which nothing deletes), false for a private one.
  bool Durable() const;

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
  // across bindings too. The private queue of one whose channel the broker
  // closed (the connection living on) is deleted before the new one is
  // declared: it would stay bound, filling, as long as the connection. A
  // durable queue is never deleted.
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
  // On the dispatch thread, when it has given deliveries back to a durable
  // queue (Settler::Retry) and closed its channel: nothing consumes for this
  // binding any more. Quick.
  std::function<void()> onReturned;
};

// Declares the durable topic exchange and the queue (an exclusive
// broker-named one, or durable's with its rejected queue when durable.name is
// not empty), binds it with pattern, limits the channel's unacknowledged
// deliveries to limits.Prefetch() and starts a manual-ack consumer on ch,
// then starts the dispatch thread. On error (the client's, unchanged, except
// for a durable queue or its rejected queue that exists with other
// arguments: ErrQueueMismatch, "queue <name> exists with other arguments:
// <the broker's reason>") nothing is started and the channel is left as it
// is (closed by the broker after a failed declaration).
base::Result<Listener> ListenToPattern(std::shared_ptr<Channel> ch, const std::string& exchange,
                                       const std::string& pattern, GroupHandler handler,
                                       GroupLimits limits = {}, ListenHooks hooks = {},
                                       DurableQueue durable = {});
// The same with a handler of one delivery at a time.
base::Result<Listener> ListenToPattern(std::shared_ptr<Channel> ch, const std::string& exchange,
                                       const std::string& pattern, Handler handler,
                                       GroupLimits limits = {}, ListenHooks hooks = {},
                                       DurableQueue durable = {});

}  // namespace rabbit
