/*
 * Turns channel operations into requests for the connection's I/O thread and waits for the
 * broker's answer where the operation has one. Each request carries a closure that builds and
 * sends the AMQP method, the reply method expected (0 for none) and, where needed, a hook that
 * reads the reply. Declares, binds, consumes and an explicit close go through call(), which yields
 * a Reply; acks, rejects, publishes and the destructor's close go through post(). closed_ makes
 * the close go out at most once, and it decides whether the destructor may free the channel number
 * at once.
 */
#include "rabbit/channel.h"

#include <amqp.h>

#include <functional>
#include <string_view>
#include <utility>

#include "rabbit/amqp_text_internal.h"
#include "rabbit/io_thread_internal.h"

namespace rabbit {
namespace {

// Callers set onReply, onSent or closesChannel on the result before handing it over, since the I/O
// thread may pick it up from then on. A reply of 0 marks a method the broker does not answer.
std::shared_ptr<Request> channelRequest(uint16_t ch, amqp_method_number_t reply,
                                        std::function<int(amqp_connection_state_t)> send) {
  auto r = std::make_shared<Request>();
  r->channel = ch;
  r->reply = reply;
  r->send = std::move(send);
  return r;
}

// The protocol's short strings (names, routing keys, tags) hold at most 255
// bytes; a longer one cannot be sent at all, so it is refused here, before
// it could take the connection down with it.
base::Error checkShort(std::string_view what, const std::string& value) {
  // The wire format gives a short string one byte of length, so 255 bytes pass and 256 are
  // refused. The count is in bytes, not characters: 128 two-byte UTF-8 characters are already too
  // long.
  if (value.size() <= 255) return {};
  return base::Errorf("rabbit: {} of {} bytes, longer than the 255 the protocol allows", what,
                      value.size());
}

}  // namespace

Channel::~Channel() {
  // If closed_ was already set, Close() has sent the close and ended its wait, but it leaves the
  // number taken; freeing it falls to this branch.
  if (closed_.exchange(true)) {
    conn_->releaseChannel(id_);
    return;
  }
  // The last owner may be on its way out (a dispatch thread ending, a stop):
  // the close goes out without waiting for the broker's answer, and the
  // number stays taken until that answer comes (or the connection ends),
  // so that nothing of this channel lands on its successor.
  auto r = closeRequest();
  Connection::Impl* impl = conn_.get();  // the reply runs on its I/O thread
  const uint16_t ch = id_;
  // Captures the connection pointer and the number rather than this, because the channel object is
  // gone by the time the reply arrives.
  r->onReply = [impl, ch](Reply&, const amqp_method_t&) {
    // The streams end before the number is released. In the other order, a new channel could take
    // the number and have its own streams ended here.
    impl->endChannel(ch,
                     StreamEnd{StreamEnd::Kind::stopped, base::Errorf("rabbit: channel closed")});
    impl->releaseChannel(ch);
  };
  if (conn_->post(r)) conn_->releaseChannel(id_);  // the connection is gone already
}

base::Error Channel::ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                                     bool autoDelete, bool internal) {
  if (auto err = checkShort("exchange name", name)) return err;
  uint16_t ch = id_;
  // The closure copies its string arguments, and bytes() points into those copies, so the pointers
  // hold while the method is encoded on the I/O thread. The zeroed struct leaves passive and
  // nowait off: a missing exchange is created, and the broker sends the answer that call() needs.
  auto r = channelRequest(ch, AMQP_EXCHANGE_DECLARE_OK_METHOD, [=](amqp_connection_state_t s) {
    amqp_exchange_declare_t m{};
    m.exchange = bytes(name);
    m.type = bytes(kind);
    m.durable = durable;
    m.auto_delete = autoDelete;
    m.internal = internal;
    m.arguments = amqp_empty_table;
    return amqp_send_method(s, ch, AMQP_EXCHANGE_DECLARE_METHOD, &m);
  });
  return conn_->call(r).err;
}

