#include "store/format.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "store/testutil.h"

namespace catalog {
namespace {

using testutil::JSONOf;
using testutil::LE32;
using testutil::LE64;
using testutil::MakeProjection;
using testutil::ReadAll;
using testutil::TempDir;

// Writes the projections with a fresh writer and returns the file's bytes.
std::string writeFile(const TempDir& dir, std::string tenant, const std::vector<Projection>& ps) {
  SnapshotWriter w = NewSnapshotWriter().WithTenant(std::move(tenant));
  for (const Projection& p : ps) EXPECT_FALSE(w.Append(p));
  base::Result<std::string> path = w.Write(dir.path(), "t.bin");
  EXPECT_TRUE(path) << path.error().Message();
  return path ? ReadAll(*path) : std::string();
}

std::string skuField(std::string_view file, size_t recOff) {
  return std::string(file.substr(recOff, maxSKULen));
}

template <class T>
std::string LEBytes(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string padded(std::string_view s) {
  std::string f(s);
  f.resize(maxSKULen, '\0');
  return f;
}

// --- format, byte for byte ----------------------------------------------------

TEST(SnapshotFormat, EmptyWriterWritesHeaderOnly) {
  TempDir dir;
  std::string f = writeFile(dir, "", {});
  ASSERT_EQ(f.size(), 72u);
  EXPECT_EQ(f.substr(0, 8), "OPCSJV02");
  EXPECT_EQ(LE32(f, 8), 2u);
  EXPECT_EQ(LE32(f, 12), 0u);
  EXPECT_EQ(LE64(f, 16), 0u);  // count
  EXPECT_EQ(LE64(f, 24), 72u);  // blobStart
  EXPECT_EQ(LE64(f, 32), 72u);  // recordStart
  EXPECT_EQ(f.substr(40), std::string(32, '\0'));
}

TEST(SnapshotFormat, OneRecordFileLayout) {
  TempDir dir;
  Projection p = MakeProjection("SKU-1", "Lamp");
  const std::string json = JSONOf(p);
  const size_t L = json.size();
  std::string f = writeFile(dir, "acme", {p});

  ASSERT_EQ(f.size(), 72 + L + 44);
  EXPECT_EQ(LE64(f, 16), 1u);
  EXPECT_EQ(LE64(f, 32), 72 + L);
  EXPECT_EQ(f.substr(40, 32), padded("acme"));
  EXPECT_EQ(f.substr(72, L), json);
  const size_t rec = 72 + L;
  EXPECT_EQ(skuField(f, rec), padded("SKU-1"));
  EXPECT_EQ(LE64(f, rec + 32), 72u);
  EXPECT_EQ(LE32(f, rec + 40), L);
}

TEST(SnapshotFormat, BlobsKeepAppendOrderRecordsAreSortedBySKU) {
  TempDir dir;
  const std::vector<Projection> ps = {MakeProjection("b"), MakeProjection("a"),
                                      MakeProjection("ab")};
  const std::string jb = JSONOf(ps[0]), ja = JSONOf(ps[1]), jab = JSONOf(ps[2]);
  std::string f = writeFile(dir, "t", ps);

  const size_t blobBytes = jb.size() + ja.size() + jab.size();
  ASSERT_EQ(f.size(), 72 + blobBytes + 3 * 44);
  EXPECT_EQ(f.substr(72, blobBytes), jb + ja + jab);

  struct Want {
    const char* sku;
    uint64_t off;
    uint32_t len;
  };
  const Want want[] = {
      {"a", 72 + jb.size(), static_cast<uint32_t>(ja.size())},
      {"ab", 72 + jb.size() + ja.size(), static_cast<uint32_t>(jab.size())},
      {"b", 72, static_cast<uint32_t>(jb.size())},
  };
  for (size_t i = 0; i < 3; ++i) {
    const size_t rec = 72 + blobBytes + 44 * i;
    EXPECT_EQ(skuField(f, rec), padded(want[i].sku)) << i;
    EXPECT_EQ(LE64(f, rec + 32), want[i].off) << i;
    EXPECT_EQ(LE32(f, rec + 40), want[i].len) << i;
  }
}

TEST(SnapshotFormat, AppendEncodedWritesTheSameFileAsAppend) {
  TempDir a, b;
  const std::vector<Projection> ps = {MakeProjection("z"), MakeProjection("m"),
                                      MakeProjection("a")};
  std::string viaAppend = writeFile(a, "t", ps);

  SnapshotWriter w = NewSnapshotWriter().WithTenant("t");
  w.Reserve(1024, ps.size());
  for (const Projection& p : ps) ASSERT_FALSE(w.AppendEncoded(p.SKU, JSONOf(p)));
  base::Result<std::string> path = w.Write(b.path(), "t.bin");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(ReadAll(*path), viaAppend);
}

// The buffers grow past their first mapping (and past a huge page) while
// appending without Reserve, and the unsorted appends are laid out anew: the
// file must still be the one a reserved, in-order writer produces.
TEST(SnapshotFormat, GrowingAndSortingBuffersKeepTheFileExact) {
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 3000; ++i) {
    items.emplace_back(fmt::format("S{:05d}", (i * 7919) % 3000), std::string(1000 + i % 7, 'a' + i % 26));
  }
  TempDir a, b;
  SnapshotWriter grown = NewSnapshotWriter().WithTenant("t");
  for (const auto& [sku, json] : items) ASSERT_FALSE(grown.AppendEncoded(sku, json));
  base::Result<std::string> pa = grown.Write(a.path(), "t.bin");
  ASSERT_TRUE(pa) << pa.error().Message();
  const std::string f = ReadAll(*pa);

  // Same blobs in the same order; records by hand, in key order.
  std::string blobs;
  std::vector<std::pair<std::string, std::string>> recs;
  for (const auto& [sku, json] : items) {
    std::string rec = padded(sku);
    rec.append(LEBytes<uint64_t>(72 + blobs.size()));
    rec.append(LEBytes<uint32_t>(json.size()));
    recs.emplace_back(sku, rec);
    blobs += json;
  }
  std::sort(recs.begin(), recs.end());
  ASSERT_EQ(f.size(), 72 + blobs.size() + recs.size() * 44);
  EXPECT_EQ(LE64(f, 16), items.size());
  EXPECT_TRUE(f.compare(72, blobs.size(), blobs) == 0);
  for (size_t i = 0; i < recs.size(); ++i) {
    ASSERT_EQ(f.substr(72 + blobs.size() + i * 44, 44), recs[i].second) << i;
  }

  std::sort(items.begin(), items.end());
  SnapshotWriter reserved = NewSnapshotWriter().WithTenant("t");
  reserved.Reserve(blobs.size(), items.size());
  for (const auto& [sku, json] : items) ASSERT_FALSE(reserved.AppendEncoded(sku, json));
  base::Result<std::string> pb = reserved.Write(b.path(), "t.bin");
  ASSERT_TRUE(pb) << pb.error().Message();
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(*pb);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Len(), 3000);
}

// Equal SKUs keep their append order, so the file does not depend on how
// the sort treats ties.
TEST(SnapshotFormat, EqualSKUsKeepAppendOrder) {
  TempDir dir;
  SnapshotWriter w = NewSnapshotWriter();
  ASSERT_FALSE(w.AppendEncoded("b", "1"));
  ASSERT_FALSE(w.AppendEncoded("a", "22"));
  ASSERT_FALSE(w.AppendEncoded("b", "333"));
  ASSERT_FALSE(w.AppendEncoded("a", "4444"));
  base::Result<std::string> path = w.Write(dir.path(), "t.bin");
  ASSERT_TRUE(path);
  const std::string f = ReadAll(*path);
  const size_t recs = 72 + 10;
  const uint32_t lens[] = {2, 4, 1, 3};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(LE32(f, recs + i * 44 + 40), lens[i]) << i;
}

TEST(SnapshotFormat, SKULengthLimits) {
  const std::string sku32(32, 'x'), sku33(33, 'x');
  TempDir dir;
  SnapshotWriter w = NewSnapshotWriter();
  ASSERT_FALSE(w.Append(MakeProjection(sku32)));
  ASSERT_FALSE(w.Append(MakeProjection("")));

  // A refused SKU leaves the writer as it was, by either append.
  base::Error err = w.Append(MakeProjection(sku33));
  EXPECT_TRUE(base::Is(err, ErrSKUTooLong));
  EXPECT_EQ(err.Message(), "catalog: SKU longer than 32 bytes");
  EXPECT_TRUE(base::Is(w.AppendEncoded(sku33, "{}"), ErrSKUTooLong));
  EXPECT_EQ(w.Count(), 2u);

  base::Result<std::string> path = w.Write(dir.path(), "t.bin");
  ASSERT_TRUE(path) << path.error().Message();
  std::string f = ReadAll(*path);
  const size_t blobBytes = LE64(f, 32) - 72;
  EXPECT_EQ(f.size(), 72 + blobBytes + 2 * 44);
  // The empty SKU is an all-zero field and sorts first; 32 bytes fill the field.
  EXPECT_EQ(skuField(f, 72 + blobBytes), std::string(32, '\0'));
  EXPECT_EQ(skuField(f, 72 + blobBytes + 44), sku32);
}

TEST(SnapshotFormat, TenantLengthLimits) {
  TempDir dir;
  const std::string t32(32, 'T');
  std::string f = writeFile(dir, t32, {});
  EXPECT_EQ(f.substr(40, 32), t32);

  // Refused before anything touches the disk.
  const std::string sub = dir.file("not-created");
  SnapshotWriter w = NewSnapshotWriter().WithTenant(std::string(33, 'T'));
  ASSERT_FALSE(w.Append(MakeProjection("b")));
  ASSERT_FALSE(w.Append(MakeProjection("a")));
  base::Result<std::string> path = w.Write(sub, "t.bin");
  ASSERT_FALSE(path);
  EXPECT_TRUE(base::Is(path.error(), ErrTenantTooLong));
  EXPECT_EQ(path.error().Message(), "catalog: tenant name longer than 32 bytes");
  EXPECT_FALSE(std::filesystem::exists(sub));
}

TEST(SnapshotFormat, WriteCreatesDirectoriesAndCleansThePath) {
  TempDir dir;
  SnapshotWriter w = NewSnapshotWriter();
  base::Result<std::string> path = w.Write(dir.path() + "/a//b/./c/", "../t.bin");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir.path() + "/a/b/t.bin");
  EXPECT_EQ(ReadAll(*path).size(), 72u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/a/b/c"));
  EXPECT_FALSE(std::filesystem::exists(*path + ".tmp"));
}

TEST(SnapshotFormat, LeftoverTempFileIsReplaced) {
  TempDir dir;
  testutil::WriteFileBytes(dir.file("t.bin.tmp"), std::string(10000, 'j'));
  std::string f = writeFile(dir, "t", {MakeProjection("a")});
  EXPECT_EQ(f.size(), 72 + JSONOf(MakeProjection("a")).size() + 44);
  EXPECT_FALSE(std::filesystem::exists(dir.file("t.bin.tmp")));
}

TEST(SnapshotFormat, WriteTwiceAndAppendBetweenResorts) {
  TempDir dir;
  SnapshotWriter w = NewSnapshotWriter();
  ASSERT_FALSE(w.Append(MakeProjection("m")));
  ASSERT_TRUE(w.Write(dir.path(), "t.bin"));
  ASSERT_FALSE(w.Append(MakeProjection("c")));
  base::Result<std::string> path = w.Write(dir.path(), "t.bin");
  ASSERT_TRUE(path);
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(*path);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Len(), 2);
  EXPECT_TRUE((*r)->Get("c"));
  EXPECT_TRUE((*r)->Get("m"));
}

