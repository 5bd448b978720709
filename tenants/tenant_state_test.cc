#include "tenants/tenant_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "store/format.h"
#include "store/testutil.h"
#include "tenants/testutil.h"

namespace vessand {
namespace {

using catalog::ProjectionUpdate;
using store::testutil::MakeProjection;
using store::testutil::TempDir;
using testutil::del;
using testutil::put;

struct StateFixture {
  TempDir dir;
  std::unique_ptr<TenantState> state;
  explicit StateFixture(const std::string& tenant = "shop")
      : state(testutil::newTestState(dir.File(tenant + ".bin"), tenant)) {}
  // The SKUs the loaded snapshot answers for, out of candidates.
  std::set<std::string> served(std::initializer_list<std::string> candidates) {
    std::set<std::string> out;
    for (const std::string& sku : candidates) {
      if (state->holder().Get(sku)) out.insert(sku);
    }
    return out;
  }
};

TEST(TenantStateTest, EmptyBatchWritesCurrentItemsAndCounts) {
  StateFixture f;
  ASSERT_FALSE(f.state->rebuild({}));  // no items yet: a snapshot with no records
  EXPECT_EQ(f.state->holder().Len(), 0);
  struct stat st;
  ASSERT_EQ(::stat(f.state->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(store::headerSize));

  f.state->upsert(MakeProjection("b"));
  f.state->upsert(MakeProjection("a", "first"));
  f.state->upsert(MakeProjection("a", "second"));  // replaces
  EXPECT_EQ(f.state->count(), 2);
  // Stored but not yet written: a miss, counted as one.
  EXPECT_FALSE(f.state->get("a"));
  EXPECT_EQ(f.state->probeCount.load(), 1u);
  EXPECT_EQ(f.state->probeMisses.load(), 1u);

  ASSERT_FALSE(f.state->rebuild({}));
  EXPECT_EQ(f.state->rebuildCount.load(), 2u);
  EXPECT_EQ(f.state->holder().Len(), 2);
  auto a = f.state->get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, MakeProjection("a", "second"));
  EXPECT_EQ(f.state->probeCount.load(), 2u);
  EXPECT_EQ(f.state->probeMisses.load(), 1u);
}

TEST(TenantStateTest, BatchAppliesInOrderAndLastUpdateOfAnSKUWins) {
  struct Case {
    const char* name;
    std::vector<ProjectionUpdate> batch;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"delete missing SKU changes nothing", {del("zz")}, {"a", "b"}},
      {"delete then store", {del("a"), put("a")}, {"a", "b"}},
      {"store then delete", {put("c"), del("c")}, {"a", "b"}},
      {"delete and add", {del("b"), put("c")}, {"a", "c"}},
      {"empty SKU without delete is ignored", {put("")}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    f.state->upsert(MakeProjection("a"));
    f.state->upsert(MakeProjection("b"));
    ASSERT_FALSE(f.state->rebuild(c.batch));
    EXPECT_EQ(f.state->count(), static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(f.served({"a", "b", "c", "zz", ""}), c.want);
    EXPECT_EQ(f.state->rebuildCount.load(), 1u);
  }
}

TEST(TenantStateTest, ReplacedItemIsWrittenWithItsNewContent) {
  StateFixture f;
  f.state->upsert(MakeProjection("a", "old"));
  ASSERT_FALSE(f.state->rebuild({put("a", "new")}));
  EXPECT_EQ(f.state->holder().Get("a")->Title, "new");
  EXPECT_EQ(f.state->item("a")->Title, "new");
}

// An SKU the snapshot cannot store (over 32 bytes, or holding a zero byte,
// which would read as another SKU) fails the rebuild before any file is
// touched, and every later one until a batch deletes it.
TEST(TenantStateTest, UnstorableSKUFailsEveryRebuildUntilDeleted) {
  const struct {
    std::string sku;
    const base::Sentinel* why;
    std::string message;
  } cases[] = {
      {std::string(33, 'x'), &store::ErrSKUTooLong, "catalog: SKU longer than 32 bytes"},
      {std::string("good\0", 5), &store::ErrSKUZeroByte, "catalog: SKU holds a zero byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    StateFixture f;
    f.state->upsert(MakeProjection("good"));
    ASSERT_FALSE(f.state->rebuild({}));

    base::Error err = f.state->rebuild({put(c.sku), put("new")});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "append " + c.sku + ": " + c.message);
    EXPECT_TRUE(base::Is(err, *c.why));
    // The batch stays applied; the last good snapshot keeps serving.
    EXPECT_EQ(f.state->count(), 3);
    EXPECT_EQ(f.served({"good", "new"}), std::set<std::string>{"good"});
    EXPECT_EQ(f.state->holder().Len(), 1);
    EXPECT_FALSE(std::filesystem::exists(f.state->path + ".tmp"));
    EXPECT_TRUE(base::Is(f.state->rebuild({}), *c.why));
    EXPECT_EQ(f.state->rebuildCount.load(), 3u);  // failed rebuilds count too

    ASSERT_FALSE(f.state->rebuild({del(c.sku)}));
    EXPECT_EQ(f.served({"good", "new"}), (std::set<std::string>{"good", "new"}));
    EXPECT_EQ(f.state->holder().Len(), 2);
  }
}

// A catalog loaded in one piece is the catalog its upserts one by one would
// make, into an empty map and into one that has items already, an SKU too
// long to store included.
TEST(TenantStateTest, UpsertAllIsUpsertsInOrder) {
  const std::string longSKU(33, 'x');
  auto entries = [&] {
    std::vector<ItemMap::Entry> out;
    for (const auto& [sku, title] : std::vector<std::pair<std::string, std::string>>{
             {"c", "1"}, {"a", "2"}, {longSKU, "3"}, {"c", "4"}, {"b", "5"}}) {
      out.push_back({sku, encodeItem(MakeProjection(sku, title))});
    }
    return out;
  };
  for (const bool prefilled : {false, true}) {
    SCOPED_TRACE(prefilled ? "into a map with items" : "into an empty map");
    StateFixture f;
    if (prefilled) {
      f.state->upsert(MakeProjection("a", "old"));
      f.state->upsert(MakeProjection("d", "kept"));
    }
    f.state->upsertAll(entries());
    EXPECT_EQ(f.state->count(), prefilled ? 5 : 4);
    EXPECT_EQ(f.state->item("c")->Title, "4");
    EXPECT_EQ(f.state->item("a")->Title, "2");
    EXPECT_TRUE(base::Is(f.state->rebuild({}), store::ErrSKUTooLong));
    ASSERT_FALSE(f.state->rebuild({del(longSKU)}));
    const std::set<std::string> want = prefilled ? std::set<std::string>{"a", "b", "c", "d"}
                                                 : std::set<std::string>{"a", "b", "c"};
    EXPECT_EQ(f.served({"a", "b", "c", "d"}), want);
  }
}

TEST(TenantStateTest, WriteAndReloadErrorsNameThePathAndKeepTheirCause) {
  {
    const std::string tenant(33, 't');
    StateFixture f(tenant);
    base::Error err = f.state->rebuild({});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "snapshot write " + f.state->path + ": catalog: tenant name longer than 32 bytes");
    EXPECT_TRUE(base::Is(err, store::ErrTenantTooLong));
    EXPECT_EQ(f.state->rebuildCount.load(), 1u);
  }
  {
    // A file where the directory should be: the system's error, kept.
    TempDir dir;
    store::testutil::WriteFileBytes(dir.File("blocker"), "x");
    TenantState state("shop", catalog::Schema{}, store::NewSnapshotHolder(std::chrono::seconds(30)),
                      dir.File("blocker/shop.bin"));
    base::Error err = state.rebuild({});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("snapshot write " + state.path + ": ", 0), 0u) << err.Message();
    EXPECT_NE(err.Errno(), 0) << err.Message();
  }
}

// Ops whose directory sync fails while failSync is set.
class FailingDirSyncOps final : public store::ForwardingFileOps {
 public:
  bool failSync = false;
  base::Error SyncDir(const std::string& dir) override {
    if (failSync) return base::Error::Sys("sync directory", dir, EIO);
    return ForwardingFileOps::SyncDir(dir);
  }
};

// A write whose directory sync fails has renamed its file into place, but
// publishes nothing: the rebuild fails as not durable, the holder keeps
// serving the snapshot before it, the batch's SKUs are pending for the
// probe (not missing), and the next rebuild publishes the map as it
// stands, byte for byte what a clean write of the same items gives.
TEST(TenantStateTest, AFailedDirectorySyncPublishesNothing) {
  TempDir dir;
  FailingDirSyncOps ops;
  TenantState state("shop", catalog::Schema{}, store::NewSnapshotHolder(std::chrono::seconds(30)),
                    dir.File("shop.bin"), ops);
  state.upsert(MakeProjection("a", "old"));
  ASSERT_FALSE(state.rebuild({}));

  ops.failSync = true;
  base::Error err = state.rebuild({put("a", "new"), put("b")});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, store::ErrNotDurable)) << err.Message();
  EXPECT_EQ(err.Message().rfind("snapshot write " + state.path + ": ", 0), 0u) << err.Message();
  EXPECT_EQ(state.holder().Get("a")->Title, "old");
  bool pending = false;
  EXPECT_FALSE(state.get("b", &pending));
  EXPECT_TRUE(pending);
  EXPECT_EQ(state.probeMisses.load(), 0u);
  TenantSample sample;
  state.metrics.Read(sample);
  EXPECT_EQ(sample.snapshotWrites, 1u);
  EXPECT_EQ(sample.snapshotWriteFailures, 1u);

  ops.failSync = false;
  ASSERT_FALSE(state.rebuild({}));
  EXPECT_EQ(state.holder().Get("a")->Title, "new");
  EXPECT_TRUE(state.holder().Get("b"));

  StateFixture clean;
  clean.state->upsert(MakeProjection("a", "new"));
  clean.state->upsert(MakeProjection("b"));
  ASSERT_FALSE(clean.state->rebuild({}));
  EXPECT_EQ(store::testutil::ReadAll(state.path), store::testutil::ReadAll(clean.state->path));
}

