// TenantState's delta: a write after the first base appends a frame of what
// changed, lookups are served from the base with the merged delta over it,
// and once the delta outgrows its bound a compaction on a thread of its own
// writes both as a new base while events go on.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "store/delta.h"
#include "store/format.h"
#include "store/writer.h"
#include "tenants/snapshot_path.h"
#include "tenants/tenant_state.h"

namespace vessand {

namespace {

using Clock = std::chrono::steady_clock;
using Change = std::pair<std::string, std::optional<std::string>>;

// Applies the changes a frame holds (its bytes as written) to into.
template <class Map>
void applyFrame(std::string_view frame, Map& into) {
  store::ForEachDeltaChange(
      store::FrameImage(frame),
      [&into](const char*, std::string_view sku, std::optional<std::string_view> json) {
        into.insert_or_assign(std::string(sku),
                              json ? std::optional<std::string>(*json) : std::nullopt);
        return true;
      });
}

// A base and the delta's changes over it, merged in SKU order for the
// compaction's writer: the base's records as they lie in its file, each
// change in place of (or beside) the base's record of its SKU. Counts
// and sizes are worked out before the walk from the changes alone.
class MergedView final : public store::OrderedProjections {
 public:
  MergedView(const store::SnapshotReader& base, const std::vector<Change>& delta,
             std::stop_token stop)
      : base_(base), delta_(delta), stop_(std::move(stop)) {
    count_ = static_cast<size_t>(base.Len());
    bytes_ = base.BlobBytes();
    for (const Change& c : delta) {
      const std::optional<std::string_view> old = base.GetJSON(c.first);
      if (old) {
        --count_;
        bytes_ -= old->size();
      }
      if (c.second) {
        ++count_;
        bytes_ += c.second->size();
      }
    }
  }

  size_t Count() const override { return count_; }
  size_t BlobBytes() const override { return bytes_; }

  void ForEach(
      const std::function<void(std::string_view, std::string_view)>& visit) const override {
    size_t d = 0;
    auto emitDelta = [&] {
      const Change& c = delta_[d++];
      if (c.second) visit(c.first, *c.second);
    };
    uint64_t n = 0;
    base_.Walk(0, static_cast<uint64_t>(base_.Len()), [&](const char* rec, std::string_view json) {
      // A stopped compaction ends the walk short: the writer then finds too
      // few items and publishes nothing.
      if ((++n & 1023) == 0 && stop_.stop_requested()) return false;
      const std::string_view key = store::RecordKey(rec);
      while (d < delta_.size() && delta_[d].first < key) emitDelta();
      if (d < delta_.size() && delta_[d].first == key) {
        emitDelta();
        return true;
      }
      visit(key, json);
      return true;
    });
    if (stop_.stop_requested()) return;
    while (d < delta_.size()) emitDelta();
  }

