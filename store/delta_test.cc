// Tests of the delta beside a base: frames encoded and read back, the
// pair served as one catalog, and the writer's appends and replacements.
#include "store/delta.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/delta_file.h"
#include "store/file_ops.h"
#include "store/testutil.h"
#include "store/writer.h"

namespace store {
namespace {

using testutil::JSONOf;
using testutil::MakeProjection;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteFileBytes;

constexpr std::string_view shop = "shop";

// A catalog as the tests model it: SKU to JSON text.
using Catalog = std::map<std::string, std::string>;
// One publish's changes: SKU to its new JSON text, or nullopt for its
// deletion. A map keeps them in the order an image needs.
using Changes = std::map<std::string, std::optional<std::string>>;

std::string jsonFor(std::string_view sku, std::string_view title) {
  return JSONOf(MakeProjection(std::string(sku), std::string(title)));
}

std::vector<DeltaChange> viewsOf(const Changes& changes) {
  std::vector<DeltaChange> out;
  for (const auto& [sku, json] : changes) {
    out.push_back({sku, json ? std::optional<std::string_view>(*json) : std::nullopt});
  }
  return out;
}

std::string imageOf(const Changes& changes, std::string_view tenant = shop) {
  base::Result<std::string> image = EncodeDeltaImage(tenant, viewsOf(changes));
  EXPECT_TRUE(image) << image.error().Message();
  return image ? *image : std::string();
}

std::string frameOf(uint64_t seq, const Changes& changes, std::string_view tenant = shop) {
  base::Result<std::string> frame = EncodeDeltaFrame(seq, tenant, viewsOf(changes));
  EXPECT_TRUE(frame) << frame.error().Message();
  return frame ? *frame : std::string();
}

// A frame around any image, with the CRC it should carry: for images the
// encoder would never make.
std::string rawFrame(uint64_t seq, std::string_view image) {
  std::string frame(frameHeaderSize, '\0');
  EncodeFrameHeader({.seq = seq, .imageBytes = image.size(), .crc = FrameCRC(seq, image)},
                    frame.data());
  frame += image;
  return frame;
}

std::string flipped(std::string bytes, size_t at) {
  bytes.at(at) ^= 0x01;
  return bytes;
}

std::string keyOf(const char* record) {
  std::string_view field(record, maxSKULen);
  while (!field.empty() && field.back() == '\0') field.remove_suffix(1);
  return std::string(field);
}

// An image's records in record order, as changes: deletions as nullopt.
std::vector<std::pair<std::string, std::optional<std::string>>> recordsOf(std::string_view image) {
  base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(image);
  EXPECT_TRUE(r) << r.error().Message();
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  if (!r) return out;
  for (uint64_t i = 0; i < (*r)->Records(); ++i) {
    const char* rec = (*r)->Record(i);
    out.emplace_back(keyOf(rec), IsDeletion(DecodeRecord(rec))
                                     ? std::nullopt
                                     : std::optional<std::string>((*r)->Blob(rec)));
  }
  return out;
}

// A catalog, in SKU order, as WriteOrderedSnapshot takes it.
class CatalogItems final : public OrderedProjections {
 public:
  explicit CatalogItems(const Catalog& c) : catalog(c) {}
  size_t Count() const override { return catalog.size(); }
  size_t BlobBytes() const override {
    size_t n = 0;
    for (const auto& [sku, json] : catalog) n += json.size();
    return n;
  }
  void ForEach(
      const std::function<void(std::string_view, std::string_view)>& visit) const override {
    for (const auto& [sku, json] : catalog) visit(sku, json);
  }

