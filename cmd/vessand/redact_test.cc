#include "cmd/vessand/redact.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace vessand {
namespace {

TEST(RedactURLTest, HidesOnlyThePassword) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"amqp://guest:guest@127.0.0.1:5672/", "amqp://guest:xxxxx@127.0.0.1:5672/"},
      {"amqps://app:s3cr3t@broker.example:5671/shop%2fvhost?heartbeat=5",
       "amqps://app:xxxxx@broker.example:5671/shop%2fvhost?heartbeat=5"},
      {"amqp://app:p%40ss%3Aw0rd@h/", "amqp://app:xxxxx@h/"},
      {"amqp://app:@h/", "amqp://app:xxxxx@h/"},
      // A password whose '@', '/' or '?' was not escaped is still hidden whole.
      {"amqp://app:p@ss@h:5672/", "amqp://app:xxxxx@h:5672/"},
      {"amqp://app:pa/ss?x@h:5672/", "amqp://app:xxxxx@h:5672/"},
      // Nothing to hide.
      {"amqp://guest@127.0.0.1:5672/", "amqp://guest@127.0.0.1:5672/"},
      {"amqp://127.0.0.1:5672/", "amqp://127.0.0.1:5672/"},
      {"amqp://h:5672/v?x=1", "amqp://h:5672/v?x=1"},
      {"not a url", "not a url"},
      {"", ""},
      {"amqp://[::1]:5672/", "amqp://[::1]:5672/"},
      {"amqp://[::1]/", "amqp://[::1]/"},
      {"localhost:5672", "localhost:5672"},
      {"amqp:/localhost:5672/", "amqp:/localhost:5672/"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.url), c.shown) << c.url;
}

// Mistyped broker URLs: whatever their shape, the password never shows.
// Where the name cannot be told from the password, both go.
TEST(RedactURLTest, HidesThePasswordOfMistypedURLs) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"amqp:/user:pass@host/", "amqp:/xxxxx@host/"},
      {"amqp:user:pass@host/", "amqp:xxxxx@host/"},
      {"amqps:/user:p@ss@host:5671/v", "amqps:/xxxxx@host:5671/v"},
      {"user:pass@host:5672/", "user:xxxxx@host:5672/"},
      {"user:pass@host", "user:xxxxx@host"},
      {"//user:pass@host/", "//xxxxx@host/"},
      {"amqp//user:pass@host/", "xxxxx@host/"},
      {"amqp:///user:pass@host/", "amqp:///user:xxxxx@host/"},
      {"amqp://user@pass@host/", "amqp://xxxxx@host/"},
      {" amqp://user:pass@host/", " amqp://user:xxxxx@host/"},
      {"AMQP://user:pass@host/", "AMQP://user:xxxxx@host/"},
      // The host forgotten: the password sits where the port goes.
      {"amqp://user:pass", "amqp://user:xxxxx"},
      {"amqp://user:pass/vhost", "amqp://user:xxxxx/vhost"},
      {"amqp:user:pass", "amqp:user:xxxxx"},
      {"user:pass", "user:xxxxx"},
  };
  for (const auto& c : cases) {
    const std::string shown = redactURL(c.url);
    EXPECT_EQ(shown, c.shown) << c.url;
    EXPECT_EQ(shown.find("pass"), std::string::npos) << c.url;
    EXPECT_EQ(redactSecret(std::string("dial ") + c.url + ": invalid URL", c.url),
              std::string("dial ") + c.shown + ": invalid URL")
        << c.url;
  }
}