base::Result<std::string> Channel::QueueDeclare(const std::string& name, bool durable,
                                                bool autoDelete, bool exclusive,
                                                const Arguments& arguments) {
  if (auto err = checkShort("queue name", name)) return base::Fail(err);
  for (const Argument& a : arguments) {
    if (auto err = checkShort("argument name", a.key)) return base::Fail(err);
  }
  uint16_t ch = id_;
  auto r = channelRequest(ch, AMQP_QUEUE_DECLARE_OK_METHOD, [=](amqp_connection_state_t s) {
    amqp_queue_declare_t m{};
    m.queue = bytes(name);
    m.durable = durable;
    m.exclusive = exclusive;
    m.auto_delete = autoDelete;
    // The entries point into the request's own copy of the arguments.
    std::vector<amqp_table_entry_t> entries(arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) {
      entries[i].key = bytes(arguments[i].key);
      // An argument is either text or a flag: a string "quorum" becomes a UTF-8 field, true a
      // boolean field of 1. A further alternative in the variant would make std::get<bool> throw,
      // so it needs its own branch here.
      if (const auto* t = std::get_if<std::string>(&arguments[i].value)) {
        entries[i].value.kind = AMQP_FIELD_KIND_UTF8;
        entries[i].value.value.bytes = bytes(*t);
      } else {
        entries[i].value.kind = AMQP_FIELD_KIND_BOOLEAN;
        entries[i].value.value.boolean = std::get<bool>(arguments[i].value) ? 1 : 0;
      }
    }
    m.arguments = amqp_table_t{static_cast<int>(entries.size()), entries.data()};
    return amqp_send_method(s, ch, AMQP_QUEUE_DECLARE_METHOD, &m);
  });
  // An empty name asks the broker to make one up, so the name returned to the caller comes from
  // the reply. text() copies it out of the library's decoded frame.
  r->onReply = [](Reply& rep, const amqp_method_t& m) {
    rep.text = text(static_cast<amqp_queue_declare_ok_t*>(m.decoded)->queue);
  };
  Reply rep = conn_->call(r);
  if (rep.err) return base::Fail(rep.err);
  return rep.text;
}

base::Error Channel::QueueDelete(const std::string& queue) {
  if (auto err = checkShort("queue name", queue)) return err;
  uint16_t ch = id_;
  auto r = channelRequest(ch, AMQP_QUEUE_DELETE_OK_METHOD, [=](amqp_connection_state_t s) {
    // if_unused and if_empty stay zero, so the queue goes even if it still has consumers or
    // messages.
    amqp_queue_delete_t m{};
    m.queue = bytes(queue);
    return amqp_send_method(s, ch, AMQP_QUEUE_DELETE_METHOD, &m);
  });
  return conn_->call(r).err;
}

base::Error Channel::QueueBind(const std::string& queue, const std::string& key,
                               const std::string& exchange) {
  // The pairs hold pointers to avoid copying the strings; the first one too long stops the bind
  // before anything is sent.
  for (auto [what, value] : {std::pair{"queue name", &queue}, std::pair{"routing key", &key},
                             std::pair{"exchange name", &exchange}}) {
    if (auto err = checkShort(what, *value)) return err;
  }
  uint16_t ch = id_;
  auto r = channelRequest(ch, AMQP_QUEUE_BIND_OK_METHOD, [=](amqp_connection_state_t s) {
    amqp_queue_bind_t m{};
    m.queue = bytes(queue);
    m.exchange = bytes(exchange);
    m.routing_key = bytes(key);
    m.arguments = amqp_empty_table;
    return amqp_send_method(s, ch, AMQP_QUEUE_BIND_METHOD, &m);
  });
  return conn_->call(r).err;
}

base::Error Channel::Qos(uint16_t prefetchCount) {
  uint16_t ch = id_;
  auto r = channelRequest(ch, AMQP_BASIC_QOS_OK_METHOD, [=](amqp_connection_state_t s) {
    amqp_basic_qos_t m{};
    // A size of 0 sets no limit in bytes, and a prefetchCount of 0 likewise means no limit on
    // unacknowledged messages. With global off, RabbitMQ applies the count to consumers started
    // afterwards, so call this before Consume.
    m.prefetch_size = 0;
    m.prefetch_count = prefetchCount;
    m.global = 0;
    return amqp_send_method(s, ch, AMQP_BASIC_QOS_METHOD, &m);
  });
  return conn_->call(r).err;
}

