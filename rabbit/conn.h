// The reconnecting broker connection: keeps one AMQP connection usable for as
// long as the process watches the broker, dials again with a growing delay
// when the connection is lost, and re-runs its users' set-up functions on
// every new connection (channels, queues and consumers die with the old one).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

// Owned by the caller of Dial (the command in watch mode). Dial,
// NotifyOnReconnect and Close are meant for one owning thread; Connection,
// Channel, Done and OnReconnect may be called from any thread, including from
// a registered function. The background reconnect loop keeps the state it
// needs alive by itself, so destroying the Conn never waits for a dial in
// progress: it closes the Conn and lets the loop end at its next check.
class Conn {
 public:
  struct Options {
    // Waits between failed redials: firstDelay, doubled each time, capped at
    // maxDelay. Tests shorten them.
    base::Duration firstDelay = std::chrono::seconds(1);
    base::Duration maxDelay = std::chrono::seconds(30);
    // Told, on the reconnect loop's thread, false when the connection is lost
    // (as the loss is logged) and true when a new one is established (before
    // the reconnect functions run); not told of the first connection, which
    // Dial's result reports. It must return quickly and must not call Close.
    // A loss that races with Close may still be told after Close.
    std::function<void(bool connected)> onStateChange;
  };

  // Opens the first connection and starts the reconnect loop. A failed first
  // dial returns the client's error unchanged, starts nothing and logs nothing.
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& url, const std::string& name,
                                                  Options options);
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& url, const std::string& name) {
    return Dial(url, name, Options{});
  }
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The current client connection; during a reconnection, the dead one.
  std::shared_ptr<rabbit::Connection> Connection() const;
  // A new channel on the current connection, or the client's error unchanged.
  base::Result<std::shared_ptr<rabbit::Channel>> Channel() const;

  // Calls fn at once on this thread (no lock held), then again after every
  // later reconnection, on the reconnect loop's thread, in registration order.
  void NotifyOnReconnect(std::function<void()> fn);
  // Registers fn to run after every later reconnection only, after the
  // functions of NotifyOnReconnect.
  void NotifyReconnect(std::function<void()> fn);

  // Closes the Conn for good: ends any wait of the loop and closes the current
  // connection, returning the client's result. Later calls return success.
  base::Error Close();

  // Set by the first Close; for waiting only.
  const Signal& Done() const;
  // Set when the next connection is established; replaced after each use.
  std::shared_ptr<const Signal> OnReconnect() const;

  struct State;

 private:
  explicit Conn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace rabbit