 private:
  const Catalog& catalog;
};

// The real file operations without the syncs: what the tests read back is
// the same, and a run of many publishes does not wait on the disk.
class NoSyncOps final : public ForwardingFileOps {
 public:
  base::Error Fsync(int, std::string_view) override { return {}; }
  base::Error SyncDir(const std::string&) override { return {}; }
};

std::string writeBase(FileOps& ops, const TempDir& dir, const Catalog& c, uint64_t deltaSeq,
                      std::string_view name = "shop.bin") {
  base::Result<std::string> path =
      WriteOrderedSnapshot(ops, shop, CatalogItems(c), dir.Path(), name, {}, deltaSeq);
  EXPECT_TRUE(path) << path.error().Message();
  return path ? *path : std::string();
}

// What r serves matches want: Len, both lookups for every probe, and the
// merged walk (in SKU order, each record's blob its JSON text, stopping
// where the visitor says).
void expectServes(const SnapshotReader& r, const Catalog& want,
                  std::span<const std::string> probes) {
  EXPECT_EQ(r.Len(), static_cast<int64_t>(want.size()));
  for (const std::string& sku : probes) {
    const auto it = want.find(sku);
    const std::optional<std::string_view> json = r.GetJSON(sku);
    const std::optional<catalog::Projection> p = r.Get(sku);
    if (it == want.end()) {
      EXPECT_FALSE(json) << "GetJSON " << sku;
      EXPECT_FALSE(p) << "Get " << sku;
      continue;
    }
    EXPECT_EQ(json, std::optional<std::string_view>(it->second)) << "GetJSON " << sku;
    base::Result<catalog::Projection> decoded = catalog::DecodeProjection(it->second);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(p, std::optional(*decoded)) << "Get " << sku;
  }
  std::vector<std::pair<std::string, std::string>> seen;
  r.Merged([&](const char* rec, std::string_view json) {
    seen.emplace_back(keyOf(rec), json);
    EXPECT_EQ(r.Blob(rec), json);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>(want.begin(), want.end())));
  const size_t stopAt = (want.size() + 1) / 2;
  size_t visits = 0;
  r.Merged([&](const char*, std::string_view) { return ++visits < stopAt; });
  EXPECT_EQ(visits, stopAt) << "a walk told to stop goes on";
}

// --- the delta log ------------------------------------------------------------

struct ParseCase {
  std::string name;
  std::string bytes;
  const base::Sentinel* err = nullptr;  // null: the bytes parse
  std::vector<uint64_t> seqs = {};
  uint64_t validBytes = 0;  // 0: the frames read, all of them
  uint64_t errOffset = 0;   // the frame the error names
};

TEST(DeltaLogTest, ParseDeltaLogReadsWholeFramesAndStopsAtATornTail) {
  const std::string f1 = frameOf(1, {{"a", jsonFor("a", "1")}, {"b", jsonFor("b", "1")}});
  const std::string f2 = frameOf(2, {{"a", std::nullopt}});
  const std::string f3 = frameOf(3, {{"c", jsonFor("c", "3")}, {"d", jsonFor("d", "3")}});
  const std::string f12 = f1 + f2;
  const uint64_t n12 = f12.size();
  const std::string zeros(4096, '\0');
  const std::string image1 = f1.substr(frameHeaderSize);
  // Image 1 with its first record's blob pointing past the image.
  std::string badBlob = image1;
  EncodeRecord({"a", badBlob.size(), 10},
               badBlob.data() + DecodeHeader(badBlob.data()).recordStart);
  std::string badSnapshotMagic = image1;
  badSnapshotMagic[0] ^= 0x01;
  std::string badDeltaMagic = f2;
  badDeltaMagic[7] ^= 0x01;
  std::string hugeLength = f3;
  EncodeFrameHeader({.seq = 3, .imageBytes = ~uint64_t{0}}, hugeLength.data());

  std::vector<ParseCase> cases = {
      {"empty file", "", nullptr, {}, 0},
      {"whole frames", f12 + f3, nullptr, {1, 2, 3}, f12.size() + f3.size()},
      {"frames may start above 1",
       frameOf(5, {{"a", std::nullopt}}) + frameOf(6, {}),
       nullptr,
       {5, 6},
       0},
      {"only zeros", zeros, nullptr, {}, 0},
      {"trailing zeros, a few", f12 + zeros.substr(0, 5), nullptr, {1, 2}, n12},
      {"trailing zeros, a block", f12 + zeros, nullptr, {1, 2}, n12},
      {"last frame cut after its first byte", f12 + f3.substr(0, 1), nullptr, {1, 2}, n12},
      {"last frame cut inside its magic", f12 + f3.substr(0, 5), nullptr, {1, 2}, n12},
      {"last frame cut inside its header", f12 + f3.substr(0, 20), nullptr, {1, 2}, n12},
      {"last frame cut at its header's end",
       f12 + f3.substr(0, frameHeaderSize),
       nullptr,
       {1, 2},
       n12},
      {"last frame cut inside its image",
       f12 + f3.substr(0, frameHeaderSize + 50),
       nullptr,
       {1, 2},
       n12},
      {"last frame one byte short", f12 + f3.substr(0, f3.size() - 1), nullptr, {1, 2}, n12},
      {"a length past the end is a cut", f12 + hugeLength, nullptr, {1, 2}, n12},
      {"first frame cut inside its magic", f1.substr(0, 3), nullptr, {}, 0},
      {"first frame cut inside its header", f1.substr(0, 20), nullptr, {}, 0},
      {"first frame cut inside its image", f1.substr(0, f1.size() - 1), nullptr, {}, 0},
      {"last frame failing its CRC", f12 + flipped(f3, f3.size() - 1), nullptr, {1, 2}, n12},
      {"last frame's CRC field damaged", f12 + flipped(f3, 24), nullptr, {1, 2}, n12},
      {"middle frame failing its CRC",
       f1 + flipped(f2, f2.size() - 1) + f3,
       &ErrDeltaCorrupt,
       {},
       0,
       f1.size()},
      {"first frame failing its CRC before another",
       flipped(f1, 40) + f2,
       &ErrDeltaCorrupt,
       {},
       0,
       0},
      {"not a delta file", std::string(100, 'x'), &ErrDeltaMagic, {}, 0, 0},
      {"a few bytes that are no frame", "garbage", &ErrDeltaMagic, {}, 0, 0},
      {"bad magic after a frame", f1 + badDeltaMagic, &ErrDeltaMagic, {}, 0, f1.size()},
      {"zeros before a frame", f1 + zeros.substr(0, 64) + f2, &ErrDeltaMagic, {}, 0, f1.size()},
      {"a frame skipped", f1 + frameOf(3, {}), &ErrDeltaSequence, {}, 0, f1.size()},
      {"a frame repeated", f1 + f1, &ErrDeltaSequence, {}, 0, f1.size()},
      {"frames backwards", f2 + f1, &ErrDeltaSequence, {}, 0, f2.size()},
      {"frame 0", frameOf(0, {}), &ErrDeltaSequence, {}, 0, 0},
      {"a frame of another tenant",
       f1 + frameOf(2, {}, "other"),
       &ErrDeltaTenant,
       {},
       0,
       f1.size()},
      {"an image with a blob past its end",
       f1 + rawFrame(2, badBlob),
       &ErrSnapshotBadBlob,
       {},
       0,
       f1.size()},
      {"an image that is no snapshot", rawFrame(1, badSnapshotMagic), &ErrSnapshotMagic, {}, 0, 0},
      {"an image shorter than a header", rawFrame(1, "{}"), &ErrSnapshotTruncated, {}, 0, 0},
      {"a whole last frame with a bad image is no cut",
       f12 + rawFrame(3, image1.substr(0, 80)),
       &ErrSnapshotTruncated,
       {},
       0,
       n12},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      base::Result<DeltaLog> log = ParseDeltaLog(c.bytes, shop);
      if (c.err != nullptr) {
        ASSERT_FALSE(log);
        EXPECT_TRUE(base::Is(log.error(), *c.err)) << log.error().Message();
        EXPECT_NE(log.error().Message().find(fmt::format("offset {}", c.errOffset)),
                  std::string::npos)
            << log.error().Message();
        return;
      }
      ASSERT_TRUE(log) << log.error().Message();
      std::vector<uint64_t> seqs;
      uint64_t at = 0;
      for (const DeltaFrame& f : log->frames) {
        seqs.push_back(f.seq);
        // Each frame is where the bytes hold it, its image a view of them.
        EXPECT_EQ(f.offset, at);
        EXPECT_EQ(f.bytes, frameHeaderSize + f.image.size());
        EXPECT_EQ(f.image.data(), c.bytes.data() + f.offset + frameHeaderSize);
        at += f.bytes;
      }
      EXPECT_EQ(seqs, c.seqs);
      EXPECT_EQ(log->validBytes, c.validBytes ? c.validBytes : at);
      EXPECT_EQ(log->LastSeq(), seqs.empty() ? 0 : seqs.back());
    }();
  }
}

struct MergeCase {
  std::string name;
  std::vector<std::pair<uint64_t, Changes>> frames;
  uint64_t baseSeq;
  const base::Sentinel* err = nullptr;
  std::optional<Changes> want = std::nullopt;  // nullopt: no frame applies
};

TEST(DeltaLogTest, MergeDeltaFramesKeepsEachSKUsNewestChangeAfterTheBase) {
  const std::string a1 = jsonFor("a", "1"), a2 = jsonFor("a", "2"), b1 = jsonFor("b", "1");
  const std::string b2 = jsonFor("b", "2"), c3 = jsonFor("c", "3");
  const std::vector<std::pair<uint64_t, Changes>> three = {
      {1, {{"a", a1}, {"b", b1}}}, {2, {{"a", a2}}}, {3, {{"c", c3}}}};
  const std::vector<MergeCase> cases = {
      {"no frames", {}, 0},
      {"every frame applies", three, 0, nullptr, Changes{{"a", a2}, {"b", b1}, {"c", c3}}},
      {"frames the base holds are skipped", three, 1, nullptr, Changes{{"a", a2}, {"c", c3}}},
      {"the base holds every frame", three, 3},
      {"the base is ahead of the delta", three, 9},
      {"a delta starting after its base's frame",
       {{3, {{"a", a1}}}, {4, {{"b", b1}}}},
       2,
       nullptr,
       Changes{{"a", a1}, {"b", b1}}},
      {"a gap after the base", {{3, {{"a", a1}}}, {4, {{"b", b1}}}}, 1, &ErrDeltaGap},
      {"a gap of one", {{2, {{"a", a1}}}}, 0, &ErrDeltaGap},
      {"a deletion then a re-add",
       {{1, {{"b", std::nullopt}}}, {2, {{"b", b2}}}},
       0,
       nullptr,
       Changes{{"b", b2}}},
      {"an add then a deletion",
       {{1, {{"b", b1}}}, {2, {{"a", a1}, {"b", std::nullopt}}}},
       0,
       nullptr,
       Changes{{"a", a1}, {"b", std::nullopt}}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      std::string bytes;
      for (const auto& [seq, changes] : c.frames) bytes += frameOf(seq, changes);
      base::Result<DeltaLog> log = ParseDeltaLog(bytes, shop);
      ASSERT_TRUE(log) << log.error().Message();
      base::Result<std::optional<std::string>> merged = MergeDeltaFrames(*log, c.baseSeq, shop);
      if (c.err != nullptr) {
        ASSERT_FALSE(merged);
        EXPECT_TRUE(base::Is(merged.error(), *c.err)) << merged.error().Message();
        return;
      }
      ASSERT_TRUE(merged) << merged.error().Message();
      ASSERT_EQ(merged->has_value(), c.want.has_value());
      if (!c.want) return;
      EXPECT_EQ((*newSnapshotReader(**merged))->Tenant(), shop);
      // In SKU order, each SKU once.
      EXPECT_EQ(recordsOf(**merged),
                (std::vector<std::pair<std::string, std::optional<std::string>>>(c.want->begin(),
                                                                                 c.want->end())));
    }();
  }
}

// --- the pair served as one catalog -------------------------------------------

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

// Random publishes over a small catalog, with compactions now and then
// that leave the frames after them in the delta (or the whole delta, whose
// older frames readers skip): the pair read back, and a layered view over
// the base of an image of what changed since it, serve what a model of the
// catalog holds after each step.
TEST(DeltaPairTest, ServesWhatAModelOfItsChangesHolds) {
  NoSyncOps ops;
  std::vector<std::string> pool;
  for (int i = 0; i < 12; ++i) pool.push_back(fmt::format("sku-{:02d}", i));
  std::vector<std::string> probes = pool;
  for (const char* absent : {"", "sku-99", "sku-0", "sku-000"}) probes.emplace_back(absent);
  probes.emplace_back(maxSKULen + 1, 's');

  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    [&] {
      TempDir dir;
      std::mt19937 rng(seed);
      auto oneIn = [&rng](uint32_t n) { return rng() % n == 0; };
      Catalog model;
      for (const std::string& sku : pool) {
        if (oneIn(2)) model[sku] = jsonFor(sku, "base");
      }
      std::vector<Catalog> history = {model};  // history[s]: the catalog after frame s
      std::vector<std::string> frames;         // frames[s - 1]: frame s
      uint64_t baseSeq = 0;
      std::string path = writeBase(ops, dir, model, 0);
      DeltaFile delta(ops, DeltaPathFor(path), 0);

      for (int step = 0; step < 40; ++step) {
        const uint64_t last = history.size() - 1;
        if (last > baseSeq && oneIn(5)) {
          const uint64_t upTo = baseSeq + 1 + rng() % (last - baseSeq);
          path = writeBase(ops, dir, history[upTo], upTo);
          baseSeq = upTo;
          if (oneIn(2)) {
            std::vector<std::string_view> kept(frames.begin() + static_cast<ptrdiff_t>(upTo),
                                               frames.end());
            ASSERT_FALSE(kept.empty() ? delta.Remove() : delta.Replace(kept));
          }
        } else {
          Changes changes;
          for (uint32_t n = 1 + rng() % 4; n > 0; --n) {
            const std::string& sku = pool[rng() % pool.size()];
            if (oneIn(3)) {
              changes[sku] = std::nullopt;
              model.erase(sku);
            } else {
              changes[sku] = model[sku] = jsonFor(sku, fmt::format("v{}", last + 1));
            }
          }
          frames.push_back(frameOf(last + 1, changes));
          ASSERT_FALSE(delta.Append(frames.back()));
          history.push_back(model);
        }
        SCOPED_TRACE(fmt::format("step {}: base at frame {}, delta to {}", step, baseSeq,
                                 history.size() - 1));

        base::Result<std::shared_ptr<SnapshotReader>> pair = ReadSnapshotPair(path);
        ASSERT_TRUE(pair) << pair.error().Message();
        expectServes(**pair, model, probes);
        EXPECT_EQ((*pair)->DeltaSeq(), history.size() - 1);
        EXPECT_EQ((*pair)->Base() != nullptr, history.size() - 1 > baseSeq);

        // What changed since the base, diffed here rather than merged from
        // the frames, with a deletion of an SKU neither holds thrown in.
        const Catalog& was = history[baseSeq];
        Changes diff = {{"sku-99", std::nullopt}};
        for (const auto& [sku, json] : was) {
          if (!model.contains(sku)) diff[sku] = std::nullopt;
        }
        for (const auto& [sku, json] : model) {
          const auto it = was.find(sku);
          if (it == was.end() || it->second != json) diff[sku] = json;
        }
        base::Result<std::unique_ptr<SnapshotReader>> base = ReadSnapshotFile(path);
        ASSERT_TRUE(base) << base.error().Message();
        EXPECT_EQ((*base)->DeltaSeq(), baseSeq);
        base::Result<std::unique_ptr<SnapshotReader>> view =
            NewLayeredReader(std::move(*base), imageOf(diff));
        ASSERT_TRUE(view) << view.error().Message();
        expectServes(**view, model, probes);
      }
    }();
  }
}