TEST(TenantStateTest, SampleDrawsDistinctSKUsAndNeverDrawsWhenItNeedNot) {
  StateFixture f;
  catalog::Rng first(1);
  EXPECT_TRUE(f.state->sample(first, 5).empty());  // empty map
  for (int i = 0; i < 10; ++i) f.state->upsert(MakeProjection("s" + std::to_string(i)));

  struct Case {
    int64_t n;
    size_t want;
    bool draws;
  };
  const Case cases[] = {{-3, 0, false}, {0, 0, false},   {4, 4, true},
                        {9, 9, true},   {10, 10, false}, {50, 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    catalog::Rng rng(7), fresh(7);
    std::vector<std::string> got = f.state->sample(rng, c.n);
    EXPECT_EQ(got.size(), c.want);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());  // distinct
    EXPECT_EQ(rng.Next() != fresh.Next(), c.draws);
  }
  // One seed, one item set: one sample.
  catalog::Rng r1(99), r2(99);
  EXPECT_EQ(f.state->sample(r1, 5), f.state->sample(r2, 5));
}

// Positions drawn with seed over n items, as sample draws them.
std::vector<int64_t> drawnPositions(int64_t seed, int64_t n, int64_t k) {
  catalog::Rng rng(seed);
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  while (static_cast<int64_t>(out.size()) < k) {
    int64_t pos = rng.Intn(n);
    if (seen.insert(pos).second) out.push_back(pos);
  }
  return out;
}