// --- ordering -------------------------------------------------------------------

TEST(CompareSKU, OrdersStrippedKeysAsByteStrings) {
  struct Case {
    std::string padded, other;
    int want;
  };
  const Case cases[] = {
      {padded("a"), "a", 0},
      {padded("a"), "b", -1},
      {padded("b"), "a", 1},
      {padded("a"), "ab", -1},  // a proper prefix first
      {padded("ab"), "a", 1},
      {padded(""), "a", -1},
      {padded(""), "", 0},
      {padded("\xff"), "\x01", 1},  // unsigned bytes
      {padded("a"), std::string("a\0", 2), -1},  // only the stored side is stripped
      {std::string("a\0b", 3) + std::string(29, '\0'), "a", 1},  // inner zeros count
      {std::string(32, 'x'), std::string(32, 'x'), 0},
      {"abc", "abc", 0},  // any width for the stored side
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareSKU(c.padded, c.other), c.want) << base::Quote(c.other);
    if (c.padded.size() == maxSKULen && c.other.size() <= maxSKULen) {
      EXPECT_EQ(compareRecordLookup(c.padded.data(), c.other), c.want) << base::Quote(c.other);
    }
  }
}

// --- validation -----------------------------------------------------------------

std::string header(uint64_t count, uint64_t recordStart, uint64_t blobStart = 72,
                   uint32_t version = 2, std::string_view magic = "OPCSJV02",
                   std::string_view tenant = "t") {
  std::string h(72, '\0');
  std::memcpy(h.data(), magic.data(), 8);
  std::memcpy(h.data() + 8, &version, 4);
  std::memcpy(h.data() + 16, &count, 8);
  std::memcpy(h.data() + 24, &blobStart, 8);
  std::memcpy(h.data() + 32, &recordStart, 8);
  std::memcpy(h.data() + 40, tenant.data(), tenant.size());
  return h;
}

