// Arbitrary bytes as the delta file beside a small fixed base: reading the
// log, merging its frames over the base and serving the layered view must
// stay inside the bytes, and what the view serves must be the base with
// the merged changes over it. The first byte picks the last frame the base
// holds (its low two bits, 0 to 3) and whether the frames' checksums are
// set right before reading (bit 2: a mutated image then reaches the merge
// and the view instead of failing its CRC); the rest is the delta file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/projection.h"
#include "store/delta.h"
#include "store/format.h"
#include "store/reader.h"
#include "store/test_projection.h"

namespace {

constexpr std::string_view tenant = "shop";

// The store's tests' projection of sku, as JSON text.
std::string jsonFor(std::string sku, std::string title) {
  return store::testutil::JSONOf(store::testutil::MakeProjection(std::move(sku), std::move(title)));
}

// The base: a few SKUs that the seeds' frames change, delete and add next
// to, and the trailer naming deltaSeq.
const std::map<std::string, std::string>& baseCatalog() {
  static const auto* c = new std::map<std::string, std::string>{
      {"a", jsonFor("a", "base")},
      {"b", jsonFor("b", "base")},
      {"c", jsonFor("c", "base")},
      {"sku-0001", jsonFor("sku-0001", "base")},
      {std::string(store::maxSKULen, 'z'), jsonFor(std::string(store::maxSKULen, 'z'), "base")},
  };
  return *c;
}

std::string baseBytes(uint64_t deltaSeq) {
  std::vector<store::DeltaChange> changes;
  for (const auto& [sku, json] : baseCatalog()) changes.push_back({sku, json});
  base::Result<std::string> image = store::EncodeDeltaImage(tenant, changes);
  if (!image) std::abort();
  if (deltaSeq > 0) {
    char trailer[store::baseTrailerSize];
    store::EncodeBaseTrailer(deltaSeq, trailer);
    image->append(trailer, sizeof trailer);
  }
  return *image;
}

std::string keyOf(const char* record) {
  std::string_view field(record, store::maxSKULen);
  while (!field.empty() && field.back() == '\0') field.remove_suffix(1);
  return std::string(field);
}

// What Merged visits, in order.
std::vector<std::pair<std::string, std::string>> walk(const store::SnapshotReader& r) {
  std::vector<std::pair<std::string, std::string>> out;
  r.Merged([&](const char* rec, std::string_view json) {
    if (r.Blob(rec) != json) std::abort();
    out.emplace_back(keyOf(rec), std::string(json));
    return true;
  });
  return out;
}

// The keys worth looking up in a view over image: the base's, the
// image's, and a few near them.
std::set<std::string> candidates(std::string_view image) {
  std::set<std::string> keys = {"", std::string("a\0", 2), "sku-000", "sku-00011",
                                std::string(33, 'z')};
  for (const auto& [sku, json] : baseCatalog()) keys.insert(sku);
  const store::Header h = store::DecodeHeader(image.data());
  for (uint64_t i = 0; i < h.count && i < 256; ++i) {
    const std::string k = keyOf(image.data() + h.recordStart + i * store::recordSize);
    keys.insert(k);
    keys.insert(k + '\0');
    if (!k.empty()) keys.insert(k.substr(0, k.size() - 1));
  }
  return keys;
}

// A view of the base with the merged image over it serves exactly the
// model: the base with each change applied.
void checkMerged(const std::shared_ptr<const store::SnapshotReader>& base,
                 const std::string& merged) {
  std::map<std::string, std::string> model = baseCatalog();
  const store::Header h = store::DecodeHeader(merged.data());
  for (uint64_t i = 0; i < h.count; ++i) {
    const char* rec = merged.data() + h.recordStart + i * store::recordSize;
    const store::snapshotRecord r = store::DecodeRecord(rec);
    if (store::IsDeletion(r)) {
      model.erase(keyOf(rec));
    } else {
      model[keyOf(rec)] = merged.substr(r.BlobOffset, r.BlobLength);
    }
  }
  auto view = store::NewLayeredReader(base, merged);
  if (!view) std::abort();  // the merge's own encoding of frames that read
  const store::SnapshotReader& v = **view;
  if (v.Len() != static_cast<int64_t>(model.size())) std::abort();
  if (walk(v) != std::vector<std::pair<std::string, std::string>>(model.begin(), model.end())) {
    std::abort();
  }
  for (const std::string& sku : candidates(merged)) {
    const auto it = model.find(sku);
    const std::optional<std::string_view> json = v.GetJSON(sku);
    if (it == model.end() ? json.has_value()
                          : json != std::optional<std::string_view>(it->second)) {
      std::abort();
    }
    const std::optional<catalog::Projection> p = v.Get(sku);
    if (p.has_value() && !json) std::abort();
  }
}

// Any image that reads as a snapshot, layered over the base as it stands
// (out of order, keys repeated, deletions of keys the base lacks): its walk
// is in key order, each key once, and agrees with the lookups.
void checkRaw(const std::shared_ptr<const store::SnapshotReader>& base, std::string_view image) {
  auto view = store::NewLayeredReader(base, std::string(image));
  if (!view) std::abort();  // validated as a snapshot of the tenant already
  const store::SnapshotReader& v = **view;
  const auto seen = walk(v);
  for (size_t i = 1; i < seen.size(); ++i) {
    if (!(seen[i - 1].first < seen[i].first)) std::abort();
  }
  const std::map<std::string, std::string> walked(seen.begin(), seen.end());
  for (const std::string& sku : candidates(image)) {
    const std::optional<std::string_view> json = v.GetJSON(sku);
    const auto it = walked.find(sku);
    if (it == walked.end() ? json.has_value()
                           : json != std::optional<std::string_view>(it->second)) {
      std::abort();
    }
    (void)v.Get(sku);
  }
  // Len counts each key once only when the image holds each key once.
  const store::Header h = store::DecodeHeader(image.data());
  std::set<std::string> keys;
  bool repeated = false;
  for (uint64_t i = 0; i < h.count; ++i) {
    repeated |= !keys.insert(keyOf(image.data() + h.recordStart + i * store::recordSize)).second;
  }
  if (!repeated && !keys.contains("") && v.Len() != static_cast<int64_t>(seen.size())) {
    std::abort();
  }
}

// The frames' CRCs set to what their bytes give, each frame where the one
// before it ends, as far as the headers lead.
void fixChecksums(char* data, size_t size) {
  uint64_t at = 0;
  while (size - at >= store::frameHeaderSize) {
    store::FrameHeader h = store::DecodeFrameHeader(data + at);
    if (h.magic != store::deltaFrameMagic) return;
    if (h.imageBytes > size - at - store::frameHeaderSize) return;
    h.crc =
        store::FrameCRC(h.seq, std::string_view(data + at + store::frameHeaderSize, h.imageBytes));
    store::EncodeFrameHeader(h, data + at);
    at += store::frameHeaderSize + h.imageBytes;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const uint64_t baseSeq = bytes[0] % 4;
  // libFuzzer's buffer is exactly size bytes long, and so is the copy made
  // to set the checksums in: reading past either is caught.
  std::unique_ptr<char[]> fixed;
  const char* start = reinterpret_cast<const char*>(bytes) + 1;
  if ((bytes[0] & 4) != 0 && size > 1) {
    fixed.reset(new char[size - 1]);
    std::memcpy(fixed.get(), start, size - 1);
    fixChecksums(fixed.get(), size - 1);
    start = fixed.get();
  }
  const std::string_view data(start, size - 1);

  static const std::string* bases = [] {
    auto* b = new std::string[4];
    for (uint64_t s = 0; s < 4; ++s) b[s] = baseBytes(s);
    return b;
  }();
  auto plain = store::newSnapshotReader(bases[baseSeq]);
  if (!plain || (*plain)->DeltaSeq() != baseSeq) std::abort();
  const std::shared_ptr<const store::SnapshotReader> base(std::move(*plain));

  base::Result<store::DeltaLog> log = store::ParseDeltaLog(data, tenant);
  if (!log) return 0;
  // Whole frames back to back from the start, numbered one after another;
  // what follows them is a cut-off append, and without it the same frames
  // read.
  uint64_t at = 0;
  for (size_t i = 0; i < log->frames.size(); ++i) {
    const store::DeltaFrame& f = log->frames[i];
    if (f.offset != at || f.bytes != store::frameHeaderSize + f.image.size() ||
        f.image.data() != data.data() + at + store::frameHeaderSize || f.seq == 0 ||
        (i > 0 && f.seq != log->frames[i - 1].seq + 1)) {
      std::abort();
    }
    at += f.bytes;
  }
  if (log->validBytes != at || at > data.size()) std::abort();
  base::Result<store::DeltaLog> whole = store::ParseDeltaLog(data.substr(0, at), tenant);
  if (!whole || whole->frames.size() != log->frames.size() || whole->validBytes != at) {
    std::abort();
  }

  base::Result<std::optional<std::string>> merged = store::MergeDeltaFrames(*log, baseSeq, tenant);
  if (merged) {
    if (*merged) {
      checkMerged(base, **merged);
    } else if (log->LastSeq() > baseSeq) {
      std::abort();  // frames after the base, yet nothing to serve
    }
  }
  if (!log->frames.empty()) checkRaw(base, log->frames.back().image);
  return 0;
}
