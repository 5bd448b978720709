// vessand_snapshot_*: every lookup path answers as the store's own reader
// does on the same file, hostile files give the reader's error texts, and
// iteration meets each key once in key order; a base with its delta is
// served as one snapshot, and a delta that cannot be trusted fails the open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libvessand/testfiles.h"
#include "store/delta.h"
#include "store/reader.h"
#include "store/testutil.h"
#include "vessand/vessand.h"

namespace {

using libvessand::testing::BaseOf;
using libvessand::testing::Changes;
using libvessand::testing::Entries;
using libvessand::testing::FrameOf;
using libvessand::testing::SnapshotOf;
using store::testutil::TempDir;
using store::testutil::WriteFileBytes;

// The text depends on the SKU alone, so a test can work out the expected JSON of a key again
// without keeping what it wrote.
std::string jsonFor(const std::string& sku) {
  return store::testutil::JSONOf(store::testutil::MakeProjection(sku, "title of " + sku));
}

// Keys that tell a sloppy comparison from an exact one: prefixes of each
// other, keys differing only in the last byte, high bytes, a zero byte
// inside, the full 32 bytes.
Entries trickyEntries() {
  // "A\0B" is built with its length of 3, since a std::string made from a bare literal would stop
  // at the zero byte and give a second "A".
  std::vector<std::string> skus = {"A",
                                   "AB",
                                   "ABC",
                                   "ABD",
                                   std::string("A\0B", 3),
                                   "\xff\xfe",
                                   "sku-00000001",
                                   "sku-00000002",
                                   std::string(32, 'z'),
                                   std::string(31, 'z') + "y"};
  // std::string compares bytes as unsigned, so "\xff\xfe" sorts last, after the z keys, and "A\0B"
  // falls between "A" and "AB". The walk test takes this order as the expected one, so a reader
  // comparing signed bytes would fail there.
  std::sort(skus.begin(), skus.end());
  Entries e;
  for (const std::string& s : skus) e.emplace_back(s, jsonFor(s));
  return e;
}

// Closes the snapshot when the scope ends, also when an ASSERT leaves the test early. After a
// failed open snap is null, so the tests count on close taking null. It holds one handle: a second
// successful open into the same snap would lose the first.
struct Opened {
  vessand_snapshot* snap = nullptr;
  ~Opened() { vessand_snapshot_close(snap); }
};

TEST(SnapshotTest, LookupsAnswerAsTheStoresReader) {
  TempDir dir;
  const std::string path = dir.File("shop.bin");
  WriteFileBytes(path, SnapshotOf("shop", trickyEntries()));
  // The store's reader opens the same file and is the reference for each probe below. It must
  // outlive the loops, as GetJSON hands out views.
  base::Result<std::unique_ptr<store::SnapshotReader>> reader = store::ReadSnapshotFile(path);
  ASSERT_TRUE(reader) << reader.error().Message();
  // Both ways of opening: with the key index, and for a scan without it.
  for (const unsigned flags : {0u, unsigned{VESSAND_OPEN_SCAN}}) {
    SCOPED_TRACE(flags);
    Opened o;
    ASSERT_EQ(vessand_snapshot_open_flags(path.c_str(), flags, &o.snap), VESSAND_OK)
        << vessand_errmsg();
    EXPECT_STREQ(vessand_snapshot_tenant(o.snap), "shop");
    EXPECT_EQ(vessand_snapshot_count(o.snap), trickyEntries().size());

    // Stored keys are mixed with near misses. "AB\0" would pass for "AB" if keys were compared as
    // C strings or padded with zeros, 33 z's would match the 32-byte key if the probe were cut to
    // length, and "AA" and "ABE" fall just beside stored keys in the order.
    std::vector<std::string> probes = {"",
                                       "A",
                                       "AB",
                                       "ABC",
                                       "ABD",
                                       "ABE",
                                       "AA",
                                       std::string("A\0B", 3),
                                       std::string("A\0", 2),
                                       std::string("AB\0", 3),
                                       "\xff\xfe",
                                       "\xff",
                                       "sku-00000001",
                                       "sku-00000003",
                                       std::string(32, 'z'),
                                       std::string(33, 'z'),
                                       std::string(31, 'z') + "y",
                                       std::string(31, 'z') + "x",
                                       std::string(1000, 'q')};
    for (const std::string& sku : probes) {
      // PrintToString escapes the zero and high bytes, so a failure message shows which key was
      // asked for.
      SCOPED_TRACE(testing::PrintToString(sku));
      const std::optional<std::string_view> want = (*reader)->GetJSON(sku);
      const char* json = nullptr;
      size_t len = 0;
      const int st = vessand_snapshot_get(o.snap, sku.data(), sku.size(), &json, &len);
      ASSERT_EQ(st, want ? VESSAND_OK : VESSAND_NOTFOUND);
      // The buffer has to hold the longest JSON here. Were it too small, copy would answer
      // VESSAND_ERANGE for a found key and no longer agree with get.
      char buf[512];
      size_t copied = 0;
      ASSERT_EQ(vessand_snapshot_copy(o.snap, sku.data(), sku.size(), buf, sizeof buf, &copied),
                st);
      // After a miss there is no text to compare, so json, len and copied are not looked at.
      if (!want) continue;
      EXPECT_EQ(std::string_view(json, len), *want);
      EXPECT_EQ(std::string_view(buf, copied), *want);
      // Ties the reference itself to the text that was written; without it, the reader and the
      // library could be wrong in the same way and still agree.
      EXPECT_EQ(*want, jsonFor(sku));
    }
  }
  vessand_snapshot* none = nullptr;
  // The path is the good file opened above, so the flags value is the one thing left to refuse.
  EXPECT_EQ(vessand_snapshot_open_flags(path.c_str(), 2, &none), VESSAND_EINVAL);
}

TEST(SnapshotTest, CopyTellsTheSizeABufferNeeds) {
  // Declared before o and so destroyed after it: the bytes stay in place for as long as the
  // snapshot is open.
  const std::string bytes = SnapshotOf("shop", {{"A", R"({"sku":"A"})"}});
  Opened o;
  ASSERT_EQ(vessand_snapshot_open_memory(bytes.data(), bytes.size(), &o.snap), VESSAND_OK);
  // 11 bytes, with no terminator counted. The cases below are therefore capacities 0, 10, 11 and
  // 21, and the one of exactly 11 must succeed, which shows that copy asks for no room for a
  // closing zero.
  const size_t need = std::string_view(R"({"sku":"A"})").size();
  struct Case {
    size_t cap;
    int status;
  };
  for (const Case c : {Case{0, VESSAND_ERANGE}, Case{need - 1, VESSAND_ERANGE},
                       Case{need, VESSAND_OK}, Case{need + 10, VESSAND_OK}}) {
    // '#' does not occur in the JSON, so even a partial write would show.
    std::string buf(c.cap, '#');
    size_t len = 0;
    // Capacity 0 goes in with a null buffer, the way a caller asks for the size alone: the status
    // is VESSAND_ERANGE and len is still 11.
    EXPECT_EQ(vessand_snapshot_copy(o.snap, "A", 1, c.cap ? buf.data() : nullptr, c.cap, &len),
              c.status)
        << "cap " << c.cap;
    EXPECT_EQ(len, need);
    if (c.status == VESSAND_ERANGE) {
      EXPECT_EQ(buf, std::string(c.cap, '#')) << "wrote anyway";
    }
  }
}

// Walks snap and returns SKU → JSON in the order met.
std::vector<std::pair<std::string, std::string>> walk(const vessand_snapshot* snap) {
  // The keys and texts are copied into strings, so the result can be compared after the snapshot
  // has moved on or closed.
  std::vector<std::pair<std::string, std::string>> out;
  // A walk starts from a cursor of 0; next moves it on, and nothing else here touches it.
  uint64_t cur = 0;
  const char *sku, *json;
  size_t skuLen, jsonLen;
  int st;
  while ((st = vessand_snapshot_next(snap, &cur, &sku, &skuLen, &json, &jsonLen)) == VESSAND_OK) {
    out.emplace_back(std::string(sku, skuLen), std::string(json, jsonLen));
  }
  // The loop stops on whatever is not VESSAND_OK, so this check tells the proper end from an
  // error. It is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(st, VESSAND_NOTFOUND);
  EXPECT_EQ(vessand_snapshot_next(snap, &cur, &sku, &skuLen, &json, &jsonLen), VESSAND_NOTFOUND)
      << "a finished walk stays finished";
  return out;
}

TEST(SnapshotTest, IterationMeetsEachKeyOnceInKeyOrderAsLookupsAnswer) {
  struct Case {
    const char* name;
    Entries records;  // in file order
    Entries want;     // the walk
  };
  // Where a key is repeated, the earlier record in the file wins, not the later one: of B "first"
  // and B "second" the walk gives "first" once. That holds also when the repeats are apart in an
  // unsorted file, as with the two A records.
  const Case cases[] = {
      {"empty", {}, {}},
      {"sorted", trickyEntries(), trickyEntries()},
      {"a key twice: its first record",
       {{"A", "1"}, {"B", "first"}, {"B", "second"}, {"C", "3"}},
       {{"A", "1"}, {"B", "first"}, {"C", "3"}}},
      {"out of order, a key twice",
       {{"C", "3"}, {"A", "first"}, {"B", "2"}, {"A", "second"}},
       {{"A", "first"}, {"B", "2"}, {"C", "3"}}},
      {"an empty key is never met", {{"", "none"}, {"A", "1"}}, {{"A", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = SnapshotOf("t", c.records);
    Opened o;
    ASSERT_EQ(vessand_snapshot_open_memory(bytes.data(), bytes.size(), &o.snap), VESSAND_OK)
        << vessand_errmsg();
    const auto met = walk(o.snap);
    EXPECT_EQ(met, c.want);
    // Each key met is looked up again, so a walk and a lookup that chose different records of a
    // repeated key would be caught here.
    for (const auto& [sku, json] : met) {
      const char* got;
      size_t len;
      ASSERT_EQ(vessand_snapshot_get(o.snap, sku.data(), sku.size(), &got, &len), VESSAND_OK);
      EXPECT_EQ(std::string_view(got, len), json) << "the walk and the lookup disagree on " << sku;
    }
  }
}

TEST(SnapshotTest, HostileFilesGiveTheReadersErrorNeverACrash) {
  const std::string good = SnapshotOf("shop", {{"A", "{}"}, {"B", "{}"}});
  // Gives a copy of good with its header decoded, changed and encoded again, so the other fields
  // keep their good values. The tenant is copied into a string of its own first, so that encoding
  // over b does not depend on bytes being overwritten.
  auto withHeader = [&](auto change) {
    std::string b = good;
    store::Header h = store::DecodeHeader(b.data());
    std::string tenant(h.Tenant);
    h.Tenant = tenant;
    change(h);
    store::EncodeHeader(h, b.data());
    return b;
  };
  std::string pastEnd = good;
  // Overwrites the first record, A's, with a blob of 10 bytes at offset 1048576, far past the end
  // of this small file. The header and the other record stay as they were.
  store::EncodeRecord({"A", 1u << 20, 10},
                      pastEnd.data() + store::DecodeHeader(good.data()).recordStart);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Records come last in the file, so dropping 3 bytes cuts into the final one. The overflowing
  // count is 2^61 - 1: multiplied by a record size above 8 bytes it no longer fits in 64 bits, and
  // a size check done with the wrapped product could let it through.
  const Case cases[] = {
      {"empty", ""},
      {"a short header", good.substr(0, 40)},
      {"bad magic", withHeader([](store::Header& h) { h.magic = 42; })},
      {"bad version", withHeader([](store::Header& h) { h.version = 9; })},
      {"records cut off", good.substr(0, good.size() - 3)},
      {"a blob past the end", pastEnd},
      {"a count that overflows", withHeader([](store::Header& h) { h.count = ~0ull / 8; })},
      {"blobStart moved", withHeader([](store::Header& h) { h.blobStart = 80; })},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("x.bin");
    WriteFileBytes(path, c.bytes);
    // The reader and the library are given the same path, so a message that names the file can
    // still match to the letter.
    base::Result<std::unique_ptr<store::SnapshotReader>> want = store::ReadSnapshotFile(path);
    ASSERT_FALSE(want);
    Opened o;
    EXPECT_EQ(vessand_snapshot_open(path.c_str(), &o.snap), VESSAND_ECORRUPT);
    EXPECT_EQ(o.snap, nullptr);
    EXPECT_EQ(std::string(vessand_errmsg()), want.error().Message());
    // The same bytes from memory are held to the status alone. The handle can be used again, since
    // the failed open just above left it null.
    EXPECT_EQ(vessand_snapshot_open_memory(c.bytes.data(), c.bytes.size(), &o.snap),
              VESSAND_ECORRUPT);
  }
  // Files that cannot be read at all.
  Opened o;
  // A failure with an errno behind it is VESSAND_EIO, and one found in the contents is
  // VESSAND_ECORRUPT; FailedWith draws that line by whether the error's Errno() is 0.
  EXPECT_EQ(vessand_snapshot_open(dir.File("missing.bin").c_str(), &o.snap), VESSAND_EIO);
  EXPECT_EQ(std::string(vessand_errmsg()),
            "open " + dir.File("missing.bin") + ": No such file or directory");
  EXPECT_EQ(vessand_snapshot_open(dir.Path().c_str(), &o.snap), VESSAND_EIO);
  EXPECT_NE(std::string(vessand_errmsg()), "");
  // A FIFO under the name answers at once instead of waiting for a writer.
  const std::string fifo = dir.File("fifo.bin");
  // Nobody opens the writing end, so a plain blocking open for reading would hang the test here
  // and not fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(vessand_snapshot_open(fifo.c_str(), &o.snap), VESSAND_ECORRUPT);
}

TEST(SnapshotTest, ArgumentsStatAndMessagesPerThread) {
  const std::string bytes = SnapshotOf("shop", {{"A", "{\"a\":1}"}, {"BB", "{}"}});
  Opened o;
  ASSERT_EQ(vessand_snapshot_open_memory(bytes.data(), bytes.size(), &o.snap), VESSAND_OK);
  vessand_stat st;
  ASSERT_EQ(vessand_snapshot_stat(o.snap, &st), VESSAND_OK);
  EXPECT_EQ(st.records, 2u);
  EXPECT_EQ(st.file_bytes, bytes.size());
  // {"a":1} is 7 bytes and {} is 2. The header and the records count in file_bytes but not here.
  EXPECT_EQ(st.blob_bytes, 9u);
  EXPECT_EQ(st.record_bytes, 2 * store::recordSize);

  const char* json;
  size_t len;
  EXPECT_EQ(vessand_snapshot_get(nullptr, "A", 1, &json, &len), VESSAND_EINVAL);
  EXPECT_EQ(vessand_snapshot_get(o.snap, nullptr, 1, &json, &len), VESSAND_EINVAL);
  // A null key of length 0 is the empty key, which is valid to ask for and not found. With length
  // 1, as above, null is an invalid argument.
  EXPECT_EQ(vessand_snapshot_get(o.snap, nullptr, 0, &json, &len), VESSAND_NOTFOUND);
  // Starts as a live handle, so the check below sees that open itself wrote the null. o remains
  // the owner and closes the snapshot.
  vessand_snapshot* none = o.snap;
  EXPECT_EQ(vessand_snapshot_open(nullptr, &none), VESSAND_EINVAL);
  EXPECT_EQ(none, nullptr) << "a failed open leaves its output set";
  // Copied at once, because vessand_errmsg points into this thread's message, which the next
  // failure rewrites.
  const std::string mine = vessand_errmsg();
  EXPECT_NE(mine, "");
  // The starting text differs from the expected empty one, so the check cannot pass unless the
  // thread really stored its own message.
  std::string other = "unset";
  std::thread([&] { other = vessand_errmsg(); }).join();
  EXPECT_EQ(other, "") << "another thread's failure leaked into this one";
  EXPECT_STREQ(vessand_snapshot_tenant(nullptr), "");
  EXPECT_STREQ(vessand_strerror(VESSAND_ECORRUPT), "not a valid snapshot");
  EXPECT_STREQ(vessand_version(), "1.1.0");
}

TEST(SnapshotTest, ManyThreadsReadOneSnapshot) {
  Entries e;
  for (int i = 0; i < 2000; ++i) {
    const std::string sku = "sku-" + std::to_string(100000 + i);
    e.emplace_back(sku, jsonFor(sku));
  }
  const std::string bytes = SnapshotOf("shop", e);
  Opened o;
  ASSERT_EQ(vessand_snapshot_open_memory(bytes.data(), bytes.size(), &o.snap), VESSAND_OK);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Threads t and t + 3 read largely the same keys, which makes lookups of one key overlap, and
  // threads 0, 1 and 2 between them cover the whole list. Threads 0, 2 and 4 also walk the
  // snapshot in each round, so walks run beside lookups.
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = t; i < e.size(); i += 3) {
          const char* json;
          size_t len;
          // The text is compared only after VESSAND_OK; on another status json and len may never
          // have been set.
          if (vessand_snapshot_get(o.snap, e[i].first.data(), e[i].first.size(), &json, &len) !=
                  VESSAND_OK ||
              std::string_view(json, len) != e[i].second) {
            ++wrong;
          }
        }
        if (t % 2 == 0 && walk(o.snap).size() != e.size()) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A base and the frames of its delta, written as a pair in dir; gives the
// base's path.
std::string writePair(const TempDir& dir, const std::string& base,
                      const std::vector<std::string>& frames) {
  // The base is written as given, trailer included, and the frames are joined with nothing between
  // them. An empty list still creates a delta file, of zero bytes.
  const std::string path = dir.File("shop.bin");
  WriteFileBytes(path, base);
  std::string delta;
  for (const std::string& f : frames) delta += f;
  WriteFileBytes(store::DeltaPathFor(path), delta);
  return path;
}

TEST(SnapshotPairTest, LookupsCountAndIterationServeTheDeltaOverTheBase) {
  struct Case {
    const char* name;
    Entries base;  // in file order
    // The last frame the base already holds. Frames numbered up to it are skipped, so with 1 the
    // deletion of a in frame 1 has no effect and a is still served.
    uint64_t baseSeq;
    std::vector<Changes> frames;  // numbered from 1
    Entries want;                 // the walk
    uint64_t count;
  };
  // Later frames win over earlier ones and over the base. In the first case b goes from B0 to B1
  // to B2, a is deleted and d is added, so the count is 3 - 1 + 1 = 3. In the last case it is 5 -
  // 1 + 1 = 5 although the walk meets three keys, because the empty key and the second a are still
  // records.
  const Case cases[] = {
      {"replaced, deleted and added",
       {{"a", "A0"}, {"b", "B0"}, {"c", "C0"}},
       0,
       {{{"a", std::nullopt}, {"b", "B1"}}, {{"b", "B2"}, {"d", "D2"}}},
       {{"b", "B2"}, {"c", "C0"}, {"d", "D2"}},
       3},
      {"frames the base holds are skipped",
       {{"a", "A0"}, {"b", "B0"}},
       1,
       {{{"a", std::nullopt}}, {{"c", "C2"}}},
       {{"a", "A0"}, {"b", "B0"}, {"c", "C2"}},
       3},
      {"added before, between and after the base's keys",
       {{"m", "M0"}, {"p", "P0"}},
       0,
       {{{"a", "A1"}, {"n", "N1"}, {"z", "Z1"}}},
       {{"a", "A1"}, {"m", "M0"}, {"n", "N1"}, {"p", "P0"}, {"z", "Z1"}},
       5},
      {"every SKU deleted, one deleted that never was",
       {{"a", "A0"}, {"b", "B0"}},
       0,
       {{{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}}},
       {},
       0},
      {"added, deleted again",
       {{"a", "A0"}},
       0,
       {{{"b", "B1"}}, {{"b", std::nullopt}}},
       {{"a", "A0"}},
       1},
      {"a base out of order with a key twice and the empty key",
       {{"c", "C0"}, {"", "none"}, {"a", "first"}, {"b", "B0"}, {"a", "second"}},
       0,
       {{{"b", std::nullopt}, {"bb", "BB1"}}},
       {{"a", "first"}, {"bb", "BB1"}, {"c", "C0"}},
       5},  // the count is of records, as for the base alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> frames;
    for (size_t i = 0; i < c.frames.size(); ++i)
      frames.push_back(FrameOf(i + 1, "shop", c.frames[i]));
    const std::string path = writePair(dir, BaseOf("shop", c.base, c.baseSeq), frames);
    for (const unsigned flags : {0u, unsigned{VESSAND_OPEN_SCAN}}) {
      SCOPED_TRACE(flags);
      Opened o;
      ASSERT_EQ(vessand_snapshot_open_flags(path.c_str(), flags, &o.snap), VESSAND_OK)
          << vessand_errmsg();
      EXPECT_EQ(walk(o.snap), c.want);
      EXPECT_EQ(vessand_snapshot_count(o.snap), c.count);
      // Every SKU either layer names answers as the walk does: found with
      // the walk's text, or missing.
      std::map<std::string, std::string> served(c.want.begin(), c.want.end());
      std::vector<std::string> skus;
      // Repeats do no harm, as a key is then just looked up twice. The empty key gets in here too
      // and has to come back as not found, although the base has a record for it.
      for (const auto& e : c.base) skus.push_back(e.first);
      for (const Changes& f : c.frames) {
        // Brings in the deleted keys, which must be missing even where the base still has their
        // text.
        for (const auto& ch : f) skus.push_back(ch.first);
      }
      for (const std::string& sku : skus) {
        SCOPED_TRACE(sku);
        const char* json;
        size_t len;
        const int st = vessand_snapshot_get(o.snap, sku.data(), sku.size(), &json, &len);
        const auto it = served.find(sku);
        ASSERT_EQ(st, it != served.end() ? VESSAND_OK : VESSAND_NOTFOUND);
        if (st == VESSAND_OK) {
          EXPECT_EQ(std::string_view(json, len), it->second);
        }
      }
    }
  }
}

TEST(SnapshotPairTest, StatAddsTheLayersUpAndLayersTellThemApart) {
  TempDir dir;
  const Entries baseEntries = {{"a", "A-base"}, {"b", "B-base"}, {"c", "C-base"}};
  const std::string base = BaseOf("shop", baseEntries, 4);
  // Frames 3 and 4 are in the base already (a compaction's delta not yet
  // replaced); 5 and 6 apply.
  const std::vector<std::string> frames = {
      FrameOf(3, "shop", {{"a", "A3"}}), FrameOf(4, "shop", {{"z", "Z4"}}),
      FrameOf(5, "shop", {{"a", std::nullopt}, {"b", "B5"}}), FrameOf(6, "shop", {{"d", "D6"}})};
  const std::string path = writePair(dir, base, frames);
  size_t deltaBytes = 0;
  // Counts the four frames, also the two that are skipped, because the sizes below are of the
  // whole delta file.
  for (const std::string& f : frames) deltaBytes += f.size();

  Opened o;
  ASSERT_EQ(vessand_snapshot_open(path.c_str(), &o.snap), VESSAND_OK) << vessand_errmsg();
  vessand_stat st;
  ASSERT_EQ(vessand_snapshot_stat(o.snap, &st), VESSAND_OK);
  // The merged image: a deleted, b and d with their texts.
  const uint64_t deltaBlobs = std::string_view("B5D6").size();
  // 3 in the base, less a, plus d; b is replaced and changes nothing.
  EXPECT_EQ(st.records, 3u);  // b, c, d
  EXPECT_EQ(st.file_bytes, base.size() + deltaBytes);
  // 18 + 4 = 22 bytes. The base texts of a and b still count although they are no longer served,
  // since the base is not rewritten.
  EXPECT_EQ(st.blob_bytes, std::string_view("A-baseB-baseC-base").size() + deltaBlobs);
  // Three records from the base and three from the delta, where a's deletion takes a record of its
  // own. This is why it is not st.records times the record size.
  EXPECT_EQ(st.record_bytes, (3 + 3) * store::recordSize);
  vessand_layers l;
  ASSERT_EQ(vessand_snapshot_layers(o.snap, &l), VESSAND_OK);
  EXPECT_EQ(l.base_records, 3u);
  EXPECT_EQ(l.base_file_bytes, base.size());
  EXPECT_EQ(l.base_delta_seq, 4u);
  EXPECT_EQ(l.delta_frames, 2u);
  EXPECT_EQ(l.delta_records, 3u);  // a's deletion, b, d
  EXPECT_EQ(l.delta_file_bytes, deltaBytes);
  EXPECT_EQ(l.delta_seq, 6u);

  // Where no frame applies, the base alone, its sizes as they always were.
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    bool deltaFile;  // false: the delta's name is left free
  };
  // The third case uses frames 3 and 4, both covered by the base's 4, so a delta file that is not
  // empty must still give the figures of the base alone.
  const Case alone[] = {
      {"no delta file", {}, false},
      {"an empty delta", {}, true},
      {"only frames the base holds", {frames[0], frames[1]}, true},
  };
  for (const Case& c : alone) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string p = writePair(d, base, c.frames);
    if (!c.deltaFile) {
      // writePair has just created an empty delta file, so it is removed to leave the name free.
      ASSERT_EQ(::unlink(store::DeltaPathFor(p).c_str()), 0);
    }
    Opened b;
    ASSERT_EQ(vessand_snapshot_open(p.c_str(), &b.snap), VESSAND_OK) << vessand_errmsg();
    ASSERT_EQ(vessand_snapshot_stat(b.snap, &st), VESSAND_OK);
    EXPECT_EQ(st.records, 3u);
    EXPECT_EQ(st.file_bytes, base.size());
    EXPECT_EQ(st.blob_bytes, std::string_view("A-baseB-baseC-base").size());
    EXPECT_EQ(st.record_bytes, 3 * store::recordSize);
    ASSERT_EQ(vessand_snapshot_layers(b.snap, &l), VESSAND_OK);
    EXPECT_EQ(l.base_records, 3u);
    EXPECT_EQ(l.base_file_bytes, base.size());
    EXPECT_EQ(l.base_delta_seq, 4u);
    EXPECT_EQ(l.delta_frames, 0u);
    EXPECT_EQ(l.delta_records, 0u);
    EXPECT_EQ(l.delta_file_bytes, 0u);
    // With no frame applied, the sequence is the one the base's trailer names.
    EXPECT_EQ(l.delta_seq, 4u);
  }
  EXPECT_EQ(vessand_snapshot_layers(nullptr, &l), VESSAND_EINVAL);
  EXPECT_EQ(vessand_snapshot_layers(o.snap, nullptr), VESSAND_EINVAL);
}

// A delta that is no delta of this base fails the open as a file that is no
// snapshot does, with the store's text, whichever way it is opened; an
// append a crash cut short is not one of them.
TEST(SnapshotPairTest, AHostileDeltaFailsTheOpenAndATornTailIsLeftOut) {
  const std::string base = BaseOf("shop", {{"a", "A0"}, {"b", "B0"}}, 0);
  const std::string f1 = FrameOf(1, "shop", {{"a", "A1"}});
  const std::string f2 = FrameOf(2, "shop", {{"b", "B2"}});
  std::string badCRC = f1;
  // One flipped bit in the last byte makes the checksum fail and leaves the frame's length as it
  // was, so f2 still starts where it should.
  badCRC.back() ^= 1;
  std::string badMagic = f1;
  badMagic[0] = 'X';
  struct Case {
    const char* name;
    std::string delta;
    const base::Sentinel& cause;
  };
  // The place of the damage decides: a bad checksum with a frame after it fails the open, while
  // the same damage in the last frame is a torn tail, tested below. The base holds up to 0, so f2
  // alone leaves frame 1 missing, a gap, and f2 before f1 runs backwards, a sequence error.
  const Case cases[] = {
      {"bad magic", badMagic + f2, store::ErrDeltaMagic},
      {"another tenant's delta", FrameOf(1, "other", {{"a", "A1"}}), store::ErrDeltaTenant},
      {"a frame failing its checksum before another", badCRC + f2, store::ErrDeltaCorrupt},
      {"frames out of sequence", f2 + f1, store::ErrDeltaSequence},
      {"a delta that does not follow its base", f2, store::ErrDeltaGap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("shop.bin");
    WriteFileBytes(path, base);
    WriteFileBytes(store::DeltaPathFor(path), c.delta);
    base::Result<std::shared_ptr<store::SnapshotReader>> want = store::ReadSnapshotPair(path);
    ASSERT_FALSE(want);
    // Makes sure that each file fails for the reason its case names and not for some other one.
    ASSERT_TRUE(base::Is(want.error(), c.cause)) << want.error().Message();
    for (const unsigned flags : {0u, unsigned{VESSAND_OPEN_SCAN}}) {
      Opened o;
      EXPECT_EQ(vessand_snapshot_open_flags(path.c_str(), flags, &o.snap), VESSAND_ECORRUPT);
      EXPECT_EQ(o.snap, nullptr);
      EXPECT_EQ(std::string(vessand_errmsg()), want.error().Message());
      // The message has to name the delta and not the base, so a user can tell which of the two
      // files is bad.
      EXPECT_NE(std::string(vessand_errmsg()).find(store::DeltaPathFor(path)), std::string::npos);
    }
  }

  // The last frame cut short, or failing its checksum: an append a crash
  // cut off. The frames before it are served.
  std::string f2BadCRC = f2;
  f2BadCRC.back() ^= 1;
  // The cuts leave 10 bytes of f2, all but its last 5 bytes, and its full length with a wrong
  // checksum.
  for (const std::string& torn : {f2.substr(0, 10), f2.substr(0, f2.size() - 5), f2BadCRC}) {
    TempDir dir;
    const std::string path = dir.File("shop.bin");
    WriteFileBytes(path, base);
    WriteFileBytes(store::DeltaPathFor(path), f1 + torn);
    Opened o;
    ASSERT_EQ(vessand_snapshot_open(path.c_str(), &o.snap), VESSAND_OK) << vessand_errmsg();
    // f1 has been applied, giving a its A1, while b keeps the base's B0 because f2, which would
    // have set B2, is left out.
    EXPECT_EQ(walk(o.snap), (Entries{{"a", "A1"}, {"b", "B0"}}));
  }

  // A delta that cannot be read at all.
  TempDir dir;
  const std::string path = dir.File("shop.bin");
  WriteFileBytes(path, base);
  // A directory under the delta's name cannot be read as a file. The base beside it is good, and
  // the open must still fail and not quietly serve the base alone.
  ASSERT_EQ(::mkdir(store::DeltaPathFor(path).c_str(), 0700), 0);
  Opened o;
  EXPECT_EQ(vessand_snapshot_open(path.c_str(), &o.snap), VESSAND_EIO);
  EXPECT_NE(std::string(vessand_errmsg()).find(store::DeltaPathFor(path)), std::string::npos);
}

}  // namespace