base::Result<std::shared_ptr<DeliveryStream>> Channel::Consume(const std::string& queue,
                                                               const std::string& consumerTag,
                                                               bool autoAck, bool exclusive,
                                                               bool noLocal) {
  if (auto err = checkShort("queue name", queue)) return base::Fail(err);
  if (auto err = checkShort("consumer tag", consumerTag)) return base::Fail(err);
  uint16_t ch = id_;
  auto r = channelRequest(ch, AMQP_BASIC_CONSUME_OK_METHOD, [=](amqp_connection_state_t s) {
    amqp_basic_consume_t m{};
    m.queue = bytes(queue);
    m.consumer_tag = bytes(consumerTag);
    m.no_local = noLocal;
    m.no_ack = autoAck;
    m.exclusive = exclusive;
    m.arguments = amqp_empty_table;
    return amqp_send_method(s, ch, AMQP_BASIC_CONSUME_METHOD, &m);
  });
  Connection::Impl* impl = conn_.get();
  // The connection holds the stream and the stream holds the release callback; a strong pointer in
  // that callback would form a cycle and keep both alive.
  std::weak_ptr<Connection::Impl> weak = conn_;
  // The stream is registered on the I/O thread as the confirmation arrives,
  // before any delivery for the new consumer can be read.
  r->onReply = [impl, ch, weak](Reply& rep, const amqp_method_t& m) {
    rep.text = text(static_cast<amqp_basic_consume_ok_t*>(m.decoded)->consumer_tag);
    rep.stream = std::make_shared<DeliveryStream>();
    // Released bytes may end a pause: wake the I/O thread to look again.
    rep.stream->OnRelease([weak] {
      if (auto conn = weak.lock()) conn->wake();
    });
    // Keyed by the tag from the reply, not the one asked for, since the broker generates a tag
    // when consumerTag is empty.
    impl->channels[ch].consumers[rep.text] = rep.stream;
  };
  Reply rep = conn_->call(r);
  if (rep.err) return base::Fail(rep.err);
  return rep.stream;
}

base::Error Channel::Ack(uint64_t deliveryTag, std::function<void()> onSent) {
  uint16_t ch = id_;
  // The last argument, multiple, is 0: acking tag 7 leaves tags 1 to 6 outstanding. Acks have no
  // reply, so success here does not mean the broker accepted the tag.
  auto r = channelRequest(
      ch, 0, [=](amqp_connection_state_t s) { return amqp_basic_ack(s, ch, deliveryTag, 0); });
  r->onSent = std::move(onSent);
  return conn_->post(r);
}

base::Error Channel::Reject(uint64_t deliveryTag, bool requeue) {
  uint16_t ch = id_;
  return conn_->post(channelRequest(ch, 0, [=](amqp_connection_state_t s) {
    return amqp_basic_reject(s, ch, deliveryTag, requeue);
  }));
}

base::Error Channel::Publish(const std::string& exchange, const std::string& routingKey,
                             const std::string& body) {
  if (auto err = checkShort("exchange name", exchange)) return err;
  if (auto err = checkShort("routing key", routingKey)) return err;
  uint16_t ch = id_;
  return conn_->post(channelRequest(ch, 0, [=](amqp_connection_state_t s) {
    // With mandatory and immediate off, the broker drops a message that no queue matches without
    // telling the publisher. The body has no 255-byte limit, as content travels in frames of its
    // own.
    return amqp_basic_publish(s, ch, bytes(exchange), bytes(routingKey), 0, 0, nullptr,
                              bytes(body));
  }));
}

// Leaves onReply to the caller, because the two closes differ: Close() only ends the streams,
// while the destructor also releases the number.
std::shared_ptr<Request> Channel::closeRequest() {
  uint16_t ch = id_;
  auto r = channelRequest(ch, AMQP_CHANNEL_CLOSE_OK_METHOD, [=](amqp_connection_state_t s) {
    amqp_channel_close_t m{};
    m.reply_code = AMQP_REPLY_SUCCESS;
    m.reply_text = amqp_cstring_bytes("closing");
    return amqp_send_method(s, ch, AMQP_CHANNEL_CLOSE_METHOD, &m);
  });
  r->closesChannel = true;
  return r;
}

base::Error Channel::Close() {
  // A second call returns success at once, even if the first is still waiting or has failed; the
  // close is not retried.
  if (closed_.exchange(true)) return {};
  auto r = closeRequest();
  Connection::Impl* impl = conn_.get();
  uint16_t ch = id_;
  r->onReply = [impl, ch](Reply&, const amqp_method_t&) {
    impl->endChannel(ch,
                     StreamEnd{StreamEnd::Kind::stopped, base::Errorf("rabbit: channel closed")});
  };
  Reply rep = conn_->call(r);
  return rep.err;
}

}  // namespace rabbit
