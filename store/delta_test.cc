// Tests of the delta beside a base: frames encoded and read back, the
// pair served as one catalog, and the writer's appends and replacements.
#include "store/delta.h"

#include <gtest/gtest.h>

#include "store/delta_file.h"
#include "store/testutil.h"

namespace store {
namespace {

using testutil::JSONOf;
using testutil::MakeProjection;
using testutil::TempDir;

TEST(DeltaTest, PairServesDeltaOverBase) {
  TempDir dir;
  SnapshotWriter w = NewSnapshotWriter().WithTenant("shop");
  for (const char* sku : {"a", "b", "c"}) ASSERT_FALSE(w.Append(MakeProjection(sku, "base")));
  base::Result<std::string> path = w.Write(dir.Path(), "shop.bin");
  ASSERT_TRUE(path);
  const std::string newB = JSONOf(MakeProjection("b", "delta"));
  const std::string newD = JSONOf(MakeProjection("d", "delta"));
  std::vector<DeltaChange> first = {{"a", std::nullopt}, {"b", newB}};
  std::vector<DeltaChange> second = {{"d", newD}};
  base::Result<std::string> f1 = EncodeDeltaFrame(1, "shop", first);
  base::Result<std::string> f2 = EncodeDeltaFrame(2, "shop", second);
  ASSERT_TRUE(f1 && f2);
  DeltaFile df(RealFileOps(), DeltaPathFor(*path), 0);
  ASSERT_FALSE(df.Append(*f1));
  ASSERT_FALSE(df.Append(*f2));

  base::Result<std::shared_ptr<SnapshotReader>> pair = ReadSnapshotPair(*path);
  ASSERT_TRUE(pair) << pair.error().Message();
  const SnapshotReader& r = **pair;
  EXPECT_NE(r.Base(), nullptr);
  EXPECT_EQ(r.Len(), 3);
  EXPECT_FALSE(r.GetJSON("a"));
  EXPECT_EQ(r.GetJSON("b"), newB);
  EXPECT_EQ(r.Get("c")->Title, "base");
  EXPECT_EQ(r.GetJSON("d"), newD);
  EXPECT_EQ(r.DeltaSeq(), 2u);
  std::vector<std::string> seen;
  r.Merged([&](const char*, std::string_view json) {
    seen.emplace_back(json);
    return true;
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], newB);
  EXPECT_EQ(seen[2], newD);
}

}  // namespace
}  // namespace store
