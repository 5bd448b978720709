// The reconnecting broker connection: keeps one AMQP connection usable for as
// long as the process watches the broker, dials again with a growing delay
// when the connection is lost, and runs its users' set-up functions on every
// new connection (channels, queues and consumers die with the old one) until
// they succeed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "rabbit/channel.h"
#include "rabbit/connection.h"

namespace rabbit {

// A one-shot signal: starts unset, is set once, and wakes every waiter, now
// or later. Thread-safe.
class Signal {
 public:
  void Set();
  bool IsSet() const;
  void Wait() const;
  // True when the signal was set within d.
  bool WaitFor(base::Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

// Owned by the caller of Dial (the command in watch mode). Dial, Close and
// WaitStopped are meant for one owning thread; the rest may be called from any
// thread, including from a set-up function or a connection's I/O thread
// (Rebind).
//
// One background thread, the reconnect loop, does everything that waits on
// the broker after Dial: it watches the current connection, redials after a
// loss, and runs the set-up functions (one at a time, in registration order)
// after every new connection, after a Rebind and after their registration.
// A set-up function that fails is run again, alone of its list, after the
// same growing delay as a failed dial: 1s, 2s, 4s, ... (Options), on the
// same connection while it lives. The delay starts over once every function
// has succeeded; the first dial after a loss is made at once.
//
// Given several URLs (the nodes of a cluster), every dial goes through them
// in turn, starting after the one last connected or tried: a round tries
// each once, at once after the one before, and the growing delay comes
// between rounds. The first dial is one round from the first URL. With one
// URL a round is one dial. Log lines name the node (host:port) only when
// there are several.
class Conn {
 public:
  struct Options {
    // Waits after a failed dial or set-up: firstDelay, doubled each time,
    // capped at maxDelay. Tests shorten them.
    base::Duration firstDelay = std::chrono::seconds(1);
    base::Duration maxDelay = std::chrono::seconds(30);
    // Told, on the reconnect loop's thread, false when the connection is lost
    // (as the loss is logged) and true when a new one is established (before
    // the set-up functions run), with the index of the URL of the connection
    // lost or made; not told of the first connection, which Dial's result
    // and URLIndex report. It must return quickly and must not call Close.
    // A loss that races with Close may still be told after Close.
    std::function<void(bool connected, size_t url)> onStateChange;
  };

  // Sets up what a connection needs (a channel and a consumer, say); an
  // error when it could not, after reporting that itself.
  using SetupFn = std::function<base::Error()>;

  // Opens the first connection, trying urls in order until one succeeds, and
  // starts the reconnect loop. When every one fails it starts nothing and
  // returns the client's error unchanged for a single URL, or an error that
  // names the last node and wraps its error; with several, each failure but
  // the last is logged as it happens (the last is the caller's to report).
  // urls must not be empty.
  static base::Result<std::unique_ptr<Conn>> Dial(std::vector<std::string> urls,
                                                  const std::string& name, Options options);
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& url, const std::string& name,
                                                  Options options) {
    return Dial(std::vector<std::string>{url}, name, std::move(options));
  }
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& url, const std::string& name) {
    return Dial(url, name, Options{});
  }
  // Closes the Conn and joins the reconnect loop, which then ends at once,
  // unless it is inside a dial: that one is left to end by itself (it keeps
  // what it uses alive, and runs no set-up function after Close).
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The current client connection; during a reconnection, the dead one.
  std::shared_ptr<rabbit::Connection> Connection() const;
  // The index, among Dial's URLs, of the current connection's URL.
  size_t URLIndex() const;
  // A new channel on the current connection, or the client's error unchanged.
  base::Result<std::shared_ptr<rabbit::Channel>> Channel() const;

  // Registers fn and has the reconnect loop run it at once on the current
  // connection, then again after every later reconnection and Rebind, until
  // it succeeds each time (see the class comment). Returns without waiting
  // for the first run.
  void NotifyOnReconnect(SetupFn fn);
  // Registers fn to run after every later reconnection and Rebind only,
  // after the functions of NotifyOnReconnect.
  void NotifyReconnect(SetupFn fn);
  // Has the loop run every set-up function again, at once, on the current
  // connection, as after a reconnection: for what the broker took away while
  // the connection lives (a consumer it cancelled). Quick; any thread.
  void Rebind();

  // Closes the Conn for good: ends any wait of the loop, makes a set-up
  // function in progress fail fast (its connection closes) and closes the
  // current connection, returning the client's result. Later calls return
  // success. Does not wait for the loop (see WaitStopped).
  base::Error Close();
  // After Close: waits at most d for the reconnect loop to end and joins it;
  // false when it is still busy (a dial, which nothing can cut short, or a
  // set-up function that does not return).
  bool WaitStopped(base::Duration d);

  // Set by the first Close; for waiting only.
  const Signal& Done() const;
  // Set when the next connection is established; replaced after each use.
  std::shared_ptr<const Signal> OnReconnect() const;

  struct State;

 private:
  explicit Conn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  std::thread loop_;  // the reconnect loop; joined by WaitStopped or the destructor, or detached
};

}  // namespace rabbit
