#include "rabbit/conn.h"

#include <optional>
#include <utility>

#include "base/log.h"
#include "rabbit/url.h"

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
  State(std::vector<std::string> u, std::string n, Options o)
      : urls(std::move(u)), nodes(nodeNames(urls)), name(std::move(n)), options(std::move(o)) {}

  static std::vector<std::string> nodeNames(const std::vector<std::string>& urls) {
    std::vector<std::string> names;
    for (size_t i = 0; i < urls.size(); ++i) names.push_back(NodeName(urls[i], i));
    return names;
  }
  // " to <node>" for log lines when there are several nodes to tell apart.
  std::string toNode(size_t i) const { return urls.size() > 1 ? " to " + nodes[i] : ""; }

  struct Setup {
    SetupFn fn;
    bool pending = false;  // to run on the current connection
  };

  void loop();
  // Watches c, the connection just made current (generation gen), for its end.
  void watch(const std::shared_ptr<rabbit::Connection>& c, uint64_t gen);
  // Replaces a dead connection, trying each URL once from the one after
  // lastTried; false when none could be made (or the Conn was closed
  // meanwhile). delay is only named in the log: the caller waits it.
  bool redial(base::Duration delay);
  // Runs the set-up functions due, in order; the first error, if any.
  base::Error runPending();
  bool anyPendingLocked() const;
  void markAllPendingLocked();

  const std::vector<std::string> urls;
  const std::vector<std::string> nodes;  // NodeName of each URL
  const std::string name;
  const Options options;
  // The URL last dialled, with success or not: a round of dials starts
  // after it. Dial's thread, then the loop's only.
  size_t lastTried = 0;

  mutable std::mutex mu;
  std::condition_variable cv;                // the loop waits on it, with mu
  std::shared_ptr<rabbit::Connection> conn;  // guarded by mu
  uint64_t connGen = 0;                      // guarded by mu
  size_t connURL = 0;                        // guarded by mu: the index of conn's URL
  std::shared_ptr<Signal> onReconn = std::make_shared<Signal>();  // guarded by mu
  std::vector<Setup> notifyFns;                                   // guarded by mu
  std::vector<Setup> reconnectFns;                                // guarded by mu
  bool dialling = false;  // guarded by mu: the loop is inside Connection::Open
  // Set by the close watch of the current connection.
  bool ended = false;       // guarded by mu
  base::Error endedReason;  // guarded by mu

  Signal done;
  std::atomic<bool> closeCalled{false};
  Signal stopped;  // set as the loop ends
};

void Conn::State::watch(const std::shared_ptr<rabbit::Connection>& c, uint64_t gen) {
  std::weak_ptr<State> weakSelf = weak_from_this();
  // Runs at once, here, for a connection that has already ended: a loss
  // before this point is reconnected, not left unwatched.
  c->NotifyClose([weakSelf, gen](base::Error reason) {
    auto self = weakSelf.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu);
      if (gen != self->connGen) return;  // a replaced connection, closed by us
      self->ended = true;
      self->endedReason = std::move(reason);
    }
    self->cv.notify_all();
  });
}

bool Conn::State::anyPendingLocked() const {
  for (const auto& s : notifyFns) {
    if (s.pending) return true;
  }
  for (const auto& s : reconnectFns) {
    if (s.pending) return true;
  }
  return false;
}

void Conn::State::markAllPendingLocked() {
  for (auto& s : notifyFns) s.pending = true;
  for (auto& s : reconnectFns) s.pending = true;
}

