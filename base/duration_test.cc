/*
 * Checks duration formatting and parsing against tables of texts and values, then checks that the
 * two undo each other. The tables reach both ends of the int64_t range, where sign and overflow
 * handling matter. Failures are compared by their full message, so a change of wording breaks
 * these tests too.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The rows cover the switch of unit by size, the dropping of trailing zeros, and the zero minutes
// and seconds that stay once hours are printed.
TEST(Duration, FormatTable) {
  struct Case {
    Duration d;
    std::string_view want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(850), "850ns"},
      {nanoseconds(7500), "7.5µs"},
      {microseconds(1), "1µs"},
      {nanoseconds(12345678), "12.345678ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(2), "2s"},
      {milliseconds(123250), "2m3.25s"},
      {hours(1), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {nanoseconds(-1500000), "-1.5ms"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// Accepts spellings that the formatter does not produce: a plus sign, "us", ".5s", "1.s" and a
// fraction of an hour.
TEST(Duration, ParseTable) {
  struct Case {
    std::string_view in;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"2s", seconds(2)},
      {"30s", seconds(30)},
      {"1.5h", minutes(90)},
      {"1h30m", minutes(90)},
      {"-1.5ms", nanoseconds(-1500000)},
      {"+5us", microseconds(5)},
      {"5µs", microseconds(5)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"100ns", nanoseconds(100)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Stops the test at a failed parse, since the next line reads a value that would not be there.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// 9223372036854775808ns is 2^63, one above INT64_MAX; it passes the digit loop and is refused at
// the end for lack of a minus sign.
TEST(Duration, ParseErrors) {
  struct Case {
    std::string_view in, msg;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.msg);
  }
}

// 3723000000123 prints as 1h2m3.000000123s, so zeros inside the fraction have to survive as well.
TEST(Duration, RoundTripsThroughText) {
  for (int64_t n :
       {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{123456789}, int64_t{3723000000123}}) {
    EXPECT_EQ(*ParseDuration(FormatDuration(nanoseconds(n))), nanoseconds(n));
  }
}

}  // namespace
}  // namespace base
