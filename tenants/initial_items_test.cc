#include "tenants/initial_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/builder.h"
#include "catalog/source_items.h"
#include "tenants/tenant_state.h"

namespace vessand {
namespace {

using catalog::Rng;
using catalog::Schema;

// What one thread building item after item gives: the reference every split
// must reproduce.
BuiltItems sequential(const Schema& schema, const std::vector<catalog::SourceItem>& items) {
  BuiltItems out;
  for (const catalog::SourceItem& item : items) {
    auto p = catalog::Apply(schema, item);
    if (!p) {
      out.skipped.push_back(p.error());
      continue;
    }
    out.entries.push_back({p->SKU, encodeItem(*p)});
  }
  return out;
}

std::vector<std::string> texts(const BuiltItems& b) {
  std::vector<std::string> out;
  for (const ItemMap::Entry& e : b.entries) out.push_back(e.sku + " " + e.json);
  for (const base::Error& err : b.skipped) out.push_back("skip " + std::string(err.Message()));
  return out;
}

// Every split of a synthesis, even ranges and odd, more parts than items,
// gives the items of one sequential run from the same generator, and leaves
// the generator where that run leaves it.
TEST(InitialItems, SyntheticItemsDoNotDependOnTheSplit) {
  const Schema schema = catalog::DefaultSchema();
  for (int64_t n : {0, 1, 5, 4099}) {
    Rng ref(3);
    std::vector<catalog::SourceItem> items;
    for (int64_t i = 0; i < n; ++i) items.push_back(catalog::synthItemFor(schema, ref, i));
    const std::vector<std::string> want = texts(sequential(schema, items));
    for (size_t parts : {1, 2, 3, 8}) {
      Rng rng(3);
      BuiltItems got = buildSynthetic(schema, rng, n, parts);
      EXPECT_EQ(texts(got), want) << "n " << n << " parts " << parts;
      Rng after = ref;
      EXPECT_EQ(rng.Next(), after.Next()) << "n " << n << " parts " << parts;
    }
  }
}

// Items the builder refuses are reported in item order, whichever range
// they fall in, and the others are kept in item order.
TEST(InitialItems, ListedItemsKeepTheirOrderAndRefusals) {
  const Schema schema = catalog::DefaultSchema();
  std::vector<catalog::SourceItem> items;
  for (int i = 0; i < 40; ++i) {
    const std::string json =
        i % 7 == 3 ? R"({"title":"no sku )" + std::to_string(i) + R"("})"
                   : R"({"sku":"s)" + std::to_string(40 - i) + R"(","price_inc_vat":100})";
    auto item = catalog::DecodeSourceItem(json);
    ASSERT_TRUE(item) << json;
    items.push_back(*item);
  }
  const std::vector<std::string> want = texts(sequential(schema, items));
  ASSERT_FALSE(sequential(schema, items).skipped.empty());
  for (size_t parts : {1, 2, 5, 64}) {
    EXPECT_EQ(texts(buildListed(schema, items, parts)), want) << "parts " << parts;
  }
}

}  // namespace
}  // namespace vessand
