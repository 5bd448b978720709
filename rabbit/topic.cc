#include "rabbit/topic.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "base/quote.h"

namespace rabbit {

// Shared by the Listener handles and the dispatch thread itself, which holds a
// reference until it ends; so the thread never outlives what it uses, and
// whoever drops the last reference releases the thread correctly.
struct Listener::Dispatch {
  Dispatch(std::shared_ptr<Channel> c, std::string q, std::shared_ptr<DeliveryStream> s,
           GroupHandler h, GroupLimits l, std::vector<Listener> a, std::function<void()> sent,
           std::function<void()> returned, std::shared_ptr<RetryDelay> delay)
      : ch(std::move(c)),
        queue(std::move(q)),
        stream(std::move(s)),
        handler(std::move(h)),
        limits(l),
        after(std::move(a)),
        onAckSent(std::move(sent)),
        onReturned(std::move(returned)),
        retryDelay(std::move(delay)) {}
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
  // Gives the channel's unacknowledged deliveries back to the durable queue
  // after the retry delay; why holds the errors of those that failed.
  void giveBack(const std::vector<base::Error>& why);

  const std::shared_ptr<Channel> ch;
  const std::string queue;
  const std::shared_ptr<DeliveryStream> stream;
  const GroupHandler handler;
  const GroupLimits limits;
  std::vector<Listener> after;  // the dispatch thread's only; stopped, then dropped
  const std::function<void()> onAckSent;
  const std::function<void()> onReturned;
  // Null for a private queue, whose deliveries are never given back.
  const std::shared_ptr<RetryDelay> retryDelay;
  std::atomic<bool> finished{false};
  std::mutex joinMu;
  std::thread thread;  // joined by Stop (under joinMu) or the destructor
};

namespace {

// Acknowledges or rejects on the group's channel as the handler decides, and
// on a durable queue keeps what is to be given back. Failures to settle (a
// channel or connection that is gone) are ignored: the broker then has the
// delivery back, or it went with the exclusive queue.
class ChannelSettler final : public Settler {
 public:
  ChannelSettler(Channel& ch, std::span<const Delivery> group,
                 const std::function<void()>& onAckSent, bool canReturn)
      : ch_(ch),
        group_(group),
        onAckSent_(onAckSent),
        canReturn_(canReturn),
        settled_(group.size()) {}

