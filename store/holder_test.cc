#include "store/holder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/delta.h"
#include "store/file_ops.h"
#include "store/holder_internal.h"
#include "store/read_section.h"
#include "store/reader_internal.h"
#include "store/testutil.h"
#include "store/writer.h"

namespace store {
namespace {

using namespace std::chrono_literals;
using catalog::Projection;
using internal::HolderAccess;
using testutil::MakeProjection;
using testutil::TempDir;

// Snapshot bytes kept in memory, and readers over them whose closes are
// recorded, numbered in creation order from 1.
class Readers {
 public:
  // Every reader answers "A" with its own number as the title.
  std::unique_ptr<SnapshotReader> Make(base::Error closeErr = {}) {
    std::lock_guard lock(mu);
    const int id = static_cast<int>(bytes.size()) + 1;
    SnapshotWriter w = NewSnapshotWriter();
    EXPECT_FALSE(w.Append(MakeProjection("A", std::to_string(id))));
    base::Result<std::string> path = w.Write(dir.Path(), "t.bin");
    EXPECT_TRUE(path);
    bytes.push_back(testutil::ReadAll(*path));
    base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(bytes.back());
    EXPECT_TRUE(r);
    internal::ReaderAccess::SetCloser(**r, [this, id, closeErr] {
      std::lock_guard lock(mu);
      closed.push_back(id);
      return closeErr;
    });
    return std::move(*r);
  }
  std::vector<int> Closed() {
    std::lock_guard lock(mu);
    return closed;
  }