// A pair that a writer of ours would not leave: each is served as far as
// it can be trusted, or refused with the reason.
TEST(DeltaPairTest, HostilePairs) {
  TempDir dir;
  const Catalog base = {{"a", jsonFor("a", "base")}, {"b", jsonFor("b", "base")}};
  const std::string b1 = jsonFor("b", "1");
  const std::string image1 = frameOf(1, {{"b", b1}}).substr(frameHeaderSize);
  std::string badBlob = image1;
  EncodeRecord({"b", badBlob.size() - 4, 10},
               badBlob.data() + DecodeHeader(badBlob.data()).recordStart);

  struct Case {
    std::string name;
    uint64_t baseSeq;
    std::optional<std::string> delta;  // nullopt: no delta file
    const base::Sentinel* err;         // null: served
    Catalog want = {};
    bool layered = false;
  };
  const std::vector<Case> cases = {
      {"no delta file", 0, std::nullopt, nullptr, base},
      {"an empty delta file", 0, "", nullptr, base},
      {"a deletion of an SKU the base lacks",
       0,
       frameOf(1, {{"b", b1}, {"z", std::nullopt}}),
       nullptr,
       {{"a", base.at("a")}, {"b", b1}},
       true},
      {"only deletions of SKUs the base lacks", 0,
       frameOf(1, {{"y", std::nullopt}, {"z", std::nullopt}}), nullptr, base, true},
      {"a delta the base holds all of", 2, frameOf(1, {{"a", std::nullopt}}) + frameOf(2, {}),
       nullptr, base},
      {"a delta of another tenant", 0, frameOf(1, {{"b", b1}}, "other"), &ErrDeltaTenant},
      {"a delta whose image is corrupt", 0, rawFrame(1, badBlob), &ErrSnapshotBadBlob},
      {"a delta that is no delta", 0, std::string(64, '\x7f'), &ErrDeltaMagic},
      {"a delta that does not follow its base", 1, frameOf(3, {{"b", b1}}), &ErrDeltaGap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      const std::string path = writeBase(RealFileOps(), dir, base, c.baseSeq);
      const std::string deltaPath = DeltaPathFor(path);
      std::filesystem::remove(deltaPath);
      if (c.delta) WriteFileBytes(deltaPath, *c.delta);
      base::Result<std::shared_ptr<SnapshotReader>> pair = ReadSnapshotPair(path);
      if (c.err != nullptr) {
        ASSERT_FALSE(pair);
        EXPECT_TRUE(base::Is(pair.error(), *c.err)) << pair.error().Message();
        EXPECT_NE(pair.error().Message().find(deltaPath), std::string::npos)
            << pair.error().Message();
        return;
      }
      ASSERT_TRUE(pair) << pair.error().Message();
      EXPECT_EQ((*pair)->Base() != nullptr, c.layered);
      expectServes(**pair, c.want, std::vector<std::string>{"a", "b", "y", "z"});
    }();
  }

  // The same images handed to NewLayeredReader directly.
  base::Result<std::unique_ptr<SnapshotReader>> r =
      ReadSnapshotFile(writeBase(RealFileOps(), dir, base, 0));
  ASSERT_TRUE(r);
  const std::shared_ptr<const SnapshotReader> shared(std::move(*r));
  base::Result<std::unique_ptr<SnapshotReader>> other =
      NewLayeredReader(shared, imageOf({{"b", b1}}, "other"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrDeltaTenant));
  base::Result<std::unique_ptr<SnapshotReader>> corrupt = NewLayeredReader(shared, badBlob);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(base::Is(corrupt.error(), ErrSnapshotBadBlob));

  // An image whose records are out of order (no encoder of ours makes
  // one) is still served whole and walked in SKU order.
  const std::string c1 = jsonFor("c", "1"), a1 = jsonFor("a", "1");
  std::string unordered = testutil::HeaderBytes(
      {.count = 2, .recordStart = headerSize + c1.size() + a1.size(), .Tenant = shop});
  unordered += c1 + a1;
  unordered += testutil::RecordBytes("c", headerSize, static_cast<uint32_t>(c1.size()));
  unordered += testutil::RecordBytes("a", headerSize + c1.size(), static_cast<uint32_t>(a1.size()));
  base::Result<std::unique_ptr<SnapshotReader>> view = NewLayeredReader(shared, unordered);
  ASSERT_TRUE(view) << view.error().Message();
  expectServes(**view, {{"a", a1}, {"b", base.at("b")}, {"c", c1}},
               std::vector<std::string>{"a", "b", "c"});
}

