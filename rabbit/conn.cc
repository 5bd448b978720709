#include "rabbit/conn.h"

#include <thread>

#include "base/log.h"

namespace rabbit {

void Signal::Set() {
  {
    std::lock_guard lk(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Signal::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

void Signal::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return set_; });
}

bool Signal::WaitFor(base::Duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return set_; });
}

// Shared by the Conn and its reconnect loop, which keeps it alive until the
// loop ends.
struct Conn::State : std::enable_shared_from_this<Conn::State> {
  State(std::string u, std::string n, Options o)
      : url(std::move(u)), name(std::move(n)), options(o) {}

  void reconnectLoop();
  void reconnect();
  // Waits until done is set or pred() holds, at most d; true when done.
  template <class Pred>
  bool waitDoneOr(base::Duration d, Pred pred);
  void wakeLoop();

  const std::string url;
  const std::string name;
  const Options options;

  mutable std::mutex mu;
  std::shared_ptr<rabbit::Connection> conn;                       // guarded by mu
  std::shared_ptr<Signal> onReconn = std::make_shared<Signal>();  // guarded by mu
  std::vector<std::function<void()>> notifyFns;                   // guarded by mu
  std::vector<std::function<void()>> reconnectFns;                // guarded by mu

  Signal done;
  std::atomic<bool> closeCalled{false};

  // The loop sleeps on loopCv; Close and the close watch wake it.
  std::mutex loopMu;
  std::condition_variable loopCv;
};

template <class Pred>
bool Conn::State::waitDoneOr(base::Duration d, Pred pred) {
  std::unique_lock lk(loopMu);
  loopCv.wait_for(lk, d, [&] { return done.IsSet() || pred(); });
  return done.IsSet();
}

void Conn::State::wakeLoop() {
  // Taking loopMu orders this wake-up after the loop's check of its
  // condition, so it is never lost.
  std::lock_guard lk(loopMu);
  loopCv.notify_all();
}

void Conn::State::reconnectLoop() {
  for (;;) {
    std::shared_ptr<rabbit::Connection> c;
    {
      std::lock_guard lk(mu);
      c = conn;
    }
    // The watch of a connection that has already died reports its reason at
    // once, so a loss before this point is reconnected, not left unwatched.
    struct Watch {
      bool fired = false;  // guarded by loopMu
      base::Error reason;  // guarded by loopMu
    };
    auto w = std::make_shared<Watch>();
    std::weak_ptr<Watch> weakWatch = w;
    std::weak_ptr<State> weakSelf = weak_from_this();
    c->NotifyClose([weakSelf, weakWatch](base::Error reason) {
      auto self = weakSelf.lock();
      if (!self) return;
      std::lock_guard lk(self->loopMu);
      if (auto w = weakWatch.lock()) {
        w->fired = true;
        w->reason = std::move(reason);
      }
      self->loopCv.notify_all();
    });
    base::Error reason;
    {
      std::unique_lock lk(loopMu);
      loopCv.wait(lk, [&] { return done.IsSet() || w->fired; });
      if (done.IsSet()) return;
      reason = w->reason;
    }
    // Closed gracefully from this side: nothing to recover.
    if (!reason) return;
    base::Logf("rabbit: connection {} lost: {} (reconnecting)", name, reason);
    if (options.onStateChange) options.onStateChange(false);
    reconnect();
    if (done.IsSet()) return;
  }
}

void Conn::State::reconnect() {
  base::Duration delay = options.firstDelay;
  for (;;) {
    if (done.IsSet()) return;
    auto r = rabbit::Connection::Open(url, name);
    if (r) {
      std::shared_ptr<rabbit::Connection> fresh = *r;
      std::shared_ptr<rabbit::Connection> old;
      bool closedMeanwhile = false;
      {
        std::lock_guard lk(mu);
        // Close sets done before it takes mu: checked here, a Close that
        // comes later finds and closes the new connection.
        if (done.IsSet()) {
          closedMeanwhile = true;
        } else {
          old = std::exchange(conn, fresh);
        }
      }
      if (closedMeanwhile) {
        // Dialled after Close: nobody would ever close it.
        (void)fresh->Close();
        return;
      }
      if (old) (void)old->Close();
      base::Logf("rabbit: connection {} re-established", name);
      if (options.onStateChange) options.onStateChange(true);
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard lk(mu);
        onReconn->Set();
        onReconn = std::make_shared<Signal>();
        fns = notifyFns;
        fns.insert(fns.end(), reconnectFns.begin(), reconnectFns.end());
      }
      for (auto& fn : fns) {
        if (done.IsSet()) return;  // shutting down: do not bind anew
        fn();
      }
      return;
    }
    base::Logf("rabbit: reconnect for {} failed: {} (retry in {})", name, r.error(),
               base::FormatDuration(delay));
    if (waitDoneOr(delay, [] { return false; })) return;
    delay = std::min(delay * 2, options.maxDelay);
  }
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& url, const std::string& name,
                                               Options options) {
  auto s = std::make_shared<State>(url, name, options);
  auto c = rabbit::Connection::Open(url, name);
  if (!c) return base::Fail(c.error());
  {
    std::lock_guard lk(s->mu);
    s->conn = *c;
    s->onReconn->Set();
    s->onReconn = std::make_shared<Signal>();
  }
  // The loop owns a reference to the state and ends by itself after Close;
  // nobody waits for it, so a dial in progress never delays shutdown.
  std::thread([s] { s->reconnectLoop(); }).detach();
  return std::unique_ptr<Conn>(new Conn(std::move(s)));
}

Conn::~Conn() { (void)Close(); }

std::shared_ptr<rabbit::Connection> Conn::Connection() const {
  std::lock_guard lk(s_->mu);
  return s_->conn;
}

base::Result<std::shared_ptr<rabbit::Channel>> Conn::Channel() const {
  return Connection()->OpenChannel();
}

void Conn::NotifyOnReconnect(std::function<void()> fn) {
  fn();
  std::lock_guard lk(s_->mu);
  s_->notifyFns.push_back(std::move(fn));
}

void Conn::NotifyReconnect(std::function<void()> fn) {
  std::lock_guard lk(s_->mu);
  s_->reconnectFns.push_back(std::move(fn));
}

base::Error Conn::Close() {
  if (s_->closeCalled.exchange(true)) return {};
  s_->done.Set();
  s_->wakeLoop();
  std::lock_guard lk(s_->mu);
  if (s_->conn) return s_->conn->Close();
  return {};
}

const Signal& Conn::Done() const { return s_->done; }

std::shared_ptr<const Signal> Conn::OnReconnect() const {
  std::lock_guard lk(s_->mu);
  return s_->onReconn;
}

}  // namespace rabbit
