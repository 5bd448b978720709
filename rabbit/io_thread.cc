// The I/O thread of a Connection owns the rabbitmq-c state and the socket:
// that state is not thread-safe, and the library only answers heartbeats while
// someone reads the socket. So one thread reads frames continuously, takes
// requests from other threads between reads (woken by an eventfd), and routes
// deliveries to consumer streams.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "rabbit/amqp_text_internal.h"
#include "rabbit/channel.h"
#include "rabbit/io_thread_internal.h"

namespace rabbit {
namespace {

constexpr int pollMillis = 200;
constexpr uint16_t maxChannel = 2047;

}  // namespace

base::Error Connection::Impl::closedError() {
  std::lock_guard lk(mu);
  if (reason) return base::Error::Wrap("rabbit: connection closed", reason);
  return base::Errorf("rabbit: connection closed");
}

void Connection::Impl::wake() {
  // Under mu, because the I/O thread closes the eventfd as it ends: a caller
  // that queued its request just before must not write to a closed (or by
  // then reused) descriptor.
  std::lock_guard lk(mu);
  if (wakefd < 0) return;
  uint64_t one = 1;
  (void)!::write(wakefd, &one, sizeof one);
}

Reply Connection::Impl::call(std::shared_ptr<Request> r, std::chrono::milliseconds maxWait) {
  auto fut = r->promise.get_future();
  {
    std::lock_guard lk(mu);
    if (finished) {
      Reply rep;
      rep.err = reason ? base::Error::Wrap("rabbit: connection closed", reason)
                       : base::Errorf("rabbit: connection closed");
      return rep;
    }
    queue.push_back(r);
  }
  wake();
  // The I/O thread bounds every request by its own deadline; this is a last
  // resort should that thread be stuck inside the library.
  if (fut.wait_for(maxWait) != std::future_status::ready) {
    return Reply{base::Errorf("rabbit: no answer from the connection's I/O thread"), {}, {}};
  }
  return fut.get();
}

base::Error Connection::Impl::post(std::shared_ptr<Request> r) {
  {
    std::lock_guard lk(mu);
    if (finished) {
      return reason ? base::Error::Wrap("rabbit: connection closed", reason)
                    : base::Errorf("rabbit: connection closed");
    }
    queue.push_back(std::move(r));
  }
  wake();
  return {};
}

base::Result<uint16_t> Connection::Impl::allocateChannel() {
  std::lock_guard lk(mu);
  // Numbers are not reused while a Channel object still holds them, so a
  // late acknowledgement of an old channel never lands on a new one.
  for (int tries = 0; tries < maxChannel; ++tries) {
    uint16_t id = nextChannel;
    nextChannel = nextChannel == maxChannel ? 1 : nextChannel + 1;
    if (liveChannels.insert(id).second) return id;
  }
  return base::Fail(base::Errorf("rabbit: no free channel number"));
}

void Connection::Impl::releaseChannel(uint16_t id) {
  std::lock_guard lk(mu);
  liveChannels.erase(id);
}

void Connection::Impl::joinIO() {
  std::lock_guard lk(joinMu);
  if (!io.joinable()) return;
  if (io.get_id() == std::this_thread::get_id()) {
    io.detach();
  } else {
    io.join();
  }
}

void Connection::Impl::abortSocket() {
  std::lock_guard lk(mu);
  if (sockfd >= 0) ::shutdown(sockfd, SHUT_RDWR);
}

void Connection::Impl::run() {
  lastRead = Clock::now();
  bool paused = false;  // holding back: the consumers hold too much already
  while (!stop) {
    const bool wasPaused = paused;
    // A close in flight is read for its answer, whatever the consumers hold.
    const bool closing = inflight && inflight->closesConnection;
    paused = !closing && holdBack();
    if (wasPaused && !paused) {
      // The broker could not reach us while we held back: its silence, and
      // a body's, was ours.
      lastRead = Clock::now();
      for (auto& [id, cs] : channels) {
        if (cs.partial) cs.partial->lastProgress = lastRead;
      }
    }
    pollfd fds[2] = {{sockfd, static_cast<short>(paused ? 0 : POLLIN), 0}, {wakefd, POLLIN, 0}};
    int timeout =
        (!paused && (amqp_data_in_buffer(state) || amqp_frames_enqueued(state))) ? 0 : pollMillis;
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) {
      die(base::Error::Sys("poll", errno));
      break;
    }
    if (n > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(wakefd, &v, sizeof v);
    }
    const bool sockTrouble = n > 0 && (fds[0].revents & (POLLERR | POLLHUP));
    if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) lastRead = Clock::now();
    auto now = Clock::now();
    if (!paused || sockTrouble) {
      // Also when nothing is readable: the library sends our heartbeat from
      // inside its read call when one is due. A failing socket is read even
      // while holding back, so that the failure is noticed.
      readFrames();
    } else if (heartbeat > 0 &&
               now - lastHeartbeatSent >= std::chrono::milliseconds(heartbeat * 500)) {
      // Not reading means the library sends no heartbeats: send our own.
      sendHeartbeat();
      lastHeartbeatSent = now;
    }
    if (stop) break;
    now = Clock::now();
    if (!paused && heartbeat > 0 && now - lastRead > std::chrono::seconds(2 * heartbeat)) {
      die(base::Errorf("missed heartbeats from the broker"));
      break;
    }
    if (!paused && checkBodyProgress(now)) break;
    // A reply cannot arrive while we do not read; its time starts again.
    if (paused && inflight) inflight->deadline = std::max(inflight->deadline, now + requestTimeout);
    if (inflight && now > inflight->deadline) {
      if (inflight->closesConnection) {
        // No close-ok in time: the connection is given up all the same.
        finish({}, true);
      } else {
        die(base::Errorf("no reply from the broker within {}s",
                         std::chrono::duration_cast<std::chrono::seconds>(requestTimeout).count()));
      }
      break;
    }
    handleRequests();
  }
  // Never a close handshake here: the connection is either closed already or
  // known dead, and the library can hang trying.
  {
    std::lock_guard lk(mu);
    sockfd = -1;  // no abortSocket on a closed (or reused) descriptor
  }
  amqp_destroy_connection(state);
  state = nullptr;
  int fd;
  {
    std::lock_guard lk(mu);
    fd = wakefd;
    wakefd = -1;
  }
  ::close(fd);
}

