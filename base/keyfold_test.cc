/*
 * Looks keys up in a two-row table through MatchKey, then calls FoldKey directly with a small
 * buffer to test its limit.
 */
#include "base/keyfold.h"

#include <gtest/gtest.h>

namespace base {
namespace {

enum class F { sku, price, none };
constexpr KeyName<F> names[] = {{"sku", F::sku}, {"price_inc_vat", F::price}};

TEST(KeyFold, ExactThenLetterCaseInsensitive) {
  struct Case {
    // A view keeps its length, so "sku" with a trailing NUL is four bytes and matches nothing.
    std::string_view key;
    F want;
  } cases[] = {
      {"sku", F::sku},
      {"SKU", F::sku},
      {"Sku", F::sku},
      {"\xc5\xbf"
       "ku",
       F::sku},  // long s folds to s
      {"s\xe2\x84\xaa"
       "u",
       F::sku},  // Kelvin sign folds to k
      {"PRICE_INC_VAT", F::price},
      {"sku ", F::none},
      {"ſkü", F::none},
      {"", F::none},
      {std::string_view("sku\0", 4), F::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchKey(c.key, std::span<const KeyName<F>>(names), F::none), c.want) << c.key;
  }
}

TEST(KeyFold, KeysLongerThanTheBufferNeverMatchByCase) {
  std::string longKey(100, 'A');
  char buf[8];
  size_t len = 0;
  EXPECT_FALSE(FoldKey(longKey, buf, sizeof buf, len));
  // The failed call left len at 8, the full buffer; this one succeeds because FoldKey starts again
  // from zero.
  EXPECT_TRUE(FoldKey("AbC", buf, sizeof buf, len));
  EXPECT_EQ(std::string_view(buf, len), "abc");
}

}  // namespace
}  // namespace base
