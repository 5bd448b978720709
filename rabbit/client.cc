// The I/O thread of a Connection owns the rabbitmq-c state and the socket:
// that state is not thread-safe, and the library only answers heartbeats while
// someone reads the socket. So one thread reads frames continuously, takes
// requests from other threads between reads (woken by an eventfd), and routes
// deliveries to consumer streams.
#include "rabbit/client.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/numtext.h"
#include "base/quote.h"

namespace rabbit {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int defaultHeartbeatSeconds = 10;
constexpr int defaultConnectTimeoutSeconds = 30;
constexpr auto requestTimeout = std::chrono::seconds(30);
// A graceful close waits this long for the broker's close-ok, then gives up.
constexpr auto closeTimeout = std::chrono::seconds(5);
constexpr int pollMillis = 200;
constexpr uint16_t maxChannel = 2047;

// Verifies the broker's certificate as OpenSSL would and keeps the reason of
// a failure in *arg (an int): the client library reports only that it failed.
int recordVerifyError(X509_STORE_CTX* store, void* arg) {
  int ok = X509_verify_cert(store);
  if (ok <= 0) *static_cast<int*>(arg) = X509_STORE_CTX_get_error(store);
  return ok;
}

std::string text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_bytes_t bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string exceptionText(uint16_t code, amqp_bytes_t reply) {
  return fmt::format("Exception ({}) Reason: {}", code, base::Quote(text(reply)));
}

// Where and how to connect; parsed from the URL. The password never leaves
// this struct: errors name host and port only.
struct Target {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string vhost;
  bool ssl = false;
  int heartbeat = defaultHeartbeatSeconds;
  int connectTimeout = defaultConnectTimeoutSeconds;
};

base::Result<int> queryInt(std::string_view key, std::string_view value) {
  auto n = base::ParseInt64(value);
  if (!n || *n < 0 || *n > 65535) {
    return base::Fail(base::Errorf("rabbit: invalid URL option {}={}", key, base::Quote(value)));
  }
  return static_cast<int>(*n);
}

base::Result<Target> parseTarget(const std::string& url) {
  Target t;
  std::string base = url;
  if (auto q = url.find('?'); q != std::string::npos) {
    base = url.substr(0, q);
    std::string_view query(url);
    query.remove_prefix(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view kv = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      auto eq = kv.find('=');
      std::string_view key = kv.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
      if (key == "heartbeat") {
        auto n = queryInt(key, value);
        if (!n) return base::Fail(n.error());
        t.heartbeat = *n;
      } else if (key == "connection_timeout") {
        auto n = queryInt(key, value);
        if (!n) return base::Fail(n.error());
        t.connectTimeout = *n;
      }
      // Other options are not ours to interpret; they are ignored.
    }
  }
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  amqp_connection_info ci;
  amqp_default_connection_info(&ci);
  if (int st = amqp_parse_url(buf.data(), &ci); st != AMQP_STATUS_OK) {
    // The URL itself may hold a password: do not repeat it.
    return base::Fail(base::Errorf("rabbit: invalid broker URL: {}", amqp_error_string2(st)));
  }
  t.host = ci.host ? ci.host : "";
  t.port = ci.port;
  t.user = ci.user ? ci.user : "";
  t.password = ci.password ? ci.password : "";
  t.vhost = ci.vhost ? ci.vhost : "/";
  // "amqp://host/" names no vhost; the broker's default one is meant.
  if (t.vhost.empty()) t.vhost = "/";
  t.ssl = ci.ssl != 0;
  return t;
}

// An owned amqp_table_t for the client properties: the library merges it over
// its own identification (product, version, platform, capabilities).
class PropertyTable {
 public:
  explicit PropertyTable(const std::string& name) : name_(name) {
    capEntries_[0].key = amqp_cstring_bytes("consumer_cancel_notify");
    capEntries_[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capEntries_[0].value.value.boolean = 1;
    int n = 0;
    entries_[n].key = amqp_cstring_bytes("capabilities");
    entries_[n].value.kind = AMQP_FIELD_KIND_TABLE;
    entries_[n].value.value.table = amqp_table_t{1, capEntries_};
    ++n;
    if (!name_.empty()) {
      entries_[n].key = amqp_cstring_bytes("connection_name");
      entries_[n].value.kind = AMQP_FIELD_KIND_UTF8;
      entries_[n].value.value.bytes = bytes(name_);
      ++n;
    }
    table_ = amqp_table_t{n, entries_};
  }
  const amqp_table_t* get() const { return &table_; }

 private:
  std::string name_;
  amqp_table_entry_t capEntries_[1]{};
  amqp_table_entry_t entries_[2]{};
  amqp_table_t table_{};
};

base::Error loginError(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return base::Errorf("rabbit: login: {}", amqp_error_string2(r.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* c = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return base::Errorf("rabbit: login: {}", exceptionText(c->reply_code, c->reply_text));
      }
      return base::Errorf("rabbit: login: unexpected method {:#x}", r.reply.id);
    default:
      return base::Errorf("rabbit: login failed");
  }
}

}  // namespace

// ---- DeliveryStream ----

bool DeliveryStream::Push(Delivery d) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    held_ += d.body.size();
    queue_.push_back(std::move(d));
  }
  cv_.notify_one();
  return true;
}