void Connection::Impl::readFrames() {
  for (;;) {
    amqp_frame_t f;
    timeval tv{0, 0};
    int st = amqp_simple_wait_frame_noblock(state, &f, &tv);
    if (st == AMQP_STATUS_TIMEOUT) return;
    if (st != AMQP_STATUS_OK) {
      die(base::Errorf("{}", amqp_error_string2(st)));
      return;
    }
    lastRead = Clock::now();
    handleFrame(f);
    amqp_maybe_release_buffers(state);
    if (stop) return;
    // A broker with a full socket would otherwise keep this loop going and
    // the whole backlog would be read in: hold back frame by frame.
    if (holdBack() && !(inflight && inflight->closesConnection)) return;
  }
}

void Connection::Impl::handleFrame(const amqp_frame_t& f) {
  switch (f.frame_type) {
    case AMQP_FRAME_METHOD:
      handleMethod(f.channel, f.payload.method);
      return;
    case AMQP_FRAME_HEADER: {
      auto it = channels.find(f.channel);
      if (it == channels.end() || !it->second.partial) return;
      auto& p = *it->second.partial;
      const uint64_t size = f.payload.properties.body_size;
      // Nothing is allocated by what a header says: a broker (or something
      // posing as one) could announce any size. Above what a broker accepts
      // by default it is refused, and the connection with it.
      if (size > Connection::maxBodyBytes) {
        die(base::Errorf("a content header announced a body of {} bytes, above the limit of {}",
                         size, Connection::maxBodyBytes));
        return;
      }
      p.announced = p.bodySize = size;
      p.haveHeader = true;
      p.lastProgress = Clock::now();
      break;
    }
    case AMQP_FRAME_BODY: {
      auto it = channels.find(f.channel);
      if (it == channels.end() || !it->second.partial) return;
      auto& p = *it->second.partial;
      const amqp_bytes_t& fragment = f.payload.body_fragment;
      if (!p.haveHeader || fragment.len > p.bodySize) {
        die(base::Errorf("body frames beyond the {} bytes the content header announced",
                         p.announced));
        return;
      }
      if (!p.discard) appendBody(p, fragment);
      p.bodySize -= fragment.len;
      p.lastProgress = Clock::now();
      break;
    }
    default:
      return;
  }
  // A header or body frame arrived: hand the delivery on once complete.
  auto& cs = channels[f.channel];
  auto& p = *cs.partial;
  if (!p.haveHeader || p.bodySize != 0) return;
  if (!p.discard) {
    if (auto c = cs.consumers.find(p.d.consumerTag); c != cs.consumers.end()) {
      c->second->Push(std::move(p.d));
    }
  }
  cs.partial.reset();
}