  void Retry(size_t i, base::Error err) override {
    if (!canReturn_) return Settle(i, std::move(err));
    if (i >= group_.size() || settled_[i]) return;
    // Left unacknowledged: the channel's close gives it back.
    settled_[i] = true;
    returned_.push_back(std::move(err));
  }
  // The errors of the deliveries to give back, in the order they were told.
  const std::vector<base::Error>& Returned() const { return returned_; }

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
  const bool canReturn_;
  std::vector<bool> settled_;
  std::vector<base::Error> returned_;
};

// The arguments of a durable queue: see DurableQueue.
Arguments durableQueueArguments(const std::string& name) {
  return {
      {"x-queue-type", std::string("quorum")},
      {"x-single-active-consumer", true},
      {"x-dead-letter-exchange", std::string()},
      {"x-dead-letter-routing-key", RejectedQueue(name)},
  };
}

// Declares a durable queue; one that exists with other arguments is
// ErrQueueMismatch, naming it.
base::Error declareDurable(Channel& ch, const std::string& name, const Arguments& args) {
  auto q = ch.QueueDeclare(name, /*durable=*/true, /*autoDelete=*/false, /*exclusive=*/false, args);
  if (q) return {};
  if (!base::Is(q.error(), ErrPreconditionFailed)) return q.error();
  return base::Error::WithCauses(
      fmt::format("queue {} exists with other arguments: {}", base::Quote(name), q.error()),
      ErrQueueMismatch, q.error());
}

}  // namespace

void Listener::Dispatch::run() {
  // An earlier binding's thread may still be applying a group it took
  // before its connection went: nothing of this one may overtake it.
  for (Listener& l : after) l.Stop();
  after.clear();
  for (;;) {
    std::vector<Delivery> group = stream->NextGroup(limits.maxCount, limits.maxBytes);
    if (group.empty()) break;
    ChannelSettler settler(*ch, group, onAckSent, retryDelay != nullptr);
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
    if (retryDelay == nullptr) continue;
    if (settler.Returned().empty()) {
      retryDelay->Reset();
      continue;
    }
    giveBack(settler.Returned());
    break;
  }
  finished = true;
}

void Listener::Dispatch::giveBack(const std::vector<base::Error>& why) {
  const base::Duration delay = retryDelay->Next();
  for (const base::Error& err : why) {
    base::Logf("Returning pattern message to the queue for a retry in {}: {}",
               base::FormatDuration(delay), err);
  }
  // A stop (or the end of the channel or connection) cuts the wait short:
  // the broker gets every unacknowledged delivery back with the channel
  // anyway, and whoever ended it binds again if anyone does.
  if (stream->WaitClosed(delay)) return;
  // Closing the channel gives back every delivery not acknowledged, the
  // failed ones and all that arrived behind them (those still on their way
  // included, which a requeue by delivery tag would miss), so none of them
  // can overtake another: the queue delivers what is given back first, in
  // its order. The acknowledgements of the group went out before the close.
  stream->Close();
  (void)ch->Close();
  if (onReturned) onReturned();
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

bool Listener::Durable() const { return d_ && d_->retryDelay != nullptr; }

base::Duration RetryDelay::Next() {
  std::lock_guard lk(mu_);
  const base::Duration now = next_;
  next_ = std::min(next_ * 2, max_);
  return now;
}

void RetryDelay::Reset() {
  std::lock_guard lk(mu_);
  next_ = first_;
}

std::string RejectedQueue(const std::string& name) { return name + ".rejected"; }

base::Result<Listener> ListenToPattern(std::shared_ptr<Channel> ch, const std::string& exchange,
                                       const std::string& pattern, GroupHandler handler,
                                       GroupLimits limits, ListenHooks hooks,
                                       DurableQueue durable) {
  // A predecessor whose channel the broker closed left its private queue
  // behind, bound and filling, for as long as the connection lives: it goes
  // first. A durable queue holds what nobody consumed yet: it stays.
  for (const Listener& l : hooks.after) {
    auto end = l.End();
    if (!l.Durable() && end && end->kind == StreamEnd::Kind::channelClosed) {
      if (auto err = ch->QueueDelete(l.Queue())) return base::Fail(err);
    }
  }
  if (auto err = ch->ExchangeDeclare(exchange, "topic", /*durable=*/true, /*autoDelete=*/false,
                                     /*internal=*/false)) {
    return base::Fail(err);
  }
  base::Result<std::string> queue = durable.name;
  if (durable.name.empty()) {
    queue = ch->QueueDeclare("", /*durable=*/false, /*autoDelete=*/false, /*exclusive=*/true);
  } else {
    // Quorum too, so that what was rejected survives the loss of a node as
    // the queue it came from does.
    if (auto err = declareDurable(*ch, RejectedQueue(durable.name),
                                  {{"x-queue-type", std::string("quorum")}})) {
      return base::Fail(err);
    }
    if (auto err = declareDurable(*ch, durable.name, durableQueueArguments(durable.name))) {
      return base::Fail(err);
    }
  }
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

  std::shared_ptr<RetryDelay> retryDelay;
  if (!durable.name.empty()) {
    retryDelay = durable.retryDelay ? durable.retryDelay : std::make_shared<RetryDelay>();
  }
  auto d = std::make_shared<Listener::Dispatch>(
      std::move(ch), *queue, *stream, std::move(handler), limits, std::move(hooks.after),
      std::move(hooks.onAckSent), std::move(hooks.onReturned), std::move(retryDelay));
  {
    std::lock_guard lk(d->joinMu);
    d->thread = std::thread([d] { d->run(); });
  }
  return Listener(d);
}

base::Result<Listener> ListenToPattern(std::shared_ptr<Channel> ch, const std::string& exchange,
                                       const std::string& pattern, Handler handler,
                                       GroupLimits limits, ListenHooks hooks,
                                       DurableQueue durable) {
  GroupHandler one = [handler = std::move(handler)](std::span<const Delivery> group,
                                                    Settler& settler) {
    for (size_t i = 0; i < group.size(); ++i) settler.Settle(i, handler(group[i]));
  };
  return ListenToPattern(std::move(ch), exchange, pattern, std::move(one), limits, std::move(hooks),
                         std::move(durable));
}

}  // namespace rabbit
