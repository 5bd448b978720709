#include "base/json_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace base::json {
namespace {

std::string htmlSafe(std::string_view s) {
  std::string out;
  AppendHTMLSafeString(out, s);
  return out;
}

std::string plain(std::string_view s) {
  std::string out;
  AppendPlainString(out, s);
  return out;
}

// Each input under both rules. The long inputs put the byte that matters
// past the first sixteen, where the writer skips plain bytes in blocks.
TEST(JSONEscape, EachRuleWritesItsOwnBytes) {
  const std::string x20(20, 'x');
  struct Case {
    std::string in, htmlSafe, plain;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")", R"("<b>&</b>")"},
      {"\u2028|\u2029", R"("\u2028|\u2029")", "\"\u2028|\u2029\""},
      {"é 😀 \u2027", "\"é 😀 \u2027\"", "\"é 😀 \u2027\""},
      {"a\377b", R"("a\ufffdb")", "\"a\377b\""},
      {"\xe2\x80", R"("\ufffd\ufffd")", "\"\xe2\x80\""},                // cut-off sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")", "\"\xc0\xaf\""},                // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\xed\xa0\x80\""},  // surrogate
      {x20 + "<" + x20 + "\"", "\"" + x20 + "\\u003c" + x20 + "\\\"\"",
       "\"" + x20 + "<" + x20 + "\\\"\""},
      // Valid text first and an invalid byte later: the later byte is still
      // replaced, and the other way round the later valid text is kept.
      {"é" + x20 + "\xff", "\"é" + x20 + "\\ufffd\"", "\"é" + x20 + "\xff\""},
      {"\xff" + x20 + "é\u2028", "\"\\ufffd" + x20 + "é\\u2028\"", "\"\xff" + x20 + "é\u2028\""},
      {"😀😀😀😀😀\u2029" + x20 + "\u2028", "\"😀😀😀😀😀\\u2029" + x20 + "\\u2028\"",
       "\"😀😀😀😀😀\u2029" + x20 + "\u2028\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(htmlSafe(c.in), c.htmlSafe) << c.in;
    EXPECT_EQ(plain(c.in), c.plain) << c.in;
  }
}

TEST(JSONEscape, AppendsToWhatIsThere) {
  std::string out = "[";
  AppendHTMLSafeString(out, "a");
  AppendPlainString(out, "b");
  EXPECT_EQ(out, R"(["a""b")");
}

}  // namespace
}  // namespace base::json