// The base trailer: a base that holds delta frames names the last of them
// after its records, where a reader of the plain format looks no further;
// a base that never had a delta is the plain format, byte for byte.
TEST(DeltaPairTest, BaseTrailerNamesTheLastFrameTheBaseHolds) {
  TempDir dir;
  const Catalog items = {{"a", jsonFor("a", "t")}, {"b", jsonFor("b", "t")}};
  SnapshotWriter w = NewSnapshotWriter().WithTenant(std::string(shop));
  for (const auto& [sku, json] : items) ASSERT_FALSE(w.AppendEncoded(sku, json));
  base::Result<std::string> plainPath = w.Write(dir.Path(), "plain.bin");
  ASSERT_TRUE(plainPath);
  const std::string plain = ReadAll(*plainPath);

  const std::string none = ReadAll(writeBase(RealFileOps(), dir, items, 0, "none.bin"));
  EXPECT_EQ(none, plain) << "a base without frames gained bytes";

  const std::string trailerPath = writeBase(RealFileOps(), dir, items, 7, "seven.bin");
  const std::string seven = ReadAll(trailerPath);
  ASSERT_EQ(seven.size(), plain.size() + baseTrailerSize);
  EXPECT_EQ(seven.substr(0, plain.size()), plain);
  EXPECT_EQ(DecodeBaseTrailer(seven, plain.size()), 7u);
  EXPECT_EQ(DecodeBaseTrailer(plain, plain.size()), 0u);

  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(trailerPath);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->DeltaSeq(), 7u);
  EXPECT_EQ((*r)->Base(), nullptr);
  expectServes(**r, items, std::vector<std::string>{"a", "b", "c"});
  base::Result<std::unique_ptr<SnapshotReader>> p = ReadSnapshotFile(*plainPath);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->DeltaSeq(), 0u);

  // Bytes after the records that are no whole trailer name no frame.
  std::string other = seven;
  other[plain.size()] ^= 0x01;
  const std::string cut = seven.substr(0, seven.size() - 1);
  for (const std::string& bytes : {other, cut}) {
    base::Result<std::unique_ptr<SnapshotReader>> q = newSnapshotReader(bytes);
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)->DeltaSeq(), 0u);
    EXPECT_EQ((*q)->Len(), 2);
  }
}

