#include "store/page_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace store {
namespace {

// Appends text to b and to want alike.
void append(PageBuffer& b, std::string& want, const std::string& text) {
  base::Result<char*> p = b.Extend(text.size());
  ASSERT_TRUE(p) << p.error().Message();
  std::memcpy(*p, text.data(), text.size());
  want += text;
}

// Growing remaps the pages: every byte written before must still be there,
// across the small-page, doubling and huge-page steps.
TEST(PageBuffer, BytesSurviveEveryGrowth) {
  PageBuffer b;
  std::string want;
  for (size_t n : {size_t{1}, size_t{4095}, size_t{4096}, size_t{100000}, size_t{3} << 20}) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (want.size() + i) % 26);
    append(b, want, text);
  }
  EXPECT_EQ(b.Size(), want.size());
  EXPECT_TRUE(b.View() == want);
}

// Reserve sizes the buffer once: filling the room it made moves nothing.
TEST(PageBuffer, ReservedRoomIsFilledInPlace) {
  PageBuffer b;
  ASSERT_FALSE(b.Reserve(size_t{5} << 20));
  std::string want;
  append(b, want, "x");
  const char* at = b.Data();
  append(b, want, std::string((size_t{5} << 20) - 1, 'y'));
  EXPECT_EQ(b.Data(), at);
  EXPECT_TRUE(b.View() == want);
}

TEST(PageBuffer, TruncateKeepsThePrefixAndMovesHandTheBytesOver) {
  PageBuffer a;
  std::string want;
  append(a, want, "0123456789");
  a.Truncate(4);
  EXPECT_EQ(a.View(), "0123");
  a.Truncate(100);  // never grows
  EXPECT_EQ(a.View(), "0123");
  want = "0123";
  append(a, want, "xy");

  PageBuffer b(std::move(a));
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(b.View(), "0123xy");

  PageBuffer c;
  append(c, want, "replaced");
  c = std::move(b);  // c's own mapping is released
  EXPECT_EQ(c.View(), "0123xy");
  EXPECT_EQ(b.Data(), nullptr);
}

}  // namespace
}  // namespace store