std::optional<Delivery> DeliveryStream::Next() {
  std::optional<Delivery> d;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return std::nullopt;
    d = std::move(queue_.front());
    queue_.pop_front();
    held_ -= std::min(d->body.size(), held_);
  }
  released();
  return d;
}

std::vector<Delivery> DeliveryStream::NextGroup(size_t maxCount, size_t maxBytes) {
  std::vector<Delivery> group;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return group;
  size_t bytes = 0;
  do {
    bytes += queue_.front().body.size();
    group.push_back(std::move(queue_.front()));
    queue_.pop_front();
  } while (!queue_.empty() && group.size() < maxCount && queue_.front().body.size() <= maxBytes - std::min(bytes, maxBytes));
  return group;
}

void DeliveryStream::Release(size_t bytes) {
  {
    std::lock_guard lk(mu_);
    held_ -= std::min(bytes, held_);
  }
  released();
}

size_t DeliveryStream::HeldBytes() const {
  std::lock_guard lk(mu_);
  return held_;
}

void DeliveryStream::OnRelease(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onRelease_ = std::move(fn);
}

void DeliveryStream::released() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = onRelease_;
  }
  if (fn) fn();
}

void DeliveryStream::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (const Delivery& d : queue_) held_ -= std::min(d.body.size(), held_);
    queue_.clear();
  }
  cv_.notify_all();
  released();
}

bool DeliveryStream::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// ---- Connection::Impl ----

namespace {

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

struct PartialDelivery {
  Delivery d;
  uint64_t bodySize = 0;
  bool haveHeader = false;
  bool discard = false;  // content of a basic.return, which nobody consumes
};

struct ChannelState {
  bool open = false;
  base::Error closedReason;
  std::map<std::string, std::shared_ptr<DeliveryStream>> consumers;
  std::optional<PartialDelivery> partial;
};

}  // namespace

struct Connection::Impl {
  explicit Impl(amqp_connection_state_t s) : state(s) {}
  ~Impl() { joinIO(); }

  // ---- any thread ----
  Reply call(std::shared_ptr<Request> r);
  base::Error post(std::shared_ptr<Request> r);  // no reply awaited
  void wake();
  base::Error closedError();
  base::Result<uint16_t> allocateChannel();
  void releaseChannel(uint16_t id);
  void joinIO();

  // ---- I/O thread only ----
  void run();
  void readFrames();
  void handleFrame(const amqp_frame_t& f);
  void handleMethod(uint16_t ch, const amqp_method_t& m);
  void handleRequests();
  void sendRequest(const std::shared_ptr<Request>& r);
  void endChannel(uint16_t ch, base::Error reason);
  // Body bytes received and not yet released by the consumers, counting a
  // delivery still being assembled.
  size_t backlogBytes() const;
  void sendHeartbeat();
  void die(base::Error reason);
  void finish(base::Error reason, bool graceful);

  amqp_connection_state_t state;  // I/O thread only (after Open)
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
  std::deque<std::shared_ptr<Request>> queue;                     // guarded by mu
  std::vector<std::function<void(base::Error)>> watches;         // guarded by mu
  bool finished = false;                                          // guarded by mu
  bool graceful = false;                                          // guarded by mu
  base::Error reason;                                             // guarded by mu
  std::set<uint16_t> liveChannels;                                // guarded by mu
  uint16_t nextChannel = 1;                                       // guarded by mu

  std::mutex joinMu;
  std::thread io;  // started by Open, joined by joinIO
};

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

