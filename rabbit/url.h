// What to connect to, read from a broker URL: host, port, credentials, virtual
// host, TLS, and the heartbeat and connect-timeout options of its query.
#pragma once

#include <string>

#include "base/error.h"

namespace rabbit {

// What the connection proposes when the URL names no value.
inline constexpr int defaultHeartbeatSeconds = 10;
inline constexpr int defaultConnectTimeoutSeconds = 30;

// Where and how to connect; parsed from the URL. The password never leaves
// this struct: errors name host and port only.
struct Target {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string vhost;
  bool ssl = false;
  int heartbeat = defaultHeartbeatSeconds;
  int connectTimeout = defaultConnectTimeoutSeconds;
};

// Reads url ("amqp://user:pass@host:port/vhost", query options
// heartbeat=<s> and connection_timeout=<s>, each 0 to 65535; "amqps" for
// TLS). Other query options are ignored. An error never repeats the URL,
// which may hold a password.
base::Result<Target> ParseTarget(const std::string& url);

}  // namespace rabbit
