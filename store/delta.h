// The delta beside a base (format: store/format.h): encoding the frames a
// writer appends, reading a delta file back, and opening a base and its
// delta as one snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/reader.h"
#include "store/reader_internal.h"

namespace store {

// The delta file beside a base: "out/shop.bin" gives "out/shop.delta.bin"
// (a path that does not end in ".bin" gets ".delta.bin" added).
std::string DeltaPathFor(std::string_view basePath);

// One SKU's change in a delta: its projection's JSON text from now on, or
// its deletion (no json).
struct DeltaChange {
  std::string_view sku;
  std::optional<std::string_view> json;
};

// The image of changes (sorted by SKU, each SKU once, every SKU storable
// and every json non-empty): the snapshot a frame carries. Errors: an SKU
// the format cannot store, changes out of order or repeated, an empty
// json, ErrTenantTooLong.
base::Result<std::string> EncodeDeltaImage(std::string_view tenant,
                                           std::span<const DeltaChange> changes);
// A whole frame, header and image, numbered seq.
base::Result<std::string> EncodeDeltaFrame(uint64_t seq, std::string_view tenant,
                                           std::span<const DeltaChange> changes);

// Calls visit(record, sku, json) for each record of a delta image (a
// frame's, as ParseDeltaLog gives it, or EncodeDeltaImage's) in record
// order: the encoded record, its key, and its JSON text or, for a
// deletion, none; until visit returns false.
void ForEachDeltaChange(std::string_view image,
                        const std::function<bool(const char* record, std::string_view sku,
                                                 std::optional<std::string_view> json)>& visit);
// The image inside a whole frame's bytes (header and image, as written).
inline std::string_view FrameImage(std::string_view frame) { return frame.substr(frameHeaderSize); }

// A frame read back: its number, its image (a view into the bytes parsed)
// and where it lies in them.
struct DeltaFrame {
  uint64_t seq = 0;
  std::string_view image;
  uint64_t offset = 0;  // of its header
  uint64_t bytes = 0;   // header and image
};

// The complete frames of a delta file, in order, and the length they take:
// bytes past validBytes are an append cut off by a crash (or nothing).
struct DeltaLog {
  std::vector<DeltaFrame> frames;
  uint64_t validBytes = 0;
  uint64_t LastSeq() const { return frames.empty() ? 0 : frames.back().seq; }
};

// Reads the frames of a delta file's bytes, each image validated as a
// snapshot of tenant. Errors: ErrDeltaMagic (bytes that are no frame where
// one must start, other than the zeros a crash can leave), ErrDeltaCorrupt
// (a frame other than the last failing its CRC), ErrDeltaSequence (numbers
// not one above the one before), ErrDeltaTenant, and an image's own
// validation error, each naming the frame's offset.
base::Result<DeltaLog> ParseDeltaLog(std::string_view bytes, std::string_view tenant);

// The image of the frames after baseSeq merged (each SKU's newest change),
// nullopt when no frame follows baseSeq. ErrDeltaGap when the first frame
// after baseSeq is not baseSeq + 1.
base::Result<std::optional<std::string>> MergeDeltaFrames(const DeltaLog& log, uint64_t baseSeq,
                                                          std::string_view tenant);

// base (a plain reader) with the delta at deltaPath over it: base itself,
// shared, when there is no delta file or no frame in it applies; a layered
// view otherwise. identity, when given, is set to the delta file read (all
// zero when there was none). Errors: reading the file (with its errno),
// ParseDeltaLog's and MergeDeltaFrames' (ErrDeltaGap: read both again),
// each naming deltaPath.
base::Result<std::shared_ptr<SnapshotReader>> LayerDeltaFile(std::shared_ptr<SnapshotReader> base,
                                                             const std::string& deltaPath,
                                                             FileIdentity* identity = nullptr);

// The snapshot at path served with the delta beside it, as one catalog: the
// plain reader when there is no delta. A base and delta read across a
// compaction (ErrDeltaGap) are read again, a few times. identities, when
// given, are set to the files read (the delta's all zero without one).
struct PairIdentity {
  FileIdentity base;
  FileIdentity delta;
};
// How the base is opened: for lookups (ReadSnapshotFile), or for a walk
// through the whole catalog (internal::ReadSnapshotFileForScan: no key
// index, read ahead).
enum class BaseOpen { forLookups, forScan };
base::Result<std::shared_ptr<SnapshotReader>> ReadSnapshotPair(const std::string& path,
                                                               PairIdentity* identities = nullptr,
                                                               BaseOpen how = BaseOpen::forLookups);

// The whole file at path read into memory (a delta is small), with the
// file's identity. Errors carry the errno; ENOENT when there is none.
base::Result<std::string> ReadWholeFile(const std::string& path, FileIdentity* identity);

}  // namespace store

namespace store {

// The newest delta frame on disk for the base at basePath: the larger of
// its trailer's deltaSeq and the last whole frame of its delta, 0 when
// neither file holds one. Reads the base's header and trailer only, and
// the delta leniently (frames up to the first that does not read). For a
// writer that starts afresh: its next base must hold every frame on disk,
// or a stale delta would apply over it.
uint64_t ReadPublishedSeq(const std::string& basePath);

}  // namespace store
