// vessand_follower_*: swaps on publish, keeps serving through bad files and
// directory trouble, takes a file changed in place out of service, and
// under a storm of publishes answers every lookup from one whole published
// file while nothing is unmapped under a reader.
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
#include "store/testutil.h"
#include "vessand/vessand.h"

namespace {

using libvessand::testing::Entries;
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

}  // namespace
