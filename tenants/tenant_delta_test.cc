// The delta of a tenant's state: what each write puts on disk, what the
// holder serves, the compaction, and a restart from the pair.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "store/delta.h"
#include "store/format.h"
#include "store/testutil.h"
#include "tenants/resume.h"
#include "tenants/tenant_state.h"

namespace vessand {
namespace {

using catalog::Projection;
using catalog::ProjectionUpdate;
using store::testutil::JSONOf;
using store::testutil::MakeProjection;
using store::testutil::ReadAll;
using store::testutil::TempDir;

ProjectionUpdate put(const std::string& sku, const std::string& title) {
  ProjectionUpdate u;
  static_cast<Projection&>(u) = MakeProjection(sku, title);
  return u;
}

ProjectionUpdate del(const std::string& sku) {
  ProjectionUpdate u;
  u.SKU = sku;
  u.Deleted = true;
  return u;
}

std::unique_ptr<TenantState> deltaState(const TempDir& dir, double deltaMax) {
  return newTenantState("shop", catalog::Schema{},
                        store::NewSnapshotHolder(std::chrono::seconds(30)), dir.File("shop.bin"),
                        store::RealFileOps(), PublishOptions{.deltaMax = deltaMax});
}

// What a whole snapshot of model would serve, as SKU -> JSON text.
using Model = std::map<std::string, std::string>;

// The pair on disk read back as a consumer reads it.
Model onDisk(const std::string& path) {
  Model out;
  auto pair = store::ReadSnapshotPair(path);
  EXPECT_TRUE(pair) << pair.error().Message();
  if (!pair) return out;
  (*pair)->Merged([&](const char* rec, std::string_view json) {
    std::string_view key(rec, store::maxSKULen);
    while (!key.empty() && key.back() == '\0') key.remove_suffix(1);
    out.emplace(key, json);
    return true;
  });
  return out;
}

Model served(TenantState& s, const Model& model, const std::set<std::string>& skus) {
  Model out;
  for (const std::string& sku : skus) {
    if (auto p = s.holder().Get(sku)) out.emplace(sku, JSONOf(*p));
  }
  (void)model;
  return out;
}

TEST(TenantDeltaTest, WritesAfterTheFirstAppendFramesAndServeThePair) {
  TempDir dir;
  auto s = deltaState(dir, 50);
  for (int i = 0; i < 20; ++i) s->upsert(MakeProjection(fmt::format("sku-{:02}", i), "base"));
  ASSERT_FALSE(s->rebuild({}));
  const std::string baseBytes = ReadAll(s->path);
  struct stat st;
  EXPECT_NE(::stat(s->deltaPath().c_str(), &st), 0);  // no delta yet

  ASSERT_FALSE(s->rebuild({put("sku-03", "new"), del("sku-04"), put("new-1", "added")}));
  EXPECT_EQ(ReadAll(s->path), baseBytes);  // the base is not rewritten
  ASSERT_EQ(::stat(s->deltaPath().c_str(), &st), 0);
  EXPECT_EQ(s->holder().Len(), 20);
  EXPECT_EQ(s->holder().Get("sku-03")->Title, "new");
  EXPECT_FALSE(s->holder().Get("sku-04"));
  EXPECT_EQ(s->holder().Get("new-1")->Title, "added");
  EXPECT_EQ(s->holder().Get("sku-05")->Title, "base");
  // A deletion of an SKU nobody serves writes nothing.
  const off_t before = st.st_size;
  ASSERT_FALSE(s->rebuild({del("absent")}));
  ASSERT_EQ(::stat(s->deltaPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, before);
  EXPECT_EQ(s->rebuildCount.load(), 3u);

  Model want = onDisk(s->path);
  EXPECT_EQ(want.size(), 20u);
  EXPECT_EQ(want["sku-03"], JSONOf(MakeProjection("sku-03", "new")));
  EXPECT_FALSE(want.contains("sku-04"));
}

TEST(TenantDeltaTest, CompactionFoldsTheDeltaIntoANewBaseAndKeepsLaterFrames) {
  TempDir dir;
  auto s = deltaState(dir, 10);
  Model model;
  for (int i = 0; i < 50; ++i) {
    Projection p = MakeProjection(fmt::format("sku-{:02}", i), "base");
    s->upsert(p);
    model[p.SKU] = JSONOf(p);
  }
  ASSERT_FALSE(s->rebuild({}));
  std::mt19937 rng(7);
  std::set<std::string> skus;
  for (const auto& [k, v] : model) skus.insert(k);
  int compactions = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string sku = fmt::format("sku-{:02}", rng() % 60);
    skus.insert(sku);
    if (rng() % 4 == 0) {
      ASSERT_FALSE(s->rebuild({del(sku)}));
      model.erase(sku);
    } else {
      const std::string title = fmt::format("v{}", round);
      ASSERT_FALSE(s->rebuild({put(sku, title)}));
      model[sku] = JSONOf(MakeProjection(sku, title));
    }
    if (round % 7 == 0 && s->awaitCompaction()) ++compactions;
    ASSERT_EQ(served(*s, model, skus), model) << "round " << round;
  }
  if (s->awaitCompaction()) ++compactions;
  EXPECT_GT(compactions, 0);
  EXPECT_EQ(onDisk(s->path), model);
  EXPECT_EQ(s->holder().Len(), static_cast<int64_t>(model.size()));
  // The base names the frames it holds.
  auto base = store::ReadSnapshotFile(s->path);
  ASSERT_TRUE(base);
  EXPECT_GT((*base)->DeltaSeq(), 0u);

  // A restart from the pair serves the same and goes on appending.
  s.reset();
  auto again = deltaState(dir, 10);
  auto published = readPublished(again->path, "shop", 1);
  ASSERT_TRUE(published) << published.error().Message();
  again->resume(*std::move(published));
  EXPECT_EQ(served(*again, model, skus), model);
  ASSERT_FALSE(again->rebuild({put("sku-01", "after")}));
  model["sku-01"] = JSONOf(MakeProjection("sku-01", "after"));
  again->awaitCompaction();
  EXPECT_EQ(onDisk(again->path), model);
}

TEST(TenantDeltaTest, AWholeWriteOverALeftDeltaHoldsItsFramesAndRemovesIt) {
  TempDir dir;
  {
    auto s = deltaState(dir, 100);
    s->upsert(MakeProjection("a", "base"));
    ASSERT_FALSE(s->rebuild({}));
    ASSERT_FALSE(s->rebuild({put("a", "delta")}));
  }
  // Started again without the delta, from the source: the stale frame must
  // not apply over the new base.
  auto s = deltaState(dir, 0);
  s->upsert(MakeProjection("a", "source"));
  ASSERT_FALSE(s->rebuild({}));
  struct stat st;
  EXPECT_NE(::stat(s->deltaPath().c_str(), &st), 0);
  EXPECT_EQ(onDisk(s->path)["a"], JSONOf(MakeProjection("a", "source")));
  auto base = store::ReadSnapshotFile(s->path);
  ASSERT_TRUE(base);
  EXPECT_EQ((*base)->DeltaSeq(), 1u);
}

}  // namespace
}  // namespace vessand