// -rabbit takes a list of URLs: every one of them has its password hidden,
// also one holding a bare comma (which splits it in two).
TEST(RedactURLTest, HidesThePasswordOfEachURLOfAList) {
  const struct {
    const char* list;
    const char* shown;
  } cases[] = {
      {"amqp://a:pw1@h1:1/,amqp://b:pw2@h2:2/,amqp://h3:3/",
       "amqp://a:xxxxx@h1:1/,amqp://b:xxxxx@h2:2/,amqp://h3:3/"},
      {"amqp://h1/,amqp://u:p%2Cw@h2/", "amqp://h1/,amqp://u:xxxxx@h2/"},
      {"amqp://u:se,cret@h/", "amqp://u:xxxxx,xxxxx@h/"},
      {"amqp://a:pw1@h1/,,user:pw2@h2", "amqp://a:xxxxx@h1/,,user:xxxxx@h2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactURL(c.list), c.shown) << c.list;
    EXPECT_EQ(redactSecret(std::string("dial: ") + c.list, c.list), std::string("dial: ") + c.shown)
        << c.list;
  }
  EXPECT_EQ(redactSecret("login with pw2 or p,w refused", "amqp://a:pw1@h/,amqp://u:pw2@h/"),
            "login with xxxxx or p,w refused");
}

TEST(RedactSecretTest, RemovesWrittenAndDecodedPassword) {
  const std::string url = "amqp://app:p%40ss@h:5672/";
  EXPECT_EQ(redactSecret("dial amqp://app:p%40ss@h:5672/: refused", url),
            "dial amqp://app:xxxxx@h:5672/: refused");
  EXPECT_EQ(redactSecret("login as app with p@ss refused", url), "login as app with xxxxx refused");
  EXPECT_EQ(redactSecret("connection refused", "amqp://h:5672/"), "connection refused");
}

TEST(HideBrokerPasswordTest, MasksPasswordsInPlaceInEitherFlagForm) {
  std::string args[] = {"vessand",
                        "-rabbit",
                        "amqp://app:p%40ss@h:5672/",
                        "--rabbit=amqps://u:secret@h:5671/",
                        "-items",
                        "items.json",
                        "-exchange",
                        "amqp://no-password@h/"};
  char* argv[std::size(args)];
  for (size_t i = 0; i < std::size(args); ++i) argv[i] = args[i].data();
  hideBrokerPassword(static_cast<int>(std::size(args)), argv);
  // The arguments keep their places and lengths; only the password bytes change.
  EXPECT_STREQ(argv[2], "amqp://app:xxxxxx@h:5672/");
  EXPECT_STREQ(argv[3], "--rabbit=amqps://u:xxxxxx@h:5671/");
  EXPECT_STREQ(argv[5], "items.json");
  EXPECT_STREQ(argv[7], "amqp://no-password@h/");
  EXPECT_STREQ(argv[0], "vessand");
}

// A mistyped URL is hidden as the broker URL it was meant to be; other
// arguments keep their '@' and ':' (a file name may hold them).
TEST(HideBrokerPasswordTest, MasksMistypedURLsGivenToRabbitOnly) {
  std::string args[] = {
      "vessand",       "-rabbit", "amqp:/u:secret@h/", "--rabbit=u:pw@h/", "-items",
      "shop@1:2.json", "stray",   "--rabbit",          "amqp:secret@h/"};
  char* argv[std::size(args)];
  for (size_t i = 0; i < std::size(args); ++i) argv[i] = args[i].data();
  hideBrokerPassword(static_cast<int>(std::size(args)), argv);
  EXPECT_STREQ(argv[2], "amqp:/xxxxxxxx@h/");
  EXPECT_STREQ(argv[3], "--rabbit=u:xx@h/");
  EXPECT_STREQ(argv[5], "shop@1:2.json");
  EXPECT_STREQ(argv[8], "amqp:xxxxxx@h/");
}

TEST(HideBrokerPasswordTest, MasksEveryPasswordOfAList) {
  std::string args[] = {"vessand", "-rabbit", "amqp://a:pw1@h1/,amqp://b:pw2@h2/",
                        "--rabbit=amqp://h1/,amqp://c:pw3@h3/"};
  char* argv[std::size(args)];
  for (size_t i = 0; i < std::size(args); ++i) argv[i] = args[i].data();
  hideBrokerPassword(static_cast<int>(std::size(args)), argv);
  EXPECT_STREQ(argv[2], "amqp://a:xxx@h1/,amqp://b:xxx@h2/");
  EXPECT_STREQ(argv[3], "--rabbit=amqp://h1/,amqp://c:xxx@h3/");
}

}  // namespace
}  // namespace vessand
