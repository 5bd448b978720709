/*
 * Feeds literal JSON bodies to Decode and literal timestamps to ParseRFC3339, then checks the
 * fields that come back or that the input is refused. The envelope cases cover key matching,
 * verbatim payloads, nulls, malformed input and odd but legal values. The timestamp cases cover
 * accepted spellings, refused ones and the ends of the year range. Each case decodes its own text
 * and shares no state, so the order of tests does not matter.
 */
#include "event/event.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace event {
namespace {

TEST(EventDecode, FillsFieldsByExactOrCaseInsensitiveKey) {
  auto ev = Decode(R"( {"ID":"e1","Type":"catalog.projection_published","SOURCE":"catalog:shop1",
      "subject":"s","payload":[{"sku":"A1"}],"time":"2026-12-15T10:00:00.5+01:00",
      "Meta":{"tenant":" shop1 ","x":"y"},"extra":{"ignored":[1,2,3]}} )");
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->ID, "e1");
  EXPECT_EQ(ev->Type, "catalog.projection_published");
  EXPECT_EQ(ev->Source, "catalog:shop1");
  EXPECT_EQ(ev->Subject, "s");
  EXPECT_EQ(ev->Payload, R"([{"sku":"A1"}])");
  EXPECT_TRUE(ev->Time.set);
  EXPECT_EQ(ev->Time.offsetMinutes, 60);
  // The spaces around the tenant survive: Decode hands over meta values as written, so trimming is
  // left to whoever reads them.
  EXPECT_EQ(ev->Meta.at("tenant"), " shop1 ");
  EXPECT_EQ(ev->Meta.at("x"), "y");
}

// White space around the value is dropped, but white space inside it stays. An explicit null gives
// the text "null", while a missing payload or a null envelope gives an empty string, so the two
// can be told apart.
TEST(EventDecode, PayloadKeepsExactTextOfAnyKind) {
  struct Case {
    std::string_view body, payload;
  } cases[] = {
      {R"({"payload":null})", "null"},
      {R"({"payload": [ 1 ,  2 ] })", "[ 1 ,  2 ]"},
      {R"({"payload":{"a":1e3}})", R"({"a":1e3})"},
      {R"({"payload":"text" , "id":"x"})", R"("text")"},
      {R"({"payload":12.50})", "12.50"},
      {R"({"id":"no payload"})", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto ev = Decode(c.body);
    ASSERT_TRUE(ev) << c.body << ": " << ev.error().Message();
    EXPECT_EQ(ev->Payload, c.payload) << c.body;
  }
}

// "Id" replaces the value of the earlier exact match "id": position decides, not how closely the
// key matches.
TEST(EventDecode, LaterKeysWinAndNullLeavesFieldsEmpty) {
  auto ev = Decode(R"({"id":"a","Id":"b","source":null,"meta":null,"time":null})");
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->ID, "b");
  EXPECT_EQ(ev->Source, "");
  EXPECT_TRUE(ev->Meta.empty());
  EXPECT_FALSE(ev->Time.set);
}

// The rows cover blank input, roots of the wrong kind, members of the wrong kind, and broken
// grammar. Errors count even inside the unread "x" or the payload: in the last row the trailing
// comma must be caught after a number too large for a double.
TEST(EventDecode, RejectsWhatIsNotAnEnvelope) {
  for (std::string_view body : {
           "",
           "   ",
           "not json",
           "[]",
           "42",
           R"("text")",
           R"({"id":1})",
           R"({"type":true})",
           R"({"meta":{"tenant":5}})",
           R"({"meta":[]})",
           R"({"time":"yesterday"})",
           R"({"time":"2026-12-15 10:00:00Z"})",
           R"({"time":1700000000})",
           R"({"id":"a"} {"id":"b"})",
           R"({"id":"a",})",
           R"({"x":[tru]})",
           R"({"payload":[1,2})",
           R"({"x":01})",
           R"({"x":-})",
           R"({"x":"\q"})",
           R"({"x":[1,]})",
           R"({"payload":[{"a":1e400,}]})",
       }) {
    EXPECT_FALSE(Decode(body)) << body;
  }
}

