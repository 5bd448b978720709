/*
 * Checks that ParseCents turns decimal text into the exact number of minor units, that refused
 * text yields the exact error message and causes, and that Cents::String writes amounts back.
 * Tables pair each input with its expected result and one loop runs them, so a new case is one
 * more row. The reading and writing halves meet in the last test, which feeds String's output to
 * ParseCents. Many rows sit on the edges of int64, where the sign and the overflow check matter
 * most.
 */
#include "money/money.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/numtext.h"

namespace money {
namespace {

// 9223372036854775807 minor units, or 92233720368547758.07: with a fraction of 7 the largest major
// part is (kMax - 7) / 100 = 92233720368547758, while .08 lowers that limit to 92233720368547757
// and the same major part overflows.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A short fraction is padded on the right, so "12.5" is 12 * 100 + 50 = 1250. The sign applies to
// the finished sum: "-0.05" has a major part of 0, which could not carry it.
TEST(ParseCents, Accepts) {
  struct Case {
    std::string_view in;
    int64_t want;
  } cases[] = {
      {"12.5", 1250},
      {"12.05", 1205},
      {"-0.05", -5},
      {" +7 ", 700},
      {".5", 50},
      {"5.", 500},
      {".", 0},
      {"-.", 0},
      {"-0", 0},
      {"-0.00", 0},
      {"007.10", 710},
      {"\t\n\r\u0085\u00a0 3.99\u00a0", 399},
      {"92233720368547758.07", kMax},
      {"-92233720368547758.07", -kMax},
      {"92233720368547758", 9223372036854775800},
  };
  for (const auto& c : cases) {
    auto got = ParseCents(c.in);
    // Must be an ASSERT, since the next line dereferences got; the streamed error() is evaluated
    // only on failure.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->Int64(), c.want) << c.in;
  }
}

// The checks run in a fixed order, so each input below names the first rule
// it breaks; the messages quote the argument untrimmed.
TEST(ParseCents, RejectsWithMessageInCheckOrder) {
  // "x.abc" is refused for its length because digits are checked last. "1.x" quotes "x0", as the
  // fraction is padded before it is read.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "money: parse: empty string"},
      {"   ", "money: parse: empty string"},
      {"\u00a0\t", "money: parse: empty string"},
      {"-", R"(money: parse: sign with no digits in "-")"},
      {" + ", R"(money: parse: sign with no digits in " + ")"},
      {"1.2.3", R"(money: parse: multiple decimal points in "1.2.3")"},
      {"x.1.234", R"(money: parse: multiple decimal points in "x.1.234")"},
      {"0.999", R"(money: parse: "0.999" has more than 2 decimal places (minor unit is 1/100))"},
      {"1.000", R"(money: parse: "1.000" has more than 2 decimal places (minor unit is 1/100))"},
      {"x.abc", R"(money: parse: "x.abc" has more than 2 decimal places (minor unit is 1/100))"},
      {"--5", R"(money: parse: integer part of "--5": parsing "-5": invalid syntax)"},
      {"+-5", R"(money: parse: integer part of "+-5": parsing "-5": invalid syntax)"},
      {"-+5", R"(money: parse: integer part of "-+5": parsing "+5": invalid syntax)"},
      {"1,50", R"(money: parse: integer part of "1,50": parsing "1,50": invalid syntax)"},
      {"1 000", R"(money: parse: integer part of "1 000": parsing "1 000": invalid syntax)"},
      {"1e3", R"(money: parse: integer part of "1e3": parsing "1e3": invalid syntax)"},
      {" x ", R"(money: parse: integer part of " x ": parsing "x": invalid syntax)"},
      {"x.y", R"(money: parse: integer part of "x.y": parsing "x": invalid syntax)"},
      {"١٢", R"(money: parse: integer part of "١٢": parsing "١٢": invalid syntax)"},
      {"12345678901234567890",
       R"(money: parse: integer part of "12345678901234567890": parsing "12345678901234567890": value out of range)"},
      {"9223372036854775808.00",
       R"(money: parse: integer part of "9223372036854775808.00": parsing "9223372036854775808": value out of range)"},
      {"1.-5", R"(money: parse: fractional part of "1.-5": parsing "-5": invalid syntax)"},
      {"1.+5", R"(money: parse: fractional part of "1.+5": parsing "+5": invalid syntax)"},
      {"1.x", R"(money: parse: fractional part of "1.x": parsing "x0": invalid syntax)"},
      {"92233720368547758.08",
       R"(money: parse: "92233720368547758.08" overflows int64 minor units)"},
      {"-92233720368547758.08",
       R"(money: parse: "-92233720368547758.08" overflows int64 minor units)"},
      {"92233720368547759", R"(money: parse: "92233720368547759" overflows int64 minor units)"},
  };
  for (const auto& c : cases) {
    auto got = ParseCents(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
    EXPECT_TRUE(base::Is(got.error(), ErrParse)) << c.in;
  }
}

// Both causes must survive wrapping. The overflow check inside ParseCents wraps ErrParse alone, so
// only the integer reader's own range failure matches ErrRange.
TEST(ParseCents, IntegerReaderCauseStaysTestable) {
  auto range = ParseCents("99999999999999999999");
  ASSERT_FALSE(range);
  EXPECT_TRUE(base::Is(range.error(), ErrParse));
  EXPECT_TRUE(base::Is(range.error(), base::ErrRange));
  auto syntax = ParseCents("1.x");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(base::Is(syntax.error(), base::ErrSyntax));
}

// -5 / 100 is 0 and would lose the sign, so String prints it separately from an unsigned
// magnitude, which also holds kMin's.
TEST(CentsString, Table) {
  struct Case {
    int64_t in;
    std::string_view want;
  } cases[] = {
      {0, "0.00"},
      {5, "0.05"},
      {-5, "-0.05"},
      {123456, "1234.56"},
      {-100, "-1.00"},
      {kMax, "92233720368547758.07"},
      {kMin, "-92233720368547758.08"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cents(c.in).String(), c.want) << c.in;
  const Cents& ref = Cents(-1234);
  EXPECT_EQ(ref.String(), "-12.34");
}

TEST(CentsString, ReadsBackAsTheSameAmount) {
  // kMin + 1 equals -kMax, the lowest amount that reads back. kMax - 99 prints as
  // 92233720368547757.08, whose major part exactly equals the limit for a fraction of 8.
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{99}, int64_t{-100},
                    int64_t{123456789}, kMax, kMin + 1, kMax - 99}) {
    auto got = ParseCents(Cents(v).String());
    ASSERT_TRUE(got) << v << ": " << got.error().Message();
    EXPECT_EQ(got->Int64(), v);
  }
  // The most negative amount has a text form but no reading: its magnitude
  // is one past what the reader accepts.
  EXPECT_FALSE(ParseCents(Cents(kMin).String()));
}

}  // namespace
}  // namespace money
