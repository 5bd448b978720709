#include "base/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/quote.h"

namespace base {
namespace {

// What WriteLine puts on a pipe for message.
std::string lineOf(std::string_view message) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  WriteLine(p[1], message);
  ::close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  return got;
}

// Every line the command writes, well-formed, comes out byte for byte as
// formatted: printable Unicode, quotes and backslashes included.
TEST(WriteLine, WellFormedLinesAreWrittenAsTheyAre) {
  for (std::string_view line : {
           "initial nordic-home: 3 items -> out/nordic-home.bin",
           "seeded 5 items across 2 tenants, skipped 0",
           "probe: 200 hits, 0 misses, 1.5ms (7.5µs/lookup)",
           "MISS: shop/B0000001",
           "skip shop: catalog: projection build failed: missing SKU at \"sku\"",
           "watch WARN: event id=e-1 source=erp type=catalog.projection_published \u2014 no "
           "Meta[\"tenant\"] and no \"catalog:<tenant>\" Source prefix \u2014 routing to default",
           "2026/12/16 10:00:01 Error processing pattern message: rebuild shop: append "
           "\"B\\x00\": catalog: SKU holds a zero byte",
           "connecting to RabbitMQ: amqp://guest:xxxxx@127.0.0.1:5672/ (exchange=ombrix)",
           "FATAL: mkdir out-dir \"/root/x\": mkdir /root/x: Permission denied",
           "",
       }) {
    EXPECT_EQ(lineOf(line), std::string(line) + "\n");
  }
}

// Text from outside cannot end the line early, write a line of its choosing
// or reach the terminal as a control sequence: it is escaped as Quote
// escapes it, and the line is still one line.
TEST(WriteLine, ControlCharactersAreEscapedAndTheLineStaysOne) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"MISS: shop/x\nFATAL: forged", R"(MISS: shop/x\nFATAL: forged)"},
      {"id=e\r\x1b[2J\x1b]0;owned\x07", R"(id=e\r\x1b[2J\x1b]0;owned\a)"},
      {"tab\there\x7f", R"(tab\there\x7f)"},
      {std::string_view("nul\0byte", 8), R"(nul\x00byte)"},
      {"c1 \xc2\x9b"
       "31m and u2028 \xe2\x80\xa8 done",
       R"(c1 \u009b31m and u2028 \u2028 done)"},
      {"not utf-8 \xff\xc3", R"(not utf-8 \xff\xc3)"},
      {"quoted \"\\n\" stays", R"(quoted "\n" stays)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(lineOf(c.in), std::string(c.want) + "\n") << Quote(c.in);
  }
  // What Quote made is left as it is.
  for (std::string_view s : {"a\nb\x1b", "\"q\"", "\\"}) {
    EXPECT_EQ(EscapeControls(Quote(s)), Quote(s));
  }
}

}  // namespace
}  // namespace base
