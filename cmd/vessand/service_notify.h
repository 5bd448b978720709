// Telling the service manager (systemd's notification protocol: one datagram
// to the socket NOTIFY_SOCKET names) how the daemon is doing: ready,
// stopping, a status line, more time for start-up. Nothing here ever waits
// for the manager. Everything here does nothing, and starts no thread, when
// the process was not started with NOTIFY_SOCKET.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/duration.h"

namespace vessand {

// True when NOTIFY_SOCKET was set when first asked (read once).
bool ServiceNotifyEnabled();

// Sends one message of "NAME=value" lines ("READY=1", "STOPPING=1") to the
// service manager; nothing when disabled. Never blocks: a message the
// socket cannot take at once (its queue full) is dropped. A failed send is
// ignored: a manager that stopped listening is no reason to stop serving.
// Any thread.
void NotifyService(std::string_view message);

// "STATUS=<text>", with every line break in text turned into a space (a line
// break would end the assignment) and other control characters escaped
// (base::EscapeControls).
void NotifyStatus(std::string_view text);

// While it lives, asks the service manager for more start-up time: at once
// and then every tick, "EXTEND_TIMEOUT_USEC=<2 ticks>", so that a long first
// build is not taken for a hung start. Owned by the thread that runs the
// start-up; its thread (none when disabled) ends in the destructor.
class StartupTimeoutExtender {
 public:
  explicit StartupTimeoutExtender(base::Duration tick);
  ~StartupTimeoutExtender();
  StartupTimeoutExtender(const StartupTimeoutExtender&) = delete;
  StartupTimeoutExtender& operator=(const StartupTimeoutExtender&) = delete;

 private:
  void run(std::stop_token stop);

  const base::Duration tick_;
  std::mutex mu_;  // for the wait only
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: starts after, and stops before, the fields above go
};

}  // namespace vessand
