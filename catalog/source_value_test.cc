/*
 * Runs JSON text through the decoders and the item builder, then checks the result mostly by
 * writing it back as compact JSON or by looking up keys. The decoding tests cover accepted,
 * rejected and odd input and the nesting limit. The item tests cover storage that outlives its
 * document, replaced keys and a builder used for more than one item.
 */
#include "catalog/source_value.h"

#include <gtest/gtest.h>

namespace catalog {
namespace {

TEST(DecodeSourceDocument, ValuesRoundTripToCompactJSON) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"-12.5e1", "-125"},
      {"18446744073709551616", "18446744073709552000"},  // every number is a double
      {R"("a\"b\\c\n\u00e9\ud83d\ude00")", "\"a\\\"b\\\\c\\n\u00e9\U0001F600\""},
      {R"([1, [], {}, [null, false]])", "[1,[],{},[null,false]]"},
      // members sorted by key bytes; the last of repeated keys wins
      {R"({"b":1,"a":2,"b":3,"\u0061":4})", R"({"a":4,"b":3})"},
      {R"({"é":1,"z":2,"Z":3})", "{\"Z\":3,\"z\":2,\"\u00e9\":1}"},
      {R"({"k":"x\ty","e\"scaped":"plain"})", R"({"e\"scaped":"plain","k":"x\ty"})"},
  };
  for (const auto& c : cases) {
    auto doc = DecodeSourceDocument(c.in);
    ASSERT_TRUE(doc) << c.in << ": " << doc.error().Message();
    EXPECT_EQ(doc->Root().JSON(), c.want) << c.in;
  }
}

TEST(DecodeSourceDocument, Malformed) {
  // Besides broken syntax, the list holds a raw control byte, a byte that is not UTF-8, and
  // complete values followed by more text, such as "{} {}" and "[1]x".
  for (std::string_view in : {
           "",       "   ",         "{",       "[1,2",     "{\"a\":1,}",
           "[1,]",   "{\"a\" 1}",   "[1 2]",   "{} {}",    "{}}",
           "[]]",    "nul",         "tru",     "01",       "1.",
           "\"open", "\"ctl\x01\"", "\"\\x\"", "\"\xff\"", "{\"a\":[1,{\"b\":nul}]}",
           "NaN",    "Infinity",    "1e",      "{1:2}",    "[1]x",
       }) {
    EXPECT_FALSE(DecodeSourceDocument(in)) << in;
  }
}

