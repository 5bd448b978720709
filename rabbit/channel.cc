#include "rabbit/channel.h"

#include <amqp.h>

#include <functional>

#include "rabbit/amqp_text_internal.h"
#include "rabbit/io_thread_internal.h"

namespace rabbit {
namespace {

std::shared_ptr<Request> channelRequest(uint16_t ch, amqp_method_number_t reply,
                                        std::function<int(amqp_connection_state_t)> send) {
  auto r = std::make_shared<Request>();
  r->channel = ch;
  r->reply = reply;
  r->send = std::move(send);
  return r;
}

}  // namespace

Channel::~Channel() {
  (void)Close();
  conn_->releaseChannel(id_);
}

base::Error Channel::ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                                     bool autoDelete, bool internal) {
  uint16_t ch = id_;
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
                                                bool autoDelete, bool exclusive) {
  uint16_t ch = id_;
  auto r = channelRequest(ch, AMQP_QUEUE_DECLARE_OK_METHOD, [=](amqp_connection_state_t s) {
    amqp_queue_declare_t m{};
    m.queue = bytes(name);
    m.durable = durable;
    m.exclusive = exclusive;
    m.auto_delete = autoDelete;
    m.arguments = amqp_empty_table;
    return amqp_send_method(s, ch, AMQP_QUEUE_DECLARE_METHOD, &m);
  });
  r->onReply = [](Reply& rep, const amqp_method_t& m) {
    rep.text = text(static_cast<amqp_queue_declare_ok_t*>(m.decoded)->queue);
  };
  Reply rep = conn_->call(r);
  if (rep.err) return base::Fail(rep.err);
  return rep.text;
}

base::Error Channel::QueueBind(const std::string& queue, const std::string& key,
                               const std::string& exchange) {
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
    impl->channels[ch].consumers[rep.text] = rep.stream;
  };
  Reply rep = conn_->call(r);
  if (rep.err) return base::Fail(rep.err);
  return rep.stream;
}

base::Error Channel::Ack(uint64_t deliveryTag) {
  uint16_t ch = id_;
  return conn_->post(channelRequest(
      ch, 0, [=](amqp_connection_state_t s) { return amqp_basic_ack(s, ch, deliveryTag, 0); }));
}

base::Error Channel::Reject(uint64_t deliveryTag, bool requeue) {
  uint16_t ch = id_;
  return conn_->post(channelRequest(ch, 0, [=](amqp_connection_state_t s) {
    return amqp_basic_reject(s, ch, deliveryTag, requeue);
  }));
}

base::Error Channel::Publish(const std::string& exchange, const std::string& routingKey,
                             const std::string& body) {
  uint16_t ch = id_;
  return conn_->post(channelRequest(ch, 0, [=](amqp_connection_state_t s) {
    return amqp_basic_publish(s, ch, bytes(exchange), bytes(routingKey), 0, 0, nullptr,
                              bytes(body));
  }));
}

base::Error Channel::Close() {
  if (closed_.exchange(true)) return {};
  uint16_t ch = id_;
  auto r = channelRequest(ch, AMQP_CHANNEL_CLOSE_OK_METHOD, [=](amqp_connection_state_t s) {
    amqp_channel_close_t m{};
    m.reply_code = AMQP_REPLY_SUCCESS;
    m.reply_text = amqp_cstring_bytes("closing");
    return amqp_send_method(s, ch, AMQP_CHANNEL_CLOSE_METHOD, &m);
  });
  r->closesChannel = true;
  Connection::Impl* impl = conn_.get();
  r->onReply = [impl, ch](Reply&, const amqp_method_t&) {
    impl->endChannel(ch, base::Errorf("rabbit: channel closed"));
  };
  Reply rep = conn_->call(r);
  return rep.err;
}

}  // namespace rabbit
