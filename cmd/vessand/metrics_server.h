// The metrics endpoint: a small HTTP server (civetweb) that answers
// GET /metrics with the text its owner renders, and 404 to every other path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct mg_context;
struct mg_connection;

namespace vessand {

// The listener text for addr, which must be "<IPv4>:<port>" or
// "[<IPv6>]:<port>" with a port from 1 to 65535; an error saying which part
// is wrong otherwise.
base::Result<std::string> MetricsListenPorts(std::string_view addr);

// Owns the server context and its threads (a pool of workers, so that idle
// or slow clients, each held for a short request timeout at most, do not
// hold up a scrape; see Start); the destructor stops them, waiting for the
// requests in progress, so render is never called after it returns.
// Created and destroyed by one thread; render runs on the workers, possibly
// on several at once, and must not wait for a rebuild.
class MetricsServer {
 public:
  // Listens on addr (see MetricsListenPorts). Errors: the address's, or the
  // server's own when it cannot listen (a port in use, say).
  static base::Result<std::unique_ptr<MetricsServer>> Start(std::string_view addr,
                                                            std::function<std::string()> render);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

 private:
  explicit MetricsServer(std::function<std::string()> render) : render_(std::move(render)) {}
  static int handle(::mg_connection* conn);

  const std::function<std::string()> render_;
  ::mg_context* ctx_ = nullptr;
};

}  // namespace vessand
