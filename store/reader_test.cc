// The reader: validation of hand-made files, lookups against what the writer
// stored, and closing.
#include "store/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/quote.h"
#include "store/reader_internal.h"
#include "store/testutil.h"
#include "store/writer.h"

namespace store {
namespace {

using catalog::Projection;
using testutil::JSONOf;
using testutil::MakeProjection;
using testutil::TempDir;
using testutil::WrittenSnapshot;

// --- validation -----------------------------------------------------------------

std::string header(uint64_t count, uint64_t recordStart, uint64_t blobStart = 72,
                   uint32_t version = 2, std::string_view magic = "OPCSJV02",
                   std::string_view tenant = "t") {
  uint64_t m;  // the 8 bytes as the file holds them
  std::memcpy(&m, magic.data(), sizeof m);
  return testutil::HeaderBytes({.magic = m,
                                .version = version,
                                .count = count,
                                .blobStart = blobStart,
                                .recordStart = recordStart,
                                .Tenant = tenant});
}

std::string record(std::string_view sku, uint64_t off, uint32_t len) {
  return testutil::RecordBytes(sku, off, len);
}

// A file of hand-made records in the given order, whatever it is: record
// i holds keys[i] as given (cut or zero-padded to the field) and a blob
// whose title is titles[i], so a hit tells which record answered.
std::string handMade(const std::vector<std::string>& keys, const std::vector<std::string>& titles) {
  std::string blobs, records;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string blob = JSONOf(MakeProjection("p", titles[i]));
    records += record(keys[i], 72 + blobs.size(), static_cast<uint32_t>(blob.size()));
    blobs += blob;
  }
  return header(keys.size(), 72 + blobs.size()) + blobs + records;
}

// Every way a reader finds a key: the hash index as production opens it; the
// same with every key's hash made equal (one probe run of equal tags, so
// every probe compares a record) or with only the tag bits left (one probe
// run, tags differing); and without an index (the sorted search, or a scan
// when the records are out of order).
struct Indexing {
  const char* name;
  internal::IndexOptions opts;
};
const Indexing indexings[] = {
    {"hash index", {}},
    {"one hash for all keys", {.hashMask = 0}},
    {"one probe run", {.hashMask = 0xFF}},
    {"no index", {.maxIndexed = 0}},
};

// Opens data once per indexing and runs check on each reader.
template <typename Check>
void forEachIndexing(std::string_view data, Check check) {
  for (const Indexing& ix : indexings) {
    SCOPED_TRACE(ix.name);
    base::Result<std::unique_ptr<SnapshotReader>> r = internal::ReaderAccess::Open(data, ix.opts);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(internal::ReaderAccess::Indexed(**r), ix.opts.maxIndexed > 0 && (*r)->Len() > 0);
    check(**r);
  }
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
       "(count=" +
           std::to_string(overCount) + ")"},
      {"record end overflows", header(2, max - 50), &ErrSnapshotOverflow,
       "catalog: snapshot record-section size overflows uint64: recordStart+records exceeds "
       "uint64 (recordStart=" +
           std::to_string(max - 50) + " count=2)"},
      {"record missing", header(1, 72), &ErrSnapshotTruncated, "catalog: snapshot truncated"},
      {"record cut short", header(1, 72) + record("a", 72, 0).substr(0, 43), &ErrSnapshotTruncated,
       "catalog: snapshot truncated"},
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
  for (const char* sku : {"m", "c", "x", "cc", "z"})
    ps.push_back(MakeProjection(sku, "title " + std::string(sku)));
  ps.push_back(MakeProjection("", "empty"));
  std::string f = WrittenSnapshot(dir, "shop", ps);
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
      {"z", true, "title z"},  // largest
      {"cc", true, "title cc"},
      {"d", false, ""},                    // between two keys
      {"a", false, ""},                    // before all
      {"zz", false, ""},                   // after all
      {std::string("z\0", 2), false, ""},  // a zero byte is never part of a key
      {"", false, ""},                     // never searched, though an empty key is stored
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
  for (int i = 999; i >= 0; i -= 1)
    ASSERT_FALSE(w.Append(MakeProjection(fmt::format("K{:05d}", i * 2))));
  base::Result<std::string> path = w.Write(dir.Path(), "t.bin");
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
  // Our writer refuses keys with zero bytes; a file may still hold them
  // (any writer of the format could), so the records are laid out by hand,
  // in key order.
  std::set<std::string> stored;
  std::vector<std::string> keys;
  for (int i = 0; i < 400; ++i) {
    std::string k = randomKey();
    stored.insert(stripped(k));
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return testutil::PaddedSKU(a) < testutil::PaddedSKU(b);
  });
  std::vector<std::string> probes;
  for (int i = 0; i < 4000; ++i) probes.push_back(i < 400 ? stripped(randomKey()) : randomKey());
  forEachIndexing(handMade(keys, std::vector<std::string>(keys.size(), "t")),
                  [&](const SnapshotReader& r) {
                    for (const std::string& k : probes) {
                      const bool want = !k.empty() && k.back() != '\0' && stored.count(k) > 0;
                      EXPECT_EQ(r.Get(k).has_value(), want) << base::Quote(k);
                    }
                    for (const std::string& k : stored) {
                      EXPECT_EQ(r.Get(k).has_value(), !k.empty()) << base::Quote(k);
                    }
                  });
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
  base::Result<std::string> path = w.Write(dir.Path(), "t.bin");
  ASSERT_TRUE(path);
  forEachIndexing(testutil::ReadAll(*path), [&](const SnapshotReader& r) {
    ASSERT_GT(r.Len(), 8 * 64);
    for (const std::string& k : probes) {
      std::optional<Projection> p = r.Get(k);
      ASSERT_EQ(p.has_value(), stored.count(k) > 0) << base::Quote(k);
      if (p) {
        EXPECT_EQ(p->SKU, k);
      }
    }
    for (const std::string& k : stored) {
      std::optional<Projection> p = r.Get(k);
      ASSERT_TRUE(p) << base::Quote(k);
      EXPECT_EQ(p->SKU, k);
    }
  });
}

