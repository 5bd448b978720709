// What to connect to, read from a broker URL: host, port, credentials, virtual
// host, TLS, and the heartbeat and connect-timeout options of its query.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Splits a list of broker URLs, "URL[,URL...]", into its URLs: the texts
// between commas, without the blanks around them. A comma that belongs to a
// URL (in a password, say) is written %2C there, and the URL's own
// percent-decoding turns it back into one. An empty element is an error
// naming its position; the error never repeats the text.
base::Result<std::vector<std::string>> SplitURLList(std::string_view list);

// The node a URL names, for what the process tells an operator: "host:port"
// ("[::1]:5672" for an IPv6 address), never the credentials. A URL that
// does not parse is named by its place in its list, "URL #<index+1>".
std::string NodeName(const std::string& url, size_t index);

}  // namespace rabbit
