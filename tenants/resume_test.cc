#include "tenants/resume.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "store/format.h"
#include "store/holder.h"
#include "store/testutil.h"
#include "store/writer.h"
#include "tenants/tenant_state.h"
#include "tenants/testutil.h"

namespace vessand {
namespace {

using catalog::Projection;
using catalog::ProjectionUpdate;
using store::testutil::MakeProjection;
using store::testutil::ReadAll;
using store::testutil::TempDir;
using testutil::newTestState;
using testutil::put;

// Starts a fresh state at path from the snapshot there (ranges of at least
// minPerPart records).
std::unique_ptr<TenantState> resumed(const std::string& path, size_t minPerPart = 1) {
  auto state = newTestState(path);
  base::Result<PublishedItems> got = readPublished(path, "shop", minPerPart);
  EXPECT_TRUE(got) << got.error().Message();
  if (got) state->resume(std::move(got->snapshot), std::move(got->runs));
  return state;
}

// Projections whose JSON text is out of the ordinary: escapes, text beyond
// ASCII, the extremes of the integers.
std::vector<Projection> awkward() {
  std::vector<Projection> out;
  Projection p = MakeProjection("quote\"back\\slash", "line\nfeed\ttab \x01 ctl");
  p.Brand = "\xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80";  // été, U+2028, an emoji
  p.PriceIncVat = money::Cents(std::numeric_limits<int64_t>::max());
  p.UpdatedAt = std::numeric_limits<int64_t>::min();
  out.push_back(p);
  p = MakeProjection("\xe2\x82\xac-sku", "</script>");  // an SKU beyond ASCII
  p.PriceIncVat = money::Cents(std::numeric_limits<int64_t>::min());
  p.Category = "a/b\\c";
  p.Image = "https://example.com/i?x=1&y=\"2\"";
  out.push_back(p);
  p = MakeProjection(std::string(32, 'L'));  // the longest SKU
  p.Title = "";
  p.PriceIncVat = money::Cents(0);
  out.push_back(p);
  return out;
}

// The item map a resume builds writes the very file it was read from, and
// goes on from there exactly as the state it was made from: a batch applied
// to both gives the same bytes again. Enough items for several ranges and
// several read-ahead blocks.
TEST(ResumeTest, ResumedStateWritesTheSameBytesAsTheStateItCameFrom) {
  auto fill = [](TenantState& s) {
    for (const Projection& p : awkward()) s.upsert(p);
    for (int i = 0; i < 3000; ++i) s.upsert(MakeProjection(fmt::format("S{:05d}", i)));
    ASSERT_FALSE(s.rebuild({put(MakeProjection("S00007", "changed"))}));
  };
  TempDir dir;
  const std::string path = dir.File("shop.bin");
  auto original = newTestState(path);
  fill(*original);
  const std::string written = ReadAll(path);

  for (size_t minPerPart : {size_t{1}, size_t{1} << 30}) {
    SCOPED_TRACE(minPerPart == 1 ? "ranges on every core" : "one range");
    auto state = resumed(path, minPerPart);
    EXPECT_EQ(state->count(), original->count());
    EXPECT_EQ(state->holder().Len(), original->count());
    for (const Projection& p : awkward()) {
      EXPECT_EQ(state->item(p.SKU), p);
      EXPECT_EQ(state->holder().Get(p.SKU), p);
    }
    EXPECT_EQ(state->holder().Get("S00007")->Title, "changed");
    EXPECT_EQ(ReadAll(path), written);  // served, not rewritten

    ASSERT_FALSE(state->rebuild({}));
    EXPECT_EQ(ReadAll(path), written);
  }

  const std::vector<ProjectionUpdate> batch = {put(MakeProjection("S01000", "again")),
                                               put(MakeProjection("new", "x"))};
  TempDir other;
  auto twin = newTestState(other.File("shop.bin"));
  fill(*twin);
  ASSERT_FALSE(twin->rebuild(batch));
  auto state = resumed(path);
  ASSERT_FALSE(state->rebuild(batch));
  EXPECT_EQ(ReadAll(path), ReadAll(other.File("shop.bin")));
}

// A file in another JSON form than the writer's own (spaces, members out of
// order, escapes where none are needed) is kept as it is, not re-encoded.
TEST(ResumeTest, BlobsAreKeptAsTheFileHoldsThem) {
  TempDir dir;
  store::SnapshotWriter w = store::NewSnapshotWriter().WithTenant("shop");
  ASSERT_FALSE(w.AppendEncoded(
      "a", R"({ "sku" : "a", "id":"\u0069d", "price_inc_vat": 100, "updated_at": 1 })"));
  ASSERT_FALSE(w.AppendEncoded("b", R"({"SKU":"b","title":"\u00e9\/","price_inc_vat":-0})"));
  base::Result<std::string> path = w.Write(dir.Path(), "shop.bin");
  ASSERT_TRUE(path) << path.error().Message();
  const std::string written = ReadAll(*path);

  auto state = resumed(*path);
  EXPECT_EQ(state->item("a")->ID, "id");
  EXPECT_EQ(state->item("b")->Title, "\xc3\xa9/");
  ASSERT_FALSE(state->rebuild({}));
  EXPECT_EQ(ReadAll(*path), written);
}

// A snapshot file laid out by hand: the tenant, then each record's SKU and
// blob in the order given (records not sorted).
std::string handMade(std::string_view tenant,
                     const std::vector<std::pair<std::string, std::string>>& records) {
  std::string blobs, index;
  for (const auto& [sku, json] : records) {
    index += store::testutil::RecordBytes(sku, store::headerSize + blobs.size(),
                                          static_cast<uint32_t>(json.size()));
    blobs += json;
  }
  return store::testutil::HeaderBytes({.count = records.size(),
                                       .recordStart = store::headerSize + blobs.size(),
                                       .Tenant = tenant}) +
         blobs + index;
}

std::pair<std::string, std::string> item(const std::string& sku) {
  return {sku, store::testutil::JSONOf(MakeProjection(sku))};
}

// Many good records around the bad ones at the given positions.
std::vector<std::pair<std::string, std::string>> manyWith(
    std::vector<std::pair<size_t, std::pair<std::string, std::string>>> bad) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < 3000; ++i) out.push_back(item(fmt::format("S{:05d}", i)));
  for (auto& [at, rec] : bad) out[at] = std::move(rec);
  return out;
}

