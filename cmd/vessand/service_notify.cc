#include "cmd/vessand/service_notify.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/quote.h"

namespace vessand {

namespace {

// NOTIFY_SOCKET as read at first use: a path, or "@name" for an abstract
// socket. Empty when unset or of a kind this process does not speak.
const std::string& notifySocket() {
  static const std::string path = [] {
    const char* s = std::getenv("NOTIFY_SOCKET");
    if (s == nullptr || (s[0] != '/' && s[0] != '@')) return std::string();
    return std::string(s);
  }();
  return path;
}

}  // namespace

bool ServiceNotifyEnabled() {
  static const bool enabled = [] {
    const char* s = std::getenv("NOTIFY_SOCKET");
    return s != nullptr && *s != '\0';
  }();
  return enabled;
}

void NotifyService(std::string_view message) {
  if (!ServiceNotifyEnabled()) return;
  const std::string& path = notifySocket();
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract: no terminator
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  // The protocol is one datagram. It is sent without waiting: a manager
  // that does not read its socket (a full queue) loses this notification,
  // and start-up, serving and stopping go on as if it had gone out.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  (void)::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), len);
  ::close(fd);
}

void NotifyStatus(std::string_view text) {
  if (!ServiceNotifyEnabled()) return;
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // The broker's reasons end up here: shown by systemctl, they must not
  // drive its terminal either.
  NotifyService("STATUS=" + base::EscapeControls(line));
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