// Every valid document decodes. A number beyond the double range keeps its
// literal text, for the builder to judge if a schema reads it; a lone
// surrogate escape, in a key or a value, becomes U+FFFD.
TEST(DecodeSourceDocument, OddButValidValues) {
  // Only overflow keeps the literal: 1e-400 underflows to 0, and -9223372036854775809, one below
  // the int64 range, is rounded as a double.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"1e400", "1e400"},
      {"[-1e400, 1e-400, -9223372036854775809]", "[-1e400,0,-9223372036854776000]"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {R"({"p":1E+400 })", R"({"p":1E+400})"},
      {R"("\ud800")", "\"\uFFFD\""},
      {R"({"a\udc00":"\ud800\ud83d\ude00x\ud800"})", "{\"a\uFFFD\":\"\uFFFD\U0001F600x\uFFFD\"}"},
  };
  for (const auto& c : cases) {
    auto doc = DecodeSourceDocument(c.in);
    ASSERT_TRUE(doc) << c.in << ": " << doc.error().Message();
    EXPECT_EQ(doc->Root().JSON(), c.want) << c.in;
  }
  // Looks at the stored kind as well as the printed form; the minus sign is part of the kept
  // literal.
  auto doc = DecodeSourceDocument(R"({"big":1e400,"neg":-1e400})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().Find("big").Kind(), ValueKind::NumberText);
  EXPECT_EQ(doc->Root().Find("neg").Text(), "-1e400");
}

TEST(DecodeSourceDocument, NestingLimit) {
  // nested(2) gives "[[]]", so depth counts the arrays open at once.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: 512 levels decode and 513 do not.
  EXPECT_TRUE(DecodeSourceDocument(nested(maxSourceDepth)));
  auto deep = DecodeSourceDocument(nested(maxSourceDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Message().find("deep"), std::string_view::npos) << deep.error().Message();
  // 1,048,576 open braces must come back as an error, not exhaust the stack.
  EXPECT_FALSE(DecodeSourceDocument(std::string(1 << 20, '{')));
}

TEST(SourceItem, LookupAndLifetime) {
  // Declared outside the block so that it outlives doc.
  SourceItem item;
  {
    auto doc = DecodeSourceDocument(R"([{"sku":"A1","n":2,"x\u0041":"esc"}, null, 3])");
    ASSERT_TRUE(doc);
    item = doc->Item(doc->Root().Elem(0));
    EXPECT_TRUE(doc->Item(doc->Root().Elem(1)).Absent());
    EXPECT_TRUE(doc->Item(doc->Root().Elem(2)).Absent());
  }
  // The document is gone; the item keeps its storage.
  ASSERT_FALSE(item.Absent());
  EXPECT_EQ(item.Get("sku").Text(), "A1");
  EXPECT_EQ(item.Get("sku").Kind(), ValueKind::Text);
  EXPECT_EQ(item.Get("n").Double(), 2.0);
  // The key was written with an escape and is found by its decoded text.
  EXPECT_EQ(item.Get("xA").Text(), "esc");
  EXPECT_EQ(item.Get("SKU").Kind(), ValueKind::Absent);  // keys are exact
  EXPECT_FALSE(item.Has("missing"));
  EXPECT_EQ(item.Size(), 3u);
  EXPECT_EQ(SourceItem().Get("sku").Kind(), ValueKind::Absent);
}

TEST(SourceItemBuilder, KindsReplaceAndShare) {
  SourceItemBuilder b;
  // Setting "k" again replaces its kind too, from Text to Int64.
  SourceItem first = b.Text("k", "v").Int64("k", 7).NumberText("n", "1.50").Null("z").Build();
  // Build emptied the builder, so "n" and "z" do not carry over, and the new "k" leaves the one in
  // first at 7. The lone "{" is not valid JSON and is kept as a string.
  SourceItem second = b.Bool("k", true).JSON("j", R"({"a":[1]})").JSON("bad", "{").Build();
  EXPECT_EQ(first.Get("k").Kind(), ValueKind::Int64);
  EXPECT_EQ(first.Get("k").Int64(), 7);
  EXPECT_EQ(first.AsValue().JSON(), R"({"k":7,"n":1.50,"z":null})");
  EXPECT_EQ(second.AsValue().JSON(), R"({"bad":"{","j":{"a":[1]},"k":true})");
  struct Case {
    ValueKind k;
    std::string_view name;
  } names[] = {{ValueKind::Absent, "null"},       {ValueKind::Null, "null"},
               {ValueKind::Bool, "bool"},         {ValueKind::Text, "string"},
               {ValueKind::Double, "double"},     {ValueKind::Int64, "int64"},
               {ValueKind::NumberText, "number"}, {ValueKind::Array, "array"},
               {ValueKind::Object, "object"}};
  for (const auto& c : names) EXPECT_EQ(KindName(c.k), c.name);
}

TEST(DecodeSourceItem, OnlyObjectsOrNull) {
  // Null decodes successfully to an absent item, while an array or number is an error.
  EXPECT_TRUE(DecodeSourceItem("null")->Absent());
  EXPECT_FALSE(DecodeSourceItem("{}")->Absent());
  EXPECT_FALSE(DecodeSourceItem("[]"));
  EXPECT_FALSE(DecodeSourceItem("1"));
}

}  // namespace
}  // namespace catalog