std::string record(std::string_view sku, uint64_t off, uint32_t len) {
  std::string r = padded(sku);
  r.append(reinterpret_cast<const char*>(&off), 8);
  r.append(reinterpret_cast<const char*>(&len), 4);
  return r;
}

TEST(SnapshotValidation, HandMadeFiles) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t overCount = max / 44 + 1;
  const std::string blob = "{\"sku\":\"a\"}";
  struct Case {
    const char* name;
    std::string data;
    const base::Sentinel* sentinel;  // nullptr: no sentinel wrapped
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", &ErrSnapshotTruncated, "catalog: snapshot truncated"},
      {"71 bytes", header(0, 72).substr(0, 71), &ErrSnapshotTruncated,
       "catalog: snapshot truncated"},
      {"bad magic", header(0, 72, 72, 2, "OPCSJV01"), &ErrSnapshotMagic,
       "catalog: not a snapshot file (bad magic)"},
      {"version 3", header(0, 72, 72, 3), &ErrSnapshotVersion,
       "catalog: unsupported snapshot version"},
      {"blobStart 0", header(0, 72, 0), nullptr, "catalog: blobStart=0 expected 72"},
      {"count overflows", header(overCount, 72), &ErrSnapshotOverflow,
       "catalog: snapshot record-section size overflows uint64: count*recordSize overflows "
       "(count=" + std::to_string(overCount) + ")"},
      {"record end overflows", header(2, max - 50), &ErrSnapshotOverflow,
       "catalog: snapshot record-section size overflows uint64: recordStart+records exceeds "
       "uint64 (recordStart=" + std::to_string(max - 50) + " count=2)"},
      {"record missing", header(1, 72), &ErrSnapshotTruncated, "catalog: snapshot truncated"},
      {"record cut short", header(1, 72) + record("a", 72, 0).substr(0, 43),
       &ErrSnapshotTruncated, "catalog: snapshot truncated"},
      {"blob one past end",
       header(2, 72 + blob.size()) + blob + record("a", 72, blob.size()) +
           record("b", 72 + 11 + 88 - 3, 4),
       &ErrSnapshotBadBlob,
       "catalog: snapshot record points past file: record 1 blobOff=168 len=4 exceeds file "
       "size 171"},
      {"blob offset past end", header(1, 72) + record("a", 1000, 0), &ErrSnapshotBadBlob,
       "catalog: snapshot record points past file: record 0 blobOff=1000 len=0 exceeds file "
       "size 116"},
  };
  for (const Case& c : cases) {
    base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << c.name;
    }
  }
}

