// The status line watch mode shows the service manager ("STATUS=..."): the
// broker connection and the counters, kept current by a reporter thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/duration.h"
#include "cmd/vessand/metrics_text.h"

namespace vessand {

// The broker connection as the status tells it.
enum class BrokerPhase {
  connected,     // connected and bound: a consumer takes the events
  binding,       // connected, not bound yet (or no longer: a consumer ended)
  disconnected,  // lost; the connection redials by itself
  bindFailed,    // connected, but the broker refused the queue or its binding
};

// The status text: the phase ("connected", "connected, binding",
// "disconnected, reconnecting (reconnects=N)", "bind failed: <reason>"), then "; rebuilds=N acked=N
// rejected=N lookups=N misses=N" summed over the tenants and reasons. With
// several broker nodes, the connected phases name the node: "connected to
// host:port", "connected to host:port, binding". The reason is shown as
// given: the caller keeps secrets out of it.
std::string FormatStatus(BrokerPhase phase, std::string_view reason, const MetricsSample& m);

// Sends the status when it changes: the counters are looked at every
// interval, a change of the connection at once. Without NOTIFY_SOCKET,
// Start starts nothing and the rest only records.
//
// Shared (shared_ptr) with the connection's callbacks, which may call it
// from the reconnect thread even after watch mode has stopped it. The phase
// setters may be called from any thread; Start and Stop from the owning
// thread. collect runs on the reporter thread only, between Start and Stop:
// what it reads must outlive Stop.
class StatusReporter {
 public:
  StatusReporter(std::function<MetricsSample()> collect, base::Duration interval);
  ~StatusReporter();
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  void Start();
  // Ends the thread after the status it may be sending; runs once.
  void Stop();

  void Connected();
  void Binding();
  void Lost();
  void BindFailed(std::string reason);

 private:
  void set(BrokerPhase phase, std::string reason);
  void run(std::stop_token stop);

  const std::function<MetricsSample()> collect_;
  const base::Duration interval_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  BrokerPhase phase_ = BrokerPhase::disconnected;  // guarded by mu_
  std::string reason_;                             // guarded by mu_
  bool changed_ = false;                           // guarded by mu_
  std::jthread thread_;  // started by Start, joined by Stop (or the destructor)
};

}  // namespace vessand
