/*
 * Checks the projection builder from its single coercion steps up to whole calls of Apply. Most
 * tests are tables whose rows set up a small item, run one step and compare the value or the exact
 * error text, so a reworded message breaks rows here. The step tests call coercePrice, stringOf,
 * boolOf and coerceUpdatedAt directly; the Apply tests cover the order of the checks, the wrapping
 * of errors and the schema's fallbacks. A clock fixed at 1234 replaces the real one, except where
 * a result is bracketed between two readings of NowMillis.
 */
#include "catalog/builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/numtext.h"

namespace catalog {
namespace {

// Gives the same instant on each call, so a result of 1234 shows that the time was stamped and not
// read from the item.
const MillisClock fixedClock = [] { return int64_t{1234}; };

// A price value of one kind, as a row of a table.
struct PriceIn {
  // Selects the builder call in priceValue, and with it how text is interpreted.
  ValueKind kind;
  std::string_view text;  // the text, number text, or the number's decimal form
};

// Puts the row's value under the key "p" and reads it back out of a built item. The item is stored
// in keep, which belongs to the caller, so it outlives the returned value; a local item would be
// gone when this function returns.
SourceValue priceValue(SourceItemBuilder& b, PriceIn in, SourceItem& keep) {
  switch (in.kind) {
    case ValueKind::Null:
      b.Null("p");
      break;
    case ValueKind::Bool:
      b.Bool("p", in.text == "true");
      break;
    case ValueKind::Int64:
      // The row must hold a valid int64, as the parsed result is used without a check.
      b.Int64("p", *base::ParseInt64(in.text));
      break;
    case ValueKind::Double:
      b.Double("p", *base::ParseDouble(in.text));
      break;
    case ValueKind::Text:
      b.Text("p", in.text);
      break;
    case ValueKind::NumberText:
      // Handed over unparsed, so rows can hold number texts that are malformed or out of range,
      // such as "x".
      b.NumberText("p", in.text);
      break;
    default:
      b.JSON("p", in.text);
      break;
  }
  keep = b.Build();
  return keep.Get("p");
}

// Scale 0 behaves as scale 1, down to the message, which says PriceScale=1 for both. At scale 1 a
// price must be whole; at higher scales it is multiplied and a remaining fraction is rounded,
// halves away from zero: -0.015 at 100 is -1.5 and gives -2, 0.125 is 12.5 and gives 13, 12.345 is
// 1234.5 and gives 1235.
TEST(CoercePrice, KindsAndScales) {
  using K = ValueKind;
  // Several rows sit right at the int64 limit. 92233720368547758 at 100 gives 9223372036854775800,
  // seven below the maximum, while one more would give 9223372036854775900 and is refused. The
  // text 92233720368547758.08 makes 9223372036854775808 minor units, one too many. At the other
  // end, -9.223372036854775808e18 is exactly the minimum and passes.
  struct Case {
    PriceIn in;
    int64_t scale;
    // In minor units; rows that expect an error leave it 0, and it is not compared.
    int64_t want;
    std::string_view err;  // empty: success
  } cases[] = {
      // integers are multiplied exactly
      {{K::Int64, "1299"}, 1, 1299, ""},
      {{K::Int64, "1299"}, 0, 1299, ""},
      {{K::Int64, "-5"}, 100, -500, ""},
      {{K::Int64, "92233720368547758"}, 100, 9223372036854775800, ""},
      {{K::Int64, "92233720368547759"},
       100,
       0,
       "price 92233720368547759 at scale 100 overflows int64 minor units"},
      // doubles
      {{K::Double, "12.5"},
       1,
       0,
       "fractional price 12.5 with PriceScale=1 \u2014 did you forget PriceScale=100?"},
      {{K::Double, "12.5"},
       0,
       0,
       "fractional price 12.5 with PriceScale=1 \u2014 did you forget PriceScale=100?"},
      {{K::Double, "12.0"}, 1, 12, ""},
      {{K::Double, "12.5"}, 100, 1250, ""},
      {{K::Double, "-0.015"}, 100, -2, ""},
      {{K::Double, "0.125"}, 100, 13, ""},
      {{K::Double, "12.5"}, 1000, 12500, ""},
      {{K::Double, "1e30"}, 100, 0, "price 1e+30 at scale 100 overflows int64 minor units"},
      {{K::Double, "1e19"},
       1,
       0,
       "price 10000000000000000000 at scale 1 overflows int64 minor units"},
      {{K::Double, "-9.223372036854775808e18"}, 1, std::numeric_limits<int64_t>::min(), ""},
      // texts at scale 1
      {{K::Text, "1299"}, 1, 1299, ""},
      {{K::Text, "+7"}, 1, 7, ""},
      {{K::Text, " 42 "}, 0, 42, ""},
      {{K::Text, "12.99"},
       1,
       0,
       "fractional price \"12.99\" with PriceScale=1 \u2014 did you forget PriceScale=100?"},
      {{K::Text, " 1e3"},
       1,
       0,
       "fractional price \"1e3\" with PriceScale=1 \u2014 did you forget PriceScale=100?"},
      {{K::Text, "12a "}, 1, 0, "parse price \"12a \" at scale=1: parsing \"12a\": invalid syntax"},
      {{K::Text, ""}, 1, 0, "empty price string"},
      {{K::Text, "   "}, 100, 0, "empty price string"},
      // texts at scale 100: exact decimal reading first, then a double
      {{K::Text, " 12.50 "}, 100, 1250, ""},
      {{K::Text, "0.29"}, 100, 29, ""},  // 0.29 * 100 is 28.999999999999996 as a double
      {{K::Text, "12.345"}, 100, 1235, ""},
      {{K::Text, "1.5e2"}, 100, 15000, ""},
      {{K::Text, "abc"}, 100, 0, "parse price \"abc\": parsing \"abc\": invalid syntax"},
      {{K::Text, "inf"}, 100, 0, "parse price \"inf\": parsing \"inf\": invalid syntax"},
      {{K::Text, "0x10"}, 100, 0, "parse price \"0x10\": parsing \"0x10\": invalid syntax"},
      {{K::Text, "92233720368547758.08"},
       100,
       0,
       "price 92233720368547758.08 at scale 100 overflows int64 minor units"},
      // texts at other scales are scaled like numbers
      {{K::Text, "12.5"}, 1000, 12500, ""},
      {{K::Text, "12"}, 1000, 12000, ""},
      {{K::Text, "9223372036854775807"},
       2,
       0,
       "price 9223372036854775807 at scale 2 overflows int64 minor units"},
      // number texts
      {{K::NumberText, "1299"}, 1, 1299, ""},
      {{K::NumberText, "12.5"},
       1,
       0,
       "fractional price \"12.5\" with PriceScale=1 \u2014 did you forget PriceScale=100?"},
      {{K::NumberText, "99999999999999999999"},
       1,
       0,
       "parse price number \"99999999999999999999\" at scale=1: parsing \"99999999999999999999\": "
       "value out of range"},
      {{K::NumberText, "12.5"}, 100, 1250, ""},
      {{K::NumberText, "1e2"}, 100, 10000, ""},
      {{K::NumberText, "12.5"}, 1000, 12500, ""},
      {{K::NumberText, "x"}, 100, 0, "parse price number \"x\": parsing \"x\": invalid syntax"},
      // kinds that never make a price
      {{K::Null, ""}, 100, 0, "unsupported price type null"},
      {{K::Bool, "true"}, 100, 0, "unsupported price type bool"},
      {{K::Array, "[1]"}, 100, 0, "unsupported price type array"},
      {{K::Object, "{}"}, 1, 0, "unsupported price type object"},
      // a negative scale is refused whatever the value
      {{K::Int64, "5"}, -1, 0, "negative price_scale: -1"},
      {{K::Null, ""}, -100, 0, "negative price_scale: -100"},
  };
  for (const auto& c : cases) {
    // A new builder and item for each row keep one row's "p" out of the next.
    SourceItemBuilder b;
    SourceItem keep;
    SourceValue v = priceValue(b, c.in, keep);
    SCOPED_TRACE(testing::Message()
                 << KindName(c.in.kind) << " " << c.in.text << " scale " << c.scale);
    auto got = coercePrice(v, c.scale);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Int64(), c.want);
    } else {
      ASSERT_FALSE(got) << got->Int64();
      // The whole message is compared, so its quoting and trimming count: " 1e3" is quoted without
      // its blank in the fractional error, while "12a " keeps its blank in the outer part of the
      // parse error.
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// The cause of a failed parse must be reachable through base::Is, not just readable in the
// message. The first text is both too large for int64 and malformed by its last letter, and the
// syntax error must win. Without the letter the same digits give the range error.
TEST(CoercePrice, ReaderErrorsStayTestable) {
  SourceItemBuilder b;
  SourceItem item = b.Text("p", "99999999999999999999x").Text("q", "99999999999999999999").Build();
  auto bad = coercePrice(item.Get("p"), 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), base::ErrSyntax));
  auto range = coercePrice(item.Get("q"), 1);
  ASSERT_FALSE(range);
  EXPECT_TRUE(base::Is(range.error(), base::ErrRange));
}

// The rows at 2.5 and -2.5 tell this rule from rounding halves to even, which would give 2 and -2.
TEST(RoundHalfAwayFromZero, Table) {
  struct Case {
    double x;
    int64_t want;
  } cases[] = {{0, 0},    {1234.5, 1235}, {-1234.5, -1235}, {1234.4999, 1234},
               {-0.4, 0}, {2.5, 3},       {-2.5, -3}};
  for (const auto& c : cases) EXPECT_EQ(roundHalfAwayFromZero(c.x), c.want) << c.x;
}

// Texts and number texts come back as written, so "1.50" keeps its zero and " a b " its blanks.
// Doubles are written in plain decimal digits without an exponent, even 1e21 and 1.5e-7, and
// negative zero loses its sign. Arrays and objects come back as compact JSON with the object keys
// sorted, so the object written with "z" first starts with "a".
TEST(StringOf, Kinds) {
  SourceItemBuilder b;
  SourceItem item = b.Text("text", " a b ")
                        .NumberText("num", "1.50")
                        .Bool("t", true)
                        .Bool("f", false)
                        .Int64("i", -42)
                        .Double("whole", 12345.0)
                        .Double("negzero", -0.0)
                        .Double("half", 1.5)
                        .Double("big", 1e21)
                        .Double("tiny", 1.5e-7)
                        .Double("huge", 1e19)
                        .Null("null")
                        .JSON("arr", R"([1, "x", null, {"b": true, "a": 2.5}])")
                        .JSON("obj", R"({"z": "q\"", "a": []})")
                        .Build();
  struct Case {
    std::string_view key, want;
  } cases[] = {
      {"", ""},
      {"missing", ""},
      {"null", ""},
      {"text", " a b "},
      {"num", "1.50"},
      {"t", "true"},
      {"f", "false"},
      {"i", "-42"},
      {"whole", "12345"},
      {"negzero", "0"},
      {"half", "1.5"},
      {"big", "1000000000000000000000"},
      {"tiny", "0.00000015"},
      {"huge", "10000000000000000000"},
      {"arr", R"([1,"x",null,{"a":2.5,"b":true}])"},
      {"obj", R"({"a":[],"z":"q\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringOf(item, c.key), c.want) << c.key;
  EXPECT_EQ(stringOf(SourceItem(), "sku"), "");
}

// Numbers are true unless they are zero; null, arrays and objects are false whatever they hold.
TEST(BoolOf, TruthyTexts) {
  const std::vector<std::string> defaults = DefaultTrueValues();
  // An upper-case entry can't match: the item's text is lower-cased first but the list is not, so
  // "Y" becomes "y" and differs from the entry.
  const std::vector<std::string> capitalY = {"Y"};
  struct Case {
    std::string_view json;  // the value under "v"
    const std::vector<std::string>* truthy;
    bool want;
  } cases[] = {
      {R"("Yes")", &defaults, true},
      {R"(" TRUE ")", &defaults, true},
      {R"("on")", &defaults, true},
      {R"("1")", &defaults, true},
      {"\"\\u00a0yes\\n\"", &defaults, true},
      {R"("0")", &defaults, false},
      {R"("no")", &defaults, false},
      {R"("y")", &defaults, false},
      {R"("")", &defaults, false},
      {R"("Y")", &capitalY, false},
      {R"("y")", &capitalY, false},
      {"true", &defaults, true},
      {"false", &defaults, false},
      {"0.5", &defaults, true},
      {"0", &defaults, false},
      {"-0.0", &defaults, false},
      {"null", &defaults, false},
      {"[true]", &defaults, false},
      {R"({"a":true})", &defaults, false},
  };
  for (const auto& c : cases) {
    SourceItemBuilder b;
    SourceItem item = b.JSON("v", c.json).Build();
    EXPECT_EQ(boolOf(item, "v", *c.truthy), c.want) << c.json;
  }
  // Number texts are judged by their numeric value, so "0.0" is false and "2e0" is true. One that
  // is no number, such as "x", is simply false, since boolOf has no way to report an error.
  SourceItemBuilder b;
  SourceItem item = b.Int64("i", 3)
                        .Int64("z", 0)
                        .NumberText("n", "0.0")
                        .NumberText("m", "2e0")
                        .NumberText("bad", "x")
                        .Build();
  EXPECT_TRUE(boolOf(item, "i", defaults));
  EXPECT_FALSE(boolOf(item, "z", defaults));
  EXPECT_FALSE(boolOf(item, "n", defaults));
  EXPECT_TRUE(boolOf(item, "m", defaults));
  EXPECT_FALSE(boolOf(item, "bad", defaults));
  EXPECT_FALSE(boolOf(item, "", defaults));
  EXPECT_FALSE(boolOf(item, "missing", defaults));
}

// Fractions of a millisecond are cut off toward zero, so -1.9 gives -1 where rounding would give
// -2. A number text may have an exponent: "1.7e3" is 1700. An absent key and a null share one
// message, while a blank text has its own.
TEST(CoerceUpdatedAt, Kinds) {
  Schema s = DefaultSchema();
  s.UpdatedAtField = "u";
  struct Case {
    std::function<void(SourceItemBuilder&)> set;
    int64_t want;
    std::string_view err;
  } cases[] = {
      {[](auto& b) { b.Text("u", " 1700000000000 "); }, 1700000000000, ""},
      {[](auto& b) { b.Int64("u", -7); }, -7, ""},
      {[](auto& b) { b.Double("u", 1700000000000.9); }, 1700000000000, ""},
      {[](auto& b) { b.Double("u", -1.9); }, -1, ""},
      {[](auto& b) { b.NumberText("u", "1700000000001"); }, 1700000000001, ""},
      {[](auto& b) { b.NumberText("u", "1.7e3"); }, 1700, ""},
      {[](auto&) {}, 0,
       R"(missing updated_at at "u" (UseSourceField requires the source to supply it))"},
      {[](auto& b) { b.Null("u"); }, 0,
       R"(missing updated_at at "u" (UseSourceField requires the source to supply it))"},
      {[](auto& b) { b.Text("u", "  "); }, 0,
       R"(empty updated_at string at "u" (UseSourceField requires a value))"},
      {[](auto& b) { b.Text("u", "2023-11-14T22:13:20Z"); }, 0,
       R"(parse updated_at "2023-11-14T22:13:20Z": parsing "2023-11-14T22:13:20Z": invalid syntax)"},
      {[](auto& b) { b.NumberText("u", "x1"); }, 0,
       R"(parse updated_at number "x1": parsing "x1": invalid syntax)"},
      {[](auto& b) { b.Double("u", 1e19); }, 0,
       R"(updated_at 10000000000000000000 at "u" does not fit in int64 milliseconds)"},
      {[](auto& b) { b.NumberText("u", "99999999999999999999"); }, 0,
       R"(updated_at 99999999999999999999 at "u" does not fit in int64 milliseconds)"},
      {[](auto& b) { b.Bool("u", true); }, 0, R"(unsupported updated_at type bool at "u")"},
      {[](auto& b) { b.JSON("u", "[]"); }, 0, R"(unsupported updated_at type array at "u")"},
      {[](auto& b) { b.JSON("u", "{}"); }, 0, R"(unsupported updated_at type object at "u")"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SourceItemBuilder b;
    cases[i].set(b);
    SourceItem item = b.Build();
    // No row wants 1234, so a time taken from the clock instead of the item would fail.
    auto got = coerceUpdatedAt(s, item, fixedClock);
    if (cases[i].err.empty()) {
      ASSERT_TRUE(got) << i << ": " << got.error().Message();
      EXPECT_EQ(*got, cases[i].want) << i;
    } else {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error().Message(), cases[i].err) << i;
    }
  }
}

// The clock decides for StampAtPublish or an empty field name. Other settings, even bare numbers
// such as 2 and -3, read the item, which holds 5 against the clock's 1234.
TEST(CoerceUpdatedAt, WhoseClock) {
  SourceItemBuilder b;
  SourceItem item = b.Int64("updated_at", 5).Build();
  Schema s = DefaultSchema();
  struct Case {
    UpdatedAtSource src;
    std::string field;
    int64_t want;
  } cases[] = {
      {StampAtPublish, "updated_at", 1234},  // the item's own time is ignored
      {UseSourceField, "updated_at", 5},
      {2, "updated_at", 5},
      {-3, "updated_at", 5},
      {2, "", 1234},  // no key: stamped whatever the source setting
  };
  for (const auto& c : cases) {
    s.UpdatedAtSource = c.src;
    s.UpdatedAtField = c.field;
    auto got = coerceUpdatedAt(s, item, fixedClock);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.src;
  }
  // The real clock: whole milliseconds of the wall clock.
  s.UpdatedAtSource = StampAtPublish;
  // Apply gets no clock here, so its stamp must lie between this reading and a second one taken
  // afterwards; an exact time can't be known.
  int64_t before = NowMillis();
  auto got = Apply(s, b.Text("sku", "A").Int64("price_inc_vat", 1).Build());
  ASSERT_TRUE(got);
  EXPECT_GE(got->UpdatedAt, before);
  EXPECT_LE(got->UpdatedAt, NowMillis());
}

// The whole projection is compared, so fields that the item does not supply, such as Title and
// Image, must keep their defaults. The ID is the default prefix "sku:" followed by the SKU.
TEST(Apply, DefaultSchemaItem) {
  SourceItemBuilder b;
  SourceItem item = b.Text("sku", "B0000001")
                        .Int64("price_inc_vat", 1299)
                        .Text("currency", "SEK")
                        .Text("tax_class", "standard")
                        .Bool("inventory_tracked", true)
                        .Bool("drop_ship", false)
                        .Text("category", "c-7")
                        .Text("brand", "Acme")
                        .Int64("updated_at", 1700000000001)
                        .Build();
  auto p = Apply(DefaultSchema(), item, fixedClock);
  ASSERT_TRUE(p) << p.error().Message();
  Projection want;
  want.ID = "sku:B0000001";
  want.SKU = "B0000001";
  want.PriceIncVat = 1299;
  want.Currency = "SEK";
  want.TaxClass = "standard";
  want.InventoryTracked = true;
  want.Category = "c-7";
  want.Brand = "Acme";
  want.UpdatedAt = 1700000000001;
  EXPECT_EQ(*p, want);
}

// The rows follow the order of the checks: schema, item, SKU, price, update time. When a row has
// two faults the earlier check must report it, so the blank price is named although updated_at is
// a bool. An absent price and a null one differ: the first is missing, the second fails as an
// unsupported type.
TEST(Apply, Failures) {
  Schema noPrice = DefaultSchema();
  noPrice.PriceField.clear();
  struct Case {
    Schema schema;
    std::string_view json;  // the item; null is absent
    std::string_view want;
    bool wrapsInner;
  } cases[] = {
      {noPrice, R"({"sku":"A"})",
       "catalog: projection build failed: schema missing sku_field or price_field", false},
      {DefaultSchema(), "null", "catalog: projection build failed: nil source map", false},
      {DefaultSchema(), R"({})", R"(catalog: projection build failed: missing SKU at "sku")",
       false},
      {DefaultSchema(), R"({"sku":"","price_inc_vat":1})",
       R"(catalog: projection build failed: missing SKU at "sku")", false},
      // No snapshot can store it: its key would read as "Z".
      {DefaultSchema(), R"({"sku":"Z\u0000","price_inc_vat":1})",
       R"(catalog: projection build failed: SKU "Z\x00" at "sku" holds a zero byte)", false},
      {DefaultSchema(), R"({"sku":"A"})",
       R"(catalog: projection build failed: missing price at "price_inc_vat")", false},
      {DefaultSchema(), R"({"sku":"A","price_inc_vat":null})",
       R"(catalog: projection build failed: price at "price_inc_vat": unsupported price type null)",
       true},
      {DefaultSchema(), R"({"sku":"A","price_inc_vat":"  ","updated_at":true})",
       R"(catalog: projection build failed: price at "price_inc_vat": empty price string)", true},
      {DefaultSchema(), R"({"sku":"B0000001","price_inc_vat":1299})",
       "catalog: projection build failed: updated_at: missing updated_at at \"updated_at\" "
       "(UseSourceField requires the source to supply it)",
       true},
  };
  for (const auto& c : cases) {
    // Decoding must succeed even for "null", which gives an item that Apply then refuses as a nil
    // source map.
    auto item = DecodeSourceItem(c.json);
    ASSERT_TRUE(item) << c.json;
    auto got = Apply(c.schema, *item, fixedClock);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(base::Is(got.error(), ErrProjectionBuild));
  }
  // The price error is a cause of its own beside the sentinel.
  SourceItemBuilder b;
  auto got = Apply(DefaultSchema(), b.Text("sku", "A").Text("price_inc_vat", "12a").Build());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrProjectionBuild));
  EXPECT_TRUE(base::Is(got.error(), base::ErrSyntax));
}