TEST(SnapshotValidation, AcceptedOddities) {
  const std::string blob = "{\"sku\":\"a\"}";
  // A blob of length 0 right at the end of the file, trailing bytes after the
  // records and an all-zero tenant field are all fine.
  const std::string edge = header(1, 72, 72, 2, "OPCSJV02", "") + record("a", 116, 0);
  base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(edge);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Tenant(), "");
  EXPECT_EQ((*r)->Len(), 1);
  EXPECT_FALSE((*r)->Get("a"));  // found, but an empty blob does not decode

  const std::string trailing =
      header(1, 72 + blob.size()) + blob + record("a", 72, blob.size()) + "trailing junk";
  r = newSnapshotReader(trailing);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Tenant(), "t");
  ASSERT_TRUE((*r)->Get("a"));
  EXPECT_EQ((*r)->Get("a")->SKU, "a");
}

// --- lookups --------------------------------------------------------------------

TEST(SnapshotLookup, HitsMissesAndRefusedKeys) {
  TempDir dir;
  std::vector<Projection> ps;
  for (const char* sku : {"m", "c", "x", "cc"}) ps.push_back(MakeProjection(sku, "title " + std::string(sku)));
  ps.push_back(MakeProjection(std::string("z\0", 2), "zero"));
  ps.push_back(MakeProjection("", "empty"));
  std::string f = writeFile(dir, "shop", ps);
  base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(f);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Len(), 6);
  EXPECT_EQ((*r)->Tenant(), "shop");

  struct Case {
    std::string sku;
    bool hit;
    const char* title;
  };
  const Case cases[] = {
      {"c", true, "title c"},  // smallest non-empty key
      {"x", true, "title x"},
      {"z", true, "zero"},  // largest; stored from "z\0"
      {"cc", true, "title cc"},
      {"d", false, ""},  // between two keys
      {"a", false, ""},  // before all
      {"zz", false, ""},  // after all
      {std::string("z\0", 2), false, ""},  // the zero byte is not part of the key
      {"", false, ""},  // never searched, though an empty key is stored
      {std::string(33, 'x'), false, ""},
  };
  for (const Case& c : cases) {
    std::optional<Projection> p = (*r)->Get(c.sku);
    ASSERT_EQ(p.has_value(), c.hit) << base::Quote(c.sku);
    if (c.hit) {
      EXPECT_EQ(p->Title, c.title);
    }
  }
}

