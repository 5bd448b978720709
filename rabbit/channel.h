// One AMQP channel on a Connection: declarations, bindings, consumers,
// acknowledgements and publishing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "rabbit/connection.h"
#include "rabbit/delivery_stream.h"

namespace rabbit {

struct Request;

// The broker refused a declaration because what exists differs from it
// (AMQP's 406, PRECONDITION_FAILED): a queue with other arguments, an
// exchange of another kind. The channel is closed by then.
inline constexpr base::Sentinel ErrPreconditionFailed{"rabbit: precondition failed"};

// One optional argument of a declaration ("x-queue-type" and the like): a
// text or a truth value.
struct Argument {
  std::string key;
  std::variant<std::string, bool> value;
};
using Arguments = std::vector<Argument>;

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
  // Declaring a queue that exists with other properties or arguments fails
  // with ErrPreconditionFailed.
  base::Result<std::string> QueueDeclare(const std::string& name, bool durable, bool autoDelete,
                                         bool exclusive, const Arguments& arguments = {});
  // Deletes a queue (bindings and messages with it); the broker answers
  // success for one that no longer exists.
  base::Error QueueDelete(const std::string& queue);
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
  // onSent, if given, runs on the connection's I/O thread once the
  // acknowledgement has been written to the socket: never for one that did
  // not go out.
  base::Error Ack(uint64_t deliveryTag, std::function<void()> onSent = {});
  base::Error Reject(uint64_t deliveryTag, bool requeue);
  base::Error Publish(const std::string& exchange, const std::string& routingKey,
                      const std::string& body);
  // Closes the channel once, waiting for the broker's answer; later calls
  // return success and do nothing. (The destructor closes it without
  // waiting.)
  base::Error Close();

 private:
  std::shared_ptr<Request> closeRequest();

  std::shared_ptr<Connection::Impl> conn_;
  uint16_t id_;
  std::atomic<bool> closed_{false};
};

}  // namespace rabbit