// Valid JSON never fails an envelope because of a value nobody reads, however
// large its numbers or odd its escapes; the payload keeps them verbatim.
TEST(EventDecode, OddButValidValuesInUnreadMembers) {
  // The first two integers lie one below the int64 minimum and one above the uint64 maximum; 1e400
  // exceeds a double.
  for (std::string_view odd : {
           "-9223372036854775809",
           "18446744073709551616",
           "123456789012345678901234567890",
           "1e400",
           "-1e-400",
           R"("\ud800")",
           R"({"\udc00":[1e400,"\ud800\ud800"]})",
       }) {
    std::string payload = fmt::format(R"([{{"sku":"A1","colour":{}}}])", odd);
    // {0} puts the odd value under both an unknown key and a key that is itself a lone surrogate;
    // doubled braces are fmt's escape for literal ones.
    std::string body = fmt::format(
        R"({{"id":"e1","extra":{0},"\ud800":{0},"meta":{{"tenant":"shop1"}},"payload":{1}}})", odd,
        payload);
    auto ev = Decode(body);
    ASSERT_TRUE(ev) << body << ": " << ev.error().Message();
    EXPECT_EQ(ev->ID, "e1") << body;
    EXPECT_EQ(ev->Meta.at("tenant"), "shop1") << body;
    EXPECT_EQ(ev->Payload, payload) << body;
  }
}

// Each unpaired half yields its own U+FFFD, so two high halves give two, while the proper pair
// d83d, de00 joins into U+1F600.
TEST(EventDecode, LoneSurrogatesInReadTextBecomeReplacementCharacters) {
  auto ev = Decode(R"({"id":"a\ud800","type":"\udc00","source":"catalog:x\ud83d\ude00",)"
                   R"("subject":"\ud800\ud800","meta":{"tenant\udfff":"\ud800","ok":"y"}})");
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->ID, "a\uFFFD");
  EXPECT_EQ(ev->Type, "\uFFFD");
  EXPECT_EQ(ev->Source, "catalog:x\U0001F600");
  EXPECT_EQ(ev->Subject, "\uFFFD\uFFFD");
  EXPECT_EQ(ev->Meta.at("tenant\uFFFD"), "\uFFFD");
  EXPECT_EQ(ev->Meta.at("ok"), "y");
}

TEST(RFC3339, AcceptsZuluOffsetsAndFractions) {
  auto z = ParseRFC3339("1970-01-01T00:00:01Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->utc.time_since_epoch(), std::chrono::seconds(1));
  auto off = ParseRFC3339("1970-01-01T01:00:00.25+01:00");
  ASSERT_TRUE(off);
  // 01:00:00.25 at +01:00 is 00:00:00.25 UTC: zero whole seconds plus a 250 ms fraction.
  EXPECT_EQ(off->utc.time_since_epoch() + off->fraction, std::chrono::milliseconds(250));
  for (std::string_view bad :
       {"1970-01-01", "1970-13-01T00:00:00Z", "1970-02-30T00:00:00Z", "1970-01-01T24:00:00Z",
        "1970-01-01T00:00:00", "1970-01-01T00:00:00.Z", "1970-01-01T00:00:00+0100"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// Every year the text can spell is a valid time, also those a count of
// nanoseconds since 1970 cannot hold.
TEST(RFC3339, HoldsEveryFourDigitYear) {
  // Seconds round down, so the fraction is never negative: -9223372037 s plus 145224191 ns is one
  // nanosecond below what int64 nanoseconds hold, and the 2262 row is one above. In the last row
  // the -23:59 offset adds 86340 s, carrying UTC past year 9999.
  struct Case {
    std::string_view text;
    int64_t seconds;
    int64_t fraction;
  } cases[] = {
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"1677-09-21T00:12:43.145224191Z", -9223372037, 145224191},
      {"2262-04-11T23:47:16.854775808Z", 9223372036, 854775808},
      {"9999-12-31T23:59:59.999999999-23:59", 253402387139, 999999999},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->utc.time_since_epoch().count(), c.seconds) << c.text;
    EXPECT_EQ(t->fraction.count(), c.fraction) << c.text;
  }
}

}  // namespace
}  // namespace event