// A compaction that lands between a reader's read of the base and of its
// delta: the new base holds every frame, so the delta is removed, and a
// reader that then finds no delta must not serve the old base alone (it
// lacks the frames). The compaction is made to fall right there: on the
// reader's opening the base; mapping and checking a base this large take
// far longer than the rename and the unlink.
TEST(DeltaPairTest, ABaseReplacedWhileItsDeltaIsReadIsReadAgain) {
  TempDir dir;
  Catalog old;
  for (int i = 0; i < 200000; ++i) old[fmt::format("filler-{:06d}", i)] = "{}";
  old["a"] = jsonFor("a", "base");
  const std::string path = writeBase(RealFileOps(), dir, old, 0);
  const std::string a1 = jsonFor("a", "1");
  WriteFileBytes(DeltaPathFor(path), frameOf(1, {{"a", a1}}));
  Catalog compacted = old;
  compacted["a"] = a1;
  const std::string next = writeBase(RealFileOps(), dir, compacted, 1, "next.bin");

  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.Path().c_str(), IN_OPEN), 0);
  std::jthread compaction([&] {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(watch, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0 && std::string_view(ev->name) == "shop.bin") {
          std::filesystem::rename(next, path);
          std::filesystem::remove(DeltaPathFor(path));
          return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  });
  base::Result<std::shared_ptr<SnapshotReader>> pair = ReadSnapshotPair(path);
  compaction.join();
  ::close(watch);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_FALSE(std::filesystem::exists(DeltaPathFor(path))) << "the compaction did not run";
  EXPECT_EQ((*pair)->GetJSON("a"), a1) << "served the old base without its delta";
  EXPECT_EQ((*pair)->Len(), static_cast<int64_t>(old.size()));
}