 private:
  const store::SnapshotReader& base_;
  const std::vector<Change>& delta_;
  std::stop_token stop_;
  size_t count_ = 0;
  size_t bytes_ = 0;
};

}  // namespace

std::string TenantState::deltaPath() const { return store::DeltaPathFor(path); }

std::vector<Change> TenantState::pendingChanges() const {
  std::vector<Change> out;
  out.reserve(unserved.size());
  for (const std::string& sku : unserved) {
    if (const ItemMap::Entry* e = items.find(sku)) {
      out.emplace_back(sku, e->json);
      continue;
    }
    // Gone from the map: a deletion, if the view served holds the SKU.
    const auto c = changes.find(sku);
    const bool served = c != changes.end() ? c->second.has_value() : base->GetJSON(sku).has_value();
    if (served) out.emplace_back(sku, std::nullopt);
  }
  return out;
}

base::Result<std::shared_ptr<store::SnapshotReader>> TenantState::servedView(int64_t served) const {
  if (changes.empty()) return base;
  std::vector<store::DeltaChange> merged;
  merged.reserve(changes.size());
  for (const auto& [sku, json] : changes) {
    merged.push_back({sku, json ? std::optional<std::string_view>(*json) : std::nullopt});
  }
  base::Result<std::string> image = store::EncodeDeltaImage(tenant, merged);
  if (!image) return base::Fail(image.error());
  base::Result<std::unique_ptr<store::SnapshotReader>> view = store::NewLayeredReader(
      base, std::move(*image), {seq, frames.size(), deltaFile ? deltaFile->Bytes() : 0, served});
  if (!view) return base::Fail(view.error());
  return std::shared_ptr<store::SnapshotReader>(std::move(*view));
}

base::Error TenantState::writeDelta(size_t batches) {
  const auto start = Clock::now();
  const std::vector<Change> pending = pendingChanges();
  auto succeeded = [&] {
    {
      std::unique_lock lock(mu);
      unserved.clear();
    }
    metrics.WriteSucceeded(Clock::now() - start, batches, static_cast<int64_t>(items.size()),
                           base->FileBytes() + (deltaFile ? deltaFile->Bytes() : 0));
  };
  // Nothing the readers could tell apart: nothing to write.
  if (pending.empty()) {
    succeeded();
    return {};
  }
  std::vector<store::DeltaChange> frameChanges;
  frameChanges.reserve(pending.size());
  for (const Change& c : pending) {
    frameChanges.push_back(
        {c.first, c.second ? std::optional<std::string_view>(*c.second) : std::nullopt});
  }
  base::Result<std::string> frame = store::EncodeDeltaFrame(seq + 1, tenant, frameChanges);
  auto failed = [&](const base::Error& err, std::string_view what) {
    metrics.WriteFailed(Clock::now() - start);
    return base::Wrapf(err, "{} {}", what, deltaPath());
  };
  if (!frame) return failed(frame.error(), "snapshot write");
  if (!deltaFile) deltaFile = std::make_unique<store::DeltaFile>(ops, deltaPath(), 0);
  base::Error err;
  if (deltaFile->Broken()) {
    // The file may end in a torn frame: write it anew with every frame
    // since the base and this one.
    std::vector<std::string_view> whole;
    for (const Frame& f : frames) whole.push_back(f.bytes);
    whole.push_back(*frame);
    err = deltaFile->Replace(whole);
  } else {
    err = deltaFile->Append(*frame);
  }
  // Not durable, so not published: the SKUs stay unserved and the next
  // write carries them again in a frame of the next number.
  if (err) return failed(err, "snapshot write");
  frames.push_back(Frame{++seq, std::move(*frame)});
  for (const Change& c : pending) changes.insert_or_assign(c.first, c.second);
  // Every change is in the changes now: the view serves the item map.
  base::Result<std::shared_ptr<store::SnapshotReader>> view =
      servedView(static_cast<int64_t>(items.size()));
  if (!view) return failed(view.error(), "holder reload");
  holder_->Set(*std::move(view));
  succeeded();
  if (deltaFull()) startCompaction();
  return {};
}

bool TenantState::deltaFull() const {
  if (!base || compacting || frames.empty() || frames.size() < compactAgainAt) return false;
  const double share = publish.deltaMax / 100;
  return static_cast<double>(changes.size()) > share * static_cast<double>(base->Len()) ||
         static_cast<double>(deltaFile->Bytes()) > share * static_cast<double>(base->FileBytes());
}

void TenantState::startCompaction() {
  if (compactionsStopped) return;
  compacting = true;
  std::vector<Change> delta(changes.begin(), changes.end());
  // The thread before has left its last locked step (it cleared
  // compacting): the join of this assignment does not wait on rebuildMu.
  compactor = std::jthread(
      [this, upTo = seq, from = base, delta = std::move(delta)](std::stop_token stop) mutable {
        compact(std::move(stop), upTo, std::move(from), std::move(delta));
      });
}

void TenantState::compact(std::stop_token stop, uint64_t upTo,
                          std::shared_ptr<store::SnapshotReader> from, std::vector<Change> delta) {
  const auto start = Clock::now();
  auto [dir, name] = splitPath(path);
  std::optional<base::Result<std::unique_ptr<store::SnapshotReader>>> opened;
  base::Result<std::string> written = store::WriteOrderedSnapshot(
      ops, tenant, MergedView(*from, delta, stop), dir, name,
      [&opened](const std::string& tmpPath) { opened.emplace(store::ReadSnapshotFile(tmpPath)); },
      upTo);

  std::lock_guard serial(rebuildMu);
  compacting = false;
  if (!written || !opened || !*opened) {
    metrics.CompactionFailed(Clock::now() - start);
    // Not again at the next write: after as many frames again.
    compactAgainAt = frames.size() + std::max<size_t>(frames.size(), 16);
    compactionDone.notify_all();
    return;
  }
  // The new base is published (renamed, its directory synced) and holds
  // every frame to upTo; the delta file keeps them all until it is
  // replaced by the later frames alone, so a crash in between leaves a
  // pair whose older frames are skipped.
  base = std::shared_ptr<store::SnapshotReader>(std::move(**opened));
  std::erase_if(frames, [upTo](const Frame& f) { return f.seq <= upTo; });
  changes.clear();
  for (const Frame& f : frames) applyFrame(f.bytes, changes);
  std::vector<std::string_view> kept;
  for (const Frame& f : frames) kept.push_back(f.bytes);
  // A failure leaves the file to the next write, which replaces it whole.
  (void)(kept.empty() ? deltaFile->Remove() : deltaFile->Replace(kept));
  compactAgainAt = 0;
  // Unless a write failed since, the item map is what the view serves.
  const int64_t served = unserved.empty() ? static_cast<int64_t>(items.size()) : -1;
  if (base::Result<std::shared_ptr<store::SnapshotReader>> view = servedView(served)) {
    holder_->Set(*std::move(view));
  }
  compacted = true;
  metrics.Compacted(Clock::now() - start, base->FileBytes());
  compactionDone.notify_all();
}

void TenantState::stopCompaction() {
  std::jthread running;
  {
    // Taken under the lock that starts compactions, and none starts after.
    std::lock_guard serial(rebuildMu);
    compactionsStopped = true;
    running = std::move(compactor);
  }
  if (!running.joinable()) return;
  running.request_stop();
  running.join();
}

bool TenantState::awaitCompaction() {
  std::unique_lock serial(rebuildMu);
  compactionDone.wait(serial, [this] { return !compacting; });
  return std::exchange(compacted, false);
}

void TenantState::resume(PublishedItems published) {
  std::lock_guard serial(rebuildMu);
  {
    std::unique_lock lock(mu);
    items.assignRuns(std::move(published.runs));
    unstorable.clear();
    unserved.clear();
    for (const auto& [sku, json] : published.delta.changes) {
      if (json) {
        storeLocked(sku, *json);
      } else {
        eraseLocked(sku);
      }
    }
  }
  base = std::shared_ptr<store::SnapshotReader>(std::move(published.snapshot));
  changes.clear();
  frames.clear();
  for (auto& [frameSeq, bytes] : published.delta.frames) {
    applyFrame(bytes, changes);
    frames.push_back(Frame{frameSeq, std::move(bytes)});
  }
  seq = std::max(base->DeltaSeq(), published.delta.lastSeq);
  seqKnown = true;
  if (published.delta.exists) {
    deltaFile = std::make_unique<store::DeltaFile>(ops, deltaPath(), published.delta.validBytes);
    // Frames are appended after the file's last: one whose number does not
    // lead on to the next write's (frames all older than the base, say) is
    // no place to append; the next write replaces the file.
    if (published.delta.lastSeq != seq) deltaFile->ForceReplace();
  }
  base::Result<std::shared_ptr<store::SnapshotReader>> view =
      servedView(static_cast<int64_t>(items.size()));
  std::shared_ptr<store::SnapshotReader> served = view ? *view : base;
  holder_->Set(served);
  metrics.Resumed(static_cast<int64_t>(items.size()),
                  base->FileBytes() + (deltaFile ? deltaFile->Bytes() : 0));
  // Without a delta the next write is a whole one, as ever.
  if (publish.deltaMax <= 0) base = nullptr;
}

}  // namespace vessand
