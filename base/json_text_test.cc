/*
 * Runs the JSON text helpers over tables of literal inputs and pins exact results: full error
 * messages with offsets, unescaped strings, integer forms, digit runs, UTF-8 verdicts, kind names
 * and the zero padding behind text meant for simdjson. The loops stream the row's input into the
 * failure text in order to name the row. Where a table checks that a failed call leaves its output
 * alone, the output is preset to -1, a value no row wants. The padding test is a single sequence
 * instead, in which each step depends on the buffer the previous one left.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/json_kind.h"
#include "base/json_padded.h"

namespace base::json {
namespace {

TEST(JSONValidate, AcceptsEveryValueTheGrammarAllows) {
  // Several rows hold what a stricter parser would turn down: an integer one below INT64_MIN,
  // exponents no double can hold, lone surrogate escapes, a repeated member name and an empty one.
  for (std::string_view text : {
           "null",
           " \t\r\n true \n",
           "false",
           "0",
           "-0",
           "-0.0e-0",
           "12.5E+3",
           "-9223372036854775809",
           "123456789012345678901234567890",
           "1e400",
           "-1e-400",
           R"("")",
           R"("\ud800")",
           R"("\udc00\ud800x")",
           R"("\ud83d\ude00 \u00e9 \" \\ \/ \b \f \n \r \t")",
           "\"sm\xc3\xb6rg\xc3\xa5s \xf0\x9f\x98\x80\"",
           "[]",
           "{}",
           R"([1,[2,[3,{}]],{"a":{"b":[]}}])",
           R"({"a":1,"a":2,"":null})",
           R"({ "k" : [ 1 , "x" , true ] , "\ud800" : 1e400 })",
       }) {
    // An Error is true when it holds a failure, so false here means the text was accepted.
    EXPECT_FALSE(Validate(text)) << text << ": " << Validate(text).Message();
  }
}

TEST(JSONValidate, RefusesWhatTheGrammarDoesNot) {
  struct Case {
    // The grammar ends a number after a leading zero, so "01" is a complete 0 followed by stray
    // text at offset 1, not an invalid number.
    std::string_view text, message;
  } cases[] = {
      {"", "json: unexpected end of input at offset 0"},
      {"   ", "json: unexpected end of input at offset 3"},
      {"nul", "json: invalid character 'n' looking for a value at offset 0"},
      {"True", "json: invalid character 'T' looking for a value at offset 0"},
      {"[1,]", "json: invalid character ']' looking for a value at offset 3"},
      {R"({"a":1,})", "json: invalid character '}' looking for a member name at offset 7"},
      {R"({"a" 1})", "json: invalid character '1' after a member name at offset 5"},
      {R"({1:2})", "json: invalid character '1' looking for a member name at offset 1"},
      {"[1}", "json: invalid character '}' after an array element at offset 2"},
      {R"({"a":1])", "json: invalid character ']' after an object member at offset 6"},
      {"[1 2]", "json: invalid character '2' after an array element at offset 3"},
      {"{} {}", "json: invalid character '{' after the top-level value at offset 3"},
      {"01", "json: invalid character '1' after the top-level value at offset 1"},
      {"[", "json: unexpected end of input at offset 1"},
      {"-", "json: invalid number at offset 0"},
      {"1.", "json: invalid number at offset 0"},
      {".5", "json: invalid character '.' looking for a value at offset 0"},
      {"1e+", "json: invalid number at offset 0"},
      {"+1", "json: invalid character '+' looking for a value at offset 0"},
      {R"("abc)", "json: unterminated string starting at offset 0"},
      {R"("\x")", "json: invalid escape at offset 1"},
      {R"("\u12G4")", "json: invalid \\u escape at offset 1"},
      {R"("\u12")", "json: invalid \\u escape at offset 1"},
      {"\"a\tb\"", "json: control character 0x09 in string at offset 2"},
      {"\"\xff\"", "json: invalid UTF-8 in string at offset 1"},
      {"\"\xed\xa0\x80\"", "json: invalid UTF-8 in string at offset 1"},  // a surrogate in UTF-8
      {"\xef\xbb\xbf{}", "json: invalid byte 0xef looking for a value at offset 0"},
  };
  for (const auto& c : cases) {
    Error err = Validate(c.text);
    // ASSERT leaves the test at the first text wrongly accepted, as there would be no message
    // worth comparing.
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.message) << c.text;
  }
}

TEST(JSONValidate, LimitsNestingNotLength) {
  // Exactly maxDepth brackets must pass. One more pair around them makes the 1025th opening
  // bracket, at offset 1024, the first one refused.
  std::string deep(static_cast<size_t>(maxDepth), '[');
  deep += std::string(static_cast<size_t>(maxDepth), ']');
  EXPECT_FALSE(Validate(deep));
  std::string deeper = "[" + deep + "]";
  EXPECT_EQ(Validate(deeper).Message(), "json: nesting deeper than 1024 at offset 1024");
  // Unclosed nesting far past the limit fails at the limit, without recursion.
  EXPECT_TRUE(Validate(std::string(1'000'000, '[')));
}

TEST(JSONReadString, ResolvesEscapesAndReplacesLoneSurrogates) {
  struct Case {
    std::string_view token, want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain" , "next")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\u00e9\u20ac"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("a\ud800b")", "a\uFFFDb"},
      {R"("\udc00")", "\uFFFD"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {R"("\ud800\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\ud800\n")", "\uFFFD\n"},
      {"\"sm\xc3\xb6rg\xc3\xa5s\"", "sm\xc3\xb6rg\xc3\xa5s"},
  };
  for (const auto& c : cases) {
    // The old content shows that ReadString replaces what out held; appending would give
    // "staleplain" for the second row.
    std::string got = "stale";
    ASSERT_TRUE(ReadString(c.token, got)) << c.token;
    EXPECT_EQ(got, c.want) << c.token;
  }
  // The first two tokens lack an opening quote, and the fourth ends right after its backslash,
  // with no letter to complete the escape. The last holds a raw line feed, which a JSON string may
  // carry only as an escape.
  for (std::string_view bad :
       {"", "x", R"("abc)", R"("\)", R"("\q")", R"("\u12")", R"("\uZZZZ")", "\"a\nb\""}) {
    std::string got;
    EXPECT_FALSE(ReadString(bad, got)) << bad;
  }
}

TEST(JSONReadInt64, SortsNumbersByTheIntegerRule) {
  struct Case {
    // The form follows from how the number is written, not from its value: "1.0" and "1e3" are
    // fractions although they equal integers, and "1e400" is a fraction rather than out of range.
    std::string_view token;
    IntForm form;
    int64_t want;
  } cases[] = {
      {"0", IntForm::integer, 0},
      {"-0", IntForm::integer, 0},
      {"42 \n", IntForm::integer, 42},
      {"9223372036854775807", IntForm::integer, INT64_MAX},
      {"-9223372036854775808", IntForm::integer, INT64_MIN},
      {"9223372036854775808", IntForm::outOfRange, 0},
      {"-9223372036854775809", IntForm::outOfRange, 0},
      {"18446744073709551616", IntForm::outOfRange, 0},
      {"123456789012345678901234567890", IntForm::outOfRange, 0},
      {"1.0", IntForm::fraction, 0},
      {"1e3", IntForm::fraction, 0},
      {"1e400", IntForm::fraction, 0},
      {"-0.5E-2", IntForm::fraction, 0},
      {"", IntForm::notNumber, 0},
      {"01", IntForm::notNumber, 0},
      {"+1", IntForm::notNumber, 0},
      {"1x", IntForm::notNumber, 0},
      {"1.", IntForm::notNumber, 0},
      {"\"1\"", IntForm::notNumber, 0},
  };
  for (const auto& c : cases) {
    int64_t got = 0;
    EXPECT_EQ(ReadInt64(c.token, got), c.form) << c.token;
    // Only a stored integer is compared; this table does not pin what got holds after the other
    // forms.
    if (c.form == IntForm::integer) {
      EXPECT_EQ(got, c.want) << c.token;
    }
    // IsNumber has to agree with ReadInt64 on the grammar: integers beyond the range and fractions
    // are still numbers.
    EXPECT_EQ(IsNumber(c.token), c.form != IntForm::notNumber) << c.token;
  }
}

// The integer reader under ReadInt64 and ParseInt64: digits and nothing else.
TEST(JSONReadDigits, JudgesEveryByteThenTheRange) {
  // The sign comes in as a flag, so a minus in the text is just a wrong byte.
  // "0009223372036854775808" has 22 digits, so its last three pass through the overflow-checked
  // loop; the result is still 2^63, which fits only when negative is set. In "1/" the slash is the
  // byte just below '0', so subtracting '0' wraps to 255 and fails the digit test.
  struct Case {
    std::string_view digits;
    bool negative;
    IntForm form;
    int64_t want;
  } cases[] = {
      {"0", false, IntForm::integer, 0},
      {"0", true, IntForm::integer, 0},
      {"007", false, IntForm::integer, 7},
      {"9223372036854775807", false, IntForm::integer, INT64_MAX},
      {"9223372036854775808", true, IntForm::integer, INT64_MIN},
      {"9223372036854775808", false, IntForm::outOfRange, 0},
      {"9223372036854775809", true, IntForm::outOfRange, 0},
      {"18446744073709551621", false, IntForm::outOfRange, 0},  // 2^64 + 5: wraps to 5
      {"99999999999999999999", false, IntForm::outOfRange, 0},
      // Leading zeros, however many, add nothing to the value.
      {"00000000000000000000001", false, IntForm::integer, 1},
      {"0009223372036854775808", true, IntForm::integer, INT64_MIN},
      {"0009223372036854775808", false, IntForm::outOfRange, 0},
      {"99999999999999999999x", false, IntForm::notNumber, 0},
      {"", false, IntForm::notNumber, 0},
      {"-1", false, IntForm::notNumber, 0},
      {"1 ", false, IntForm::notNumber, 0},
      {"1/", false, IntForm::notNumber, 0},
      {"\xd9\xa1", false, IntForm::notNumber, 0},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    int64_t got = -1;
    EXPECT_EQ(ReadDigits(c.digits, c.negative, got), c.form) << c.digits;
    // A form other than integer must leave the preset -1 untouched, so a caller's default
    // survives.
    EXPECT_EQ(got, c.form == IntForm::integer ? c.want : -1) << c.digits;
  }
}

// The run reader stops at the first byte that is not a digit and says how
// far it read, whatever the run's value.
TEST(JSONReadDigitRun, StopsAtTheFirstOtherByte) {
  struct Case {
    std::string_view text;
    IntForm form;
    // The run is counted to its end even after the value overflows: twenty nines before a comma
    // give 20, so a scanner can go on at the comma.
    size_t used;
    int64_t want;
  } cases[] = {
      {"1718000000123}", IntForm::integer, 13, 1718000000123},
      {"0123,", IntForm::integer, 4, 123},
      {"9223372036854775807", IntForm::integer, 19, INT64_MAX},
      {"99999999999999999999,", IntForm::outOfRange, 20, 0},
      {"18446744073709551621x", IntForm::outOfRange, 20, 0},
      {",1", IntForm::notNumber, 0, 0},
      {"", IntForm::notNumber, 0, 0},
  };
  for (const auto& c : cases) {
    int64_t got = -1;
    // Preset to a length no row has, so the rows with an empty run prove that zero is really
    // stored.
    size_t used = 99;
    EXPECT_EQ(ReadDigitRun(c.text, false, got, used), c.form) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
    EXPECT_EQ(got, c.form == IntForm::integer ? c.want : -1) << c.text;
  }
}

TEST(JSONValidUTF8, Table) {
  const std::string ascii40(40, 'a');
  struct Case {
    // An owning string, because the rows built with + are temporaries that a string_view would
    // outlive.
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"smörgås", true},
      {"\xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf", true},  // up to U+10FFFF
      {"a\x80", false},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x80", false},          // cut off
      {ascii40 + "\xff" + ascii40, false},
      {ascii40 + "é" + ascii40, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.text), c.valid) << c.text;
  }
}

// The two vocabularies differ only for booleans: "boolean" against "bool".
TEST(JSONKind, BothVocabularies) {
  struct Case {
    Kind kind;
    std::string_view name, shortName;
  } cases[] = {
      {Kind::null, "null", "null"},       {Kind::boolean, "boolean", "bool"},
      {Kind::number, "number", "number"}, {Kind::string, "string", "string"},
      {Kind::array, "array", "array"},    {Kind::object, "object", "object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindName(c.kind), c.name);
    EXPECT_EQ(ShortKindName(c.kind), c.shortName);
  }
}

// simdjson reads past the end of its input: whatever the buffer held before,
// the bytes after the text must be zero.
void expectPadded(const PaddedText& t, std::string_view text) {
  EXPECT_EQ(t.View(), text);
  // A failed ASSERT returns from this helper only, before the pointer arithmetic below; the
  // calling test goes on.
  ASSERT_NE(t.Data(), nullptr);
  ASSERT_GE(t.Capacity(), t.Size());
  // The zeros are looked for right after the text, not after the capacity, since that is where a
  // longer earlier text would leave its bytes.
  EXPECT_EQ(std::string_view(t.Data() + t.Size(), PaddedText::padding),
            std::string(PaddedText::padding, '\0'));
}

TEST(JSONPaddedText, PaddingStaysZeroWhateverTheBufferHeld) {
  PaddedText t;
  // Even empty text needs a real buffer, because the padding after it must be readable.
  t.Assign("");
  expectPadded(t, "");

  std::string longText(300, 'x');
  t.Assign(longText);
  expectPadded(t, longText);
  // Kept to show that the shorter text reuses this buffer, the case in which old x bytes could
  // remain behind it.
  const char* buffer = t.Data();
  t.Assign("[1]");  // shorter: same buffer, stale bytes after the text zeroed
  EXPECT_EQ(t.Data(), buffer);
  expectPadded(t, "[1]");

  t.Reserve(1000);  // a new buffer keeps the text
  EXPECT_GE(t.Capacity(), 1000u);
  expectPadded(t, "[1]");
  // Fills the buffer directly and sets the size afterwards. Resize must keep the two bytes already
  // written beyond the old size and zero only what follows the new one; the Reserve above made
  // room for them.
  std::memcpy(t.Data() + 3, "yz", 2);
  t.Resize(5);
  expectPadded(t, "[1]yz");

  PaddedText moved(std::move(t));
  expectPadded(moved, "[1]yz");
  EXPECT_EQ(t.Size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(t.Capacity(), 0u);

  PaddedText fresh;
  // Resizing to zero looks like nothing to do, yet on an object that never held text it must still
  // provide zeroed padding.
  fresh.Resize(0);
  expectPadded(fresh, "");
}

}  // namespace
}  // namespace base::json