// --- the delta file's appends -------------------------------------------------

// Makes chosen operations fail, each a given number of times: a write that
// lands half its bytes (the next write then fails), an fsync, a truncate, a
// directory sync. Counts the directory syncs.
class FaultyOps final : public ForwardingFileOps {
 public:
  int tornWrites = 0;
  int failedFsyncs = 0;
  int failedTruncates = 0;
  int failedDirSyncs = 0;
  int dirSyncs = 0;

  base::Result<size_t> WriteSome(int fd, std::string_view path, std::string_view data) override {
    if (failNextWrite) {
      failNextWrite = false;
      return base::Fail(base::Error::Sys("write", path, EIO));
    }
    if (tornWrites > 0 && data.size() > 1) {
      --tornWrites;
      failNextWrite = true;
      data = data.substr(0, data.size() / 2);
    }
    return ForwardingFileOps::WriteSome(fd, path, data);
  }
  // Every byte through WriteSome, the gathered writes included.
  base::Result<size_t> WriteGather(int fd, std::string_view path,
                                   std::span<const std::string_view> pieces) override {
    return FileOps::WriteGather(fd, path, pieces);
  }
  base::Error Fsync(int fd, std::string_view path) override {
    if (failedFsyncs > 0) {
      --failedFsyncs;
      return base::Error::Sys("fsync", path, EIO);
    }
    return ForwardingFileOps::Fsync(fd, path);
  }
  base::Error Truncate(int fd, std::string_view path, uint64_t size) override {
    if (failedTruncates > 0) {
      --failedTruncates;
      return base::Error::Sys("ftruncate", path, EIO);
    }
    return FileOps::Truncate(fd, path, size);
  }
  base::Error SyncDir(const std::string& dir) override {
    ++dirSyncs;
    if (failedDirSyncs > 0) {
      --failedDirSyncs;
      return base::Error::Sys("fsync directory", dir, EIO);
    }
    return ForwardingFileOps::SyncDir(dir);
  }