// A value in the item goes before the schema's fallback, but an empty or null currency or tax
// class counts as absent. The SKU is taken in its text form, so 42 gives "42" and true gives
// "true", and its blanks are kept.
TEST(Apply, FallbacksPrefixAndSkuKinds) {
  Schema s = DefaultSchema();
  s.FixedCurrency = "EUR";
  s.DefaultTaxClass = "reduced";
  // Stamping lets the rows leave out updated_at, which the default schema requires.
  s.UpdatedAtSource = StampAtPublish;
  s.IDPrefix.clear();
  struct Case {
    std::string_view json;
    std::string_view sku, currency, taxClass;
  } cases[] = {
      {R"({"sku":"A","price_inc_vat":1,"currency":"SEK","tax_class":"zero"})", "A", "SEK", "zero"},
      {R"({"sku":"A","price_inc_vat":1})", "A", "EUR", "reduced"},
      {R"({"sku":"A","price_inc_vat":1,"currency":"","tax_class":null})", "A", "EUR", "reduced"},
      {R"({"sku":42,"price_inc_vat":1})", "42", "EUR", "reduced"},
      {R"({"sku":true,"price_inc_vat":1})", "true", "EUR", "reduced"},
      {R"({"sku":" padded ","price_inc_vat":1})", " padded ", "EUR", "reduced"},
  };
  for (const auto& c : cases) {
    auto item = DecodeSourceItem(c.json);
    ASSERT_TRUE(item);
    auto p = Apply(s, *item, fixedClock);
    ASSERT_TRUE(p) << c.json << ": " << p.error().Message();
    EXPECT_EQ(p->SKU, c.sku);
    EXPECT_EQ(p->ID, c.sku);  // empty prefix: the SKU alone
    EXPECT_EQ(p->Currency, c.currency);
    EXPECT_EQ(p->TaxClass, c.taxClass);
    EXPECT_EQ(p->UpdatedAt, 1234);
  }
  // With the default prefix; a schema without a list uses the default one.
  s = DefaultSchema();
  // Under the default list "YES" matches once it is lower-cased, while "y" is not an entry, so
  // DropShip stays false.
  s.TrueValues.reset();
  auto item = DecodeSourceItem(
      R"({"sku":42,"price_inc_vat":1,"updated_at":1,"inventory_tracked":"YES","drop_ship":"y"})");
  ASSERT_TRUE(item);
  auto p = Apply(s, *item, fixedClock);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, "sku:42");
  EXPECT_TRUE(p->InventoryTracked);
  EXPECT_FALSE(p->DropShip);
  // An empty list: nothing is true.
  s.TrueValues.emplace();
  p = Apply(s, *item, fixedClock);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->InventoryTracked);
}

}  // namespace
}  // namespace catalog
