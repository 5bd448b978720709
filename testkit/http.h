// A plain HTTP/1.1 GET over a fresh TCP connection, for tests of the metrics
// endpoint: the status, the headers and the body as the server sent them,
// and whether the body arrived whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace vessand::testing {

struct HttpResponse {
  int status = 0;                             // 0: no answer that parses
  std::map<std::string, std::string> header;  // names in lower case
  std::string body;
  // The status line and headers parsed, and the body is as long as its
  // Content-Length (or the connection's end, without one).
  bool complete = false;
  std::string error;  // what went wrong, when status is 0
};

// GET path from host:port (an IPv4 or IPv6 address), reading until the
// server closes the connection or timeout passes.
HttpResponse HttpGet(const std::string& host, uint16_t port, const std::string& path,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A TCP port on the loopback address that was free a moment ago (bound and
// released by this call).
uint16_t FreeLoopbackPort();

}  // namespace vessand::testing