 private:
  bool failNextWrite = false;
};

std::vector<uint64_t> seqsIn(const std::string& path) {
  base::Result<DeltaLog> log = ParseDeltaLog(ReadAll(path), shop);
  EXPECT_TRUE(log) << log.error().Message();
  std::vector<uint64_t> seqs;
  if (log) {
    for (const DeltaFrame& f : log->frames) seqs.push_back(f.seq);
  }
  return seqs;
}

// An append that fails part way leaves the file readable up to its last
// whole frame. When the part that may have landed is cut away again the
// file takes the next append; when it cannot be (or the file is new, its
// name perhaps not durable) the file is Broken(), refuses appends, and a
// Replace makes it whole.
TEST(DeltaFileTest, AFailedAppendLeavesTheWholeFrames) {
  const std::string f1 = frameOf(1, {{"a", jsonFor("a", "1")}});
  const std::string f2 = frameOf(2, {{"b", jsonFor("b", "2")}});
  const std::string f3 = frameOf(3, {{"c", jsonFor("c", "3")}, {"a", std::nullopt}});
  struct Case {
    std::string name;
    bool fresh;  // the failing append is the file's first
    int tornWrites, failedFsyncs, failedTruncates, failedDirSyncs;
    bool broken;
  };
  const std::vector<Case> cases = {
      {"a torn write, cut away", false, 1, 0, 0, 0, false},
      {"a failed fsync, cut away", false, 0, 1, 0, 0, false},
      {"a torn write that cannot be cut", false, 1, 0, 1, 0, true},
      {"a failed fsync, and the cut's too", false, 0, 2, 0, 0, true},
      {"a torn first write of a new file", true, 1, 0, 0, 0, true},
      {"a new file whose directory sync fails", true, 0, 0, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      TempDir dir;
      FaultyOps ops;
      const std::string path = dir.File("shop.delta.bin");
      DeltaFile delta(ops, path, 0);
      std::vector<std::string_view> whole;
      if (!c.fresh) {
        ASSERT_FALSE(delta.Append(f1));
        ASSERT_FALSE(delta.Append(f2));
        whole = {f1, f2};
      }
      const uint64_t before = delta.Bytes();
      const std::string next(whole.empty() ? f1 : f3);
      ops.tornWrites = c.tornWrites;
      ops.failedFsyncs = c.failedFsyncs;
      ops.failedTruncates = c.failedTruncates;
      ops.failedDirSyncs = c.failedDirSyncs;
      EXPECT_TRUE(delta.Append(next));
      EXPECT_EQ(delta.Broken(), c.broken);
      EXPECT_EQ(delta.Bytes(), before);
      const std::string bytes = ReadAll(path);
      base::Result<DeltaLog> log = ParseDeltaLog(bytes, shop);
      ASSERT_TRUE(log) << log.error().Message();
      EXPECT_EQ(log->validBytes, before);
      EXPECT_EQ(log->frames.size(), whole.size());
      if (!c.broken) {
        EXPECT_EQ(bytes.size(), before) << "the torn part was not cut away";
      }

      if (c.broken) {
        EXPECT_TRUE(delta.Append(next));
        EXPECT_EQ(ReadAll(path), bytes) << "a broken file took an append";
        whole.push_back(next);
        ASSERT_FALSE(delta.Replace(whole));
        EXPECT_FALSE(delta.Broken());
      } else {
        ASSERT_FALSE(delta.Append(next));
        whole.push_back(next);
      }
      const std::vector<uint64_t> upToNext =
          c.fresh ? std::vector<uint64_t>{1} : std::vector<uint64_t>{1, 2, 3};
      EXPECT_EQ(seqsIn(path), upToNext);
      // And appends go on after it.
      const std::string after = frameOf(upToNext.back() + 1, {{"e", jsonFor("e", "e")}});
      ASSERT_FALSE(delta.Append(after));
      EXPECT_EQ(delta.Bytes(), ReadAll(path).size());
      EXPECT_EQ(seqsIn(path).size(), upToNext.size() + 1);
    }();
  }
}