bool Conn::State::redial(base::Duration delay) {
  const size_t n = urls.size();
  const size_t from = lastTried;
  for (size_t k = 1; k <= n; ++k) {
    const size_t i = (from + k) % n;
    lastTried = i;
    {
      // Marked under mu against Close's done: the destructor joins a loop
      // that is not dialling, and leaves one that is.
      std::lock_guard lk(mu);
      if (done.IsSet()) return false;
      dialling = true;
    }
    auto r = rabbit::Connection::Open(urls[i], name);
    {
      std::lock_guard lk(mu);
      dialling = false;
    }
    if (!r) {
      if (k < n) {
        base::Logf("rabbit: reconnect for {}{} failed: {} (trying {} next)", name, toNode(i),
                   r.error(), nodes[(i + 1) % n]);
      } else {
        base::Logf("rabbit: reconnect for {}{} failed: {} (retry in {})", name, toNode(i),
                   r.error(), base::FormatDuration(delay));
      }
      continue;
    }
    std::shared_ptr<rabbit::Connection> fresh = *r;
    std::shared_ptr<rabbit::Connection> old;
    uint64_t gen = 0;
    {
      std::lock_guard lk(mu);
      // Close sets done before it reads conn: checked here, a Close that
      // comes later finds and closes the new connection.
      if (done.IsSet()) {
        fresh.reset();
      } else {
        old = std::exchange(conn, fresh);
        gen = ++connGen;
        connURL = i;
        ended = false;
        endedReason = {};
      }
    }
    if (!fresh) {
      // Dialled after Close: nobody else would ever close it. Its
      // destructor closes it once the last reference goes.
      (void)r.value()->Close();
      return false;
    }
    if (old) (void)old->Close();
    base::Logf("rabbit: connection {} re-established{}", name, toNode(i));
    if (options.onStateChange) options.onStateChange(true, i);
    {
      std::lock_guard lk(mu);
      onReconn->Set();
      onReconn = std::make_shared<Signal>();
      markAllPendingLocked();
    }
    watch(fresh, gen);
    return true;
  }
  return false;
}

base::Error Conn::State::runPending() {
  base::Error first;
  // Registration order: the functions of NotifyOnReconnect, then the others.
  for (auto* list : {&notifyFns, &reconnectFns}) {
    for (size_t i = 0;; ++i) {
      SetupFn fn;
      {
        std::lock_guard lk(mu);
        if (i >= list->size()) break;
        if (!(*list)[i].pending) continue;
        fn = (*list)[i].fn;
      }
      if (done.IsSet()) return first;  // shutting down: set up nothing more
      base::Error err = fn();
      if (err) {
        if (!first) first = std::move(err);
        continue;
      }
      std::lock_guard lk(mu);
      (*list)[i].pending = false;
    }
  }
  return first;
}