// A draw names the SKU at that position in SKU order, whether the map just
// changed (no write since) or was just written.
TEST(TenantStateTest, SampleNamesTheSKUAtEachDrawnPositionInSKUOrder) {
  StateFixture f;
  std::vector<std::string> skus;
  for (int i = 0; i < 40; ++i) skus.push_back(fmt::format("k{:03d}", (i * 7) % 40));
  const struct {
    const char* name;
    std::function<void(StateFixture&)> change;
    std::vector<std::string> inOrder;  // the map's SKUs after it
  } steps[] = {
      {"filled, never written",
       [&](StateFixture& s) {
         for (const std::string& sku : skus) s.state->upsert(MakeProjection(sku));
       },
       {}},
      {"written", [](StateFixture& s) { ASSERT_FALSE(s.state->rebuild({})); }, {}},
      {"one added since the write",
       [](StateFixture& s) { s.state->upsert(MakeProjection("k0205")); },
       {"k0205"}},
      {"one deleted and written",
       [](StateFixture& s) { ASSERT_FALSE(s.state->rebuild({del("k010")})); },
       {"-k010"}},
  };
  std::set<std::string> current;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(f);
    if (current.empty()) current.insert(skus.begin(), skus.end());
    for (const std::string& c : step.inOrder) {
      if (c.starts_with("-")) {
        current.erase(c.substr(1));
      } else {
        current.insert(c);
      }
    }
    const std::vector<std::string> ordered(current.begin(), current.end());
    for (int64_t seed : {1, 2, 3}) {
      catalog::Rng rng(seed);
      std::vector<std::string> want;
      for (int64_t pos : drawnPositions(seed, static_cast<int64_t>(ordered.size()), 6))
        want.push_back(ordered[pos]);
      EXPECT_EQ(f.state->sample(rng, 6), want) << "seed " << seed;
    }
  }
}