// Random keys from a tiny alphabet over long shared prefixes, against an
// ordered set: thousands of records, so many blocks, many equal first
// words, and misses that fall inside, between and outside the blocks.
TEST(SnapshotLookup, AgreesWithAnOrderedSetOnLongSharedPrefixes) {
  std::mt19937 rng(11);
  const std::string stems[] = {"",    "AAAAAAA", "AAAAAAAA", "AAAAAAAAB", std::string(20, 'A'),
                               "AAAB"};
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
  base::Result<std::string> path = w.Write(dir.Path(), "t.bin");
  ASSERT_TRUE(path);
  std::vector<std::string> probes;
  for (int i = 0; i < 20000; ++i) probes.push_back(randomKey());
  forEachIndexing(testutil::ReadAll(*path), [&](const SnapshotReader& r) {
    for (const std::string& k : probes) {
      std::optional<Projection> p = r.Get(k);
      ASSERT_EQ(p.has_value(), stored.count(k) > 0) << base::Quote(k);
      if (p) {
        EXPECT_EQ(p->SKU, k);
      }
    }
    for (const std::string& k : stored) ASSERT_TRUE(r.Get(k)) << base::Quote(k);
  });
}

// Keys of the full 32 bytes that differ only in their last byte, and the
// 31-byte key they all extend (what a 32-byte key ending in a zero byte
// is): hashes of near-equal fields, and SKUs one byte longer than a field.
TEST(SnapshotLookup, KeysDifferingOnlyInTheLastByte) {
  // Titles name the last byte: the JSON text of a SKU with high bytes is
  // not the SKU's bytes.
  const std::string stem(31, 'S');
  SnapshotWriter w = NewSnapshotWriter();
  ASSERT_FALSE(w.Append(MakeProjection(stem, "stem")));
  for (int b = 1; b < 256; b += 2) {
    ASSERT_FALSE(w.Append(MakeProjection(stem + static_cast<char>(b), std::to_string(b))));
  }
  TempDir dir;
  base::Result<std::string> path = w.Write(dir.Path(), "t.bin");
  ASSERT_TRUE(path);
  forEachIndexing(testutil::ReadAll(*path), [&](const SnapshotReader& r) {
    for (int b = 0; b < 256; ++b) {
      const std::string k = stem + static_cast<char>(b);
      std::optional<Projection> p = r.Get(k);
      ASSERT_EQ(p.has_value(), b % 2 == 1) << b;
      if (p) {
        EXPECT_EQ(p->Title, std::to_string(b));
      }
      EXPECT_FALSE(r.Get(k + 'x')) << "33 bytes, the first 32 stored: " << b;
    }
    ASSERT_TRUE(r.Get(stem));
    EXPECT_EQ(r.Get(stem)->Title, "stem");
    EXPECT_FALSE(r.Get(stem.substr(0, 30)));
  });
}

