/*
 * Pins down the number readers and writers by exact value and exact text. Good input is read by
 * dereferencing the Result, which throws if it holds an error; bad input must carry the right
 * sentinel, and for integers the full message too.
 */
#include "base/numtext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

TEST(NumText, ParseInt64) {
  EXPECT_EQ(*ParseInt64("0"), 0);
  EXPECT_EQ(*ParseInt64("+7"), 7);
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ParseInt64("9223372036854775807"), INT64_MAX);
  // Both range rows fail in different places in ReadDigitRun: 9223372036854775808 is 2^63, which
  // fits the unsigned accumulator and exceeds only the positive limit, while the run of nines
  // overflows the checked multiply.
  struct Bad {
    std::string_view in, msg;
    const Sentinel* why;
  } bad[] = {
      {"", R"(parsing "": invalid syntax)", &ErrSyntax},
      {"12a", R"(parsing "12a": invalid syntax)", &ErrSyntax},
      {" 1", R"(parsing " 1": invalid syntax)", &ErrSyntax},
      {"-", R"(parsing "-": invalid syntax)", &ErrSyntax},
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)", &ErrRange},
      {"99999999999999999999999", R"(parsing "99999999999999999999999": value out of range)",
       &ErrRange},
  };
  for (const auto& b : bad) {
    auto r = ParseInt64(b.in);
    // Must stop the test here, since error() throws on a Result that holds a value.
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().Message(), b.msg);
    EXPECT_TRUE(Is(r.error(), *b.why));
  }
}

TEST(NumText, ParseDouble) {
  EXPECT_EQ(*ParseDouble("12.345"), 12.345);
  EXPECT_EQ(*ParseDouble("1.5e2"), 150);
  EXPECT_EQ(*ParseDouble("-.5"), -0.5);
  EXPECT_EQ(*ParseDouble("5."), 5);
  // Too small for any double, yet read as zero, whereas 1e400 below is ErrRange.
  EXPECT_EQ(*ParseDouble("1e-400"), 0);
  for (std::string_view bad : {"", "abc", "inf", "NaN", "0x1p3", "1e", "1.2.3", ".", "+"}) {
    auto r = ParseDouble(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrSyntax)) << bad;
  }
  auto r = ParseDouble("1e400");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrRange));
}

TEST(NumText, FormatDouble) {
  // 1e20 and 1e21 straddle the switch to an exponent; comparing text also catches a lost sign on
  // -0.0, which equals 0.0 numerically.
  struct Case {
    double d;
    std::string_view general, plain;
  } cases[] = {
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {12.5, "12.5", "12.5"},
      {1.5, "1.5", "1.5"},
      {0.1, "0.1", "0.1"},
      {1e21, "1e+21", "1000000000000000000000"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1.5e-7, "1.5e-07", "0.00000015"},
      {0.0001, "0.0001", "0.0001"},
      {123456789.125, "123456789.125", "123456789.125"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDouble(c.d), c.general) << c.d;
    EXPECT_EQ(FormatDoublePlain(c.d), c.plain) << c.d;
  }
}

}  // namespace
}  // namespace base
