#include "cmd/vessand/service_notify.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace vessand {

bool ServiceNotifyEnabled() {
  static const bool enabled = [] {
    const char* s = std::getenv("NOTIFY_SOCKET");
    return s != nullptr && *s != '\0';
  }();
  return enabled;
}

void NotifyService(std::string_view message) {
  if (!ServiceNotifyEnabled()) return;
  (void)sd_notify(0, std::string(message).c_str());
}

void NotifyStatus(std::string_view text) {
  if (!ServiceNotifyEnabled()) return;
  std::string m = "STATUS=";
  m.append(text);
  for (char& c : m) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  NotifyService(m);
}

StartupTimeoutExtender::StartupTimeoutExtender(base::Duration tick) : tick_(tick) {
  if (!ServiceNotifyEnabled()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

StartupTimeoutExtender::~StartupTimeoutExtender() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void StartupTimeoutExtender::run(std::stop_token stop) {
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(2 * tick_).count();
  const std::string message = fmt::format("EXTEND_TIMEOUT_USEC={}", usec);
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    NotifyService(message);
    // Wakes early only for the stop.
    cv_.wait_for(lock, stop, tick_, [] { return false; });
  }
}

}  // namespace vessand
