/*
 * Checks both sources of items: synthesis from a seed and decoding of an items file. The synthesis
 * tests compare items as JSON text, or compare the next output of two generators to show that they
 * made the same draws. The file tests feed documents to DecodeItems from memory, and use a real
 * path where opening and reading matter. Expected parse failures are compared by prefix, which
 * leaves the parser's own wording free to change.
 */
#include "catalog/source_items.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "catalog/builder.h"

namespace catalog {
namespace {

// One line of JSON per item. Members are held sorted by key, so equal items give equal text
// whatever order they were written in; an absent item prints as null.
std::string dump(const std::vector<SourceItem>& items) {
  std::string out;
  for (const SourceItem& it : items) {
    it.AsValue().AppendJSON(out);
    out.push_back('\n');
  }
  return out;
}

TEST(Synthesize, DefaultsUnderTheDefaultSchema) {
  Registry reg;
  auto got = loadOrSynthesize("", {"default"}, 10000, 42, reg);
  ASSERT_TRUE(got);
  const auto& items = got->at("default");
  ASSERT_EQ(items.size(), 10000u);
  int tracked = 0, dropShip = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // Applying the schema proves that synthetic items are accepted by the code that consumes them,
    // not merely that they look right.
    auto p = Apply(reg.SchemaFor("default"), items[i]);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->SKU, fmt::format("B{:07d}", i));
    EXPECT_EQ(p->Title, fmt::format("Item {:07d}", i));
    EXPECT_EQ(p->UpdatedAt, 1700000000000 + static_cast<int64_t>(i));
    EXPECT_GE(p->PriceIncVat.Int64(), 99);
    EXPECT_LE(p->PriceIncVat.Int64(), 9098);
    EXPECT_EQ(p->Currency, "SEK");
    EXPECT_EQ(p->TaxClass, "standard");
    EXPECT_EQ(p->Brand, "Acme");
    EXPECT_TRUE(p->Image.empty());
    tracked += p->InventoryTracked;
    dropShip += p->DropShip;
  }
  EXPECT_EQ(items.front().Get("sku").Text(), "B0000000");
  EXPECT_EQ(items.back().Get("sku").Text(), "B0009999");
  // Items built in code carry Int64 prices, while a number read from a file within the double
  // range is a Double.
  EXPECT_EQ(items.front().Get("price_inc_vat").Kind(), ValueKind::Int64);
  // Half of 10000 items should be tracked and an eighth, 1250, drop-shipped. One standard
  // deviation is about 50 and 33, so the margins are wide, and the fixed seed makes the result
  // repeatable.
  EXPECT_NEAR(tracked, 5000, 400);
  EXPECT_NEAR(dropShip, 1250, 250);
}

TEST(Synthesize, SameSeedSameItems) {
  Registry reg;
  std::vector<std::string> tenants = {"a", "b", "a"};
  auto x = loadOrSynthesize("", tenants, 50, 9, reg);
  auto y = loadOrSynthesize("", tenants, 50, 9, reg);
  auto z = loadOrSynthesize("", tenants, 50, 10, reg);
  ASSERT_TRUE(x && y && z);
  // Three names are listed but "a" repeats, so two entries remain.
  EXPECT_EQ(x->size(), 2u);
  EXPECT_EQ(dump(x->at("a")), dump(y->at("a")));
  EXPECT_EQ(dump(x->at("b")), dump(y->at("b")));
  EXPECT_NE(dump(x->at("a")), dump(z->at("a")));
  // The generator is shared in list order: b's items differ from a's first
  // list, and the second "a" (which remains) drew after b.
  auto once = loadOrSynthesize("", {"a"}, 50, 9, reg);
  ASSERT_TRUE(once);
  // The surviving "a" list began after 100 earlier items, 50 for the first "a" and 50 for b,
  // whereas this one starts at the seed.
  EXPECT_NE(dump(x->at("a")), dump(once->at("a")));
}

TEST(Synthesize, DrawsSkippedWithTheirRows) {
  Schema full = DefaultSchema();
  Schema sparse = full;
  sparse.PriceField.clear();
  sparse.InventoryTrackedF.clear();
  sparse.SKUField.clear();
  sparse.UpdatedAtField = "updated_at";
  // Sparse items take two draws (drop-ship, category): after them a full
  // item's price comes from draw 3 of the shared sequence.
  Rng r1(5), r2(5);
  SourceItem s = synthItemFor(sparse, r1, 3);
  EXPECT_FALSE(s.Has("sku"));
  EXPECT_FALSE(s.Has("price_inc_vat"));
  EXPECT_FALSE(s.Has("inventory_tracked"));
  EXPECT_EQ(s.Get("title").Text(), "Item 0000003");
  r2.Uniform(8);
  r2.Uniform(50);
  // Equal next outputs show that the sparse item took the two draws made by hand above and no
  // others.
  EXPECT_EQ(r1.Next(), r2.Next());

  // Two fields naming one key: the later row's value remains.
  Schema same = full;
  same.BrandField = "x";
  same.CategoryField = "x";
  Rng r3(1);
  // The category row writes "c-" and a number under x first, then the brand row replaces it.
  EXPECT_EQ(synthItemFor(same, r3, 0).Get("x").Text(), "Acme");
  // SKUs keep every digit past seven.
  Rng r4(1);
  EXPECT_EQ(synthItemFor(full, r4, 12345678).Get("sku").Text(), "B12345678");
}