TEST(SnapshotLookup, EveryKeyOfALargerFileIsFound) {
  TempDir dir;
  SnapshotWriter w = NewSnapshotWriter();
  for (int i = 999; i >= 0; i -= 1) ASSERT_FALSE(w.Append(MakeProjection(fmt::format("K{:05d}", i * 2))));
  base::Result<std::string> path = w.Write(dir.path(), "t.bin");
  ASSERT_TRUE(path);
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(*path);
  ASSERT_TRUE(r) << r.error().Message();
  for (int i = 0; i < 2000; ++i) {
    std::optional<Projection> p = (*r)->Get(fmt::format("K{:05d}", i));
    ASSERT_EQ(p.has_value(), i % 2 == 0) << i;
    if (p) {
      EXPECT_EQ(p->ID, fmt::format("id-K{:05d}", i));
    }
  }
}

// Keys built from zero, high and low bytes, against a plain ordered set: the
// search must find exactly the stored keys (trailing zeros stripped) and
// nothing else, whatever the bytes.
TEST(SnapshotLookup, AgreesWithAnOrderedSetOnAwkwardKeys) {
  const char alphabet[] = {'\0', '\x01', 'a', '\x7f', '\x80', '\xff'};
  std::mt19937 rng(7);
  auto randomKey = [&] {
    std::string k(rng() % 33, '\0');
    for (char& c : k) c = alphabet[rng() % sizeof alphabet];
    return k;
  };
  auto stripped = [](std::string k) {
    while (!k.empty() && k.back() == '\0') k.pop_back();
    return k;
  };
  std::set<std::string> stored;
  SnapshotWriter w = NewSnapshotWriter();
  for (int i = 0; i < 400; ++i) {
    std::string k = randomKey();
    stored.insert(stripped(k));
    ASSERT_FALSE(w.Append(MakeProjection(k)));
  }
  TempDir dir;
  base::Result<std::string> path = w.Write(dir.path(), "t.bin");
  ASSERT_TRUE(path);
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(*path);
  ASSERT_TRUE(r);
  for (int i = 0; i < 4000; ++i) {
    const std::string k = i < 400 ? stripped(randomKey()) : randomKey();
    const bool want = !k.empty() && k.back() != '\0' && stored.count(k) > 0;
    EXPECT_EQ((*r)->Get(k).has_value(), want) << base::Quote(k);
  }
  for (const std::string& k : stored) {
    EXPECT_EQ((*r)->Get(k).has_value(), !k.empty()) << base::Quote(k);
  }
}

