#include "store/delta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "base/quote.h"
#include "store/format.h"

namespace store {

std::string DeltaPathFor(std::string_view basePath) {
  constexpr std::string_view ext = ".bin";
  std::string out(basePath);
  if (out.size() >= ext.size() && out.compare(out.size() - ext.size(), ext.size(), ext) == 0) {
    out.resize(out.size() - ext.size());
  }
  return out + ".delta.bin";
}

base::Result<std::string> EncodeDeltaImage(std::string_view tenant,
                                           std::span<const DeltaChange> changes) {
  if (tenant.size() > maxTenantLen) return base::Fail(ErrTenantTooLong);
  size_t blobBytes = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    const DeltaChange& c = changes[i];
    if (base::Error err = CheckSKU(c.sku)) return base::Fail(err);
    if (c.sku.empty()) return base::Fail(base::Errorf("catalog: delta change of an empty SKU"));
    if (i > 0 && changes[i - 1].sku >= c.sku) {
      return base::Fail(
          base::Errorf("catalog: delta changes out of SKU order at {}", base::Quote(c.sku)));
    }
    if (c.json) {
      if (c.json->empty() || c.json->size() > std::numeric_limits<uint32_t>::max()) {
        return base::Fail(base::Errorf("catalog: delta change of {} has no JSON text that fits",
                                       base::Quote(c.sku)));
      }
      blobBytes += c.json->size();
    }
  }
  std::string image(SnapshotFileSize(changes.size(), blobBytes), '\0');
  EncodeHeader({.count = changes.size(), .recordStart = headerSize + blobBytes, .Tenant = tenant},
               image.data());
  uint64_t offset = headerSize;
  char* rec = image.data() + headerSize + blobBytes;
  for (const DeltaChange& c : changes) {
    const std::string_view json = c.json.value_or(std::string_view());
    if (!json.empty()) std::memcpy(image.data() + offset, json.data(), json.size());
    // A deletion's empty blob points where the next blob would start: inside
    // the image, as every record must.
    EncodeRecord({c.sku, offset, static_cast<uint32_t>(json.size())}, rec);
    offset += json.size();
    rec += recordSize;
  }
  return image;
}

base::Result<std::string> EncodeDeltaFrame(uint64_t seq, std::string_view tenant,
                                           std::span<const DeltaChange> changes) {
  base::Result<std::string> image = EncodeDeltaImage(tenant, changes);
  if (!image) return image;
  std::string frame(frameHeaderSize, '\0');
  EncodeFrameHeader({.seq = seq, .imageBytes = image->size(), .crc = FrameCRC(seq, *image)},
                    frame.data());
  frame += *image;
  return frame;
}

namespace {

bool allZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// Whether bytes, fewer than a frame header's, begin as a frame does: what
// an append cut off inside its header leaves.
bool startsLikeFrame(std::string_view bytes) {
  char header[frameHeaderSize];
  EncodeFrameHeader(FrameHeader{}, header);
  const size_t n = std::min(bytes.size(), sizeof deltaFrameMagic);
  return std::memcmp(bytes.data(), header, n) == 0;
}

base::Error atFrame(const base::Error& err, uint64_t offset) {
  return base::Wrapf(err, "delta frame at offset {}", offset);
}

}  // namespace

void ForEachDeltaChange(std::string_view image,
                        const std::function<bool(const char* record, std::string_view sku,
                                                 std::optional<std::string_view> json)>& visit) {
  const Header h = DecodeHeader(image.data());
  for (uint64_t i = 0; i < h.count; ++i) {
    const char* rec = image.data() + h.recordStart + i * recordSize;
    const snapshotRecord r = DecodeRecord(rec);
    const std::optional<std::string_view> json =
        IsDeletion(r) ? std::nullopt : std::optional(image.substr(r.BlobOffset, r.BlobLength));
    if (!visit(rec, RecordKey(rec), json)) return;
  }
}

base::Result<DeltaLog> ParseDeltaLog(std::string_view bytes, std::string_view tenant) {
  DeltaLog log;
  uint64_t at = 0;
  while (at < bytes.size()) {
    const std::string_view rest = bytes.substr(at);
    // A crash can cut an append anywhere, and can leave the blocks it had
    // claimed as zeros: what follows the last whole frame then is no frame.
    // The first append too can be cut inside its header, which leaves the
    // start of the magic.
    if (rest.size() < frameHeaderSize) {
      if (log.frames.empty() && !allZero(rest) && !startsLikeFrame(rest)) {
        return base::Fail(atFrame(ErrDeltaMagic, at));
      }
      break;
    }
    const FrameHeader h = DecodeFrameHeader(rest.data());
    if (h.magic != deltaFrameMagic) {
      if (allZero(rest)) break;
      return base::Fail(atFrame(ErrDeltaMagic, at));
    }
    if (h.imageBytes > rest.size() - frameHeaderSize) break;  // cut off
    const std::string_view image = rest.substr(frameHeaderSize, h.imageBytes);
    const uint64_t frameBytes = frameHeaderSize + h.imageBytes;
    if (FrameCRC(h.seq, image) != h.crc) {
      if (frameBytes == rest.size()) break;  // the last append, cut off inside
      return base::Fail(atFrame(ErrDeltaCorrupt, at));
    }
    if (!log.frames.empty() && h.seq != log.frames.back().seq + 1) {
      return base::Fail(atFrame(
          base::Error::WithCauses(fmt::format("{}: frame {} after frame {}", ErrDeltaSequence.msg,
                                              h.seq, log.frames.back().seq),
                                  ErrDeltaSequence),
          at));
    }
    if (h.seq == 0) {
      return base::Fail(
          atFrame(base::Error::WithCauses(fmt::format("{}: frame 0", ErrDeltaSequence.msg),
                                          ErrDeltaSequence),
                  at));
    }
    base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(image);
    if (!r) return base::Fail(atFrame(r.error(), at));
    if ((*r)->Tenant() != tenant) return base::Fail(atFrame(ErrDeltaTenant, at));
    log.frames.push_back(DeltaFrame{h.seq, image, at, frameBytes});
    at += frameBytes;
    log.validBytes = at;
  }
  return log;
}

