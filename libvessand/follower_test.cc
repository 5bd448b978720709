// vessand_follower_*: swaps on publish, keeps serving through bad files and
// directory trouble, takes a file changed in place out of service, follows
// a delta's appends, compactions and removal over the base it has mapped,
// and under a storm of publishes, or of appends and compactions, answers
// every lookup from one whole published state while nothing is unmapped
// under a reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libvessand/testfiles.h"
#include "store/delta.h"
#include "store/delta_file.h"
#include "store/file_ops.h"
#include "store/testutil.h"
#include "vessand/vessand.h"

namespace {

using libvessand::testing::BaseOf;
using libvessand::testing::Changes;
using libvessand::testing::Entries;
using libvessand::testing::FrameOf;
using libvessand::testing::Publish;
using libvessand::testing::SnapshotOf;
using store::testutil::TempDir;
using namespace std::chrono_literals;

// Waits up to 10 s for cond.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A snapshot whose every SKU maps to the generation's text.
std::string generation(int gen, int skus = 3) {
  Entries e;
  for (int i = 0; i < skus; ++i) {
    e.emplace_back("sku-" + std::to_string(100 + i),
                   "{\"gen\":" + std::to_string(gen) + ",\"i\":" + std::to_string(i) + "}");
  }
  return SnapshotOf("shop", e);
}

std::optional<std::string> copyOf(const vessand_follower* f, std::string_view sku) {
  char buf[256];
  size_t len = 0;
  const int st = vessand_follower_copy(f, sku.data(), sku.size(), buf, sizeof buf, &len);
  if (st == VESSAND_NOTFOUND) return std::nullopt;
  EXPECT_EQ(st, VESSAND_OK) << vessand_errmsg();
  return std::string(buf, len);
}

std::string lastError(const vessand_follower* f) {
  char buf[512];
  size_t len = 0;
  if (vessand_follower_last_error(f, buf, sizeof buf, &len) != VESSAND_OK) return "";
  return buf;
}

struct Followed {
  vessand_follower* f = nullptr;
  ~Followed() { vessand_follower_close(f); }
};

TEST(FollowerTest, PicksUpPublishesAndKeepsServingThroughBadFiles) {
  TempDir dir;
  const std::string path = dir.File("shop.bin");
  Followed fw;
  ASSERT_EQ(vessand_follower_open(path.c_str(), 10, &fw.f), VESSAND_OK) << vessand_errmsg();
  vessand_follower* f = fw.f;
  // Before the first publish: misses, nothing failed.
  EXPECT_EQ(copyOf(f, "sku-100"), std::nullopt);
  EXPECT_EQ(vessand_follower_count(f), 0u);
  vessand_snapshot* none = nullptr;
  EXPECT_EQ(vessand_follower_snapshot(f, &none), VESSAND_NOTFOUND);
  EXPECT_EQ(lastError(f), "");

  Publish(path, generation(1));
  ASSERT_TRUE(eventually([&] { return vessand_follower_swaps(f) == 1; }));
  EXPECT_EQ(copyOf(f, "sku-100"), R"({"gen":1,"i":0})");
  EXPECT_EQ(vessand_follower_count(f), 3u);

  // A file that fails validation is counted and reported, never served.
  std::string bad = generation(2);
  bad[0] = 'X';
  Publish(path, bad);
  ASSERT_TRUE(eventually([&] { return vessand_follower_failures(f) == 1; }));
  EXPECT_EQ(lastError(f), "catalog: not a snapshot file (bad magic)");
  EXPECT_EQ(copyOf(f, "sku-100"), R"({"gen":1,"i":0})");

  // The name removed: what was served stays.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(copyOf(f, "sku-101"), R"({"gen":1,"i":1})");

  // A symlink renamed onto the name is followed.
  store::testutil::WriteFileBytes(dir.File("gen3.bin"), generation(3));
  ASSERT_EQ(::symlink(dir.File("gen3.bin").c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(::rename(dir.File("link").c_str(), path.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return vessand_follower_swaps(f) == 2; }));
  EXPECT_EQ(copyOf(f, "sku-100"), R"({"gen":3,"i":0})");
  // A symlink to nothing is a failure like any unreadable file.
  ASSERT_EQ(::symlink(dir.File("nowhere").c_str(), dir.File("dangling").c_str()), 0);
  ASSERT_EQ(::rename(dir.File("dangling").c_str(), path.c_str()), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(copyOf(f, "sku-100"), R"({"gen":3,"i":0})");

  // Written in place and closed whole (cp onto a missing name): loaded.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  store::testutil::WriteFileBytes(path, generation(4));
  ASSERT_TRUE(eventually([&] { return vessand_follower_swaps(f) == 3; }));
  EXPECT_EQ(copyOf(f, "sku-102"), R"({"gen":4,"i":2})");
}

TEST(FollowerTest, AFileTruncatedInPlaceIsTakenOutOfService) {
  TempDir dir;
  const std::string path = dir.File("shop.bin");
  Publish(path, generation(1, 2000));  // several pages
  Followed fw;
  ASSERT_EQ(vessand_follower_open(path.c_str(), 10, &fw.f), VESSAND_OK) << vessand_errmsg();
  EXPECT_EQ(vessand_follower_swaps(fw.f), 1u);
  EXPECT_EQ(copyOf(fw.f, "sku-2099"), R"({"gen":1,"i":1999})");

  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  ASSERT_TRUE(eventually([&] { return vessand_follower_failures(fw.f) >= 1; }));
  EXPECT_NE(lastError(fw.f).find("changed in place"), std::string::npos) << lastError(fw.f);
  // Lookups miss instead of touching pages past the file's new end.
  EXPECT_EQ(copyOf(fw.f, "sku-2099"), std::nullopt);
  EXPECT_EQ(vessand_follower_count(fw.f), 0u);

  Publish(path, generation(2));
  ASSERT_TRUE(eventually([&] { return copyOf(fw.f, "sku-100").has_value(); }));
  EXPECT_EQ(copyOf(fw.f, "sku-100"), R"({"gen":2,"i":0})");
}

TEST(FollowerTest, DirectoryRemovedOrReplaced) {
  TempDir root;
  const std::string dir = root.File("out");
  const std::string path = dir + "/shop.bin";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  Publish(path, generation(1));
  Followed fw;
  ASSERT_EQ(vessand_follower_open(path.c_str(), 10, &fw.f), VESSAND_OK) << vessand_errmsg();

  // Removed: the last snapshot stays served.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(eventually([&] { return vessand_follower_failures(fw.f) >= 1; }))
      << vessand_follower_failures(fw.f) << " " << lastError(fw.f);
  EXPECT_NE(lastError(fw.f).find("was removed or moved"), std::string::npos) << lastError(fw.f);
  EXPECT_EQ(copyOf(fw.f, "sku-100"), R"({"gen":1,"i":0})");

  // Back, with a file in it: watched again and loaded.
  const std::string staged = root.File("staged");
  ASSERT_EQ(::mkdir(staged.c_str(), 0700), 0);
  Publish(staged + "/shop.bin", generation(2));
  ASSERT_EQ(::rename(staged.c_str(), dir.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return copyOf(fw.f, "sku-100") == R"({"gen":2,"i":0})"; }));
  // And publishes into it are followed.
  Publish(path, generation(3));
  ASSERT_TRUE(eventually([&] { return copyOf(fw.f, "sku-100") == R"({"gen":3,"i":0})"; }));

  // Moved away and replaced by another directory.
  ASSERT_EQ(::rename(dir.c_str(), root.File("old").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  Publish(path, generation(4));
  ASSERT_TRUE(eventually([&] { return copyOf(fw.f, "sku-100") == R"({"gen":4,"i":0})"; }));
  Publish(root.File("old") + "/shop.bin", generation(5));  // no longer the path
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(copyOf(fw.f, "sku-100"), R"({"gen":4,"i":0})");
}

TEST(FollowerTest, OpenErrorsScopesAndPins) {
  TempDir dir;
  vessand_follower* f = nullptr;
  EXPECT_EQ(vessand_follower_open(dir.File("no-such-dir/shop.bin").c_str(), 0, &f), VESSAND_EIO);
  EXPECT_EQ(f, nullptr);
  EXPECT_NE(std::string(vessand_errmsg()).find("no-such-dir"), std::string::npos);
  EXPECT_EQ(vessand_follower_open((dir.Path() + "/").c_str(), 0, &f), VESSAND_EIO);

  const std::string path = dir.File("shop.bin");
  Publish(path, generation(1));
  ASSERT_EQ(vessand_follower_open(path.c_str(), 1, &f), VESSAND_OK);
  const char* json;
  size_t len;
  EXPECT_EQ(vessand_follower_get(f, "sku-100", 7, &json, &len), VESSAND_ENOSCOPE);
  vessand_read_begin();
  ASSERT_EQ(vessand_follower_get(f, "sku-100", 7, &json, &len), VESSAND_OK);
  EXPECT_EQ(std::string_view(json, len), R"({"gen":1,"i":0})");
  vessand_read_end();

  // A pinned snapshot outlives swaps, their grace and the follower itself.
  vessand_snapshot* pinned = nullptr;
  ASSERT_EQ(vessand_follower_snapshot(f, &pinned), VESSAND_OK);
  Publish(path, generation(2));
  ASSERT_TRUE(eventually([&] { return vessand_follower_swaps(f) == 2; }));
  std::this_thread::sleep_for(50ms);  // many sweeps of a 1 ms grace
  vessand_follower_close(f);
  ASSERT_EQ(vessand_snapshot_get(pinned, "sku-101", 7, &json, &len), VESSAND_OK);
  EXPECT_EQ(std::string_view(json, len), R"({"gen":1,"i":1})");
  EXPECT_STREQ(vessand_snapshot_tenant(pinned), "shop");
  vessand_snapshot_close(pinned);
}

// Publishes a storm of files, good and bad, while readers look up without
// pause: every scope's answers come from one whole good file, and the views
// stay readable to the end of their scope.
TEST(FollowerTest, PublishStormEveryAnswerFromOneWholeFile) {
  TempDir dir;
  const std::string path = dir.File("shop.bin");
  constexpr int skus = 64;
  Publish(path, generation(0, skus));
  Followed fw;
  ASSERT_EQ(vessand_follower_open(path.c_str(), 1, &fw.f), VESSAND_OK);
  const vessand_follower* f = fw.f;

  std::atomic<bool> done{false};
  std::atomic<long> lookups{0}, wrong{0};
  std::vector<std::thread> readers;
  const int nReaders = std::max(4u, 2 * std::thread::hardware_concurrency());
  for (int t = 0; t < nReaders; ++t) {
    readers.emplace_back([&, t] {
      int newest = 0;  // no older file may answer after a newer one
      while (!done.load(std::memory_order_relaxed)) {
        vessand_read_begin();
        std::vector<std::pair<std::string_view, std::string>> views;
        for (int i = t % 4; i < skus; i += 7) {
          const std::string sku = "sku-" + std::to_string(100 + i);
          const char* json;
          size_t len;
          if (vessand_follower_get(f, sku.data(), sku.size(), &json, &len) != VESSAND_OK) {
            if (++wrong < 5) ADD_FAILURE() << "missed " << sku;
            continue;
          }
          const std::string text(json, len);  // touches every byte of the view
          const int g = std::stoi(text.substr(7));
          if (g < newest || g % 10 == 9 ||
              text != R"({"gen":)" + std::to_string(g) + ",\"i\":" + std::to_string(i) + "}") {
            if (++wrong < 5) ADD_FAILURE() << "after gen " << newest << " got " << text;
          }
          newest = std::max(newest, g);
          views.emplace_back(std::string_view(json, len), text);
          ++lookups;
        }
        std::this_thread::yield();
        // Every view still reads as it did: nothing was unmapped or reused
        // under the scope, however many swaps and sweeps ran meanwhile.
        for (const auto& [view, text] : views) {
          if (view != text && ++wrong < 5) ADD_FAILURE() << "a view changed under its scope";
        }
        vessand_read_end();
        // Pinned reads see one file too.
        if (t == 0) {
          vessand_snapshot* s = nullptr;
          if (vessand_follower_snapshot(f, &s) == VESSAND_OK) {
            uint64_t cur = 0;
            const char *sku, *json;
            size_t sl, jl;
            std::string gen0;
            while (vessand_snapshot_next(s, &cur, &sku, &sl, &json, &jl) == VESSAND_OK) {
              const std::string g(json, std::string_view(json, jl).find(','));
              if (gen0.empty()) gen0 = g;
              if (g != gen0 && ++wrong < 5) ADD_FAILURE() << "walk mixed " << gen0 << " and " << g;
            }
            vessand_snapshot_close(s);
          }
        }
      }
    });
  }
  // Generations ending in 9 are broken files: never to be served.
  constexpr int publishes = 1000;
  int bad = 0;
  for (int gen = 1; gen <= publishes; ++gen) {
    std::string bytes = generation(gen, skus);
    if (gen % 10 == 9) {
      bytes.resize(bytes.size() - 1);  // the last record cut short
      ++bad;
    }
    Publish(path, bytes);
    if (gen % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  const std::string last = R"({"gen":)" + std::to_string(publishes) + R"(,"i":0})";
  ASSERT_TRUE(eventually([&] { return copyOf(f, "sku-100") == last; }));
  done = true;
  for (std::thread& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(lookups.load(), 0);
  // Coalesced events may skip files, but every one that was loaded and
  // failed was a bad one.
  EXPECT_LE(vessand_follower_failures(f), static_cast<uint64_t>(bad));
  EXPECT_GE(vessand_follower_swaps(f), 2u);
}

// Where a lookup's answer lies in the current snapshot: the same for two
// snapshots served from one mapping of the base.
const char* viewOf(const vessand_follower* f, std::string_view sku) {
  vessand_snapshot* s = nullptr;
  if (vessand_follower_snapshot(f, &s) != VESSAND_OK) return nullptr;
  const char* json = nullptr;
  size_t len = 0;
  const int st = vessand_snapshot_get(s, sku.data(), sku.size(), &json, &len);
  vessand_snapshot_close(s);
  return st == VESSAND_OK ? json : nullptr;
}

TEST(FollowerDeltaTest, AppendsAreServedOverTheBaseAlreadyMapped) {
  TempDir dir;
  const std::string path = dir.File("shop.bin");
  Publish(path, BaseOf("shop", {{"a", "A0"}, {"b", "B0"}, {"c", "C0"}}, 0));
  // A long grace: a base read again would stay mapped beside the first.
  Followed fw;
  ASSERT_EQ(vessand_follower_open(path.c_str(), 60000, &fw.f), VESSAND_OK) << vessand_errmsg();
  const vessand_follower* f = fw.f;
  const char* baseView = viewOf(f, "c");
  ASSERT_NE(baseView, nullptr);

  // Appended as vessand appends: one write and an fsync a frame, the file
  // kept open, so no close tells of it.
  store::DeltaFile delta(store::RealFileOps(), store::DeltaPathFor(path), 0);
  ASSERT_FALSE(delta.Append(FrameOf(1, "shop", {{"a", std::nullopt}, {"b", "B1"}})));
  ASSERT_TRUE(eventually([&] { return copyOf(f, "b") == "B1"; }));
  EXPECT_EQ(copyOf(f, "a"), std::nullopt);
  EXPECT_EQ(vessand_follower_count(f), 2u);
  ASSERT_FALSE(delta.Append(FrameOf(2, "shop", {{"d", "D2"}})));
  ASSERT_TRUE(eventually([&] { return copyOf(f, "d") == "D2"; }));
  EXPECT_EQ(vessand_follower_count(f), 3u);
  EXPECT_EQ(viewOf(f, "c"), baseView) << "the base was read again for an append";
  EXPECT_EQ(vessand_follower_swaps(f), 3u) << lastError(f);

  // A frame that lands in two writes: nothing of it until it is whole.
  const std::string frame = FrameOf(3, "shop", {{"c", "C3"}});
  const int fd = ::open(store::DeltaPathFor(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, frame.data(), 40), 40);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(copyOf(f, "c"), "C0");
  EXPECT_EQ(vessand_follower_swaps(f), 3u) << "a torn frame was swapped in as a change";
  const auto rest = static_cast<ssize_t>(frame.size() - 40);
  ASSERT_EQ(::write(fd, frame.data() + 40, frame.size() - 40), rest);
  ASSERT_TRUE(eventually([&] { return copyOf(f, "c") == "C3"; }));
  ::close(fd);
  EXPECT_EQ(vessand_follower_failures(f), 0u) << lastError(f);

  // The layers of what is served.
  vessand_snapshot* s = nullptr;
  ASSERT_EQ(vessand_follower_snapshot(f, &s), VESSAND_OK);
  vessand_layers l;
  ASSERT_EQ(vessand_snapshot_layers(s, &l), VESSAND_OK);
  vessand_snapshot_close(s);
  EXPECT_EQ(l.base_records, 3u);
  EXPECT_EQ(l.delta_frames, 3u);
  EXPECT_EQ(l.delta_seq, 3u);
}

TEST(FollowerDeltaTest, CompactionsAndARemovedDelta) {
  TempDir dir;
  const std::string path = dir.File("shop.bin");
  Publish(path, BaseOf("shop", {{"a", "A0"}, {"b", "B0"}}, 0));
  Followed fw;
  ASSERT_EQ(vessand_follower_open(path.c_str(), 10, &fw.f), VESSAND_OK) << vessand_errmsg();
  const vessand_follower* f = fw.f;
  store::DeltaFile delta(store::RealFileOps(), store::DeltaPathFor(path), 0);
  ASSERT_FALSE(delta.Append(FrameOf(1, "shop", {{"a", "A1"}})));
  ASSERT_FALSE(delta.Append(FrameOf(2, "shop", {{"b", std::nullopt}})));
  ASSERT_TRUE(eventually([&] { return copyOf(f, "b") == std::nullopt; }));

  // A compaction: the base holding frames to 2 renamed over the name, then
  // the delta of the frames after it, shorter, renamed over the delta.
  const std::string frame3 = FrameOf(3, "shop", {{"c", "C3"}});
  Publish(path, BaseOf("shop", {{"a", "A1"}}, 2));
  ASSERT_FALSE(delta.Replace(std::vector<std::string_view>{frame3}));
  ASSERT_TRUE(eventually([&] { return copyOf(f, "c") == "C3"; }));
  EXPECT_EQ(copyOf(f, "a"), "A1");
  EXPECT_EQ(copyOf(f, "b"), std::nullopt) << "a deletion came back with the compaction";
  ASSERT_FALSE(delta.Append(FrameOf(4, "shop", {{"a", "A4"}})));
  ASSERT_TRUE(eventually([&] { return copyOf(f, "a") == "A4"; }));

  // The delta removed: the base alone.
  ASSERT_FALSE(delta.Remove());
  ASSERT_TRUE(eventually([&] { return copyOf(f, "a") == "A1"; }));
  EXPECT_EQ(copyOf(f, "c"), std::nullopt);
  EXPECT_EQ(vessand_follower_count(f), 1u);

  // A compaction that leaves no frame: the new base, then no delta.
  ASSERT_FALSE(delta.Append(FrameOf(3, "shop", {{"e", "E3"}})));
  ASSERT_TRUE(eventually([&] { return copyOf(f, "e") == "E3"; }));
  Publish(path, BaseOf("shop", {{"a", "A1"}, {"e", "E3"}}, 3));
  ASSERT_FALSE(delta.Remove());
  ASSERT_TRUE(eventually([&] { return vessand_follower_count(f) == 2u; }));
  EXPECT_EQ(copyOf(f, "e"), "E3");
  EXPECT_EQ(vessand_follower_failures(f), 0u) << lastError(f);
}

// A delta that cannot be trusted is never served: the follower keeps what
// it serves and counts a failure, and serves the pair once the delta is
// good again; the same from the start, when nothing is served yet.
TEST(FollowerDeltaTest, AHostileDeltaKeepsTheLastGoodView) {
  const std::string good1 = FrameOf(1, "shop", {{"a", "A1"}});
  const std::string good2 = FrameOf(2, "shop", {{"a", "A2"}});
  std::string badMagic = good2;
  badMagic[0] = 'X';
  struct Case {
    const char* name;
    std::string delta;
    std::string message;  // in the follower's last error
  };
  const Case cases[] = {
      {"bad magic", good1 + badMagic, "not a delta file (bad magic)"},
      {"another tenant's delta", good1 + FrameOf(2, "other", {{"a", "X"}}),
       "delta of another tenant"},
      {"frames out of sequence", good1 + FrameOf(3, "shop", {{"a", "X"}}), "out of sequence"},
      {"a delta that does not follow its base", FrameOf(5, "shop", {{"a", "X"}}),
       "does not follow its base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("shop.bin");
    const std::string deltaPath = store::DeltaPathFor(path);
    Publish(path, BaseOf("shop", {{"a", "A0"}}, 0));
    Publish(deltaPath, good1);
    Followed fw;
    ASSERT_EQ(vessand_follower_open(path.c_str(), 10, &fw.f), VESSAND_OK) << vessand_errmsg();
    const vessand_follower* f = fw.f;
    ASSERT_EQ(copyOf(f, "a"), "A1");

    Publish(deltaPath, c.delta);
    ASSERT_TRUE(eventually([&] { return vessand_follower_failures(f) >= 1; }));
    EXPECT_NE(lastError(f).find(c.message), std::string::npos) << lastError(f);
    EXPECT_NE(lastError(f).find(deltaPath), std::string::npos) << lastError(f);
    EXPECT_EQ(copyOf(f, "a"), "A1");
    Publish(deltaPath, good1 + good2);
    ASSERT_TRUE(eventually([&] { return copyOf(f, "a") == "A2"; }));

    // Hostile before the follower opens: nothing to serve until it is good.
    Publish(deltaPath, c.delta);
    Followed late;
    ASSERT_EQ(vessand_follower_open(path.c_str(), 10, &late.f), VESSAND_OK) << vessand_errmsg();
    EXPECT_EQ(vessand_follower_failures(late.f), 1u);
    EXPECT_EQ(copyOf(late.f, "a"), std::nullopt);
    Publish(deltaPath, good1 + good2);
    ASSERT_TRUE(eventually([&] { return copyOf(late.f, "a") == "A2"; }));
  }
}

// A writer appends frames and compacts, again and again, while readers
// look up without pause. Frame v sets every SKU of the catalog to version
// v; frame 1 also deletes the "gone" SKUs, which no later state holds. So
// the SKUs of one pinned snapshot all hold one version, a reader never
// sees a version older than one it saw before, and a deleted SKU never
// comes back, whichever of a base, its delta or a compaction between them
// the follower read.
TEST(FollowerDeltaTest, AppendsAndCompactionsUnderReadersEveryAnswerFromOneState) {
  TempDir dir;
  const std::string path = dir.File("shop.bin");
  // Fillers, in the base only, sort between the SKUs the frames change:
  // a walk merges the layers all the way through.
  constexpr int skus = 16, gone = 4, fill = 64;
  const auto skuName = [](int i) { return "sku-" + std::to_string(100 + i); };
  const auto goneName = [](int i) { return "gone-" + std::to_string(i); };
  const auto fillName = [&](int i) { return skuName(i % skus) + "." + std::to_string(i); };
  const std::string fillText = R"({"fill":true})";
  const auto text = [](int v, int i) {
    return R"({"v":)" + std::to_string(v) + R"(,"i":)" + std::to_string(i) + "}";
  };
  // The whole catalog at version v, as a compaction writes it.
  const auto state = [&](int v) {
    Entries e;
    if (v == 0) {
      for (int i = 0; i < gone; ++i) e.emplace_back(goneName(i), text(0, -1));
    }
    for (int i = 0; i < skus; ++i) e.emplace_back(skuName(i), text(v, i));
    for (int i = 0; i < fill; ++i) e.emplace_back(fillName(i), fillText);
    std::sort(e.begin(), e.end());
    return e;
  };
  const auto frame = [&](int v) {
    Changes c;
    if (v == 1) {
      for (int i = 0; i < gone; ++i) c.emplace_back(goneName(i), std::nullopt);
    }
    for (int i = 0; i < skus; ++i) c.emplace_back(skuName(i), text(v, i));
    std::sort(c.begin(), c.end());
    return FrameOf(static_cast<uint64_t>(v), "shop", c);
  };
  Publish(path, BaseOf("shop", state(0), 0));
  Followed fw;
  ASSERT_EQ(vessand_follower_open(path.c_str(), 1, &fw.f), VESSAND_OK) << vessand_errmsg();
  const vessand_follower* f = fw.f;

  // The version of a JSON text of ours and its SKU number; -2 for a text
  // that is none of them.
  const auto parse = [](std::string_view json, int& i) {
    int v = -2;
    if (std::sscanf(std::string(json).c_str(), R"({"v":%d,"i":%d})", &v, &i) != 2) return -2;
    return v;
  };
  std::atomic<bool> done{false};
  std::atomic<long> reads{0}, wrong{0};
  const auto bad = [&](const std::string& what) {
    if (++wrong < 5) ADD_FAILURE() << what;
  };
  std::vector<std::thread> readers;
  const int nReaders = std::max(8u, std::thread::hardware_concurrency() + 2);
  for (int t = 0; t < nReaders; ++t) {
    readers.emplace_back([&, t] {
      int newest = 0;
      unsigned x = static_cast<unsigned>(t) * 7919u + 1;
      while (!done.load(std::memory_order_relaxed)) {
        x = x * 1103515245u + 12345u;
        vessand_snapshot* s = nullptr;
        if (vessand_follower_snapshot(f, &s) != VESSAND_OK) {
          bad("nothing served");
          continue;
        }
        // Two SKUs and a deleted one from one pinned snapshot.
        int versions[2];
        for (int k = 0; k < 2; ++k) {
          const int want = static_cast<int>((x >> (8 * k)) % skus);
          const std::string sku = skuName(want);
          const char* json;
          size_t len;
          int i = -1;
          if (vessand_snapshot_get(s, sku.data(), sku.size(), &json, &len) != VESSAND_OK) {
            bad("missed " + sku);
            versions[k] = -1;
            continue;
          }
          versions[k] = parse(std::string_view(json, len), i);
          if (versions[k] < 0 || i != want) bad(sku + " holds " + std::string(json, len));
        }
        if (versions[0] != versions[1]) {
          bad("one snapshot, versions " + std::to_string(versions[0]) + " and " +
              std::to_string(versions[1]));
        }
        if (versions[0] < newest) {
          bad("version " + std::to_string(versions[0]) + " after " + std::to_string(newest));
        }
        newest = std::max(newest, versions[0]);
        const std::string g = goneName(static_cast<int>(x >> 16) % gone);
        const char* json;
        size_t len;
        const bool present = vessand_snapshot_get(s, g.data(), g.size(), &json, &len) == VESSAND_OK;
        if (present != (versions[0] == 0)) {
          bad(g + (present ? " present" : " missing") + " at version " +
              std::to_string(versions[0]));
        }
        // The walk of one snapshot: one version all through, each SKU once.
        if (t % 4 == 0 && x % 8 == 0) {
          uint64_t cur = 0, met = 0;
          const char* sku;
          size_t skuLen;
          while (vessand_snapshot_next(s, &cur, &sku, &skuLen, &json, &len) == VESSAND_OK) {
            ++met;
            if (std::string_view(json, len) == fillText) continue;
            int i = -1;
            const int v = parse(std::string_view(json, len), i);
            if (v != versions[0] && !(versions[0] == 0 && i == -1)) {
              bad("the walk met version " + std::to_string(v) + " in " +
                  std::to_string(versions[0]));
            }
          }
          if (met != vessand_snapshot_count(s) ||
              met != fill + (versions[0] == 0 ? skus + gone : skus)) {
            bad("the walk met " + std::to_string(met) + " SKUs at version " +
                std::to_string(versions[0]));
          }
        }
        vessand_snapshot_close(s);
        // And a view lookup straight through the follower, in a scope.
        vessand_read_begin();
        const std::string sku = skuName(static_cast<int>(x % skus));
        int i = -1;
        if (vessand_follower_get(f, sku.data(), sku.size(), &json, &len) != VESSAND_OK) {
          bad("missed " + sku);
        } else if (const int v = parse(std::string_view(json, len), i); v < newest) {
          bad("view of version " + std::to_string(v) + " after " + std::to_string(newest));
        } else {
          newest = v;
        }
        vessand_read_end();
        ++reads;
      }
    });
  }

  // Compactions of both kinds: the new base holding every frame and the
  // delta removed; and the base holding all but the newest frame, with a
  // delta of that one frame renamed over the delta.
  constexpr int versions = 600, compactEvery = 5;
  store::DeltaFile delta(store::RealFileOps(), store::DeltaPathFor(path), 0);
  int compactions = 0;
  for (int v = 1; v <= versions; ++v) {
    const std::string fv = frame(v);
    if (v % compactEvery != 0) {
      ASSERT_FALSE(delta.Append(fv));
    } else if (++compactions % 2 == 1) {
      Publish(path, BaseOf("shop", state(v), static_cast<uint64_t>(v)));
      ASSERT_FALSE(delta.Remove());
    } else {
      Publish(path, BaseOf("shop", state(v - 1), static_cast<uint64_t>(v - 1)));
      ASSERT_FALSE(delta.Replace(std::vector<std::string_view>{fv}));
    }
    if (v % 10 == 0) std::this_thread::sleep_for(1ms);
  }
  const std::string last = text(versions, 0);
  ASSERT_TRUE(eventually([&] { return copyOf(f, skuName(0)) == last; }));
  done = true;
  for (std::thread& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(vessand_follower_failures(f), 0u) << lastError(f);
  // The last compaction left the newest frame in the delta: served over
  // the base that holds the one before.
  ASSERT_EQ(versions % compactEvery, 0);
  ASSERT_EQ(compactions % 2, 0);
  vessand_snapshot* s = nullptr;
  ASSERT_EQ(vessand_follower_snapshot(f, &s), VESSAND_OK);
  vessand_layers l;
  ASSERT_EQ(vessand_snapshot_layers(s, &l), VESSAND_OK);
  vessand_snapshot_close(s);
  EXPECT_EQ(l.base_delta_seq, static_cast<uint64_t>(versions - 1));
  EXPECT_EQ(l.delta_frames, 1u);
  EXPECT_EQ(l.delta_seq, static_cast<uint64_t>(versions));
}

}  // namespace
