// The C++ face and the C99 face of the library, used as their header
// comments show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libvessand/testfiles.h"
#include "store/testutil.h"
#include "vessand/vessand.hpp"

// Publishes small snapshot files into a temporary directory and reads them back through the RAII
// wrapper and through a walker compiled as C. No header declares the walker, so this prototype has
// to be kept equal to its definition by hand. The tests compare literal JSON, so a change in the
// published records must be repeated in the expectations.
extern "C" long vessand_c_walk(const char* path, const char* sku, char* json_out, size_t cap,
                               char* err, size_t err_cap);

namespace {

using libvessand::testing::Publish;
using libvessand::testing::SnapshotOf;
using store::testutil::TempDir;

TEST(CxxTest, SnapshotAndFollowerThroughTheWrapper) {
  TempDir dir;
  const std::string path = dir.File("shop.bin");
  Publish(path, SnapshotOf("shop", {{"A", R"({"sku":"A"})"}, {"B", R"({"sku":"B"})"}}));

  vessand::Snapshot snap(path);
  EXPECT_EQ(snap.Tenant(), "shop");
  EXPECT_EQ(snap.Count(), 2u);
  EXPECT_EQ(snap.Get("A"), R"({"sku":"A"})");
  EXPECT_EQ(snap.Get("C"), std::nullopt);
  std::vector<std::string> met;
  for (const vessand::Entry& e : snap)
    met.push_back(std::string(e.sku) + "=" + std::string(e.json));
  EXPECT_EQ(met, (std::vector<std::string>{R"(A={"sku":"A"})", R"(B={"sku":"B"})"}));
  EXPECT_EQ(snap.Stat().records, 2u);
  // The move leaves snap with a null handle, so only moved may be read from here on.
  vessand::Snapshot moved = std::move(snap);
  EXPECT_TRUE(moved.Contains("B"));

  try {
    vessand::Snapshot missing(dir.File("missing.bin"));
    ADD_FAILURE() << "opened a missing file";
  } catch (const vessand::Error& e) {
    EXPECT_EQ(e.Status(), VESSAND_EIO);
    EXPECT_NE(std::string(e.what()).find("missing.bin"), std::string::npos) << e.what();
  }

  // Opening loads the file before the watch thread starts, so the lookups below need no wait.
  vessand::Follower follow(path, std::chrono::milliseconds(5));
  {
    // Without a scope on this thread the view lookup returns VESSAND_ENOSCOPE and throws; GetCopy
    // below enters its own read section.
    vessand::ReadScope scope;
    EXPECT_EQ(follow.Get(scope, "B"), R"({"sku":"B"})");
  }
  EXPECT_EQ(follow.GetCopy("A"), R"({"sku":"A"})");
  EXPECT_EQ(follow.GetCopy("Z"), std::nullopt);
  EXPECT_EQ(follow.LastError(), std::nullopt);
  std::optional<vessand::Snapshot> cur = follow.Current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->Count(), 2u);
  // A long message comes back whole through the growing buffer.
  std::string bad(300, 'x');
  Publish(path, bad);
  // The watch thread does the load, so poll for up to 1000 sleeps of 1 ms; fail() stores its text
  // before it raises the counter.
  for (int i = 0; i < 1000 && follow.Failures() == 0; ++i) usleep(1000);
  ASSERT_TRUE(follow.LastError());
  EXPECT_EQ(*follow.LastError(), "catalog: not a snapshot file (bad magic)");
}

TEST(CxxTest, CNinetyNineConsumer) {
  TempDir dir;
  const std::string path = dir.File("shop.bin");
  Publish(path, SnapshotOf("shop", {{"A", R"({"sku":"A"})"}, {"B", "{}"}, {"C", "{}"}}));
  // The walker offers the copy one byte less than json holds, 63 here, to keep room for the
  // terminator.
  char json[64], err[256];
  EXPECT_EQ(vessand_c_walk(path.c_str(), "A", json, sizeof json, err, sizeof err), 3);
  EXPECT_STREQ(json, R"({"sku":"A"})");
  EXPECT_EQ(vessand_c_walk(dir.File("none").c_str(), "A", json, sizeof json, err, sizeof err), -1);
  EXPECT_NE(std::string(err).find("none"), std::string::npos) << err;
}

}  // namespace
