/*
 * Checks the exact JSON of the default schema, what the two decoders accept and refuse, and the
 * wording of their errors. Most tests run a table of JSON texts through a decoder. Accepted
 * schemas are mostly compared as whole values, so a field that changes unexpectedly fails the test
 * as well, and error messages are compared in full where they are checked.
 */
#include "catalog/schema.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace catalog {
namespace {

// The full text is compared, so member order counts too. fixed_currency is missing from it because
// the default leaves that field empty.
TEST(DefaultSchema, KeysAreTheProjectionsOwn) {
  Schema s = DefaultSchema();
  std::string json;
  AppendJSON(json, s);
  EXPECT_EQ(
      json,
      R"({"tenant":"default","sku_field":"sku","title_field":"title",)"
      R"("price_field":"price_inc_vat","currency_field":"currency","tax_class_field":"tax_class",)"
      R"("inventory_tracked_field":"inventory_tracked","drop_ship_field":"drop_ship",)"
      R"("category_field":"category","brand_field":"brand","image_field":"image",)"
      R"("default_tax_class":"standard","price_scale":1,"id_prefix":"sku:",)"
      R"("updated_at_source":1,"updated_at_field":"updated_at",)"
      R"("true_values":["true","yes","1","on"]})");
  // Fresh lists: changing one does not change the next.
  s.TrueValues->push_back("x");
  // s now holds five texts; a list shared between calls would show 5 here instead of 4.
  EXPECT_EQ(DefaultSchema().TrueValues->size(), 4u);
  EXPECT_EQ(DefaultTrueValues(), (std::vector<std::string>{"true", "yes", "1", "on"}));
}

// Each want edits a zero Schema, so every field it does not mention is expected to stay zero.
TEST(DecodeSchema, ReadingRules) {
  struct Case {
    std::string_view json;
    std::function<void(Schema&)> want;  // applied to a zero schema
  } cases[] = {
      {"{}", [](Schema&) {}},
      {R"({"sku_field":"id","price_field":"p","price_scale":100,"updated_at_source":7})",
       [](Schema& s) {
         s.SKUField = "id";
         s.PriceField = "p";
         s.PriceScale = 100;
         // 7 is neither of the named sources, yet it is stored as it stands.
         s.UpdatedAtSource = 7;
       }},
      // letter case: exact first, then any case; the Kelvin sign folds to k
      {R"({"SKU_FIELD":"a","Price_Field":"b","s\u212Au_field":"c"})",
       [](Schema& s) {
         // Both "SKU_FIELD" and the Kelvin spelling fold to sku_field, so the later "c" replaces
         // "a".
         s.SKUField = "c";
         s.PriceField = "b";
       }},
      {R"({"sku_field":"exact","SKU_FIELD":"upper"})", [](Schema& s) { s.SKUField = "upper"; }},
      // last duplicate wins; null leaves the field; unknown keys ignored
      {R"({"title_field":"a","title_field":"b","brand_field":"x","brand_field":null,"colour":1})",
       [](Schema& s) {
         s.TitleField = "b";
         s.BrandField = "x";
       }},
      {R"({"price_scale":null,"updated_at_source":-2})", [](Schema& s) { s.UpdatedAtSource = -2; }},
      // the list: absent, null (absent), empty (kept apart), strings
      {R"({"true_values":null})", [](Schema&) {}},
      {R"({"true_values":[]})", [](Schema& s) { s.TrueValues.emplace(); }},
      {R"({"true_values":["Y","ja"]})",
       [](Schema& s) {
         // Texts keep their letter case: "Y" is not lowered when read.
         s.TrueValues = std::vector<std::string>{"Y", "ja"};
       }},
      {R"({"true_values":["Y"],"true_values":null})", [](Schema&) {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeSchema(c.json);
    // Stops the test on a failed read, since the comparison below dereferences got.
    ASSERT_TRUE(got) << c.json << ": " << got.error().Message();
    Schema want;
    c.want(want);
    EXPECT_EQ(*got, want) << c.json;
  }
}

// Covers three kinds of refusal: numbers not written as plain int64 integers, values of the wrong
// kind, and broken grammar such as text after the object, a missing brace or empty input. Only the
// failure is checked, not its message.
TEST(DecodeSchema, RefusedForms) {
  for (std::string_view json : {
           R"({"price_scale":2.5})",
           R"({"price_scale":"100"})",
           R"({"price_scale":1e2})",
           R"({"price_scale":1.0})",
           R"({"price_scale":9223372036854775808})",
           R"({"updated_at_source":true})",
           R"({"sku_field":1})",
           R"({"sku_field":["a"]})",
           R"({"true_values":"yes"})",
           R"({"true_values":["yes",1]})",
           R"({"true_values":[null]})",
           R"([])",
           R"({"sku_field":"a"} x)",
           R"({"sku_field":"a")",
           "",
       }) {
    EXPECT_FALSE(DecodeSchema(json)) << json;
  }
}

TEST(DecodeSchemasFile, Shapes) {
  auto empty = DecodeSchemasFile("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto got = DecodeSchemasFile(
      R"({"b":{"sku_field":"x"},"a":{"price_field":"p"},"b":{"sku_field":"y"},"c":null})");
  ASSERT_TRUE(got) << got.error().Message();
  // Four members give three entries, because "b" occurs twice.
  ASSERT_EQ(got->size(), 3u);
  // The text has b before a; the map's order puts a first.
  auto it = got->begin();
  EXPECT_EQ(it->first, "a");
  EXPECT_EQ(it->second.PriceField, "p");
  EXPECT_EQ(it->second.TrueValues, std::nullopt);  // nothing from the default schema
  ++it;
  EXPECT_EQ(it->first, "b");
  // The second "b" won.
  EXPECT_EQ(it->second.SKUField, "y");
  ++it;
  EXPECT_EQ(it->first, "c");
  // A null schema still makes an entry, so the tenant is known but has a zero Schema.
  EXPECT_EQ(it->second, Schema());
  // Empty and blank texts are not taken for null, and a single tenant whose value is no object is
  // enough to refuse the file.
  for (std::string_view json : {"", "  ", "[]", R"({"a":[]})", R"({"a":1})", "{", "1"}) {
    EXPECT_FALSE(DecodeSchemasFile(json)) << json;
  }
}

// A schemas file's errors name the tenant whose schema is wrong; a schema
// read alone has none to name.
TEST(DecodeSchemasFile, ErrorsNameTheTenant) {
  // The first case puts a good schema before the bad one, so the message must pick the right
  // tenant. The last shows that the element's kind is named, not the array's.
  const struct {
    std::string_view json, message;
  } cases[] = {
      {R"({"ok":{},"shop":[]})", R"(json: schema "shop" must be an object, not array)"},
      {R"({"":1})", R"(json: schema "" must be an object, not number)"},
      {R"({"shop":{"sku_field":1}})",
       R"(json: schema "shop" member "sku_field" must be a string, not number)"},
      {R"({"shop":{"true_values":["y",2]}})",
       R"(json: schema "shop" member "true_values" must be an array of strings, not number)"},
  };
  for (const auto& c : cases) {
    auto got = DecodeSchemasFile(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().Message(), c.message) << c.json;
  }
  // The same wrong root as for "shop" above, but with no quoted name after the word schema.
  auto alone = DecodeSchema("[]");
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().Message(), "json: schema must be an object, not array");
  alone = DecodeSchema(R"({"sku_field":1})");
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().Message(),
            R"(json: schema member "sku_field" must be a string, not number)");
}

// Valid JSON never fails a schemas file because of a value nobody reads; a
// member that is read keeps its own rule.
TEST(DecodeSchemasFile, OddButValidValuesInUnreadMembers) {
  // In turn: one below the int64 minimum, an integer too long for 64 bits, a number beyond the
  // range of a double, a lone surrogate, and both oddities nested in an array.
  for (std::string_view odd : {
           "-9223372036854775809",
           "123456789012345678901234567890",
           "1e400",
           R"("\ud800")",
           R"([{"\udc00":1e400}])",
       }) {
    // Doubled braces are literal to fmt, and {0} puts the odd value in twice, the second time
    // under a name that is itself a lone surrogate. price_field follows the first one, so reading
    // "p" shows that the walk resumed at the right place after skipping.
    std::string json = fmt::format(
        R"({{"shop":{{"sku_field":"id","colour":{0},"price_field":"p","\ud800":{0}}}}})", odd);
    auto got = DecodeSchemasFile(json);
    ASSERT_TRUE(got) << json << ": " << got.error().Message();
    ASSERT_EQ(got->count("shop"), 1u) << json;
    EXPECT_EQ(got->at("shop").SKUField, "id") << json;
    EXPECT_EQ(got->at("shop").PriceField, "p") << json;
  }

  // The same numbers under a member that is read. They must fail with the schema's own message
  // rather than simdjson's number error.
  for (std::string_view number :
       {"-9223372036854775809", "123456789012345678901234567890", "1e400"}) {
    std::string json = fmt::format(R"({{"shop":{{"price_scale":{}}}}})", number);
    auto got = DecodeSchemasFile(json);
    ASSERT_FALSE(got) << json;
    EXPECT_EQ(got.error().Message(),
              R"(json: schema "shop" member "price_scale" must be an integer, not number)")
        << json;
  }

  // Text that is read, names included: a lone surrogate escape becomes U+FFFD.
  auto got = DecodeSchemasFile(
      R"({"s\ud800":{"tenant":"t\udc00","sku_field":"\ud83d\ude00","true_values":["\ud800"]}})");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->count("s\uFFFD"), 1u);
  const Schema& s = got->at("s\uFFFD");
  EXPECT_EQ(s.Tenant, "t\uFFFD");
  // The two escapes form a valid pair, (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00) + 0x10000 =
  // 0x1F600, so they join into one character and nothing is replaced.
  EXPECT_EQ(s.SKUField, "\U0001F600");
  EXPECT_EQ(s.TrueValues, std::vector<std::string>{"\uFFFD"});
}

}  // namespace
}  // namespace catalog
