#include "cmd/vessand/metrics_server.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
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

// Writes a whole response: status line, headers and (unless head) body.
// Every response is written here, never by the library: its own format
// their Date header with gmtime, whose one static result two workers would
// share (a race ThreadSanitizer reports). Ours uses gmtime_r.
void respond(mg_connection* conn, int status, std::string_view type, std::string_view body,
             bool head) {
  char date[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (gmtime_r(&now, &tm) != nullptr)
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  const char* reason = mg_get_response_code_text(conn, status);
  std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\nDate: {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
      status, reason != nullptr ? reason : "", date, type, body.size());
  if (!head) text.append(body);
  mg_write(conn, text.data(), text.size());
}

void respondError(mg_connection* conn, int status, std::string_view message) {
  respond(conn, status, "text/plain; charset=utf-8", message, false);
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
  // Requests the library refuses itself (malformed, too large, timed out
  // half-way) are answered here too: see respond.
  callbacks.http_error = [](mg_connection* conn, int status, const char* message) {
    respondError(conn, status, fmt::format("{}\n", message != nullptr ? message : ""));
    return 0;
  };
  // The server writes no log of its own: the command's output stays its own.
  // No access log at all (no callback either): the library would format its
  // time stamp with localtime, shared like gmtime's.
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  const char* options[] = {
      "listening_ports",
      ports->c_str(),  //
      // A connection holds a worker until its request is in or the timeout
      // passes: a few idle or slow clients must not hold every scrape for
      // long. A local scraper's request arrives at once and its answer is a
      // few kilobytes, so a short timeout costs it nothing; with this many
      // workers, 50 such clients delay a scrape by one timeout at most.
      "num_threads",
      "32",  //
      "request_timeout_ms",
      "500",  //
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
    respondError(conn, 404, "not found\n");
    return 404;
  }
  const bool head = std::strcmp(ri->request_method, "HEAD") == 0;
  if (!head && std::strcmp(ri->request_method, "GET") != 0) {
    respondError(conn, 405, "only GET\n");
    return 405;
  }
  try {
    std::string body = self->render_();
    respond(conn, 200, metricsContentType, body, head);
  } catch (...) {
    // Out of memory: this scrape fails, the watcher goes on.
    respondError(conn, 500, "cannot render the metrics\n");
    return 500;
  }
  return 200;
}

}  // namespace vessand
