/*
 * Exercises the flag set and its integer reader through their public functions alone. Each
 * command-line case builds a new set of four flags, parses one argument list and compares the
 * bound variables and leftover arguments, or the error. The set must be new each time: defaults
 * are stored when a flag is defined, so a second parse would start from the values the first one
 * left. The usage text is checked on a set of its own that parses nothing.
 */
#include "cmd/vessand/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vessand {
namespace {

using namespace std::chrono_literals;

// A flag set of each kind, with defaults that show whether a flag was set.
struct Fixture {
  std::string s;
  int64_t n = 0;
  base::Duration d{};
  bool b = false;
  // Holds pointers to the four variables above, so it is declared after them and destroyed before
  // them.
  FlagSet flags{"prog"};
  // Each definition stores its default at once: n goes from 0 to 7 and s from empty to "def"
  // before any Parse.
  Fixture() {
    flags.String(&s, "s", "def", "a text");
    flags.Int(&n, "n", 7, "a number");
    flags.Duration(&d, "d", 2s, "a span");
    flags.Bool(&b, "b", false, "a switch");
  }
};

TEST(FlagSetTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    int64_t n;
    base::Duration d;
    // A row that leaves this out expects every argument to be consumed. Switch rows with nothing
    // left over still write {} here to reach b.
    std::vector<std::string> rest = {};  // what Args gives
    bool b = false;
  };
  const Case cases[] = {
      {{}, "def", 7, 2s},
      {{"-s", "x"}, "x", 7, 2s},
      {{"--s=x", "--n", "3"}, "x", 3, 2s},
      {{"-s="}, "", 7, 2s},
      {{"-s=a=b"}, "a=b", 7, 2s},
      {{"-n", "-5"}, "def", -5, 2s},         // a separate value may start with a dash
      {{"-s", "--"}, "--", 7, 2s},           // ... even when it is "--"
      {{"-s", "a", "-s", "b"}, "b", 7, 2s},  // last one wins
      {{"-s", "a", "rest", "-s", "b"}, "a", 7, 2s, {"rest", "-s", "b"}},  // stops at a non-flag
      {{"-", "-s", "b"}, "def", 7, 2s, {"-", "-s", "b"}},    // a lone dash is a non-flag
      {{"--", "-s", "b"}, "def", 7, 2s, {"-s", "b"}},        // stops right after "--"
      {{"-n=1", "--", "-bogus"}, "def", 1, 2s, {"-bogus"}},  // nothing after "--" is looked at
      {{"-n=1", "--"}, "def", 1, 2s},
      {{"-d", "1m30s"}, "def", 7, 90s},
      {{"-d=-1.5s"}, "def", 7, -1500ms},
      {{"-d", "0"}, "def", 7, 0s},
      // A switch alone is set and leaves the next argument alone.
      {{"-b", "-n", "1"}, "def", 1, 2s, {}, true},
      {{"--b", "x"}, "def", 7, 2s, {"x"}, true},
      {{"-b=false"}, "def", 7, 2s, {}, false},
      {{"-b", "-b=0"}, "def", 7, 2s, {}, false},
      {{"-b=T"}, "def", 7, 2s, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    // An Error tests true when it holds a failure, so ErrHelp would fail here as well. ASSERT
    // returns from the test, so the rows after a failing one do not run.
    ASSERT_FALSE(f.flags.Parse(c.args));
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.d, c.d);
    EXPECT_EQ(f.b, c.b);
    EXPECT_EQ(f.flags.Args(), c.rest);
  }
}