void Connection::Impl::handleMethod(uint16_t ch, const amqp_method_t& m) {
  if (ch == 0) {
    if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
      base::Error why = base::Errorf("{}", exceptionText(c->reply_code, c->reply_text));
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      if (inflight && inflight->closesConnection) {
        finish({}, true);
      } else {
        die(why);
      }
      return;
    }
    if (m.id == AMQP_CONNECTION_CLOSE_OK_METHOD && inflight && inflight->closesConnection) {
      finish({}, true);
    }
    // connection.blocked / unblocked: nothing to do for a consumer.
    return;
  }
  switch (m.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
      PartialDelivery p;
      p.lastProgress = Clock::now();
      p.d.consumerTag = text(d->consumer_tag);
      p.d.deliveryTag = d->delivery_tag;
      p.d.redelivered = d->redelivered != 0;
      p.d.exchange = text(d->exchange);
      p.d.routingKey = text(d->routing_key);
      channels[ch].partial = std::move(p);
      return;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      PartialDelivery p;
      p.discard = true;
      p.lastProgress = Clock::now();
      channels[ch].partial = std::move(p);
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
      base::Error why = base::Errorf("{}", exceptionText(c->reply_code, c->reply_text));
      // What exists differs from a declaration: callers tell it from a
      // passing failure.
      if (c->reply_code == AMQP_PRECONDITION_FAILED) {
        why = base::Error::WithCauses(std::string(why.Message()), ErrPreconditionFailed);
      }
      amqp_channel_close_ok_t ok{};
      if (int st = amqp_send_method(state, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          st != AMQP_STATUS_OK) {
        die(base::Errorf("{}", amqp_error_string2(st)));
        return;
      }
      endChannel(ch, StreamEnd{StreamEnd::Kind::channelClosed, why});
      if (inflight && inflight->channel == ch) {
        inflight->complete(Reply{why, {}, {}});
        inflight.reset();
      }
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker ends a consumer whose queue went away (deleted, or its
      // node gone).
      auto* c = static_cast<amqp_basic_cancel_t*>(m.decoded);
      std::string tag = text(c->consumer_tag);
      auto& cs = channels[ch];
      if (auto it = cs.consumers.find(tag); it != cs.consumers.end()) {
        auto stream = it->second;
        cs.consumers.erase(it);
        stream->Close(StreamEnd{StreamEnd::Kind::cancelled,
                                base::Errorf("consumer {} cancelled by the broker", tag)});
      }
      if (!c->nowait) {
        amqp_basic_cancel_ok_t ok{bytes(tag)};
        (void)amqp_send_method(state, ch, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
      }
      return;
    }
    case AMQP_CHANNEL_FLOW_METHOD: {
      auto* fl = static_cast<amqp_channel_flow_t*>(m.decoded);
      amqp_channel_flow_ok_t ok{fl->active};
      (void)amqp_send_method(state, ch, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
      return;
    }
    default:
      break;
  }
  if (inflight && inflight->channel == ch && inflight->reply == m.id) {
    Reply rep;
    if (inflight->onReply) inflight->onReply(rep, m);
    inflight->complete(std::move(rep));
    inflight.reset();
  }
}

void Connection::Impl::handleRequests() {
  {
    std::lock_guard lk(mu);
    while (!queue.empty()) {
      waiting.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
  // Requests without a reply go out at once; those that wait for one go one
  // at a time, in order. A close of the connection goes out at once too:
  // the reply that the request in flight waits for will then never come,
  // and waiting for it first would hold the close for as long as a silent
  // broker likes.
  for (auto it = waiting.begin(); it != waiting.end() && !stop;) {
    if ((*it)->closesConnection && inflight && !inflight->closesConnection) {
      inflight->complete(Reply{base::Errorf("rabbit: connection closing"), {}, {}});
      inflight.reset();
    }
    if ((*it)->reply == 0 || !inflight) {
      auto r = std::move(*it);
      it = waiting.erase(it);
      sendRequest(r);
    } else {
      ++it;
    }
  }
}

void Connection::Impl::sendRequest(const std::shared_ptr<Request>& r) {
  if (r->channel != 0 && !r->opensChannel) {
    auto it = channels.find(r->channel);
    if (it == channels.end() || !it->second.open) {
      base::Error why = it != channels.end() && it->second.closedReason
                            ? it->second.closedReason
                            : base::Errorf("rabbit: channel {} is not open", r->channel);
      r->complete(Reply{why, {}, {}});
      return;
    }
  }
  int st = r->send(state);
  if (st != AMQP_STATUS_OK) {
    base::Error why = base::Errorf("{}", amqp_error_string2(st));
    r->complete(Reply{base::Error::Wrap("rabbit: connection closed", why), {}, {}});
    die(why);
    return;
  }
  if (r->onSent) r->onSent();
  if (r->reply == 0) {
    r->complete(Reply{});
    return;
  }
  r->deadline = Clock::now() + (r->closesConnection ? closeTimeout : requestTimeout);
  inflight = r;
}

void Connection::Impl::endChannel(uint16_t ch, StreamEnd why) {
  auto& cs = channels[ch];
  cs.open = false;
  cs.closedReason = why.reason;
  cs.partial.reset();
  auto consumers = std::move(cs.consumers);
  cs.consumers.clear();
  for (auto& [tag, s] : consumers) s->Close(why);
}

size_t Connection::Impl::streamBytes() const {
  size_t total = 0;
  for (const auto& [id, cs] : channels) {
    for (const auto& [tag, stream] : cs.consumers) total += stream->HeldBytes();
  }
  return total;
}

size_t Connection::Impl::partialBytes() const {
  size_t total = 0;
  for (const auto& [id, cs] : channels) {
    if (cs.partial && !cs.partial->discard) total += cs.partial->d.body.capacity();
  }
  return total;
}

bool Connection::Impl::holdBack() const {
  const size_t held = streamBytes();
  return held > 0 && held + partialBytes() > Connection::backlogBytes;
}

void Connection::Impl::appendBody(PartialDelivery& p, const amqp_bytes_t& fragment) {
  std::string& body = p.d.body;
  const size_t need = body.size() + fragment.len;
  if (need > body.capacity()) {
    // Doubling, as a string grows, but never past the announced size: the
    // last frame fills the buffer exactly.
    body.reserve(std::min<size_t>(p.announced, std::max(need, 2 * body.capacity())));
  }
  body.append(static_cast<const char*>(fragment.bytes), fragment.len);
}

bool Connection::Impl::checkBodyProgress(Clock::time_point now) {
  // As long as a silent broker is given: a body that stops arriving is a
  // broker that stopped, even while its heartbeats still come.
  const auto limit = heartbeat > 0 ? std::chrono::seconds(2 * heartbeat) : requestTimeout;
  for (const auto& [id, cs] : channels) {
    if (!cs.partial || now - cs.partial->lastProgress <= limit) continue;
    const PartialDelivery& p = *cs.partial;
    die(base::Errorf("the body of a delivery stopped arriving ({} of {} bytes, none for {}s)",
                     p.announced - p.bodySize, p.announced,
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    return true;
  }
  return false;
}

void Connection::Impl::sendHeartbeat() {
  amqp_frame_t f{};
  f.frame_type = AMQP_FRAME_HEARTBEAT;
  f.channel = 0;
  if (int st = amqp_send_frame(state, &f); st != AMQP_STATUS_OK)
    die(base::Errorf("{}", amqp_error_string2(st)));
}

void Connection::Impl::die(base::Error why) { finish(std::move(why), false); }

void Connection::Impl::finish(base::Error why, bool wasGraceful) {
  if (stop) return;
  stop = true;
  for (auto& [id, cs] : channels) {
    auto consumers = std::move(cs.consumers);
    cs.consumers.clear();
    for (auto& [tag, s] : consumers) s->Close(StreamEnd{StreamEnd::Kind::connectionEnded, why});
  }
  std::vector<std::function<void(base::Error)>> fire;
  {
    std::lock_guard lk(mu);
    finished = true;
    graceful = wasGraceful;
    reason = why;
    while (!queue.empty()) {
      waiting.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    fire.swap(watches);
  }
  base::Error reqErr = why ? base::Error::Wrap("rabbit: connection closed", why)
                           : base::Errorf("rabbit: connection closed");
  if (inflight) {
    // A graceful close completes its own request with success.
    inflight->complete(
        Reply{inflight->closesConnection && wasGraceful ? base::Error() : reqErr, {}, {}});
    inflight.reset();
  }
  for (auto& r : waiting) r->complete(Reply{reqErr, {}, {}});
  waiting.clear();
  for (auto& fn : fire) fn(why);
}

}  // namespace rabbit