// Lookups first narrow the search to blocks of a few records by the keys' first 8
// bytes. Runs of keys that share those 8 bytes (or all 32) spill over many
// block boundaries; every stored key must be found, and the neighbours of
// each (one byte more, less, or a shorter key) must miss.
TEST(SnapshotLookup, SharedPrefixesAcrossBlockBoundaries) {
  std::set<std::string> stored;
  std::vector<std::string> probes;
  // Prefix runs of lengths around the block size, one run longer than several
  // blocks, single keys between them, and keys shorter than 8 bytes that
  // are prefixes of their neighbours.
  const int runs[] = {1, 15, 16, 17, 63, 64, 65, 1, 200, 2, 129};
  for (size_t r = 0; r < std::size(runs); ++r) {
    const std::string prefix = fmt::format("pre{:04d}x", r * 10);
    stored.insert(prefix.substr(0, 5));
    for (int i = 0; i < runs[r]; ++i) {
      std::string k = prefix + fmt::format("{:0>24}", i * 3 + 1);
      stored.insert(k);
      probes.push_back(k);
      probes.push_back(k.substr(0, 31) + char(k.back() + 1));  // 3i+2: never stored
      probes.push_back(k.substr(0, 31) + char(k.back() - 1));  // 3i: never stored
    }
    probes.push_back(prefix);
    probes.push_back(prefix.substr(0, 5));
    probes.push_back(prefix.substr(0, 7) + "w");
    probes.push_back(prefix.substr(0, 7) + "y");
  }
  probes.push_back("");
  probes.push_back("a");
  probes.push_back("z");
  SnapshotWriter w = NewSnapshotWriter();
  for (const std::string& k : stored) ASSERT_FALSE(w.AppendEncoded(k, JSONOf(MakeProjection(k))));
  TempDir dir;
  base::Result<std::string> path = w.Write(dir.path(), "t.bin");
  ASSERT_TRUE(path);
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(*path);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_GT((*r)->Len(), 8 * 64);
  for (const std::string& k : probes) {
    std::optional<Projection> p = (*r)->Get(k);
    ASSERT_EQ(p.has_value(), stored.count(k) > 0) << base::Quote(k);
    if (p) {
      EXPECT_EQ(p->SKU, k);
    }
  }
  for (const std::string& k : stored) {
    std::optional<Projection> p = (*r)->Get(k);
    ASSERT_TRUE(p) << base::Quote(k);
    EXPECT_EQ(p->SKU, k);
  }
}

// Random keys from a tiny alphabet over long shared prefixes, against an
// ordered set: thousands of records, so many blocks, many equal first
// words, and misses that fall inside, between and outside the blocks.
TEST(SnapshotLookup, AgreesWithAnOrderedSetOnLongSharedPrefixes) {
  std::mt19937 rng(11);
  const std::string stems[] = {"", "AAAAAAA", "AAAAAAAA", "AAAAAAAAB", std::string(20, 'A'), "AAAB"};
  auto randomKey = [&] {
    std::string k = stems[rng() % std::size(stems)];
    const size_t extra = rng() % 6;
    for (size_t i = 0; i < extra && k.size() < maxSKULen; ++i) k.push_back("AB\x01\x7f"[rng() % 4]);
    return k;
  };
  std::set<std::string> stored;
  SnapshotWriter w = NewSnapshotWriter();
  while (stored.size() < 3000) {
    std::string k = randomKey();
    if (k.empty() || !stored.insert(k).second) continue;
    ASSERT_FALSE(w.AppendEncoded(k, JSONOf(MakeProjection(k))));
  }
  TempDir dir;
  base::Result<std::string> path = w.Write(dir.path(), "t.bin");
  ASSERT_TRUE(path);
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(*path);
  ASSERT_TRUE(r) << r.error().Message();
  for (int i = 0; i < 20000; ++i) {
    const std::string k = randomKey();
    std::optional<Projection> p = (*r)->Get(k);
    ASSERT_EQ(p.has_value(), stored.count(k) > 0) << base::Quote(k);
    if (p) {
      EXPECT_EQ(p->SKU, k);
    }
  }
  for (const std::string& k : stored) ASSERT_TRUE((*r)->Get(k)) << base::Quote(k);
}

TEST(SnapshotLookup, HeaderOnlyFileMissesEverything) {
  const std::string f = header(0, 72, 72, 2, "OPCSJV02", "");
  base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(f);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Len(), 0);
  EXPECT_FALSE((*r)->Get("a"));
}

TEST(SnapshotReaderClose, RunsTheCloserOnceAndReturnsItsError) {
  const std::string f = header(0, 72);
  base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(f);
  ASSERT_TRUE(r);
  int calls = 0;
  (*r)->setCloser([&] {
    ++calls;
    return base::Error::New("unmap failed");
  });
  EXPECT_EQ((*r)->Close().Message(), "unmap failed");
  EXPECT_FALSE((*r)->Close());
  r->reset();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace catalog