TEST(FlagSetTest, IntegerForms) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // The sign comes before the base prefix, so -0x10 is -16. A leading 0 means octal: 017 is 1*8 +
  // 7 = 15. INT64_MIN has a magnitude one above INT64_MAX, so its rows fail if the digits are read
  // as a positive int64_t and negated afterwards.
  const Case ok[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-12", -12},
      {"0x1F", 31},
      {"0XfF", 255},
      {"-0x10", -16},
      {"0o17", 15},
      {"017", 15},
      {"-017", -15},
      {"0b101", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const Case& c : ok) {
    auto v = parseFlagInt(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(v) << c.text << ": " << v.error().Message();
    EXPECT_EQ(*v, c.want) << c.text;
  }
  struct Bad {
    const char* text;
    const char* reason;
  };
  // In "08" the 0 selects octal, where 8 is no digit. "0x8000000000000000" is 2^63, one above
  // INT64_MAX, and must be refused rather than wrap to a negative number.
  const Bad bad[] = {
      {"", "parse error"},
      {"-", "parse error"},
      {"abc", "parse error"},
      {"1.5", "parse error"},
      {"--1", "parse error"},
      {" 1", "parse error"},
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"08", "parse error"},
      {"0b102", "parse error"},
      {"1_000", "parse error"},
      {"1e3", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"99999999999999999999999", "value out of range"},
      {"99999999999999999999x", "parse error"},  // syntax is judged before range
  };
  for (const Bad& c : bad) {
    auto v = parseFlagInt(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Message(), c.reason) << c.text;
  }
}

TEST(FlagSetTest, ErrorLines) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // A flag is named with one dash however it was typed, so --foo=1 gives -foo, while a syntax
  // error repeats the argument as it stands.
  const Case cases[] = {
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"--foo=1"}, "flag provided but not defined: -foo"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-s", "x", "--d"}, "flag needs an argument: -d"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-n=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: time: missing unit in duration \"5\""},
      {{"-d=soon"}, "invalid value \"soon\" for flag -d: time: invalid duration \"soon\""},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-b=yes"}, "invalid value \"yes\" for flag -b: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    base::Error err = f.flags.Parse(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.line);
    // A mistake must not match ErrHelp, or a caller would take it for a request for the usage
    // text.
    EXPECT_FALSE(base::Is(err, ErrHelp));
  }
}

TEST(FlagSetTest, HelpIsAskedForWithOneOrTwoDashes) {
  // The fixture defines neither h nor help, which is the condition for ErrHelp. The last row shows
  // that a valid flag may come first.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-s", "x", "-help"}}) {
    Fixture f;
    EXPECT_TRUE(base::Is(f.flags.Parse(args), ErrHelp)) << ::testing::PrintToString(args);
  }
}

TEST(FlagSetTest, UsageListsFlagsByNameWithNonZeroDefaults) {
  std::string a, b;
  int64_t n = 0, m = 0;
  base::Duration d{}, e{};
  FlagSet flags("/bin/tool");
  // Defined in the order b, n, d, a, m, e, c, f, so a listing in definition order would not match
  // the sorted text below.
  flags.String(&b, "b", "say \"hi\"", "b text");
  flags.Int(&n, "n", 0, "zero int");
  flags.Duration(&d, "d", 1500ms, "a span");
  flags.String(&a, "a", "", "empty text");
  flags.Int(&m, "m", -3, "negative int");
  flags.Duration(&e, "e", 0s, "zero span");
  bool off = false, on = false;
  flags.Bool(&off, "c", false, "a switch");
  flags.Bool(&on, "f", true, "a switch that is on");
  // Empty, zero and false defaults (a, n, e, c) get no "(default ...)". A text default is quoted
  // and escaped, the others are bare, and a switch has no type word after its name.
  EXPECT_EQ(flags.Usage(),
            "Usage of /bin/tool:\n"
            "  -a string\n    \tempty text\n"
            "  -b string\n    \tb text (default \"say \\\"hi\\\"\")\n"
            "  -c\n    \ta switch\n"
            "  -d duration\n    \ta span (default 1.5s)\n"
            "  -e duration\n    \tzero span\n"
            "  -f\n    \ta switch that is on (default true)\n"
            "  -m int\n    \tnegative int (default -3)\n"
            "  -n int\n    \tzero int\n");
}

}  // namespace
}  // namespace vessand
