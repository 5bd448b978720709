// Topic listener: binds a private, broker-named queue to a topic exchange with
// a routing pattern and hands every delivery to a handler on a dispatch thread
// of its own, acknowledging what the handler accepts and rejecting (without
// requeue) what it fails.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "rabbit/client.h"

namespace rabbit {

using Handler = std::function<base::Error(const Delivery&)>;

// A handle on one dispatch thread. Copyable; dropping every handle does not
// stop the thread (it owns itself and ends when its delivery stream ends, even
// after the connection and channel are gone). Thread-safe.
class Listener {
 public:
  struct Dispatch;

  Listener() = default;
  explicit Listener(std::shared_ptr<Dispatch> d) : d_(std::move(d)) {}

  // Stops taking deliveries and waits until the delivery in progress, if any,
  // has been handled and acknowledged or rejected. Deliveries not yet taken are
  // left unacknowledged (the broker gets them back when the channel closes).
  // Safe to call more than once, and from the handler itself (then it does not
  // wait, since that would wait for itself).
  void Stop();
  // True once the dispatch thread has ended (stream ended or Stop).
  bool Finished() const;

 private:
  std::shared_ptr<Dispatch> d_;
};

// Declares the durable topic exchange, an exclusive broker-named queue, binds
// it with pattern and starts a manual-ack consumer on ch, then starts the
// dispatch thread. On error (the client's, unchanged) nothing is started and
// the channel is left as it is (closed by the broker after a failed
// declaration).
base::Result<Listener> ListenToPattern(std::shared_ptr<Channel> ch, const std::string& exchange,
                                       const std::string& pattern, Handler handler);

}  // namespace rabbit