// Samples beside rebuilds that add and delete SKUs: every SKU drawn is one
// the map held, never a dangling key (the sanitizer builds check the memory).
TEST(TenantStateTest, SamplesBesideRebuildsThatChangeTheKeys) {
  StateFixture f;
  for (int i = 0; i < 200; ++i) f.state->upsert(MakeProjection(fmt::format("keep{:03d}", i)));
  ASSERT_FALSE(f.state->rebuild({}));
  std::atomic<bool> done{false};
  std::vector<std::thread> samplers;
  for (int t = 0; t < 3; ++t) {
    samplers.emplace_back([&, t] {
      for (int64_t seed = t; !done; seed += 3) {
        catalog::Rng rng(seed);
        for (const std::string& sku : f.state->sample(rng, 8)) {
          ASSERT_TRUE(sku.starts_with("keep") || sku.starts_with("tmp")) << sku;
        }
        // The read lock favours readers: leave the writer a gap.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    const std::string tmp = fmt::format("tmp{:03d}", i);
    ASSERT_FALSE(f.state->rebuild({put(tmp)}));
    f.state->upsert(MakeProjection(tmp + "x"));
    ASSERT_FALSE(f.state->rebuild({del(tmp), del(tmp + "x")}));
  }
  done = true;
  for (auto& th : samplers) th.join();
  EXPECT_EQ(f.state->count(), 200);
}

// A lookup of a drawn SKU while batches add and remove SKUs finds it or is
// pending (added by a batch whose snapshot is still being written, or
// removed since it was drawn): never a miss, as nothing is missing.
TEST(TenantStateTest, LookupsBesideRebuildsAreHitsOrPendingNeverMisses) {
  StateFixture f;
  for (int i = 0; i < 200; ++i) f.state->upsert(MakeProjection(fmt::format("keep{:03d}", i)));
  ASSERT_FALSE(f.state->rebuild({}));
  std::atomic<bool> done{false};
  std::vector<std::thread> probers;
  for (int t = 0; t < 3; ++t) {
    probers.emplace_back([&, t] {
      for (int64_t seed = t; !done; seed += 3) {
        catalog::Rng rng(seed);
        for (const std::string& sku : f.state->sample(rng, 16)) (void)f.state->get(sku);
        // The read lock favours readers: leave the writer a gap.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    std::vector<ProjectionUpdate> added;
    for (int k = 0; k < 20; ++k) added.push_back(put(fmt::format("tmp{:03d}-{:02d}", i, k)));
    ASSERT_FALSE(f.state->rebuild(added));
    std::vector<ProjectionUpdate> removed;
    for (const ProjectionUpdate& u : added) removed.push_back(del(u.SKU));
    ASSERT_FALSE(f.state->rebuild(removed));
  }
  done = true;
  for (auto& th : probers) th.join();
  EXPECT_GT(f.state->probeCount.load(), 0u);
  EXPECT_EQ(f.state->probeMisses.load(), 0u) << f.state->probePending.load() << " pending";
}

// Rebuilds of one tenant from several threads: whichever finishes last must
// have loaded the newest list, so the snapshot ends up holding every item.
TEST(TenantStateTest, ConcurrentRebuildsNeverLeaveAnOlderListLoaded) {
  StateFixture f;
  for (int i = 0; i < 2000; ++i) f.state->upsert(MakeProjection("base" + std::to_string(i)));
  constexpr int perThread = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < perThread; ++i) {
        base::Error err =
            f.state->rebuild({put("t" + std::to_string(t) + "-" + std::to_string(i))});
        EXPECT_FALSE(err) << err.Message();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.state->holder().Len(), f.state->count());
  EXPECT_EQ(f.state->count(), 2000 + 3 * perThread);
  EXPECT_EQ(f.state->rebuildCount.load(), 3u * perThread);
}

}  // namespace
}  // namespace vessand