 private:
  TempDir dir;
  std::mutex mu;
  std::deque<std::string> bytes;
  std::vector<int> closed;
};

std::string titleOf(const SnapshotHolder& h) {
  std::optional<Projection> p = h.Get("A");
  return p ? p->Title : "<miss>";
}

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> ns{1'000'000'000};
  void Advance(base::Duration d) { ns += d.count(); }
  SnapshotHolder::NowFunc Func() {
    return [this] { return SnapshotHolder::Clock::time_point(base::Duration(ns.load())); };
  }
};

TEST(SnapshotHolder, GraceAndSweepInterval) {
  struct Case {
    base::Duration grace, wantGrace, wantInterval;
  };
  const Case cases[] = {
      {0s, 30s, 7500ms}, {-1s, 30s, 7500ms},    {20ms, 20ms, 10ms},
      {1s, 1s, 250ms},   {41ms, 41ms, 10250us}, {1ns, 1ns, 10ms},
  };
  for (const Case& c : cases) {
    SnapshotHolder h(c.grace);
    EXPECT_EQ(h.DrainGrace(), c.wantGrace) << c.grace.count();
    EXPECT_EQ(h.SweepInterval(), c.wantInterval) << c.grace.count();
  }
  EXPECT_EQ(NewSnapshotHolder(0s)->DrainGrace(), DefaultDrainGrace);
}

TEST(SnapshotHolder, EmptyHolderMisses) {
  SnapshotHolder h(1s);
  EXPECT_FALSE(h.Get("A"));
  EXPECT_EQ(h.Len(), 0);
  EXPECT_EQ(h.DrainCount(), 0);
  EXPECT_FALSE(h.Close());
}

TEST(SnapshotHolder, DisplacedReadersCloseAfterTheirOwnExpiryOldestFirst) {
  Readers readers;
  FakeClock clock;
  std::unique_ptr<SnapshotHolder> h =
      HolderAccess::WithClock(1h, clock.Func());  // the sweep thread never ticks here

  h->Set(readers.Make());  // 1: nothing queued
  EXPECT_EQ(h->DrainCount(), 0);
  h->Set(readers.Make());  // 2: queues 1, expiring at +1h
  clock.Advance(10min);
  h->Set(readers.Make());  // 3: queues 2, expiring at +1h10m
  EXPECT_EQ(h->DrainCount(), 2);
  EXPECT_EQ(titleOf(*h), "3");
  EXPECT_EQ(h->Len(), 1);

  clock.Advance(50min - 1ns);
  HolderAccess::ReapNow(*h);
  EXPECT_TRUE(readers.Closed().empty());
  clock.Advance(1ns);  // exactly at 1's expiry
  HolderAccess::ReapNow(*h);
  EXPECT_EQ(readers.Closed(), std::vector<int>{1});
  EXPECT_EQ(h->DrainCount(), 1);
  clock.Advance(10min);
  HolderAccess::ReapNow(*h);
  EXPECT_EQ(readers.Closed(), (std::vector<int>{1, 2}));
  EXPECT_EQ(titleOf(*h), "3");

  // Several due at once close in displacement order.
  h->Set(readers.Make());
  h->Set(readers.Make());
  h->Set(readers.Make());
  clock.Advance(2h);
  HolderAccess::ReapNow(*h);
  EXPECT_EQ(readers.Closed(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(titleOf(*h), "6");
}

TEST(SnapshotHolder, TheSweepThreadClosesADisplacedReaderAfterTheGrace) {
  Readers readers;
  constexpr base::Duration grace = 40ms;
  SnapshotHolder h(grace);
  h.Set(readers.Make());
  const auto displaced = std::chrono::steady_clock::now();
  h.Set(readers.Make());
  EXPECT_EQ(h.DrainCount(), 1);
  while (readers.Closed().empty() && std::chrono::steady_clock::now() - displaced < 10s) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - displaced, grace);
  EXPECT_EQ(readers.Closed(), std::vector<int>{1});
  EXPECT_EQ(h.DrainCount(), 0);
  EXPECT_EQ(titleOf(h), "2");
}

// Every holder is swept on its own cadence by one thread of the process, so
// a process with many tenants does not need a thread per tenant.
TEST(SnapshotHolder, HoldersShareOneSweepThreadAndKeepTheirOwnGrace) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  // The first holder starts the sweep thread (and a sanitizer's runtime may
  // start one of its own with the first thread); no further holder adds any.
  std::vector<std::unique_ptr<SnapshotHolder>> many;
  many.push_back(NewSnapshotHolder(1h));
  const auto before = threads();
  for (int i = 0; i < 64; ++i) many.push_back(NewSnapshotHolder(1h));
  EXPECT_EQ(threads(), before);

  Readers readers;
  const base::Duration graces[] = {20ms, 45ms, 90ms};
  std::vector<std::unique_ptr<SnapshotHolder>> holders;
  std::vector<std::chrono::steady_clock::time_point> displaced;
  for (base::Duration g : graces) {
    holders.push_back(NewSnapshotHolder(g));
    holders.back()->Set(readers.Make());  // readers 1, 3, 5 are displaced
    displaced.push_back(std::chrono::steady_clock::now());
    holders.back()->Set(readers.Make());
  }
  const auto start = std::chrono::steady_clock::now();
  while (readers.Closed().size() < 3 && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(1ms);
    for (size_t i = 0; i < holders.size(); ++i) {
      // Still open before its own grace has passed.
      if (std::chrono::steady_clock::now() - displaced[i] < graces[i]) {
        EXPECT_EQ(holders[i]->DrainCount(), 1) << graces[i].count();
      }
    }
  }
  std::vector<int> closed = readers.Closed();
  std::sort(closed.begin(), closed.end());  // holders do not wait for each other
  EXPECT_EQ(closed, (std::vector<int>{1, 3, 5}));
  for (size_t i = 0; i < holders.size(); ++i)
    EXPECT_EQ(titleOf(*holders[i]), std::to_string(2 * i + 2));
  EXPECT_EQ(threads(), before);
}

// A lookup that is still running keeps its reader mapped, however far the
// clock has moved: the sweep, Close and the destructor each wait for it.
TEST(SnapshotHolder, ReclaimWaitsForLookupsStillRunning) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<SnapshotHolder>&)> reclaim;
    std::vector<int> wantClosed;
  };
  const Case cases[] = {
      {"sweep", [](auto& h) { HolderAccess::ReapNow(*h); }, {1}},
      {"close", [](auto& h) { (void)h->Close(); }, {2, 1}},
      {"destroy", [](auto& h) { h.reset(); }, {2, 1}},
  };
  for (const Case& c : cases) {
    Readers readers;
    FakeClock clock;
    auto h = HolderAccess::WithClock(1h, clock.Func());
    h->Set(readers.Make());
    h->Set(readers.Make());  // queues 1

    std::optional<ReadSection> lookup;
    lookup.emplace();  // a lookup that began before the reclaim and is slow
    clock.Advance(2h);
    std::atomic<bool> done{false};
    std::jthread reclaimer([&] {
      c.reclaim(h);
      done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << c.name;
    EXPECT_TRUE(readers.Closed().empty()) << c.name;

    lookup.reset();
    reclaimer.join();
    EXPECT_EQ(readers.Closed(), c.wantClosed) << c.name;
  }
}

TEST(SnapshotHolder, FailedReloadKeepsTheCurrentReader) {
  TempDir dir;
  SnapshotWriter w = NewSnapshotWriter().WithTenant("shop");
  ASSERT_FALSE(w.Append(MakeProjection("A", "on disk")));
  base::Result<std::string> path = w.Write(dir.Path(), "t.bin");
  ASSERT_TRUE(path);
  testutil::WriteFileBytes(dir.File("junk.bin"), std::string(100, 'j'));

  SnapshotHolder h(1h);
  ASSERT_FALSE(h.Open(*path));
  EXPECT_EQ(h.DrainCount(), 0);  // the first load queues nothing

  base::Error err = h.Reload(dir.File("missing.bin"));
  EXPECT_TRUE(base::IsErrno(err, ENOENT)) << err.Message();
  EXPECT_TRUE(base::Is(h.Reload(dir.File("junk.bin")), ErrSnapshotMagic));
  EXPECT_EQ(titleOf(h), "on disk");
  EXPECT_EQ(h.DrainCount(), 0);

  ASSERT_FALSE(h.Reload(*path));
  EXPECT_EQ(h.DrainCount(), 1);
  EXPECT_EQ(titleOf(h), "on disk");
}

TEST(SnapshotHolder, CloseClosesCurrentAndQueuedOnce) {
  Readers readers;
  SnapshotHolder h(1h);
  h.Set(readers.Make());
  h.Set(readers.Make());
  h.Set(readers.Make());
  EXPECT_FALSE(h.Close());
  EXPECT_EQ(readers.Closed(), (std::vector<int>{3, 1, 2}));  // current first
  EXPECT_EQ(h.DrainCount(), 0);
  EXPECT_FALSE(h.Get("A"));
  EXPECT_EQ(h.Len(), 0);
  EXPECT_FALSE(h.Close());
  EXPECT_EQ(readers.Closed().size(), 3u);
}

TEST(SnapshotHolder, CloseReportsTheFirstErrorAndStillClosesEverything) {
  struct Case {
    const char* name;
    const char* errs[3];  // closer errors of readers 1..3 ("" = none); 3 is current
    const char* want;
  };
  const Case cases[] = {
      {"current first", {"", "queued 2", "current"}, "current"},
      {"then list order", {"", "queued 2", ""}, "queued 2"},
      {"older before newer", {"queued 1", "queued 2", ""}, "queued 1"},
      {"none", {"", "", ""}, ""},
  };
  for (const Case& c : cases) {
    Readers readers;
    SnapshotHolder h(1h);
    for (const char* e : c.errs) h.Set(readers.Make(*e ? base::Error::New(e) : base::Error()));
    EXPECT_EQ(h.Close().Message(), c.want) << c.name;
    EXPECT_EQ(readers.Closed().size(), 3u) << c.name;
  }
}

TEST(SnapshotHolder, DestructionClosesEverythingItOwns) {
  Readers readers;
  {
    SnapshotHolder h(1h);
    h.Set(readers.Make());
    h.Set(readers.Make());
  }
  EXPECT_EQ(readers.Closed(), (std::vector<int>{2, 1}));
  {
    // A reader installed after Close is released by the destructor.
    SnapshotHolder h(1h);
    EXPECT_FALSE(h.Close());
    h.Set(readers.Make());
  }
  EXPECT_EQ(readers.Closed().size(), 3u);
}

// Lookups keep running on several threads while another thread swaps in new
// mapped snapshots every few milliseconds and the sweep unmaps displaced ones.
// A lookup must always find a complete snapshot (old or new): one that was
// closed under it would fault or answer wrongly. Each reader is closed once.
TEST(SnapshotHolder, LookupsDuringSwapsAlwaysSeeACompleteSnapshot) {
  TempDir dir;
  constexpr int files = 4, skus = 64;
  std::vector<std::string> paths;
  for (int f = 0; f < files; ++f) {
    SnapshotWriter w = NewSnapshotWriter();
    for (int i = 0; i < skus; ++i) {
      ASSERT_FALSE(w.Append(MakeProjection(fmt::format("S{:03d}", i), fmt::format("gen{}", f))));
    }
    base::Result<std::string> path = w.Write(dir.Path(), fmt::format("t{}.bin", f));
    ASSERT_TRUE(path);
    paths.push_back(*path);
  }

  std::mutex mu;
  std::vector<int> closes;  // per reader, guarded by mu
  SnapshotHolder h(150ms);
  auto install = [&](int n) {
    base::Result<SnapshotBytes> b = loadSnapshotBytes(paths[n % files]);
    ASSERT_TRUE(b);
    base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(b->data);
    ASSERT_TRUE(r);
    {
      std::lock_guard lock(mu);
      closes.push_back(0);
    }
    internal::ReaderAccess::SetCloser(**r, [&, n, unmap = std::move(b->closer)] {
      std::lock_guard lock(mu);
      ++closes[n];
      return unmap();
    });
    h.Set(std::move(*r));
  };
  install(0);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> lookups{0}, bad{0};
  std::vector<std::jthread> lookers;
  for (int t = 0; t < 3; ++t) {
    lookers.emplace_back([&, t] {
      for (int i = t; !stop.load(std::memory_order_relaxed); ++i) {
        const std::string sku = fmt::format("S{:03d}", i % skus);
        std::optional<Projection> p = h.Get(sku);
        if (!p || p->SKU != sku || p->ID != "id-" + sku || p->Title.substr(0, 3) != "gen" ||
            h.Len() != skus) {
          bad.fetch_add(1);
        }
        lookups.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  int installed = 1;
  const auto until = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < until) {
    install(installed++);
    std::this_thread::sleep_for(3ms);
  }
  stop = true;
  lookers.clear();  // joins
  {
    std::lock_guard lock(mu);
    int reaped = 0;
    for (int c : closes) reaped += c;
    EXPECT_GT(reaped, 0) << "the sweep closed nothing during the run";
  }
  EXPECT_FALSE(h.Close());

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(lookups.load(), 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(static_cast<int>(closes.size()), installed);
  for (int n = 0; n < installed; ++n) EXPECT_EQ(closes[n], 1) << "reader " << n;
}

// A catalog whose every state v sets each SKU to version v, except those
// deleted by then, published as a layered view over a shared base (a base
// holding an earlier state, the view's delta all of state v) or, on a
// compaction, as a new base alone. Readers look up through the holder and
// pin readers to walk them whole, while the displaced views and bases are
// reclaimed within a millisecond. A pinned reader serves one state whole;
// a lookup never sees an older state than one its thread saw before, nor a
// deleted SKU come back. Every base is mapped (a reader left on an
// unmapped one faults) and is closed once, after the views over it.
TEST(SnapshotHolder, LayeredViewsOverSharedBasesServeOneStateEach) {
  TempDir dir;
  constexpr int skus = 16, rounds = 480, compactEvery = 8, readerThreads = 10;
  // SKU i is deleted from state goneFrom[i] on (0: never).
  std::vector<int> goneFrom(skus, 0);
  goneFrom[3] = 40;
  goneFrom[7] = 100;
  goneFrom[11] = 250;
  goneFrom[12] = 250;
  auto skuOf = [](int i) { return fmt::format("S{:02d}", i); };
  auto present = [&](int i, int v) { return goneFrom[i] == 0 || v < goneFrom[i]; };
  auto liveIn = [&](int v) {
    int n = 0;
    for (int i = 0; i < skus; ++i) n += present(i, v) ? 1 : 0;
    return n;
  };
  auto jsonOf = [&](int i, int v) {
    return testutil::JSONOf(MakeProjection(skuOf(i), fmt::format("v{}", v)));
  };

  class Items final : public OrderedProjections {
   public:
    explicit Items(std::map<std::string, std::string> m) : m(std::move(m)) {}
    size_t Count() const override { return m.size(); }
    size_t BlobBytes() const override {
      size_t n = 0;
      for (const auto& [sku, json] : m) n += json.size();
      return n;
    }
    void ForEach(
        const std::function<void(std::string_view, std::string_view)>& visit) const override {
      for (const auto& [sku, json] : m) visit(sku, json);
    }

   private:
    std::map<std::string, std::string> m;
  };
  // The bases need no durability here.
  class NoSyncOps final : public ForwardingFileOps {
   public:
    base::Error Fsync(int, std::string_view) override { return {}; }
    base::Error SyncDir(const std::string&) override { return {}; }
  } ops;

  std::mutex mu;
  std::vector<int> closes;  // per base, guarded by mu
  // The base of state v, mapped, holding every frame to v.
  auto baseOf = [&](int v) -> std::shared_ptr<SnapshotReader> {
    std::map<std::string, std::string> m;
    for (int i = 0; i < skus; ++i) {
      if (present(i, v)) m[skuOf(i)] = jsonOf(i, v);
    }
    base::Result<std::string> path =
        WriteOrderedSnapshot(ops, "t", Items(std::move(m)), dir.Path(),
                             fmt::format("base-{}.bin", v), {}, static_cast<uint64_t>(v));
    EXPECT_TRUE(path);
    if (!path) return nullptr;
    base::Result<SnapshotBytes> b = loadSnapshotBytes(*path);
    EXPECT_TRUE(b);
    base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(b->data);
    EXPECT_TRUE(r);
    std::lock_guard lock(mu);
    const size_t n = closes.size();
    closes.push_back(0);
    internal::ReaderAccess::SetCloser(**r, [&, n, unmap = std::move(b->closer)] {
      std::lock_guard lock(mu);
      ++closes[n];
      return unmap();
    });
    return std::shared_ptr<SnapshotReader>(std::move(*r));
  };
  // State v over base as a view: every SKU's change, deletions included,
  // of those the base no longer holds too.
  auto viewOf = [&](const std::shared_ptr<SnapshotReader>& base,
                    int v) -> std::shared_ptr<SnapshotReader> {
    std::vector<std::string> names, texts(skus);
    std::vector<DeltaChange> changes;
    for (int i = 0; i < skus; ++i) {
      if (present(i, v)) texts[i] = jsonOf(i, v);
    }
    names.reserve(skus);
    for (int i = 0; i < skus; ++i) {
      names.push_back(skuOf(i));
      changes.push_back(
          {names.back(), present(i, v) ? std::optional<std::string_view>(texts[i]) : std::nullopt});
    }
    base::Result<std::string> image = EncodeDeltaImage("t", changes);
    EXPECT_TRUE(image);
    if (!image) return nullptr;
    base::Result<std::unique_ptr<SnapshotReader>> view =
        NewLayeredReader(base, std::move(*image), {static_cast<uint64_t>(v), 1, 0});
    EXPECT_TRUE(view);
    return view ? std::shared_ptr<SnapshotReader>(std::move(*view)) : nullptr;
  };

  SnapshotHolder h(1ms);
  std::shared_ptr<SnapshotReader> base = baseOf(1);
  ASSERT_TRUE(base);
  h.Set(base);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> lookups{0}, walks{0}, bad{0};
  std::string firstBad;  // guarded by mu
  auto fail = [&](std::string what) {
    if (bad.fetch_add(1) == 0) {
      std::lock_guard lock(mu);
      firstBad = std::move(what);
    }
  };
  auto versionOf = [](const catalog::Projection& p) {
    return p.Title.size() > 1 && p.Title[0] == 'v' ? std::stoi(p.Title.substr(1)) : -1;
  };
  std::vector<std::jthread> lookers;
  for (int t = 0; t < readerThreads; ++t) {
    lookers.emplace_back([&, t] {
      int newest = 1;  // the newest state this thread has seen
      std::vector<bool> gone(skus, false);
      std::shared_ptr<const SnapshotReader> pinned;  // kept to the next walk
      // One SKU's answer from some state at least as new as newest.
      auto seen = [&](int i, const std::optional<catalog::Projection>& p, const char* how) {
        if (!p) {
          if (goneFrom[i] == 0) fail(fmt::format("{} {}: a miss", how, skuOf(i)));
          gone[i] = true;
          newest = std::max(newest, goneFrom[i]);
          return;
        }
        const int v = versionOf(*p);
        if (p->SKU != skuOf(i) || v < newest || !present(i, v) || gone[i]) {
          fail(fmt::format("{} {}: state {} ({}) after state {}{}", how, skuOf(i), v, p->SKU,
                           newest, gone[i] ? ", deleted before" : ""));
        }
        newest = std::max(newest, v);
      };
      for (int n = t; !stop.load(std::memory_order_relaxed); ++n) {
        const int i = n % skus;
        switch (n % 4) {
          case 0:
            seen(i, h.Get(skuOf(i)), "Get");
            break;
          case 1: {
            std::optional<std::string> json;
            {
              ReadSection section;
              std::optional<std::string_view> j = h.GetJSON(skuOf(i));
              if (j) json.emplace(*j);
            }
            std::optional<catalog::Projection> p;
            if (json) {
              base::Result<catalog::Projection> d = catalog::DecodeProjection(*json);
              if (!d) fail(fmt::format("GetJSON {}: {}", skuOf(i), d.error().Message()));
              if (d) p = std::move(*d);
            }
            seen(i, p, "GetJSON");
            break;
          }
          case 2: {
            const int64_t len = h.Len();
            if (len > liveIn(newest) || len < liveIn(rounds)) {
              fail(fmt::format("Len {} after state {}", len, newest));
            }
            break;
          }
          case 3: {
            pinned = h.Pin();
            if (!pinned) {
              fail("an empty holder");
              break;
            }
            const int v = static_cast<int>(pinned->DeltaSeq());
            int count = 0;
            pinned->Merged([&](const char* rec, std::string_view json) {
              base::Result<catalog::Projection> p = catalog::DecodeProjection(json);
              std::string_view key(rec, maxSKULen);
              while (!key.empty() && key.back() == '\0') key.remove_suffix(1);
              int k = -1;
              for (int c = 0; c < skus; ++c) {
                if (key == skuOf(c)) k = c;
              }
              if (!p || versionOf(*p) != v || k < 0 || !present(k, v) || p->SKU != key) {
                fail(fmt::format("walk of state {}: {} holds {}", v, key,
                                 p ? p->Title : std::string("no projection")));
              }
              ++count;
              return true;
            });
            if (count != liveIn(v) || pinned->Len() != count) {
              fail(fmt::format("walk of state {}: {} SKUs, Len {}, {} live", v, count,
                               pinned->Len(), liveIn(v)));
            }
            for (int k = 0; k < skus; ++k) {
              const std::optional<catalog::Projection> p = pinned->Get(skuOf(k));
              if (p.has_value() != present(k, v) || (p && versionOf(*p) != v)) {
                fail(fmt::format("pinned state {}: {} holds {}", v, skuOf(k),
                                 p ? p->Title : std::string("nothing")));
              }
            }
            if (v < newest) fail(fmt::format("pinned state {} after state {}", v, newest));
            newest = std::max(newest, v);
            walks.fetch_add(1, std::memory_order_relaxed);
            break;
          }
        }
        lookups.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  int reapedDuringRun = 0;
  for (int v = 2; v <= rounds; ++v) {
    if (v % compactEvery == 0) {
      base = baseOf(v);
      ASSERT_TRUE(base);
      h.Set(base);
    } else {
      std::shared_ptr<SnapshotReader> view = viewOf(base, v);
      ASSERT_TRUE(view);
      h.Set(std::move(view));
    }
    std::this_thread::sleep_for(200us);
  }
  {
    std::lock_guard lock(mu);
    for (int c : closes) reapedDuringRun += c;
  }
  stop = true;
  lookers.clear();  // joins, and lets go of the last pins
  EXPECT_FALSE(h.Close());
  base.reset();

  EXPECT_EQ(bad.load(), 0) << firstBad;
  EXPECT_GT(lookups.load(), 0);
  EXPECT_GT(walks.load(), 0);
  EXPECT_GT(reapedDuringRun, 0) << "no base was reclaimed during the run";
  std::lock_guard lock(mu);
  for (size_t n = 0; n < closes.size(); ++n) EXPECT_EQ(closes[n], 1) << "base " << n;
}

}  // namespace
}  // namespace store

namespace store {
namespace {

// A delta makes a new view per write, each owning its merged image: a view
// displaced by the next one over the same base must not wait out the grace
// (a stream of events would keep gigabytes of them), while a base displaced
// by a new one still drains.
TEST(SnapshotHolder, AViewDisplacedOverTheSameBaseGoesWithoutItsGrace) {
  Readers readers;
  FakeClock clock;
  std::unique_ptr<SnapshotHolder> h = HolderAccess::WithClock(1h, clock.Func());
  std::shared_ptr<SnapshotReader> base(readers.Make());
  auto viewOver = [](std::shared_ptr<SnapshotReader> b, const std::string& title) {
    const std::string json = testutil::JSONOf(MakeProjection("B", title));
    const DeltaChange change{"B", json};
    base::Result<std::string> image = EncodeDeltaImage("", std::span(&change, 1));
    EXPECT_TRUE(image);
    base::Result<std::unique_ptr<SnapshotReader>> v = NewLayeredReader(b, std::move(*image));
    EXPECT_TRUE(v) << v.error().Message();
    return std::shared_ptr<SnapshotReader>(std::move(*v));
  };
  h->Set(base);
  h->Set(viewOver(base, "one"));  // the base stays served through the view
  h->Set(viewOver(base, "two"));
  base.reset();  // the holder's views own it now
  EXPECT_EQ(h->Get("B")->Title, "two");
  EXPECT_EQ(titleOf(*h), "1");
  // The sweep thread takes both within a few milliseconds, though the test
  // clock never moves past their displacement.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (h->DrainCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(h->DrainCount(), 0);
  EXPECT_TRUE(readers.Closed().empty());  // the base lives on in the view

  // A new base (a compaction): the view over the old one drains as ever.
  h->Set(std::shared_ptr<SnapshotReader>(readers.Make()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h->DrainCount(), 1);
  EXPECT_EQ(titleOf(*h), "2");
  clock.Advance(1h);
  HolderAccess::ReapNow(*h);
  EXPECT_EQ(h->DrainCount(), 0);
  EXPECT_EQ(readers.Closed(), std::vector<int>{1});  // the old base, with its last view
}

}  // namespace
}  // namespace store