// Whatever the file holds that no snapshot of this tenant can hold is
// refused with the first failing record, whichever range it falls in.
TEST(ResumeTest, FilesThatCannotBeResumedAreRefusedWithTheReason) {
  const std::string good = handMade("shop", {item("a"), item("b")});
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() - 1), "catalog: snapshot truncated"},
      {"header cut short", good.substr(0, 40), "catalog: snapshot truncated"},
      {"empty", "", "catalog: snapshot truncated"},
      {"bad magic", "X" + good.substr(1), "catalog: not a snapshot file (bad magic)"},
      {"another tenant's", handMade("other", {item("a")}),
       R"(snapshot of tenant "other", not "shop")"},
      {"a tenant whose name the shop's starts", handMade("shopping", {item("a")}),
       R"(snapshot of tenant "shopping", not "shop")"},
      {"out of order", handMade("shop", {item("b"), item("a")}),
       R"(record 1 (SKU "a"): not after the SKU before it)"},
      {"an SKU twice", handMade("shop", {item("a"), item("a")}),
       R"(record 1 (SKU "a"): not after the SKU before it)"},
      {"an empty SKU", handMade("shop", {{"", "{}"}, item("a")}), "record 0: empty SKU"},
      {"an SKU with a zero byte", handMade("shop", {{std::string("a\0b", 3), "{}"}}),
       R"(record 0 (SKU "a\x00b"): catalog: SKU holds a zero byte)"},
      {"a blob that does not decode", handMade("shop", {item("a"), {"b", "{\"sku\":"}}),
       R"(record 1 (SKU "b"): projection does not decode: )"},
      {"a blob of another SKU", handMade("shop", {item("a"), {"b", item("c").second}}),
       R"(record 1 (SKU "b"): projection of SKU "c")"},
      {"a bad record late in a large file",
       handMade("shop", manyWith({{2900, {"S02900", item("X").second}}})),
       R"(record 2900 (SKU "S02900"): projection of SKU "X")"},
      {"the first of two bad records",
       handMade("shop", manyWith({{10, {"S00010", "[]"}}, {2900, {"S02900", "[]"}}})),
       R"(record 10 (SKU "S00010"): projection does not decode: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    store::testutil::WriteFileBytes(dir.File("shop.bin"), c.bytes);
    base::Result<PublishedItems> got = readPublished(dir.File("shop.bin"), "shop", 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error) << got.error().Message();
    EXPECT_FALSE(base::Is(got.error(), ErrNotPublished));
  }
}

TEST(ResumeTest, NothingUnderTheNameIsNotPublishedButADanglingLinkIsAnError) {
  TempDir dir;
  base::Result<PublishedItems> none = readPublished(dir.File("shop.bin"), "shop", 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotPublished));

  std::filesystem::create_symlink(dir.File("gone.bin"), dir.File("shop.bin"));
  base::Result<PublishedItems> dangling = readPublished(dir.File("shop.bin"), "shop", 1);
  ASSERT_FALSE(dangling);
  EXPECT_FALSE(base::Is(dangling.error(), ErrNotPublished));
  EXPECT_EQ(dangling.error().Message().rfind("dangling symbolic link: open ", 0), 0u)
      << dangling.error().Message();

  std::filesystem::create_directory(dir.File("dir.bin"));
  base::Result<PublishedItems> directory = readPublished(dir.File("dir.bin"), "shop", 1);
  ASSERT_FALSE(directory);
  EXPECT_FALSE(base::Is(directory.error(), ErrNotPublished));
}

// An empty snapshot resumes as an empty tenant, still served.
TEST(ResumeTest, AnEmptySnapshotResumesEmpty) {
  TempDir dir;
  const std::string path = dir.File("shop.bin");
  store::testutil::WriteFileBytes(path, handMade("shop", {}));
  auto state = resumed(path);
  EXPECT_EQ(state->count(), 0);
  EXPECT_EQ(state->holder().Len(), 0);
  ASSERT_FALSE(state->rebuild({put(MakeProjection("a"))}));
  EXPECT_TRUE(state->holder().Get("a"));
}

}  // namespace
}  // namespace vessand
