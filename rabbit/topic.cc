#include "rabbit/topic.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/log.h"

namespace rabbit {

// Shared by the Listener handles and the dispatch thread itself, which holds a
// reference until it ends; so the thread never outlives what it uses, and
// whoever drops the last reference releases the thread correctly.
struct Listener::Dispatch {
  Dispatch(std::shared_ptr<Channel> c, std::string q, std::shared_ptr<DeliveryStream> s,
           GroupHandler h, GroupLimits l, std::vector<Listener> a, std::function<void()> sent)
      : ch(std::move(c)),
        queue(std::move(q)),
        stream(std::move(s)),
        handler(std::move(h)),
        limits(l),
        after(std::move(a)),
        onAckSent(std::move(sent)) {}
  ~Dispatch() {
    if (!thread.joinable()) return;
    // The last reference can be the thread's own, on its way out.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  void run();

  const std::shared_ptr<Channel> ch;
  const std::string queue;
  const std::shared_ptr<DeliveryStream> stream;
  const GroupHandler handler;
  const GroupLimits limits;
  std::vector<Listener> after;  // the dispatch thread's only; stopped, then dropped
  const std::function<void()> onAckSent;
  std::atomic<bool> finished{false};
  std::mutex joinMu;
  std::thread thread;  // joined by Stop (under joinMu) or the destructor
};

namespace {

// Acknowledges or rejects on the group's channel as the handler decides.
// Failures to settle (a channel or connection that is gone) are ignored: the
// broker then has the delivery back, or it went with the exclusive queue.
class ChannelSettler final : public Settler {
 public:
  ChannelSettler(Channel& ch, std::span<const Delivery> group,
                 const std::function<void()>& onAckSent)
      : ch_(ch), group_(group), onAckSent_(onAckSent), settled_(group.size()) {}

  void Settle(size_t i, base::Error err) override {
    if (i >= group_.size() || settled_[i]) return;
    settled_[i] = true;
    if (err) {
      base::Logf("Error processing pattern message: {}", err);
      (void)ch_.Reject(group_[i].deliveryTag, false);
    } else {
      (void)ch_.Ack(group_[i].deliveryTag, onAckSent_);
    }
  }

  void SettleRest(const base::Error& err) {
    for (size_t i = 0; i < group_.size(); ++i) Settle(i, err);
  }

 private:
  Channel& ch_;
  std::span<const Delivery> group_;
  const std::function<void()>& onAckSent_;
  std::vector<bool> settled_;
};

}  // namespace

void Listener::Dispatch::run() {
  // An earlier binding's thread may still be applying a group it took
  // before its connection went: nothing of this one may overtake it.
  for (Listener& l : after) l.Stop();
  after.clear();
  for (;;) {
    std::vector<Delivery> group = stream->NextGroup(limits.maxCount, limits.maxBytes);
    if (group.empty()) break;
    ChannelSettler settler(*ch, group, onAckSent);
    // No catch here: a handler does not throw (see GroupHandler). The
    // command's handler states that guarantee where it keeps it (handleGroup
    // in cmd/vessand/event_handler.h).
    handler(group, settler);
    settler.SettleRest(base::Errorf("handler left the delivery unsettled"));
    size_t bytes = 0;
    for (const Delivery& d : group) bytes += d.body.size();
    group.clear();
    group.shrink_to_fit();  // the bodies are gone before the connection reads more
    stream->Release(bytes);
  }
  finished = true;
}

void Listener::Stop() {
  if (!d_) return;
  d_->stream->Close();
  std::lock_guard lk(d_->joinMu);
  if (!d_->thread.joinable() || d_->thread.get_id() == std::this_thread::get_id()) return;
  d_->thread.join();
}

bool Listener::Finished() const { return !d_ || d_->finished; }

std::optional<StreamEnd> Listener::End() const {
  if (!d_) return std::nullopt;
  return d_->stream->End();
}

std::string Listener::Queue() const { return d_ ? d_->queue : std::string(); }

base::Result<Listener> ListenToPattern(std::shared_ptr<Channel> ch, const std::string& exchange,
                                       const std::string& pattern, GroupHandler handler,
                                       GroupLimits limits, ListenHooks hooks) {
  // A predecessor whose channel the broker closed left its queue behind,
  // bound and filling, for as long as the connection lives: it goes first.
  for (const Listener& l : hooks.after) {
    auto end = l.End();
    if (end && end->kind == StreamEnd::Kind::channelClosed) {
      if (auto err = ch->QueueDelete(l.Queue())) return base::Fail(err);
    }
  }
  if (auto err = ch->ExchangeDeclare(exchange, "topic", /*durable=*/true, /*autoDelete=*/false,
                                     /*internal=*/false)) {
    return base::Fail(err);
  }
  auto queue = ch->QueueDeclare("", /*durable=*/false, /*autoDelete=*/false, /*exclusive=*/true);
  if (!queue) return base::Fail(queue.error());
  if (auto err = ch->QueueBind(*queue, pattern, exchange)) return base::Fail(err);
  // Without a limit the broker pushes the whole queue at once; with it, the
  // rest waits in the broker, where it is safe and visible.
  if (auto err = ch->Qos(limits.Prefetch())) return base::Fail(err);
  auto stream = ch->Consume(*queue, "", /*autoAck=*/false, /*exclusive=*/false, /*noLocal=*/false);
  if (!stream) return base::Fail(stream.error());
  if (hooks.onConsumerLost) {
    (*stream)->OnEnd([lost = std::move(hooks.onConsumerLost)](const StreamEnd& why) {
      if (why.kind == StreamEnd::Kind::cancelled || why.kind == StreamEnd::Kind::channelClosed) {
        lost(why);
      }
    });
  }

  auto d = std::make_shared<Listener::Dispatch>(std::move(ch), *queue, *stream, std::move(handler),
                                                limits, std::move(hooks.after),
                                                std::move(hooks.onAckSent));
  {
    std::lock_guard lk(d->joinMu);
    d->thread = std::thread([d] { d->run(); });
  }
  return Listener(d);
}

base::Result<Listener> ListenToPattern(std::shared_ptr<Channel> ch, const std::string& exchange,
                                       const std::string& pattern, Handler handler,
                                       GroupLimits limits, ListenHooks hooks) {
  GroupHandler one = [handler = std::move(handler)](std::span<const Delivery> group,
                                                    Settler& settler) {
    for (size_t i = 0; i < group.size(); ++i) settler.Settle(i, handler(group[i]));
  };
  return ListenToPattern(std::move(ch), exchange, pattern, std::move(one), limits,
                         std::move(hooks));
}

}  // namespace rabbit
