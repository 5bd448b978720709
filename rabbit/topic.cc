#include "rabbit/topic.h"

#include <atomic>
#include <exception>
#include <thread>

#include "base/log.h"

namespace rabbit {

// Shared by the Listener handles and the dispatch thread itself, which holds a
// reference until it ends; so the thread never outlives what it uses, and
// whoever drops the last reference releases the thread correctly.
struct Listener::Dispatch {
  Dispatch(std::shared_ptr<Channel> c, std::shared_ptr<DeliveryStream> s, Handler h)
      : ch(std::move(c)), stream(std::move(s)), handler(std::move(h)) {}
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
  const std::shared_ptr<DeliveryStream> stream;
  const Handler handler;
  std::atomic<bool> finished{false};
  std::mutex joinMu;
  std::thread thread;  // joined by Stop (under joinMu) or the destructor
};

void Listener::Dispatch::run() {
  while (auto d = stream->Next()) {
    base::Error err;
    try {
      err = handler(*d);
    } catch (const std::exception& e) {
      err = base::Errorf("handler threw: {}", e.what());
    } catch (...) {
      err = base::Errorf("handler threw a non-standard exception");
    }
    if (err) {
      base::Logf("Error processing pattern message: {}", err);
      (void)ch->Reject(d->deliveryTag, false);
    } else {
      (void)ch->Ack(d->deliveryTag);
    }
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

base::Result<Listener> ListenToPattern(std::shared_ptr<Channel> ch, const std::string& exchange,
                                       const std::string& pattern, Handler handler) {
  if (auto err = ch->ExchangeDeclare(exchange, "topic", /*durable=*/true, /*autoDelete=*/false,
                                     /*internal=*/false)) {
    return base::Fail(err);
  }
  auto queue = ch->QueueDeclare("", /*durable=*/false, /*autoDelete=*/false, /*exclusive=*/true);
  if (!queue) return base::Fail(queue.error());
  if (auto err = ch->QueueBind(*queue, pattern, exchange)) return base::Fail(err);
  auto stream = ch->Consume(*queue, "", /*autoAck=*/false, /*exclusive=*/false, /*noLocal=*/false);
  if (!stream) return base::Fail(stream.error());

  auto d = std::make_shared<Listener::Dispatch>(std::move(ch), *stream, std::move(handler));
  {
    std::lock_guard lk(d->joinMu);
    d->thread = std::thread([d] { d->run(); });
  }
  return Listener(d);
}

}  // namespace rabbit