base::Result<std::optional<std::string>> MergeDeltaFrames(const DeltaLog& log, uint64_t baseSeq,
                                                          std::string_view tenant) {
  auto first = std::find_if(log.frames.begin(), log.frames.end(),
                            [baseSeq](const DeltaFrame& f) { return f.seq > baseSeq; });
  if (first == log.frames.end()) return std::optional<std::string>();
  if (first->seq != baseSeq + 1) {
    return base::Fail(base::Error::WithCauses(
        fmt::format("{}: base holds frames to {}, the delta goes on from frame {}", ErrDeltaGap.msg,
                    baseSeq, first->seq),
        ErrDeltaGap));
  }
  // Newest change of each SKU wins: walk the frames oldest first.
  std::map<std::string_view, std::optional<std::string_view>> merged;
  for (auto f = first; f != log.frames.end(); ++f) {
    ForEachDeltaChange(f->image, [&merged](const char*, std::string_view sku,
                                           std::optional<std::string_view> json) {
      if (!sku.empty()) merged[sku] = json;  // the empty key: no lookup finds it
      return true;
    });
  }
  std::vector<DeltaChange> changes;
  changes.reserve(merged.size());
  for (const auto& [sku, json] : merged) changes.push_back({sku, json});
  base::Result<std::string> image = EncodeDeltaImage(tenant, changes);
  if (!image) return base::Fail(image.error());
  return std::optional<std::string>(std::move(*image));
}

base::Result<std::string> ReadWholeFile(const std::string& path, FileIdentity* identity) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::Error::Sys("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(base::Error::Sys("stat", path, e));
  }
  if (identity != nullptr) {
    *identity = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                             static_cast<uint64_t>(st.st_size),
                             int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  std::string out;
  // Read to the end, not to the size seen: an append may land meanwhile,
  // and a frame is taken only when it is whole.
  out.resize(static_cast<size_t>(st.st_size) + 4096);
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return base::Fail(base::Error::Sys("read", path, e));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

base::Result<std::shared_ptr<SnapshotReader>> LayerDeltaFile(std::shared_ptr<SnapshotReader> base,
                                                             const std::string& deltaPath,
                                                             FileIdentity* identity) {
  if (identity != nullptr) *identity = FileIdentity{};
  base::Result<std::string> bytes = ReadWholeFile(deltaPath, identity);
  if (!bytes) {
    if (bytes.error().Errno() == ENOENT) return base;
    return base::Fail(bytes.error());
  }
  auto named = [&deltaPath](const base::Error& err) {
    return base::Wrapf(err, "delta {}", deltaPath);
  };
  base::Result<DeltaLog> log = ParseDeltaLog(*bytes, base->Tenant());
  if (!log) return base::Fail(named(log.error()));
  base::Result<std::optional<std::string>> image =
      MergeDeltaFrames(*log, base->DeltaSeq(), base->Tenant());
  if (!image) return base::Fail(named(image.error()));
  if (!*image) return base;
  const uint64_t applied = log->LastSeq() - base->DeltaSeq();
  base::Result<std::unique_ptr<SnapshotReader>> view =
      NewLayeredReader(base, std::move(**image), {log->LastSeq(), applied, log->validBytes});
  if (!view) return base::Fail(named(view.error()));
  return std::shared_ptr<SnapshotReader>(std::move(*view));
}

namespace {

// Whether path still names the file read as id (a failed look says no: the
// read again tells why).
bool stillAt(const std::string& path, const FileIdentity& id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == id.dev && static_cast<uint64_t>(st.st_ino) == id.ino;
}

}  // namespace

base::Result<std::shared_ptr<SnapshotReader>> ReadSnapshotPair(const std::string& path,
                                                               PairIdentity* identities,
                                                               BaseOpen how) {
  const std::string deltaPath = DeltaPathFor(path);
  // A compaction renames the new base over the old one, then a shorter
  // delta over the old delta: a base read before it with a delta read after
  // it leaves a gap. The base read again is the new one.
  constexpr int attempts = 4;
  base::Error last;
  for (int i = 0; i < attempts; ++i) {
    FileIdentity baseId;
    base::Result<std::unique_ptr<SnapshotReader>> base =
        how == BaseOpen::forScan ? internal::ReadSnapshotFileForScan(path, &baseId)
                                 : ReadSnapshotFile(path, &baseId);
    if (!base) return base::Fail(base.error());
    FileIdentity deltaId;
    base::Result<std::shared_ptr<SnapshotReader>> pair =
        LayerDeltaFile(std::shared_ptr<SnapshotReader>(std::move(*base)), deltaPath, &deltaId);
    if (pair) {
      // A compaction that removes the delta (its new base holds every
      // frame) leaves no gap to see: a base read before it with the delta
      // found missing after it would lack the frames. The delta read goes
      // with this base only if the base is still the file under path.
      if (i + 1 < attempts && !stillAt(path, baseId)) continue;
      if (identities != nullptr) *identities = PairIdentity{baseId, deltaId};
      return pair;
    }
    last = pair.error();
    if (!base::Is(last, ErrDeltaGap)) break;
  }
  return base::Fail(last);
}

}  // namespace store
