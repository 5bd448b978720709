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
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.url), c.shown) << c.url;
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

}  // namespace
}  // namespace vessand
