#include "rabbit/url.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/quote.h"

namespace rabbit {
namespace {

// Every field, so that a failed case shows the whole difference.
std::string show(const Target& t) {
  return fmt::format(
      "host={} port={} user={} password={} vhost={} ssl={} heartbeat={} "
      "connectTimeout={}",
      base::Quote(t.host), t.port, base::Quote(t.user), base::Quote(t.password),
      base::Quote(t.vhost), t.ssl, t.heartbeat, t.connectTimeout);
}

// The client library fills in what a URL leaves out: user and password
// "guest", port 5672 (5671 for amqps).
Target guestAt(std::string host, int port, std::string vhost) {
  return Target{.host = std::move(host),
                .port = port,
                .user = "guest",
                .password = "guest",
                .vhost = std::move(vhost)};
}

Target with(Target t, auto change) {
  change(t);
  return t;
}

TEST(ParseTargetTest, ReadsWhatTheURLSaysAndDefaultsTheRest) {
  const struct {
    const char* url;
    Target want;
  } cases[] = {
      {"amqp://bob:pw@broker:5673/shop",
       Target{.host = "broker", .port = 5673, .user = "bob", .password = "pw", .vhost = "shop"}},
      // The default vhost: no path, an empty one, or "/" written encoded.
      {"amqp://h", guestAt("h", 5672, "/")},
      {"amqp://h/", guestAt("h", 5672, "/")},
      {"amqp://h:5672", guestAt("h", 5672, "/")},
      {"amqp://h/%2f", guestAt("h", 5672, "/")},
      {"amqp://", guestAt("localhost", 5672, "/")},
      {"amqp://[::1]:5673/v", guestAt("::1", 5673, "v")},
      // A user without a password still gets the default password.
      {"amqp://bob@h/", with(guestAt("h", 5672, "/"), [](Target& t) { t.user = "bob"; })},
      {"amqp://:@h/", with(guestAt("h", 5672, "/"), [](Target& t) { t.user = t.password = ""; })},

      // TLS: its own default port, and any port that is given.
      {"amqps://h/", with(guestAt("h", 5671, "/"), [](Target& t) { t.ssl = true; })},
      {"amqps://h:5672/", with(guestAt("h", 5672, "/"), [](Target& t) { t.ssl = true; })},

      // Port bounds. Port 0 is taken as written; the dial is what fails then.
      {"amqp://h:0/", guestAt("h", 0, "/")},
      {"amqp://h:1/", guestAt("h", 1, "/")},
      {"amqp://h:65535/", guestAt("h", 65535, "/")},

      // Percent-decoding of user, password and vhost.
      {"amqp://b%6Fb:p%40ss%3Aw@h/v%2Fx%20y",
       Target{.host = "h", .port = 5672, .user = "bob", .password = "p@ss:w", .vhost = "v/x y"}},
      {"amqp://a%3Ab:pw@h/", with(guestAt("h", 5672, "/"),
                                  [](Target& t) {
                                    t.user = "a:b";
                                    t.password = "pw";
                                  })},
      // A decoded NUL ends the text: the library hands out C strings.
      {"amqp://bo%00b:pw@h/", with(guestAt("h", 5672, "/"),
                                   [](Target& t) {
                                     t.user = "bo";
                                     t.password = "pw";
                                   })},

      // Query options: heartbeat and connect timeout, each 0 to 65535.
      {"amqp://h/?heartbeat=0", with(guestAt("h", 5672, "/"), [](Target& t) { t.heartbeat = 0; })},
      {"amqp://h/?heartbeat=65535",
       with(guestAt("h", 5672, "/"), [](Target& t) { t.heartbeat = 65535; })},
      {"amqp://h/?heartbeat=+5", with(guestAt("h", 5672, "/"), [](Target& t) { t.heartbeat = 5; })},
      {"amqp://h/?connection_timeout=0",
       with(guestAt("h", 5672, "/"), [](Target& t) { t.connectTimeout = 0; })},
      {"amqp://h/v?heartbeat=5&connection_timeout=7", with(guestAt("h", 5672, "v"),
                                                           [](Target& t) {
                                                             t.heartbeat = 5;
                                                             t.connectTimeout = 7;
                                                           })},
      // The last of a repeated option counts; other options, and names in
      // another letter case, are ignored unread.
      {"amqp://h/?heartbeat=5&heartbeat=6",
       with(guestAt("h", 5672, "/"), [](Target& t) { t.heartbeat = 6; })},
      {"amqp://h/?channel_max=x&Heartbeat=x&heartbeat=3&",
       with(guestAt("h", 5672, "/"), [](Target& t) { t.heartbeat = 3; })},
      {"amqp://h/?", guestAt("h", 5672, "/")},
  };
  for (const auto& c : cases) {
    auto got = ParseTarget(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().Message();
    EXPECT_EQ(show(*got), show(c.want)) << c.url;
  }
}

TEST(ParseTargetTest, RefusesWhatItCannotReadWithoutRepeatingThePassword) {
  const std::string badURL = "rabbit: invalid broker URL: could not parse AMQP URL";
  const struct {
    const char* url;
    std::string message;
  } cases[] = {
      {"amqp://u:s3cret@h:65536/", badURL},
      {"amqp://u:s3cret@h:99999/", badURL},
      {"amqp://u:s3cret@h:-1/", badURL},
      {"amqp://u:s3cret@h:x/", badURL},
      {"amqp://u:s3cret@h:/", badURL},
      {"amqp://u:s3cret@h:0x10/", badURL},

      {"amqp://u%4:s3cret@h/", badURL},
      {"amqp://u%zz:s3cret@h/", badURL},
      {"amqp://u:s3cret%G1@h/", badURL},
      {"amqp://u:s3cret%@h/", badURL},
      {"amqp://u:s3cret@h/v%", badURL},
      {"amqp://u:s3cret@h/v%2", badURL},
      {"amqp://u:s3cret@h/v%x1", badURL},

      // The vhost "/" must be written encoded; there is one path segment.
      {"amqp://u:s3cret@h//", badURL},
      {"amqp://u:s3cret@h/a/b", badURL},
      {"amqp://u:s3c:ret@h/", badURL},
      {"http://u:s3cret@h/", badURL},
      {"AMQP://u:s3cret@h/", badURL},
      {"amqp://u:s3cret@h/v#frag", badURL},

      // Options are read before the rest, and their value is shown.
      {"amqp://u:s3cret@h/?heartbeat=65536", "rabbit: invalid URL option heartbeat=\"65536\""},
      {"amqp://u:s3cret@h/?heartbeat=-1", "rabbit: invalid URL option heartbeat=\"-1\""},
      {"amqp://u:s3cret@h/?heartbeat=x", "rabbit: invalid URL option heartbeat=\"x\""},
      {"amqp://u:s3cret@h/?heartbeat=", "rabbit: invalid URL option heartbeat=\"\""},
      {"amqp://u:s3cret@h/?heartbeat", "rabbit: invalid URL option heartbeat=\"\""},
      {"amqp://u:s3cret@h/?heartbeat=1.5", "rabbit: invalid URL option heartbeat=\"1.5\""},
      {"amqp://u:s3cret@h/?connection_timeout=65536",
       "rabbit: invalid URL option connection_timeout=\"65536\""},
      {"http://u:s3cret@h/?connection_timeout=1s",
       "rabbit: invalid URL option connection_timeout=\"1s\""},
  };
  for (const auto& c : cases) {
    auto got = ParseTarget(c.url);
    ASSERT_FALSE(got) << c.url << " gave " << show(*got);
    EXPECT_EQ(got.error().Message(), c.message) << c.url;
    EXPECT_EQ(got.error().Message().find("s3cret"), std::string_view::npos) << c.url;
  }
}

TEST(SplitURLListTest, SplitsAtCommasAndRefusesEmptyElements) {
  using V = std::vector<std::string>;
  const struct {
    const char* list;
    V want;  // empty: the error below
    const char* error;
  } cases[] = {
      {"amqp://h/", V{"amqp://h/"}, ""},
      {"amqp://a:1/,amqp://b:2/,amqp://c:3/", V{"amqp://a:1/", "amqp://b:2/", "amqp://c:3/"}, ""},
      {" amqp://a/ ,\tamqp://b/", V{"amqp://a/", "amqp://b/"}, ""},
      // An encoded comma stays in its URL, where percent-decoding reads it.
      {"amqp://u:p%2Cw@a/,amqp://b/", V{"amqp://u:p%2Cw@a/", "amqp://b/"}, ""},
      // Every element is kept, even one that will not parse or a repeat.
      {"amqp://a/,nonsense,amqp://a/", V{"amqp://a/", "nonsense", "amqp://a/"}, ""},
      {"", V{}, "empty URL at position 1 of the list"},
      {" ", V{}, "empty URL at position 1 of the list"},
      {",amqp://a/", V{}, "empty URL at position 1 of the list"},
      {"amqp://u:s3cret@a/,,amqp://b/", V{}, "empty URL at position 2 of the list"},
      {"amqp://a/, ,amqp://b/", V{}, "empty URL at position 2 of the list"},
      {"amqp://a/,", V{}, "empty URL at position 2 of the list"},
  };
  for (const auto& c : cases) {
    auto got = SplitURLList(c.list);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.list;
      EXPECT_EQ(got.error().Message(), c.error) << c.list;
    } else {
      ASSERT_TRUE(got) << c.list << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.list;
    }
  }
  auto decoded = ParseTarget(SplitURLList("amqp://u%2Cv:p%2Cw@a/v%2Cx,amqp://b/")->at(0));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(
      show(*decoded),
      show(Target{.host = "a", .port = 5672, .user = "u,v", .password = "p,w", .vhost = "v,x"}));
}

TEST(NodeNameTest, NamesHostAndPortNeverTheCredentials) {
  const struct {
    const char* url;
    size_t index;
    const char* want;
  } cases[] = {
      {"amqp://guest:s3cret@127.0.0.1:5673/v", 0, "127.0.0.1:5673"},
      {"amqp://broker", 1, "broker:5672"},
      {"amqps://u:s3cret@broker/", 0, "broker:5671"},
      {"amqp://u:s3cret@[::1]:5673/", 0, "[::1]:5673"},
      {"http://u:s3cret@broker/", 1, "URL #2"},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeName(c.url, c.index), c.want) << c.url;
}

}  // namespace
}  // namespace rabbit