void Conn::State::loop() {
  base::Duration delay = options.firstDelay;
  bool backOff = false;   // the last attempt failed: wait before the next one
  bool connected = true;  // no loss seen since the current connection was made
  {
    std::shared_ptr<rabbit::Connection> c;
    uint64_t gen;
    {
      std::lock_guard lk(mu);
      c = conn;
      gen = connGen;
    }
    watch(c, gen);
  }
  for (;;) {
    bool lost = false;
    base::Error reason;
    {
      std::unique_lock lk(mu);
      if (backOff) {
        cv.wait_for(lk, delay, [&] { return done.IsSet(); });
      } else {
        cv.wait(lk, [&] { return done.IsSet() || ended || anyPendingLocked(); });
      }
      if (done.IsSet()) break;
      if (connected && ended) {
        lost = true;
        reason = endedReason;
      }
    }
    if (backOff) {
      delay = std::min(delay * 2, options.maxDelay);
      backOff = false;
    }
    if (lost) {
      // Closed gracefully from this side: nothing to recover.
      if (!reason) break;
      size_t url;
      {
        std::lock_guard lk(mu);
        url = connURL;
      }
      base::Logf("rabbit: connection {}{} lost: {} (reconnecting)", name, toNode(url), reason);
      if (options.onStateChange) options.onStateChange(false, url);
      connected = false;
    }
    if (!connected) {
      if (!redial(delay)) {
        if (done.IsSet()) break;
        backOff = true;
        continue;
      }
      connected = true;
    }
    base::Error failed = runPending();
    if (done.IsSet()) break;
    if (failed) {
      base::Logf("rabbit: set-up on connection {} failed: {} (retry in {})", name, failed,
                 base::FormatDuration(delay));
      backOff = true;
    } else {
      // Connected and set up: the next trouble starts over.
      delay = options.firstDelay;
    }
  }
  stopped.Set();
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(std::vector<std::string> urls,
                                               const std::string& name, Options options) {
  auto s = std::make_shared<State>(std::move(urls), name, std::move(options));
  const size_t n = s->urls.size();
  base::Result<std::shared_ptr<rabbit::Connection>> c = base::Fail(base::Errorf("rabbit: no URL"));
  for (size_t i = 0; i < n; ++i) {
    s->lastTried = i;
    c = rabbit::Connection::Open(s->urls[i], name);
    if (c) break;
    if (i + 1 < n) {
      base::Logf("rabbit: dial for {}{} failed: {} (trying {} next)", name, s->toNode(i), c.error(),
                 s->nodes[i + 1]);
    }
  }
  if (!c) {
    if (n == 1) return base::Fail(c.error());
    return base::Fail(base::Wrapf(c.error(), "rabbit: all {} broker URLs failed; the last, {}", n,
                                  s->nodes[n - 1]));
  }
  if (n > 1) base::Logf("rabbit: connection {} established{}", name, s->toNode(s->lastTried));
  {
    std::lock_guard lk(s->mu);
    s->conn = *c;
    s->connURL = s->lastTried;
    s->onReconn->Set();
    s->onReconn = std::make_shared<Signal>();
  }
  std::unique_ptr<Conn> conn(new Conn(s));
  // The loop holds its own reference to the state, so a loop left to end by
  // itself (see ~Conn) never uses freed memory.
  conn->loop_ = std::thread([s] { s->loop(); });
  return conn;
}

Conn::~Conn() {
  (void)Close();
  if (!loop_.joinable()) return;
  bool dialling;
  {
    std::lock_guard lk(s_->mu);
    dialling = s_->dialling;
  }
  // A loop that is not dialling ends at once now (a set-up function fails
  // fast on the closed connection) and may still be running one, which uses
  // what its owner gave it: wait for it. A dial cannot be cut short and uses
  // only the state the loop keeps alive.
  if (dialling) {
    loop_.detach();
  } else {
    loop_.join();
  }
}

std::shared_ptr<rabbit::Connection> Conn::Connection() const {
  std::lock_guard lk(s_->mu);
  return s_->conn;
}

size_t Conn::URLIndex() const {
  std::lock_guard lk(s_->mu);
  return s_->connURL;
}

base::Result<std::shared_ptr<rabbit::Channel>> Conn::Channel() const {
  return Connection()->OpenChannel();
}

void Conn::NotifyOnReconnect(SetupFn fn) {
  {
    std::lock_guard lk(s_->mu);
    s_->notifyFns.push_back(State::Setup{std::move(fn), true});
  }
  s_->cv.notify_all();
}

void Conn::NotifyReconnect(SetupFn fn) {
  std::lock_guard lk(s_->mu);
  s_->reconnectFns.push_back(State::Setup{std::move(fn), false});
}

void Conn::Rebind() {
  {
    std::lock_guard lk(s_->mu);
    s_->markAllPendingLocked();
  }
  s_->cv.notify_all();
}

base::Error Conn::Close() {
  if (s_->closeCalled.exchange(true)) return {};
  s_->done.Set();
  std::shared_ptr<rabbit::Connection> c;
  {
    // Under mu, so that the loop cannot miss the wake-up between its check
    // of done and its wait.
    std::lock_guard lk(s_->mu);
    c = s_->conn;
    s_->cv.notify_all();
  }
  if (c) return c->Close();
  return {};
}

bool Conn::WaitStopped(base::Duration d) {
  if (!s_->stopped.WaitFor(d)) return false;
  if (loop_.joinable()) loop_.join();
  return true;
}

const Signal& Conn::Done() const { return s_->done; }

std::shared_ptr<const Signal> Conn::OnReconnect() const {
  std::lock_guard lk(s_->mu);
  return s_->onReconn;
}

}  // namespace rabbit