// Skipping items moves the generator exactly as synthesising them does, for
// every shape of schema: what lets ranges of one synthesis be built apart.
TEST(Synthesize, SkippingMovesTheGeneratorLikeSynthesising) {
  Schema full = DefaultSchema();
  Schema sparse = full;
  sparse.PriceField.clear();
  sparse.CategoryField.clear();
  // With the four drawing fields cleared, neither building nor skipping may move the generator at
  // all.
  Schema noDraws = full;
  noDraws.PriceField.clear();
  noDraws.InventoryTrackedF.clear();
  noDraws.DropShipF.clear();
  noDraws.CategoryField.clear();
  for (const Schema* s : {&full, &sparse, &noDraws}) {
    for (int64_t count : {0, 1, 7, 1000}) {
      Rng built(11), skipped(11);
      for (int64_t i = 0; i < count; ++i) (void)synthItemFor(*s, built, i);
      skipSynthItems(*s, skipped, count);
      // The next output stands in for the generator's state: one draw too many or too few would
      // shift the sequence.
      EXPECT_EQ(built.Next(), skipped.Next()) << "count " << count;
    }
  }
}

// Listed tenants still get an entry, an empty one, when no items are asked for. The large negative
// count would show up as a failed reservation if it reached reserve.
TEST(Synthesize, ZeroOrNegativeCount) {
  Registry reg;
  for (int64_t n : {0, -1, -1000000}) {
    auto got = loadOrSynthesize("", {"a", "b"}, n, 1, reg);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_TRUE(got->at("a").empty());
    EXPECT_TRUE(got->at("b").empty());
  }
}

// The unlisted tenant x appears in good and bad forms: {"x":[{}]} is dropped quietly, while
// {"x":[1]} fails the file although nobody asked for x. That error says double because the decoder
// reads 1 as one.
TEST(ItemsFile, Shapes) {
  struct Case {
    std::string_view json;
    // A "-" means no entry and nothing at all means an empty list, so "-|" reads as a missing and
    // b present but empty.
    std::string_view want;  // tenant a's items as JSON lines, b's after "|"; or the error prefix
    bool ok;
  } cases[] = {
      {R"({"a":[{"sku":"1","price":2}],"x":[{}]})", "{\"price\":2,\"sku\":\"1\"}\n|-", true},
      {"null", "-|-", true},
      {" {} ", "-|-", true},
      {R"({"a":null,"b":[]})", "-|", true},
      {R"({"a":[null,{}]})", "null\n{}\n|-", true},
      {R"({"a":[{"k":1,"k":2}],"a":[{"k":3}]})", "{\"k\":3}\n|-", true},
      {R"({"x":[1]})", "parse items: item 0 of \"x\" must be an object or null, not double", false},
      {R"([])", "parse items: items file must be an object, not array", false},
      {R"("a")", "parse items: items file must be an object, not string", false},
      {R"({"a":{}})", "parse items: items of \"a\" must be an array, not object", false},
      {R"({"a":[[]]})", "parse items: item 0 of \"a\" must be an object or null, not array", false},
      {R"({"a":[{}],})", "parse items: ", false},
      {R"({"a":[{}]} {})", "parse items: ", false},
      {"", "parse items: ", false},
      {"  \n", "parse items: ", false},
      // valid JSON, however odd, never fails the file: a number beyond the
      // double range keeps its text, a lone surrogate escape becomes U+FFFD
      {R"({"a":[{"p":1e400,"q":"\ud800"}],"x":[{"p":-123456789012345678901234567890e999}]})",
       "{\"p\":1e400,\"q\":\"\uFFFD\"}\n|-", true},
  };
  for (const auto& c : cases) {
    auto got = DecodeItems(SourceBytes::Copy(c.json), {"a", "b"});
    if (!c.ok) {
      ASSERT_FALSE(got) << c.json;
      // Where want is just "parse items: ", the test requires a failure from the parser but does
      // not pin its message.
      EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << c.json;
      continue;
    }
    ASSERT_TRUE(got) << c.json << ": " << got.error().Message();
    auto side = [&](const char* t) {
      auto it = got->find(t);
      return it == got->end() ? std::string("-") : dump(it->second);
    };
    EXPECT_EQ(side("a") + "|" + side("b"), c.want) << c.json;
    EXPECT_FALSE(got->contains("x"));
  }
}

TEST(ItemsFile, ReadErrorsAndParseCause) {
  Registry reg;
  auto missing = loadOrSynthesize("/nonexistent/x.json", {"a"}, 5, 1, reg);
  ASSERT_FALSE(missing);
  // The open error comes back without the "parse items: " prefix, and the errno can still be
  // tested.
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/x.json: No such file or directory");
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT));

  char tmpl[] = "/tmp/items_test.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // mkstemp is used for its unique name; the streams below reopen the file by path.
  close(fd);
  // The temporary stream closes at the end of this statement, so the content is on file before it
  // is read. The price "12a" passes because decoding checks the shape of the file, not the values
  // of fields.
  std::ofstream(tmpl) << R"({"a":[{"sku":"s","price_inc_vat":"12a"}, null]})";
  auto got = loadOrSynthesize(tmpl, {"a"}, 99, 1, reg);  // n and seed play no part
  ASSERT_TRUE(got);
  ASSERT_EQ(got->at("a").size(), 2u);
  EXPECT_TRUE(got->at("a")[1].Absent());
  // Opening the stream truncates the file, leaving a lone brace that cannot parse.
  std::ofstream(tmpl) << "{";
  auto bad = loadOrSynthesize(tmpl, {"a"}, 0, 1, reg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().substr(0, 13), "parse items: ");
  unlink(tmpl);
}

TEST(ItemsFile, DeepNestingFailsCleanly) {
  // The brackets balance, so depth is the one thing wrong with this document. The converter
  // recurses once per level and has to stop with an error before the stack runs out.
  std::string deep = R"({"a":[{"k":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}";
  auto got = DecodeItems(SourceBytes::Copy(deep), {"a"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().substr(0, 13), "parse items: ");
}

}  // namespace
}  // namespace catalog
