#include "rabbit/url.h"

#include <amqp.h>
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/numtext.h"
#include "base/quote.h"

namespace rabbit {
namespace {

base::Result<int> queryInt(std::string_view key, std::string_view value) {
  auto n = base::ParseInt64(value);
  if (!n || *n < 0 || *n > 65535) {
    return base::Fail(base::Errorf("rabbit: invalid URL option {}={}", key, base::Quote(value)));
  }
  return static_cast<int>(*n);
}

}  // namespace

base::Result<Target> ParseTarget(const std::string& url) {
  Target t;
  std::string base = url;
  if (auto q = url.find('?'); q != std::string::npos) {
    base = url.substr(0, q);
    std::string_view query(url);
    query.remove_prefix(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view kv = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      auto eq = kv.find('=');
      std::string_view key = kv.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
      if (key == "heartbeat") {
        auto n = queryInt(key, value);
        if (!n) return base::Fail(n.error());
        t.heartbeat = *n;
      } else if (key == "connection_timeout") {
        auto n = queryInt(key, value);
        if (!n) return base::Fail(n.error());
        t.connectTimeout = *n;
      }
      // Other options are not ours to interpret; they are ignored.
    }
  }
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  amqp_connection_info ci;
  amqp_default_connection_info(&ci);
  if (int st = amqp_parse_url(buf.data(), &ci); st != AMQP_STATUS_OK) {
    // The URL itself may hold a password: do not repeat it.
    return base::Fail(base::Errorf("rabbit: invalid broker URL: {}", amqp_error_string2(st)));
  }
  t.host = ci.host ? ci.host : "";
  t.port = ci.port;
  t.user = ci.user ? ci.user : "";
  t.password = ci.password ? ci.password : "";
  t.vhost = ci.vhost ? ci.vhost : "/";
  // "amqp://host/" names no vhost; the broker's default one is meant.
  if (t.vhost.empty()) t.vhost = "/";
  t.ssl = ci.ssl != 0;
  return t;
}

base::Result<std::vector<std::string>> SplitURLList(std::string_view list) {
  std::vector<std::string> urls;
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    std::string_view elem = list.substr(start, comma - start);
    const size_t first = elem.find_first_not_of(" \t");
    elem = first == std::string_view::npos
               ? std::string_view()
               : elem.substr(first, elem.find_last_not_of(" \t") - first + 1);
    if (elem.empty()) {
      return base::Fail(base::Errorf("empty URL at position {} of the list", urls.size() + 1));
    }
    urls.emplace_back(elem);
    if (comma == std::string_view::npos) return urls;
    start = comma + 1;
  }
}

std::string NodeName(const std::string& url, size_t index) {
  auto t = ParseTarget(url);
  if (!t) return fmt::format("URL #{}", index + 1);
  if (t->host.find(':') != std::string::npos) return fmt::format("[{}]:{}", t->host, t->port);
  return fmt::format("{}:{}", t->host, t->port);
}

}  // namespace rabbit
