#include "tenants/item_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace vessand {
namespace {

using Model = std::map<std::string, std::string>;

std::vector<std::pair<std::string, std::string>> contents(const ItemMap& m) {
  std::vector<std::pair<std::string, std::string>> out;
  m.forEach([&](const ItemMap::Entry& e) { out.emplace_back(e.sku, e.json); });
  return out;
}

void expectSame(const ItemMap& m, const Model& model) {
  ASSERT_EQ(m.size(), model.size());
  EXPECT_EQ(contents(m),
            (std::vector<std::pair<std::string, std::string>>(model.begin(), model.end())));
  size_t bytes = 0;
  size_t k = 0;
  std::vector<size_t> backwards;
  for (const auto& [sku, json] : model) {
    bytes += json.size();
    ASSERT_EQ(m.nth(k).sku, sku);
    backwards.insert(backwards.begin(), k++);
  }
  EXPECT_EQ(m.textBytes(), bytes);
  // Positions in any order, repeats included, name the same entries.
  if (!model.empty()) backwards.push_back(0);
  const std::vector<const ItemMap::Entry*> many = m.nthMany(backwards);
  ASSERT_EQ(many.size(), backwards.size());
  for (size_t i = 0; i < backwards.size(); ++i) ASSERT_EQ(many[i], &m.nth(backwards[i]));
}

// Random upserts, replacements and erasures over a key space small enough
// to hit existing keys often and large enough to split blocks many times
// and empty some of them again; the map must agree with std::map after
// every phase.
TEST(ItemMap, AgreesWithAnOrderedMapThroughSplitsAndEmptiedBlocks) {
  std::mt19937 rng(7);
  ItemMap m;
  Model model;
  auto key = [&](int space) {
    // Keys of varying length and shared prefixes, a zero byte now and then.
    std::string k = "k" + std::to_string(rng() % static_cast<unsigned>(space));
    if (rng() % 16 == 0) k.push_back('\0');
    return k;
  };
  for (int phase = 0; phase < 4; ++phase) {
    const bool growing = phase % 2 == 0;
    for (int i = 0; i < 6000; ++i) {
      const std::string k = key(4000);
      if (growing || rng() % 4 == 0) {
        const std::string json = std::string(rng() % 40, 'x') + std::to_string(i);
        EXPECT_EQ(m.upsert(k, json), !model.contains(k));
        model[k] = json;
      } else {
        EXPECT_EQ(m.erase(k), model.erase(k) == 1);
      }
      if (i % 97 == 0) {
        const std::string probe = key(4000);
        const ItemMap::Entry* e = m.find(probe);
        auto it = model.find(probe);
        ASSERT_EQ(e != nullptr, it != model.end()) << probe;
        if (e != nullptr) {
          EXPECT_EQ(e->json, it->second);
        }
      }
    }
    expectSame(m, model);
  }
  // Emptied completely, then used again.
  for (const auto& [sku, json] : Model(model)) EXPECT_TRUE(m.erase(sku));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find("k1"), nullptr);
  EXPECT_FALSE(m.erase("k1"));
  EXPECT_TRUE(m.upsert("k1", "{}"));
  expectSame(m, Model{{"k1", "{}"}});
}

// assign gives the map that upserting the same entries in order gives.
TEST(ItemMap, AssignIsUpsertsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> input;
  };
  std::vector<std::pair<std::string, std::string>> sorted, shuffled, repeated;
  for (int i = 0; i < 2000; ++i)
    sorted.emplace_back(std::to_string(100000 + i), "v" + std::to_string(i));
  shuffled = sorted;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  for (int i = 0; i < 3000; ++i)
    repeated.emplace_back("r" + std::to_string(i % 700), "v" + std::to_string(i));
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one", {{"a", "1"}}},
      {"sorted", sorted},
      {"shuffled", shuffled},
      {"repeated keys, last wins", repeated},
      {"repeat at the ends", {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ItemMap::Entry> entries;
    ItemMap byUpsert;
    Model model;
    for (const auto& [sku, json] : c.input) {
      entries.push_back({sku, json});
      byUpsert.upsert(sku, json);
      model[sku] = json;
    }
    ItemMap assigned;
    assigned.upsert("stale", "gone after assign");
    assigned.assign(std::move(entries));
    expectSame(assigned, model);
    expectSame(byUpsert, model);
    // Still usable as an ordinary map afterwards.
    assigned.upsert("0", "first");
    model["0"] = "first";
    if (!model.empty()) {
      const std::string last = model.rbegin()->first;
      assigned.erase(last);
      model.erase(last);
    }
    expectSame(assigned, model);
  }
}

// assignRuns takes sorted runs as the blocks they are, and the map goes on
// as any other: inserts that split a full run, erasures that empty one.
TEST(ItemMap, AssignRunsTakesSortedRunsAsTheyAre) {
  for (const size_t n : {size_t{0}, size_t{1}, ItemMap::loadBlock, 3 * ItemMap::loadBlock + 5}) {
    SCOPED_TRACE(n);
    std::vector<std::vector<ItemMap::Entry>> runs;
    Model model;
    for (size_t i = 0; i < n; ++i) {
      if (i % ItemMap::loadBlock == 0) runs.emplace_back();
      const std::string sku = std::to_string(100000 + 2 * i);
      runs.back().push_back({sku, "v" + sku});
      model[sku] = "v" + sku;
    }
    ItemMap m;
    m.upsert("stale", "gone");
    m.assignRuns(std::move(runs));
    expectSame(m, model);
    for (size_t i = 0; i < 200; ++i) {  // into the first run, past its fill
      const std::string sku = std::to_string(100001 + 2 * i);
      m.upsert(sku, "new");
      model[sku] = "new";
    }
    for (size_t i = 0; i < n && i < ItemMap::loadBlock; ++i) {
      const std::string sku = std::to_string(100000 + 2 * i);
      m.erase(sku);
      model.erase(sku);
    }
    expectSame(m, model);
  }
}

}  // namespace
}  // namespace vessand