Reply Connection::Impl::call(std::shared_ptr<Request> r) {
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
  if (fut.wait_for(requestTimeout + std::chrono::seconds(10)) != std::future_status::ready) {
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

void Connection::Impl::run() {
  lastRead = Clock::now();
  bool paused = false;  // holding back: the consumers hold too much already
  while (!stop) {
    const bool wasPaused = paused;
    paused = backlogBytes() > Connection::BacklogBytes;
    // The broker could not reach us while we held back: its silence was ours.
    if (wasPaused && !paused) lastRead = Clock::now();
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
    } else if (heartbeat > 0 && now - lastHeartbeatSent >= std::chrono::milliseconds(heartbeat * 500)) {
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
    if (backlogBytes() > Connection::BacklogBytes) return;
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
      p.bodySize = f.payload.properties.body_size;
      p.haveHeader = true;
      if (!p.discard) p.d.body.reserve(p.bodySize);
      break;
    }
    case AMQP_FRAME_BODY: {
      auto it = channels.find(f.channel);
      if (it == channels.end() || !it->second.partial) return;
      auto& p = *it->second.partial;
      if (!p.discard) {
        p.d.body.append(static_cast<const char*>(f.payload.body_fragment.bytes),
                        f.payload.body_fragment.len);
      }
      p.bodySize -= std::min<uint64_t>(p.bodySize, f.payload.body_fragment.len);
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
      channels[ch].partial = std::move(p);
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
      base::Error why = base::Errorf("{}", exceptionText(c->reply_code, c->reply_text));
      amqp_channel_close_ok_t ok{};
      if (int st = amqp_send_method(state, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          st != AMQP_STATUS_OK) {
        die(base::Errorf("{}", amqp_error_string2(st)));
        return;
      }
      endChannel(ch, why);
      if (inflight && inflight->channel == ch) {
        inflight->complete(Reply{why, {}, {}});
        inflight.reset();
      }
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker ends a consumer whose queue went away.
      auto* c = static_cast<amqp_basic_cancel_t*>(m.decoded);
      std::string tag = text(c->consumer_tag);
      auto& cs = channels[ch];
      if (auto it = cs.consumers.find(tag); it != cs.consumers.end()) {
        it->second->Close();
        cs.consumers.erase(it);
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
  // at a time, in order.
  for (auto it = waiting.begin(); it != waiting.end() && !stop;) {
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
  if (r->reply == 0) {
    r->complete(Reply{});
    return;
  }
  r->deadline = Clock::now() + (r->closesConnection ? closeTimeout : requestTimeout);
  inflight = r;
}

void Connection::Impl::endChannel(uint16_t ch, base::Error reason) {
  auto& cs = channels[ch];
  cs.open = false;
  cs.closedReason = std::move(reason);
  cs.partial.reset();
  for (auto& [tag, s] : cs.consumers) s->Close();
  cs.consumers.clear();
}

size_t Connection::Impl::backlogBytes() const {
  size_t total = 0;
  for (const auto& [id, cs] : channels) {
    for (const auto& [tag, stream] : cs.consumers) total += stream->HeldBytes();
    if (cs.partial && !cs.partial->discard) total += cs.partial->d.body.capacity();
  }
  return total;
}

void Connection::Impl::sendHeartbeat() {
  amqp_frame_t f{};
  f.frame_type = AMQP_FRAME_HEARTBEAT;
  f.channel = 0;
  if (int st = amqp_send_frame(state, &f); st != AMQP_STATUS_OK) die(base::Errorf("{}", amqp_error_string2(st)));
}

void Connection::Impl::die(base::Error why) { finish(std::move(why), false); }

void Connection::Impl::finish(base::Error why, bool wasGraceful) {
  if (stop) return;
  stop = true;
  for (auto& [id, cs] : channels) {
    for (auto& [tag, s] : cs.consumers) s->Close();
    cs.consumers.clear();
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
  base::Error reqErr =
      why ? base::Error::Wrap("rabbit: connection closed", why) : base::Errorf("rabbit: connection closed");
  if (inflight) {
    // A graceful close completes its own request with success.
    inflight->complete(Reply{inflight->closesConnection && wasGraceful ? base::Error() : reqErr, {}, {}});
    inflight.reset();
  }
  for (auto& r : waiting) r->complete(Reply{reqErr, {}, {}});
  waiting.clear();
  for (auto& fn : fire) fn(why);
}

// ---- Connection ----

base::Result<std::shared_ptr<Connection>> Connection::Open(const std::string& url,
                                                           const std::string& name) {
  auto target = parseTarget(url);
  if (!target) return base::Fail(target.error());
  const Target& t = *target;

  amqp_connection_state_t st = amqp_new_connection();
  if (st == nullptr) return base::Fail(base::Errorf("rabbit: out of memory"));
  // From here on st is destroyed on every failure path.
  struct Guard {
    amqp_connection_state_t s;
    ~Guard() {
      if (s) amqp_destroy_connection(s);
    }
  } guard{st};

  amqp_socket_t* sock = t.ssl ? amqp_ssl_socket_new(st) : amqp_tcp_socket_new(st);
  if (sock == nullptr) return base::Fail(base::Errorf("rabbit: cannot create socket"));
  SSL_CTX* ctx = nullptr;
  int verifyError = X509_V_OK;
  if (t.ssl) {
    // The library loads no trust store by default: use the system's, and
    // check that the certificate names the host we dialled.
    ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
    if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return base::Fail(base::Errorf("rabbit: cannot load the system trust store"));
    }
    amqp_ssl_socket_set_verify_peer(sock, 1);
    amqp_ssl_socket_set_verify_hostname(sock, 1);
    SSL_CTX_set_cert_verify_callback(ctx, recordVerifyError, &verifyError);
  }
  timeval connectTimeout{t.connectTimeout, 0};
  int rc = amqp_socket_open_noblock(sock, t.host.c_str(), t.port,
                                    t.connectTimeout > 0 ? &connectTimeout : nullptr);
  // verifyError lives only for this call; a later check uses OpenSSL's own.
  if (ctx != nullptr) SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr);
  if (rc != AMQP_STATUS_OK) {
    std::string why = amqp_error_string2(rc);
    if (rc == AMQP_STATUS_SSL_PEER_VERIFY_FAILED && verifyError != X509_V_OK) {
      why += fmt::format(" ({})", X509_verify_cert_error_string(verifyError));
    } else if (rc == AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED) {
      why += fmt::format(" (the certificate is not for {})", t.host);
    }
    return base::Fail(base::Errorf("rabbit: dial {}:{}: {}", t.host, t.port, why));
  }
  timeval handshake{std::chrono::duration_cast<std::chrono::seconds>(requestTimeout).count(), 0};
  amqp_set_handshake_timeout(st, &handshake);
  PropertyTable props(name);
  amqp_rpc_reply_t r = amqp_login_with_properties(
      st, t.vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE, t.heartbeat,
      props.get(), AMQP_SASL_METHOD_PLAIN, t.user.c_str(), t.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return base::Fail(loginError(r));

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Fail(base::Error::Sys("eventfd", errno));

  auto impl = std::make_shared<Impl>(st);
  guard.s = nullptr;  // the I/O thread owns it now
  impl->sockfd = amqp_socket_get_sockfd(sock);
  impl->wakefd = wake;
  impl->heartbeat = amqp_get_heartbeat(st);
  Impl* raw = impl.get();
  impl->io = std::thread([raw] { raw->run(); });
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::~Connection() {
  if (!IsClosed()) (void)Close();
  impl_->joinIO();
}

base::Error Connection::Close() {
  auto r = std::make_shared<Request>();
  r->closesConnection = true;
  r->reply = AMQP_CONNECTION_CLOSE_OK_METHOD;
  r->send = [](amqp_connection_state_t s) {
    amqp_connection_close_t c{};
    c.reply_code = AMQP_REPLY_SUCCESS;
    c.reply_text = amqp_cstring_bytes("closing");
    return amqp_send_method(s, 0, AMQP_CONNECTION_CLOSE_METHOD, &c);
  };
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->finished) {
      return impl_->reason ? base::Error::Wrap("rabbit: connection already closed", impl_->reason)
                           : base::Errorf("rabbit: connection already closed");
    }
  }
  Reply rep = impl_->call(r);
  impl_->joinIO();
  return rep.err;
}

void Connection::NotifyClose(std::function<void(base::Error)> fn) {
  base::Error now;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->finished) {
      impl_->watches.push_back(std::move(fn));
      return;
    }
    now = impl_->reason;
  }
  fn(now);
}

bool Connection::IsClosed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->finished;
}

base::Result<std::shared_ptr<Channel>> Connection::OpenChannel() {
  auto id = impl_->allocateChannel();
  if (!id) return base::Fail(id.error());
  auto ch = std::make_shared<Channel>(impl_, *id);  // releases the number if we fail
  auto r = std::make_shared<Request>();
  r->channel = *id;
  r->opensChannel = true;
  r->reply = AMQP_CHANNEL_OPEN_OK_METHOD;
  uint16_t chId = *id;
  Impl* impl = impl_.get();
  r->send = [chId](amqp_connection_state_t s) {
    amqp_channel_open_t o{amqp_empty_bytes};
    return amqp_send_method(s, chId, AMQP_CHANNEL_OPEN_METHOD, &o);
  };
  r->onReply = [impl, chId](Reply&, const amqp_method_t&) {
    impl->channels[chId] = ChannelState{};
    impl->channels[chId].open = true;
  };
  Reply rep = impl_->call(r);
  if (rep.err) return base::Fail(rep.err);
  return ch;
}

// ---- Channel ----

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
  auto r = channelRequest(ch, AMQP_EXCHANGE_DECLARE_OK_METHOD,
                          [=](amqp_connection_state_t s) {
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
  return conn_->post(channelRequest(ch, 0, [=](amqp_connection_state_t s) {
    return amqp_basic_ack(s, ch, deliveryTag, 0);
  }));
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