// A Replace that fails leaves the file it would have replaced, and no
// temporary file; the next one succeeds.
TEST(DeltaFileTest, AFailedReplaceLeavesTheOldFile) {
  TempDir dir;
  FaultyOps ops;
  const std::string path = dir.File("shop.delta.bin");
  const std::string f1 = frameOf(1, {{"a", jsonFor("a", "1")}});
  const std::string f2 = frameOf(2, {{"b", jsonFor("b", "2")}});
  DeltaFile delta(ops, path, 0);
  ASSERT_FALSE(delta.Append(f1));
  const std::vector<std::string_view> both = {f1, f2};
  for (int* fault : {&ops.tornWrites, &ops.failedFsyncs}) {
    *fault = 1;
    EXPECT_TRUE(delta.Replace(both));
    EXPECT_TRUE(delta.Broken());
    EXPECT_EQ(ReadAll(path), f1);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_TRUE(delta.Append(f2));
  }
  ASSERT_FALSE(delta.Replace(both));
  EXPECT_FALSE(delta.Broken());
  EXPECT_EQ(delta.Bytes(), f1.size() + f2.size());
  EXPECT_EQ(ReadAll(path), f1 + f2);
  ASSERT_FALSE(delta.Append(frameOf(3, {})));
  EXPECT_EQ(seqsIn(path), (std::vector<uint64_t>{1, 2, 3}));
}

// A new file's name is synced into its directory once, by its first
// append; a removed file is synced away (a missing one needs no sync), and
// made anew, and synced again, by the next append.
TEST(DeltaFileTest, ANewFileIsSyncedIntoItsDirectoryOnce) {
  TempDir dir;
  FaultyOps ops;
  const std::string path = dir.File("shop.delta.bin");
  DeltaFile delta(ops, path, 0);
  ASSERT_FALSE(delta.Append(frameOf(1, {})));
  EXPECT_EQ(ops.dirSyncs, 1);
  ASSERT_FALSE(delta.Append(frameOf(2, {})));
  EXPECT_EQ(ops.dirSyncs, 1);
  ASSERT_FALSE(delta.Remove());
  EXPECT_EQ(ops.dirSyncs, 2);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(delta.Bytes(), 0u);
  ASSERT_FALSE(delta.Remove()) << "removing a missing file";
  EXPECT_EQ(ops.dirSyncs, 2);
  ASSERT_FALSE(delta.Append(frameOf(3, {})));
  EXPECT_EQ(ops.dirSyncs, 3);
  EXPECT_EQ(seqsIn(path), (std::vector<uint64_t>{3}));
}

// What a crash leaves after the whole frames (part of a frame, the zeros
// of blocks it had claimed) is cut off by the next writer, given the
// length ParseDeltaLog found: its first append lands right after them.
TEST(DeltaFileTest, ACrashImageIsCutOffBeforeTheNextAppend) {
  Changes many;
  for (int i = 0; i < 20; ++i) many[fmt::format("sku-{:02d}", i)] = jsonFor("x", "many");
  const std::string f1 = frameOf(1, {{"a", jsonFor("a", "1")}});
  const std::string f2 = frameOf(2, {{"b", jsonFor("b", "2")}});
  const std::string small3 = frameOf(3, {{"c", std::nullopt}});
  const std::string big1 = frameOf(1, many), big3 = frameOf(3, many);
  struct Case {
    std::string name;
    std::string whole;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"part of a header", f1 + f2, big3.substr(0, 9)},
      {"a header and part of an image", f1 + f2, big3.substr(0, big3.size() / 2)},
      {"all but a byte of a frame", f1 + f2, big3.substr(0, big3.size() - 1)},
      {"a whole frame failing its CRC", f1 + f2, flipped(big3, big3.size() - 2)},
      {"zeros", f1 + f2, std::string(8192, '\0')},
      {"part of a first frame's header", "", big1.substr(0, 12)},
      {"part of a first frame", "", big1.substr(0, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      TempDir dir;
      const std::string path = dir.File("shop.delta.bin");
      WriteFileBytes(path, c.whole + c.tail);
      base::Result<DeltaLog> log = ParseDeltaLog(ReadAll(path), shop);
      ASSERT_TRUE(log) << log.error().Message();
      ASSERT_EQ(log->validBytes, c.whole.size());
      NoSyncOps ops;
      DeltaFile delta(ops, path, log->validBytes);
      EXPECT_EQ(delta.Bytes(), c.whole.size());
      const std::string next = c.whole.empty() ? f1 : small3;
      ASSERT_FALSE(delta.Append(next));
      EXPECT_EQ(ReadAll(path), c.whole + next);
      EXPECT_EQ(seqsIn(path).size(), c.whole.empty() ? 1u : 3u);
    }();
  }
}

}  // namespace
}  // namespace store
