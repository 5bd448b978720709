// The state of one Connection, owned by its I/O thread, and the requests
// through which other threads reach that thread. Not for use outside rabbit/.
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "rabbit/connection.h"
#include "rabbit/delivery_stream.h"

namespace rabbit {

using Clock = std::chrono::steady_clock;

// The longest wait for the broker's reply to one request (and for the login
// handshake).
inline constexpr auto requestTimeout = std::chrono::seconds(30);
// A graceful close waits this long for the broker's close-ok, then gives up
// and drops the connection: a stop never waits longer on the broker.
inline constexpr auto closeTimeout = std::chrono::seconds(2);

// What completes a request: an error, or what the broker's reply gave.
struct Reply {
  base::Error err;
  std::string text;  // queue name or consumer tag
  std::shared_ptr<DeliveryStream> stream;
};

// One request handed to the I/O thread. send and onReply run on the I/O
// thread; the request owns every text they use, so a caller that gave up
// waiting leaves nothing dangling.
struct Request {
  uint16_t channel = 0;
  // Sends the method(s); returns an amqp status.
  std::function<int(amqp_connection_state_t)> send;
  // The reply that completes the request; 0 when none is expected.
  amqp_method_number_t reply = 0;
  std::function<void(Reply&, const amqp_method_t&)> onReply;
  // Runs on the I/O thread once the method has been written to the socket.
  std::function<void()> onSent;
  bool opensChannel = false;
  bool closesChannel = false;
  bool closesConnection = false;
  Clock::time_point deadline;
  std::promise<Reply> promise;
  bool completed = false;

  void complete(Reply r) {
    if (completed) return;
    completed = true;
    promise.set_value(std::move(r));
  }
};

// A delivery whose header and body frames are still arriving.
struct PartialDelivery {
  Delivery d;
  uint64_t announced = 0;  // body size the content header gave
  uint64_t bodySize = 0;   // body bytes still to come
  bool haveHeader = false;
  bool discard = false;            // content of a basic.return, which nobody consumes
  Clock::time_point lastProgress;  // its last frame (or the end of a pause)
};

// What the I/O thread knows of one channel: open or why not, its consumers
// and the delivery being assembled on it.
struct ChannelState {
  bool open = false;
  base::Error closedReason;
  std::map<std::string, std::shared_ptr<DeliveryStream>> consumers;
  std::optional<PartialDelivery> partial;
};

// Shared by the Connection, its Channels and the I/O thread; which thread may
// use which part is marked below.
struct Connection::Impl {
  explicit Impl(amqp_connection_state_t s) : state(s) {}
  ~Impl() { joinIO(); }

  // ---- any thread ----
  // Queues r and waits for its reply, at most maxWait (a last resort: the
  // I/O thread bounds every request by its own deadline).
  Reply call(std::shared_ptr<Request> r,
             std::chrono::milliseconds maxWait = requestTimeout + std::chrono::seconds(10));
  base::Error post(std::shared_ptr<Request> r);  // no reply awaited
  void wake();
  base::Error closedError();
  base::Result<uint16_t> allocateChannel();
  void releaseChannel(uint16_t id);
  void joinIO();
  // Shuts the socket down under the I/O thread, which then fails whatever it
  // is blocked in and ends: for a close that gets no answer in time.
  void abortSocket();

  // ---- I/O thread only ----
  void run();
  void readFrames();
  void handleFrame(const amqp_frame_t& f);
  void handleMethod(uint16_t ch, const amqp_method_t& m);
  void handleRequests();
  void sendRequest(const std::shared_ptr<Request>& r);
  // Marks the channel closed and ends its consumers' streams with why.
  void endChannel(uint16_t ch, StreamEnd why);
  // Body bytes of complete deliveries received and not yet released by the
  // consumers.
  size_t streamBytes() const;
  // Body bytes of deliveries still being assembled.
  size_t partialBytes() const;
  // Whether to stop reading the socket: the consumers hold something and,
  // with what is being assembled, more than the backlog bound. A delivery
  // that arrives while nothing is held is always read whole, whatever its
  // size, so that one large event never stalls the consumer; the bound
  // holds back what comes behind it.
  bool holdBack() const;
  // Dies when a delivery's body has stopped arriving (see run).
  bool checkBodyProgress(Clock::time_point now);
  // Appends a body frame to p, growing its buffer with what arrives rather
  // than by the size announced.
  void appendBody(PartialDelivery& p, const amqp_bytes_t& fragment);
  void sendHeartbeat();
  void die(base::Error reason);
  void finish(base::Error reason, bool graceful);

  amqp_connection_state_t state;  // I/O thread only (after Open)
  // Set by Open; the I/O thread resets it under mu before it closes the
  // socket, and abortSocket reads it under mu.
  int sockfd = -1;
  int wakefd = -1;  // read by any thread under mu; closed (and reset) by the I/O thread as it ends
  int heartbeat = 0;

  // I/O thread only.
  std::map<uint16_t, ChannelState> channels;
  std::shared_ptr<Request> inflight;
  std::deque<std::shared_ptr<Request>> waiting;
  Clock::time_point lastRead;
  Clock::time_point lastHeartbeatSent;
  bool stop = false;

  mutable std::mutex mu;
  std::deque<std::shared_ptr<Request>> queue;             // guarded by mu
  std::vector<std::function<void(base::Error)>> watches;  // guarded by mu
  bool finished = false;                                  // guarded by mu
  bool graceful = false;                                  // guarded by mu
  base::Error reason;                                     // guarded by mu
  std::set<uint16_t> liveChannels;                        // guarded by mu
  uint16_t nextChannel = 1;                               // guarded by mu

  std::mutex joinMu;
  std::thread io;  // started by Open, joined by joinIO
};

}  // namespace rabbit
