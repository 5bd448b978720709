#include "tenants/resume.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include "base/parallel.h"
#include "base/quote.h"
#include "catalog/projection.h"
#include "store/delta.h"
#include "store/format.h"

namespace vessand {

namespace {

// Why record i (with its JSON text) cannot be an entry of the item map, or
// success. p is scratch space for the decoding.
base::Error checkRecord(uint64_t i, const char* record, std::string_view json,
                        catalog::Projection& p) {
  const std::string_view key = store::RecordKey(record);
  if (key.empty()) return base::Errorf("record {}: empty SKU", i);
  if (base::Error err = store::CheckSKU(key)) {
    return base::Wrapf(err, "record {} (SKU {})", i, base::Quote(key));
  }
  // Keys never end in a zero byte, so comparing whole fields compares keys.
  if (i > 0 && store::CompareRecords(record - store::recordSize, record) >= 0) {
    return base::Errorf("record {} (SKU {}): not after the SKU before it", i, base::Quote(key));
  }
  if (!catalog::internal::DecodeProjectionFast(json, p)) {
    base::Result<catalog::Projection> general = catalog::internal::DecodeProjectionGeneral(json);
    if (!general) {
      return base::Wrapf(general.error(), "record {} (SKU {}): projection does not decode", i,
                         base::Quote(key));
    }
    p = *std::move(general);
  }
  if (p.SKU != key) {
    return base::Errorf("record {} (SKU {}): projection of SKU {}", i, base::Quote(key),
                        base::Quote(p.SKU));
  }
  return {};
}

// Reads the delta beside the snapshot snap (read from path) into delta.
base::Error readDelta(const std::string& path, const store::SnapshotReader& snap,
                      PublishedItems::Delta& delta) {
  const std::string deltaPath = store::DeltaPathFor(path);
  base::Result<std::string> bytes = store::ReadWholeFile(deltaPath, nullptr);
  if (!bytes) {
    if (base::IsErrno(bytes.error(), ENOENT)) return {};
    return bytes.error();
  }
  delta.exists = true;
  auto named = [&deltaPath](const base::Error& err) {
    return base::Wrapf(err, "delta {}", deltaPath);
  };
  base::Result<store::DeltaLog> log = store::ParseDeltaLog(*bytes, snap.Tenant());
  if (!log) return named(log.error());
  delta.lastSeq = log->LastSeq();
  delta.validBytes = log->validBytes;
  base::Result<std::optional<std::string>> image =
      store::MergeDeltaFrames(*log, snap.DeltaSeq(), snap.Tenant());
  if (!image) return named(image.error());
  if (!*image) return {};
  for (const store::DeltaFrame& f : log->frames) {
    if (f.seq <= snap.DeltaSeq()) continue;
    delta.frames.emplace_back(f.seq, bytes->substr(f.offset, f.bytes));
  }
  catalog::Projection scratch;
  uint64_t i = 0;
  base::Error err;
  store::ForEachDeltaChange(
      **image, [&](const char* rec, std::string_view key, std::optional<std::string_view> json) {
        err = json ? checkRecord(i, rec, *json, scratch) : store::CheckSKU(key);
        if (err) return false;
        delta.changes.emplace_back(std::string(key),
                                   json ? std::optional<std::string>(*json) : std::nullopt);
        ++i;
        return true;
      });
  return err ? named(err) : base::Error();
}

}  // namespace

base::Result<PublishedItems> readPublished(const std::string& path, std::string_view tenant,
                                           size_t minPerPart) {
  base::Result<std::unique_ptr<store::SnapshotReader>> opened = store::ReadSnapshotFile(path);
  if (!opened) {
    if (!base::IsErrno(opened.error(), ENOENT)) return base::Fail(opened.error());
    // Nothing to open may still be something under the name: a link to a
    // file gone missing is a snapshot that cannot be read, not none.
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
      return base::Fail(base::Wrapf(opened.error(), "dangling symbolic link"));
    }
    return base::Fail(ErrNotPublished);
  }
  PublishedItems out;
  out.snapshot = *std::move(opened);
  const store::SnapshotReader& snap = *out.snapshot;
  if (snap.Tenant() != tenant) {
    return base::Fail(base::Errorf("snapshot of tenant {}, not {}", base::Quote(snap.Tenant()),
                                   base::Quote(tenant)));
  }

  const auto count = static_cast<uint64_t>(snap.Len());
  if (count > std::numeric_limits<size_t>::max() / sizeof(ItemMap::Entry)) {
    return base::Fail(base::Errorf("snapshot of {} records does not fit in memory", count));
  }
  // Each range fills its own runs, which become the item map's blocks as
  // they are: no entry is copied or moved after it is made.
  constexpr size_t run = ItemMap::loadBlock;
  const size_t runs = (static_cast<size_t>(count) + run - 1) / run;
  out.runs.resize(runs);
  const std::vector<base::IndexRange> ranges = base::SplitEvenly(
      runs, base::PartsFor(static_cast<size_t>(count), std::max<size_t>(minPerPart, 1)));
  std::vector<base::Error> errs(ranges.size());
  std::vector<std::function<void()>> tasks;
  for (size_t k = 0; k < ranges.size(); ++k) {
    tasks.push_back([&, k] {
      catalog::Projection scratch;
      uint64_t i = ranges[k].begin * run;
      const uint64_t end = std::min<uint64_t>(ranges[k].end * run, count);
      snap.Walk(i, end, [&](const char* record, std::string_view json) {
        if (base::Error err = checkRecord(i, record, json, scratch)) {
          errs[k] = std::move(err);
          return false;
        }
        std::vector<ItemMap::Entry>& block = out.runs[i / run];
        if (block.empty()) block.reserve(std::min<uint64_t>(run, count - i));
        // Sized exactly, as encoding an item sizes its text.
        block.push_back({std::string(store::RecordKey(record)), std::string(json)});
        ++i;
        return true;
      });
    });
  }
  base::RunTasks(tasks);
  for (base::Error& err : errs) {
    if (err) return base::Fail(std::move(err));
  }
  if (base::Error err = readDelta(path, snap, out.delta)) return base::Fail(err);
  return out;
}

}  // namespace vessand
