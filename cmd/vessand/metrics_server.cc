#include "cmd/vessand/metrics_server.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "cmd/vessand/metrics_text.h"

namespace vessand {

namespace {

constexpr std::string_view wantForm = "(want <IPv4>:<port> or [<IPv6>]:<port>)";

bool isPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

bool isAddress(int family, std::string_view host) {
  unsigned char buf[16];
  return inet_pton(family, std::string(host).c_str(), buf) == 1;
}

// Binds addr (as checked by MetricsListenPorts) the way the server will and
// lets go at once, so that a port in use or an address of another host is
// reported with its cause: civetweb only says that it failed.
base::Error tryBind(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  std::string host(addr.substr(0, colon));
  const int port = std::stoi(std::string(addr.substr(colon + 1)));
  const bool v6 = host.starts_with('[');
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::Sys("socket", errno);
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  const int err = errno;
  close(fd);
  if (rc != 0) return base::Error::Sys("bind", err);
  return {};
}

}  // namespace

base::Result<std::string> MetricsListenPorts(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(base::Errorf("no port {}", wantForm));
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!isPort(port)) {
    return base::Fail(base::Errorf("bad port {}", wantForm));
  }
  const bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6 ? !isAddress(AF_INET6, host.substr(1, host.size() - 2)) : !isAddress(AF_INET, host)) {
    return base::Fail(base::Errorf("bad address {}", wantForm));
  }
  return std::string(addr);
}

base::Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(
    std::string_view addr, std::function<std::string()> render) {
  base::Result<std::string> ports = MetricsListenPorts(addr);
  if (!ports) return base::Fail(ports.error());
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { mg_init_library(0); });
  if (ports->starts_with('[') && mg_check_feature(MG_FEATURES_IPV6) == 0) {
    return base::Fail(base::Errorf("this civetweb is built without IPv6: use an IPv4 address"));
  }
  if (base::Error err = tryBind(*ports)) return base::Fail(err);

  std::unique_ptr<MetricsServer> s(new MetricsServer(std::move(render)));
  mg_callbacks callbacks{};
  callbacks.begin_request = &MetricsServer::handle;
  // The server writes no log of its own: the command's output stays its own.
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  callbacks.log_access = [](const mg_connection*, const char*) { return 1; };
  const char* options[] = {
      "listening_ports",
      ports->c_str(),  //
      // One worker: the library formats its Date headers with gmtime and
      // localtime, whose static result two workers would share (a race
      // ThreadSanitizer reports). A scrape renders in microseconds, so one
      // worker keeps up with any scrape interval.
      "num_threads",
      "1",  //
      "request_timeout_ms",
      "10000",  //
      "enable_keep_alive",
      "no",  //
      nullptr,
  };
  mg_init_data init{};
  init.callbacks = &callbacks;
  init.user_data = s.get();
  init.configuration_options = options;
  char text[256] = "";
  unsigned code = 0;
  mg_error_data error{};
  error.code = &code;
  error.text = text;
  error.text_buffer_size = sizeof text;
  s->ctx_ = mg_start2(&init, &error);
  if (s->ctx_ == nullptr) {
    return base::Fail(base::Errorf("{}", text[0] != '\0' ? text : "cannot start the HTTP server"));
  }
  return s;
}

MetricsServer::~MetricsServer() {
  if (ctx_ != nullptr) mg_stop(ctx_);
}

int MetricsServer::handle(mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  auto* self = static_cast<MetricsServer*>(ri->user_data);
  const char* uri = ri->local_uri != nullptr ? ri->local_uri : "";
  if (std::strcmp(uri, "/metrics") != 0) {
    mg_send_http_error(conn, 404, "%s", "not found\n");
    return 404;
  }
  const bool head = std::strcmp(ri->request_method, "HEAD") == 0;
  if (!head && std::strcmp(ri->request_method, "GET") != 0) {
    mg_send_http_error(conn, 405, "%s", "only GET\n");
    return 405;
  }
  std::string body;
  try {
    body = self->render_();
  } catch (...) {
    // Out of memory: this scrape fails, the watcher goes on.
    mg_send_http_error(conn, 500, "%s", "cannot render the metrics\n");
    return 500;
  }
  mg_send_http_ok(conn, std::string(metricsContentType).c_str(),
                  static_cast<long long>(body.size()));
  if (!head) mg_write(conn, body.data(), body.size());
  return 200;
}

}  // namespace vessand