// Files no writer makes but the reader accepts: records out of order, keys
// stored more than once, keys with zero bytes inside, a record with an
// empty key. Whatever finds the key, the answer is the first record in file
// order that holds it.
TEST(SnapshotLookup, HostileFilesAnswerTheFirstRecordOfAKey) {
  const std::string q32(32, 'q');
  std::vector<std::string> many(40, "k"), manyTitles;
  for (int i = 0; i < 40; ++i) manyTitles.push_back(std::to_string(i));
  struct Probe {
    std::string sku;
    const char* title;  // nullptr: a miss
  };
  struct Case {
    const char* name;
    std::vector<std::string> keys, titles;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"out of order",
       {"z", "a", "m", "b"},
       {"z", "a", "m", "b"},
       {{"a", "a"}, {"b", "b"}, {"m", "m"}, {"z", "z"}, {"c", nullptr}}},
      {"duplicates in order",
       {"a", "a", "b", "b", "b"},
       {"a1", "a2", "b1", "b2", "b3"},
       {{"a", "a1"}, {"b", "b1"}, {"ab", nullptr}}},
      {"duplicates out of order",
       {"b", "a", "b", "a", "c"},
       {"b1", "a1", "b2", "a2", "c1"},
       {{"a", "a1"}, {"b", "b1"}, {"c", "c1"}}},
      {"a run of one key over several blocks", many, manyTitles, {{"k", "0"}, {"j", nullptr}}},
      {"zero bytes inside keys",
       {std::string("a\0b", 3), "a", std::string("a\0\0c", 4)},
       {"a0b", "a", "a00c"},
       {{std::string("a\0b", 3), "a0b"},
        {"a", "a"},
        {std::string("a\0\0c", 4), "a00c"},
        {std::string("a\0", 2), nullptr},
        {std::string("a\0c", 3), nullptr},
        {"ab", nullptr}}},
      {"keys of the full field",
       {q32, q32.substr(0, 31) + 'r', q32.substr(0, 31)},
       {"q32", "r32", "q31"},
       {{q32, "q32"},
        {q32.substr(0, 31) + 'r', "r32"},
        {q32.substr(0, 31), "q31"},
        {q32 + 'q', nullptr},
        {q32.substr(0, 30), nullptr}}},
      {"an empty key", {"", "a"}, {"empty", "a"}, {{"", nullptr}, {"a", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forEachIndexing(handMade(c.keys, c.titles), [&](const SnapshotReader& r) {
      for (const Probe& p : c.probes) {
        std::optional<Projection> got = r.Get(p.sku);
        ASSERT_EQ(got.has_value(), p.title != nullptr) << base::Quote(p.sku);
        if (got) {
          EXPECT_EQ(got->Title, p.title) << base::Quote(p.sku);
        }
      }
    });
  }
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
  internal::ReaderAccess::SetCloser(**r, [&] {
    ++calls;
    return base::Error::New("unmap failed");
  });
  EXPECT_EQ((*r)->Close().Message(), "unmap failed");
  EXPECT_FALSE((*r)->Close());
  r->reset();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace store
