// A tenant publishing with a delta (-delta-max) against the same tenant
// rewriting its whole snapshot, each figure a ratio within one run:
//
//   BM_EventLatency/<items>/<delta|full>: one-item events one at a time, the
//     wall time of each rebuild (it returns once the holder serves the
//     event), each followed by the floor: a 4 KiB write + fsync + close +
//     rename in the same directory. p50 and p99 against the floor's.
//   BM_BytesPerEvent/<items>: the bytes a delta tenant writes per one-item
//     event, its compactions' bases included, against one whole rewrite.
//   BM_LayeredLookups/<items>: lookups through a base with a delta of 2% of
//     its items over it against the base alone, interleaved.
//   BM_BurstDrain/<items>/<paced|at_once>: bursts of 1,000 events drained
//     through rebuildGroup by a delta tenant and a full-rewrite tenant in
//     turn, grouped as the watch loop groups deliveries.
//
// Environment knobs, all optional (the defaults keep a run under half a
// minute; bench/README.md gives the full-size commands):
//   DELTA_BENCH_DIR           where the snapshots go   (default: the temp dir)
//   DELTA_BENCH_SIZES         items, latency           (default 10000,100000)
//   DELTA_BENCH_EVENTS        least delta events a size (default 1000)
//   DELTA_BENCH_CYCLES        least compactions they span (default 2)
//   DELTA_BENCH_FULL_EVENTS   full rewrites a size, at most (default 100)
//   DELTA_BENCH_BYTES_ITEMS   items, bytes per event   (default 100000)
//   DELTA_BENCH_BYTES_EVENTS  events, bytes per event  (default 10000)
//   DELTA_BENCH_LOOKUP_ITEMS  items, lookups           (default 100000)
//   DELTA_BENCH_LOOKUP_REPS   lookup repetitions       (default 15)
//   DELTA_BENCH_BURST_SIZES   items, burst drain       (default 100000)
//   DELTA_BENCH_BURST_REPS    bursts of each kind      (default 3)
//   DELTA_BENCH_ARRIVAL       paced arrivals, events/s (default 10000)
//   DELTA_BENCH_GRACE_MS      the holder's drain grace (default 30000, the daemon's)
//   DELTA_BENCH_MAX_ANON_MB   one-at-a-time events stop once the process's
//                             anonymous memory grew by this much (default 8192)
// The tables printed at the end are in the form bench/README.md keeps.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_projection.h"
#include "bench/bench_util.h"
#include "catalog/projection.h"
#include "store/delta.h"
#include "store/file_ops.h"
#include "store/format.h"
#include "store/holder.h"
#include "store/reader.h"
#include "store/writer.h"
#include "tenants/metrics_sample.h"
#include "tenants/tenant_state.h"

namespace {

using namespace std::chrono_literals;
using namespace bench;

// The delta bound every delta tenant here publishes with, in percent.
constexpr double deltaMax = 2;
// Events of one burst of the drain.
constexpr int burstEvents = 1000;
// The most deliveries the watch loop hands one rebuildGroup (rabbit's
// GroupLimits::maxCount).
constexpr size_t maxGroup = 256;
// The floor's file.
constexpr size_t floorBytes = 4096;

struct Config {
  std::string dir;
  std::vector<int> sizes{10000, 100000};
  int events = 1000;
  int cycles = 2;
  int fullEvents = 100;
  int bytesItems = 100000;
  int bytesEvents = 10000;
  int lookupItems = 100000;
  int lookupReps = 15;
  std::vector<int> burstSizes{100000};
  int burstReps = 3;
  int arrival = 10000;
  int graceMs = 30000;
  int maxAnonMiB = 8192;
};

// This process's anonymous resident memory in MiB.
double rssAnonMiB() { return static_cast<double>(bench::rssAnonKiB()) / 1024.0; }

// A sample of the floor: one 4 KiB write + fsync + close + rename, the least
// a durable publication of anything costs on this file system.
Clock::duration floorOnce(bench::FloorWriter& floor) {
  std::optional<Clock::duration> d = floor.Once(floorBytes);
  if (!d) {
    std::fprintf(stderr, "delta_bench: the floor's write+fsync+rename failed\n");
    std::abort();
  }
  return *d;
}

// Counts the bytes every write hands the kernel, split by file: the delta
// (its appends, and its rewrites after a compaction) and the rest (whole
// bases: the first one, and every compaction's). Also counts the bases
// begun (their temporary file created) and published (renamed into place),
// so that a caller can tell which events ran beside a compaction.
class CountingOps final : public store::ForwardingFileOps {
 public:
  base::Result<int> Create(const std::string& path, unsigned mode) override {
    if (!isDelta(path)) ++basesBegun_;
    return ForwardingFileOps::Create(path, mode);
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    base::Error err = ForwardingFileOps::Rename(from, to);
    if (!isDelta(from)) ++basesPublished_;
    return err;
  }
  base::Result<size_t> WriteSome(int fd, std::string_view path, std::string_view data) override {
    base::Result<size_t> n = ForwardingFileOps::WriteSome(fd, path, data);
    if (n) count(path, *n);
    return n;
  }
  base::Result<size_t> WriteGather(int fd, std::string_view path,
                                   std::span<const std::string_view> pieces) override {
    base::Result<size_t> n = ForwardingFileOps::WriteGather(fd, path, pieces);
    if (n) count(path, *n);
    return n;
  }
  uint64_t Delta() const { return delta_.load(); }
  uint64_t Bases() const { return bases_.load(); }
  void Reset() {
    delta_ = 0;
    bases_ = 0;
  }
  // Bases begun and published so far: a base is being written while the
  // first runs ahead of the second.
  std::pair<uint64_t, uint64_t> BaseWrites() const {
    return {basesBegun_.load(), basesPublished_.load()};
  }

 private:
  static bool isDelta(std::string_view path) {
    return path.find(".delta.bin") != std::string_view::npos;
  }
  void count(std::string_view path, size_t n) { (isDelta(path) ? delta_ : bases_) += n; }
  std::atomic<uint64_t> delta_{0}, bases_{0};
  std::atomic<uint64_t> basesBegun_{0}, basesPublished_{0};
};

// One tenant "shop" of n synthetic items (bench::MakeProjection) in its own
// directory, its first snapshot written whole. With delta its later writes
// append frames beside it.
struct Tenant {
  Tenant(const Config& cfg, int n, bool delta, store::FileOps& ops = store::RealFileOps())
      : dir(cfg.dir, "vessand-deltabench") {
    std::vector<vessand::ItemMap::Entry> entries;
    entries.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      catalog::Projection p = bench::MakeProjection(i);
      entries.push_back({p.SKU, vessand::encodeItem(p)});
    }
    state = vessand::newTenantState(
        "shop", catalog::Schema{}, store::NewSnapshotHolder(std::chrono::milliseconds(cfg.graceMs)),
        dir.path() + "/shop.bin", ops, vessand::PublishOptions{.deltaMax = delta ? deltaMax : 0});
    state->upsertAll(std::move(entries));
    if (base::Error err = state->rebuild({})) {
      std::fprintf(stderr, "delta_bench: first write: %s\n", std::string(err.Message()).c_str());
      std::abort();
    }
    baseBytes = std::filesystem::file_size(state->path);
  }
  ~Tenant() { state->stopCompaction(); }

  // The update event number seq: item i with a title no other event sets,
  // about as long as the one it replaces, so the catalog keeps its size.
  catalog::ProjectionUpdate update(int i, uint64_t seq) const {
    catalog::ProjectionUpdate u;
    static_cast<catalog::Projection&>(u) = bench::MakeProjection(i);
    u.Title = fmt::format("Ev {:07d}", seq % 10'000'000);
    return u;
  }

  uint64_t compactions() const {
    vessand::TenantSample s;
    state->metrics.Read(s);
    return s.compactions;
  }

  ScratchDir dir;
  std::unique_ptr<vessand::TenantState> state;
  uint64_t baseBytes = 0;
};

// Aborts unless the tenant serves title for sku: a rebuild that returned
// before its event served would make every figure here a lie.
void checkServed(Tenant& t, const std::string& sku, const std::string& title) {
  std::optional<catalog::Projection> p = t.state->holder().Get(sku);
  if (!p || p->Title != title) {
    std::fprintf(stderr, "delta_bench: %s not served with title %s after its rebuild\n",
                 sku.c_str(), title.c_str());
    std::abort();
  }
}

// --- what the tables at the end are made of -----------------------------------

struct LatencyRow : bench::Latencies {
  int items = 0;
  bool delta = false;
  int events = 0;
  uint64_t compactions = 0;
  // Delta only: p50 over the events in the first and the last third of the
  // delta's growth (changes since the base, as a share of the bound).
  Clock::duration earlyP50{}, lateP50{};
  // Delta only: the events that ran while a compaction wrote its base, and
  // p99 of those and of the others.
  int besideEvents = 0;
  Clock::duration besideP99{}, aloneP99{};
  double peakAnonMiB = 0;
  // Set when the run stopped early, its anonymous memory over the cap.
  std::optional<Clock::duration> stoppedForMemoryAfter;
};
struct BytesRow {
  int items = 0;
  int events = 0;
  uint64_t compactions = 0;
  uint64_t deltaBytes = 0, baseBytesWritten = 0;
  uint64_t fullRewrite = 0;
};
struct LookupRow {
  int items = 0;
  size_t keys = 0;
  int changes = 0;
  int reps = 0;
  // Medians over repetitions, ns per lookup, and of the per-repetition
  // ratio pair / base.
  double getBase = 0, getPair = 0, getRatio = 0;
  double jsonBase = 0, jsonPair = 0, jsonRatio = 0;
  double missBase = 0, missPair = 0, missRatio = 0;
  double deltaProbe = 0;  // GetJSON of the hits on the delta image alone
};
struct BurstRow {
  int items = 0;
  std::string arrival;
  int reps = 0;
  double deltaPerS = 0, fullPerS = 0;      // medians over repetitions
  double ratio = 0;                        // median of per-repetition delta / full
  double deltaWrites = 0, fullWrites = 0;  // snapshot writes per burst, median
  uint64_t compactions = 0;                // of the delta tenant, in the bursts
};
struct Results {
  std::vector<LatencyRow> latency;
  std::vector<BytesRow> bytes;
  std::vector<LookupRow> lookups;
  std::vector<BurstRow> bursts;
};
Results results;

// --- 1. one event at a time --------------------------------------------------

void BM_EventLatency(benchmark::State& state, const Config& cfg, int items, bool delta) {
  CountingOps ops;
  Tenant t(cfg, items, delta, ops);
  bench::FloorWriter floor(t.dir.path());
  std::mt19937_64 rng(items + (delta ? 1 : 0));
  std::vector<Clock::duration> lat, floors, early, late, beside, alone;
  uint64_t seq = 0;
  const uint64_t compactionsBefore = t.compactions();
  double peakAnon = 0;
  const double anonBefore = rssAnonMiB();
  const auto started = Clock::now();
  std::optional<Clock::duration> stoppedAfter;
  for (auto _ : state) {
    const int wanted =
        delta ? cfg.events : std::min(cfg.fullEvents, std::max(5, 5'000'000 / std::max(1, items)));
    // Until both the least events and the least compactions are reached: the
    // samples then span whole cycles of the delta's growth, not its cheap
    // start alone.
    for (int e = 0;; ++e) {
      if (e >= wanted &&
          (!delta || t.compactions() - compactionsBefore >= static_cast<uint64_t>(cfg.cycles)))
        break;
      if (e >= 200 * std::max(wanted, 1000)) break;  // a bound that never trips: stop anyway
      const int i = static_cast<int>(rng() % static_cast<uint64_t>(items));
      const catalog::ProjectionUpdate u = t.update(i, ++seq);
      const std::vector<catalog::ProjectionUpdate> batch{u};
      // How full the delta is before this event, by the larger of its two
      // bounds (records and bytes), as the compaction decides.
      const double share = [&] {
        std::shared_ptr<const store::SnapshotReader> view = t.state->holder().Pin();
        if (!view || view->Base() == nullptr) return 0.0;
        const double bound = deltaMax / 100;
        return std::max(static_cast<double>(view->Records()) /
                            (bound * static_cast<double>(view->Base()->Len())),
                        static_cast<double>(view->DeltaFile().fileBytes) /
                            (bound * static_cast<double>(view->Base()->FileBytes())));
      }();
      const auto writesBefore = ops.BaseWrites();
      const auto t0 = Clock::now();
      if (base::Error err = t.state->rebuild(batch)) {
        state.SkipWithError(std::string(err.Message()).c_str());
        return;
      }
      const auto d = Clock::now() - t0;
      // Beside a compaction: one was writing its base when the event began,
      // or began or ended while it ran.
      const bool besideCompaction =
          writesBefore.first != writesBefore.second || ops.BaseWrites() != writesBefore;
      (besideCompaction ? beside : alone).push_back(d);
      checkServed(t, u.SKU, u.Title);
      lat.push_back(d);
      floors.push_back(floorOnce(floor));
      if (delta) {
        if (share < 1.0 / 3) early.push_back(d);
        if (share >= 2.0 / 3) late.push_back(d);
      }
      if ((e & 63) == 0) {
        peakAnon = std::max(peakAnon, rssAnonMiB() - anonBefore);
        // The displaced views the holder keeps for its grace are what grows:
        // stop before the machine runs out, and say so.
        if (peakAnon > cfg.maxAnonMiB) {
          stoppedAfter = Clock::now() - started;
          break;
        }
      }
    }
  }
  t.state->awaitCompaction();
  LatencyRow row;
  row.items = items;
  row.delta = delta;
  row.events = static_cast<int>(lat.size());
  row.compactions = t.compactions() - compactionsBefore;
  static_cast<bench::Latencies&>(row) = bench::Latencies::Of(lat, floors);
  row.earlyP50 = quantile(early, 0.5);
  row.besideEvents = static_cast<int>(beside.size());
  row.besideP99 = quantile(beside, 0.99);
  row.aloneP99 = quantile(alone, 0.99);
  row.lateP50 = quantile(late, 0.5);
  row.peakAnonMiB = peakAnon;
  row.stoppedForMemoryAfter = stoppedAfter;
  if (stoppedAfter) state.counters["stopped_for_memory_after_s"] = seconds(*stoppedAfter);
  state.counters["events"] = row.events;
  state.counters["compactions"] = static_cast<double>(row.compactions);
  row.AddCounters(state);
  state.counters["p50_vs_floor"] = ms(row.p50) / ms(row.floorP50);
  state.counters["p99_vs_floor"] = ms(row.p99) / ms(row.floorP99);
  state.counters["anon_peak_MiB"] = peakAnon;
  results.latency.push_back(row);
}

// --- 2. bytes per event --------------------------------------------------------

void BM_BytesPerEvent(benchmark::State& state, const Config& cfg) {
  CountingOps ops;
  Tenant t(cfg, cfg.bytesItems, true, ops);
  ops.Reset();  // the first base is not an event's
  std::mt19937_64 rng(7);
  uint64_t seq = 0;
  const uint64_t compactionsBefore = t.compactions();
  const double anonBefore = rssAnonMiB();
  // A longer run reports its first 10,000 events too.
  constexpr int checkpoint = 10000;
  auto record = [&](int events) {
    // A compaction the last events started writes on their account.
    t.state->awaitCompaction();
    results.bytes.push_back(BytesRow{cfg.bytesItems, events, t.compactions() - compactionsBefore,
                                     ops.Delta(), ops.Bases(), t.baseBytes});
  };
  for (auto _ : state) {
    for (int e = 0; e < cfg.bytesEvents; ++e) {
      if (e == checkpoint) record(e);
      const int i = static_cast<int>(rng() % static_cast<uint64_t>(cfg.bytesItems));
      const std::vector<catalog::ProjectionUpdate> batch{t.update(i, ++seq)};
      if (base::Error err = t.state->rebuild(batch)) {
        state.SkipWithError(std::string(err.Message()).c_str());
        return;
      }
      if ((e & 63) == 0 && rssAnonMiB() - anonBefore > cfg.maxAnonMiB) {
        state.SkipWithError("anonymous memory over DELTA_BENCH_MAX_ANON_MB: shorten the grace");
        return;
      }
    }
    record(cfg.bytesEvents);
  }
  const BytesRow& row = results.bytes.back();
  const double perEvent =
      static_cast<double>(row.deltaBytes + row.baseBytesWritten) / cfg.bytesEvents;
  state.counters["bytes_per_event"] = perEvent;
  state.counters["full_rewrite_bytes"] = static_cast<double>(row.fullRewrite);
  state.counters["pct_of_full"] = 100 * perEvent / static_cast<double>(row.fullRewrite);
  state.counters["compactions"] = static_cast<double>(row.compactions);
}

// --- 3. lookups through the pair -----------------------------------------------

// The base of n items written once, and a delta of 2% of them (updates of
// random items: the pair serves the same keys as the base) over it.
void BM_LayeredLookups(benchmark::State& state, const Config& cfg, size_t keys) {
  const int n = cfg.lookupItems;
  ScratchDir dir(cfg.dir);
  {
    store::SnapshotWriter w = store::NewSnapshotWriter().WithTenant("shop");
    for (int i = 0; i < n; ++i) {
      if (w.Append(bench::MakeProjection(i))) std::abort();
    }
    if (!w.Write(dir.path(), "shop.bin")) std::abort();
  }
  base::Result<std::unique_ptr<store::SnapshotReader>> opened =
      store::ReadSnapshotFile(dir.path() + "/shop.bin");
  if (!opened) std::abort();
  const std::shared_ptr<store::SnapshotReader> base(std::move(*opened));

  std::mt19937_64 rng(11);
  const int changes = std::max(1, static_cast<int>(deltaMax / 100 * n));
  std::vector<int> changed;
  {
    std::vector<int> all(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) all[static_cast<size_t>(i)] = i;
    std::shuffle(all.begin(), all.end(), rng);
    changed.assign(all.begin(), all.begin() + changes);
    std::sort(changed.begin(), changed.end());  // "B%07d": numeric order is SKU order
  }
  std::vector<std::string> skus, texts;
  for (int i : changed) {
    catalog::Projection p = bench::MakeProjection(i);
    p.Title = fmt::format("Ev {:07d}", i);
    skus.push_back(p.SKU);
    std::string text;
    catalog::AppendJSON(text, p);
    texts.push_back(std::move(text));
  }
  std::vector<store::DeltaChange> delta;
  for (size_t k = 0; k < skus.size(); ++k) delta.push_back({skus[k], texts[k]});
  base::Result<std::string> image = store::EncodeDeltaImage("shop", delta);
  if (!image) std::abort();
  // The delta image alone as a plain reader: what the pair's probe of its
  // delta costs by itself (a miss for the 98% of keys it does not hold).
  const std::string imageCopy = *image;
  base::Result<std::unique_ptr<store::SnapshotReader>> deltaOnly =
      store::newSnapshotReader(imageCopy);
  if (!deltaOnly) std::abort();
  const store::SnapshotReader& d = **deltaOnly;
  base::Result<std::unique_ptr<store::SnapshotReader>> layered =
      store::NewLayeredReader(base, std::move(*image));
  if (!layered) std::abort();
  const std::unique_ptr<store::SnapshotReader> pair = std::move(*layered);
  if (pair->Get(skus.front())->Title != fmt::format("Ev {:07d}", changed.front()) ||
      pair->Len() != base->Len())
    std::abort();

  // keys random SKUs over the whole catalog, looked up in turn; misses fall
  // between two stored keys.
  std::vector<std::string> hits, misses;
  for (size_t k = 0; k < keys; ++k) {
    hits.push_back(fmt::format("B{:07d}", rng() % static_cast<uint64_t>(n)));
    misses.push_back(hits.back() + "x");
  }
  // ns per lookup over ks[begin, end).
  auto block = [](const std::vector<std::string>& ks, size_t begin, size_t end, auto lookup) {
    const double t0 = threadCPUNs();
    for (size_t k = begin; k < end; ++k) benchmark::DoNotOptimize(lookup(ks[k]));
    return (threadCPUNs() - t0) / static_cast<double>(end - begin);
  };
  auto whole = [&](const std::vector<std::string>& ks, auto lookup) {
    return block(ks, 0, ks.size(), lookup);
  };
  const store::SnapshotReader& b = *base;
  const store::SnapshotReader& p = *pair;
  struct Kind {
    std::vector<double> base, pair, ratio;
  };
  Kind get, json, miss;
  std::vector<double> deltaProbe;
  // One lookup kind over every key, base and pair in turn a chunk of keys at
  // a time, the first of them alternating chunk by chunk: both then see the
  // same state of the caches (timed a whole pass each, the reader measured
  // second ran up to 1.7x faster than the one before it).
  constexpr size_t chunk = 1024;
  auto measure = [&](Kind& kind, const std::vector<std::string>& ks, auto onBase, auto onPair,
                     int rep) {
    double tb = 0, tp = 0;
    for (size_t c = 0; c * chunk < ks.size(); ++c) {
      const size_t begin = c * chunk, end = std::min(ks.size(), begin + chunk);
      const double w = static_cast<double>(end - begin);
      if ((c + static_cast<size_t>(rep)) % 2 == 1) {
        tp += w * block(ks, begin, end, onPair);
        tb += w * block(ks, begin, end, onBase);
      } else {
        tb += w * block(ks, begin, end, onBase);
        tp += w * block(ks, begin, end, onPair);
      }
    }
    const double n = static_cast<double>(ks.size());
    kind.base.push_back(tb / n);
    kind.pair.push_back(tp / n);
    kind.ratio.push_back(tp / tb);
  };
  for (auto _ : state) {
    // Untimed warm-up: every page of both mappings touched once.
    whole(hits, [&](const std::string& k) { return b.Get(k); });
    whole(hits, [&](const std::string& k) { return p.Get(k); });
    for (int rep = 0; rep < cfg.lookupReps; ++rep) {
      measure(
          get, hits, [&](const std::string& k) { return b.Get(k); },
          [&](const std::string& k) { return p.Get(k); }, rep);
      measure(
          json, hits, [&](const std::string& k) { return b.GetJSON(k); },
          [&](const std::string& k) { return p.GetJSON(k); }, rep);
      measure(
          miss, misses, [&](const std::string& k) { return b.Get(k); },
          [&](const std::string& k) { return p.Get(k); }, rep);
      deltaProbe.push_back(whole(hits, [&](const std::string& k) { return d.GetJSON(k); }));
    }
  }
  LookupRow row{n,
                keys,
                changes,
                cfg.lookupReps,
                quantile(get.base, 0.5),
                quantile(get.pair, 0.5),
                quantile(get.ratio, 0.5),
                quantile(json.base, 0.5),
                quantile(json.pair, 0.5),
                quantile(json.ratio, 0.5),
                quantile(miss.base, 0.5),
                quantile(miss.pair, 0.5),
                quantile(miss.ratio, 0.5),
                quantile(deltaProbe, 0.5)};
  state.counters["get_base_ns"] = row.getBase;
  state.counters["get_pair_ns"] = row.getPair;
  state.counters["get_ratio"] = row.getRatio;
  state.counters["json_base_ns"] = row.jsonBase;
  state.counters["json_pair_ns"] = row.jsonPair;
  state.counters["json_ratio"] = row.jsonRatio;
  state.counters["miss_base_ns"] = row.missBase;
  state.counters["miss_pair_ns"] = row.missPair;
  state.counters["miss_ratio"] = row.missRatio;
  state.counters["delta_probe_ns"] = row.deltaProbe;
  results.lookups.push_back(row);
}

// --- 4. burst drain -------------------------------------------------------------

// Drains one burst of events arriving at perSecond (0: all at once) the way
// the watch loop does: each group is every delivery arrived and not yet
// taken, at most maxGroup of them, handed to one rebuildGroup. The time from
// the first arrival until the group holding the last event returns (served).
struct Drained {
  Clock::duration elapsed{};
  int writes = 0;
};
Drained drainBurst(Tenant& t, const std::vector<catalog::ProjectionUpdate>& events, int perSecond) {
  std::vector<std::vector<catalog::ProjectionUpdate>> batches;
  for (const catalog::ProjectionUpdate& u : events) batches.push_back({u});
  const auto t0 = Clock::now();
  auto arrived = [&] {
    if (perSecond <= 0) return batches.size();
    const double s = seconds(Clock::now() - t0);
    return std::min(batches.size(), static_cast<size_t>(s * perSecond) + 1);
  };
  Drained out;
  for (size_t taken = 0; taken < batches.size();) {
    size_t upTo = arrived();
    if (upTo == taken) {
      // Nothing waiting: until the next delivery arrives.
      std::this_thread::sleep_until(
          t0 + std::chrono::duration_cast<Clock::duration>(
                   std::chrono::duration<double>(static_cast<double>(taken) / perSecond)));
      continue;
    }
    upTo = std::min(upTo, taken + maxGroup);
    std::vector<vessand::GroupedBatch> group;
    for (size_t k = taken; k < upTo; ++k) group.push_back({&batches[k], {}});
    t.state->rebuildGroup(group);
    for (const vessand::GroupedBatch& g : group) {
      if (g.result) {
        std::fprintf(stderr, "delta_bench: rebuildGroup: %s\n",
                     std::string(g.result.Message()).c_str());
        std::abort();
      }
    }
    ++out.writes;
    taken = upTo;
  }
  out.elapsed = Clock::now() - t0;
  return out;
}

void BM_BurstDrain(benchmark::State& state, const Config& cfg, int items, int perSecond) {
  Tenant withDelta(cfg, items, true), full(cfg, items, false);
  std::mt19937_64 rng(items + perSecond);
  uint64_t seq = 0;
  std::vector<double> deltaRates, fullRates, ratios, deltaWrites, fullWrites;
  const uint64_t compactionsBefore = withDelta.compactions();
  auto burst = [&](Tenant& t, std::vector<double>& rates, std::vector<double>& writes) {
    std::vector<catalog::ProjectionUpdate> events;
    std::map<std::string, std::string> latest;
    for (int e = 0; e < burstEvents; ++e) {
      events.push_back(t.update(static_cast<int>(rng() % static_cast<uint64_t>(items)), ++seq));
      latest[events.back().SKU] = events.back().Title;
    }
    const Drained d = drainBurst(t, events, perSecond);
    // Untimed: every event of the burst served, not only the last.
    for (const auto& [sku, title] : latest) checkServed(t, sku, title);
    rates.push_back(burstEvents / seconds(d.elapsed));
    writes.push_back(d.writes);
    // A compaction the burst started finishes here, untimed, so that it
    // does not run into the other tenant's burst.
    t.state->awaitCompaction();
    return rates.back();
  };
  for (auto _ : state) {
    for (int rep = 0; rep < cfg.burstReps; ++rep) {
      double rd = 0, rf = 0;
      if (rep % 2 == 0) {
        rd = burst(withDelta, deltaRates, deltaWrites);
        rf = burst(full, fullRates, fullWrites);
      } else {
        rf = burst(full, fullRates, fullWrites);
        rd = burst(withDelta, deltaRates, deltaWrites);
      }
      ratios.push_back(rd / rf);
    }
  }
  BurstRow row{items,
               perSecond > 0 ? fmt::format("{}/s", grouped(perSecond)) : "at once",
               cfg.burstReps,
               quantile(deltaRates, 0.5),
               quantile(fullRates, 0.5),
               quantile(ratios, 0.5),
               quantile(deltaWrites, 0.5),
               quantile(fullWrites, 0.5),
               withDelta.compactions() - compactionsBefore};
  state.counters["delta_events_per_s"] = row.deltaPerS;
  state.counters["full_events_per_s"] = row.fullPerS;
  state.counters["delta_vs_full"] = row.ratio;
  state.counters["delta_writes"] = row.deltaWrites;
  state.counters["full_writes"] = row.fullWrites;
  results.bursts.push_back(row);
}

// --- the tables -------------------------------------------------------------------

void printTables() {
  fmt::print("\n");
  if (!results.latency.empty()) {
    fmt::print(
        "| Items | Publish | Events | Compactions | p50 | p99 | max | Floor p50 | Floor p99 | "
        "p50 / floor (target ≤ 20) | p99 / floor (target ≤ 100) | p50 first / last third | Beside "
        "a compaction: events, p99 (others' p99) | Anon peak |\n");
    fmt::print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  }
  for (const LatencyRow& r : results.latency) {
    const std::string thirds =
        r.delta ? fmt::format("{:.2f} / {:.2f} ms", ms(r.earlyP50), ms(r.lateP50)) : "—";
    const std::string beside =
        r.delta ? fmt::format("{}, {:.2f} ms ({:.2f} ms)", grouped(r.besideEvents), ms(r.besideP99),
                              ms(r.aloneP99))
                : "—";
    const std::string anon = r.stoppedForMemoryAfter
                                 ? fmt::format("{:.0f} MiB (cap: stopped after {:.1f} s)",
                                               r.peakAnonMiB, seconds(*r.stoppedForMemoryAfter))
                                 : fmt::format("{:.0f} MiB", r.peakAnonMiB);
    fmt::print(
        "| {} | {} | {} | {} | {:.2f} ms | {:.2f} ms | {:.2f} ms | {:.2f} ms | {:.2f} ms | {:.1f} "
        "| "
        "{:.1f} | {} | {} | {} |\n",
        grouped(r.items), r.delta ? "delta 2%" : "full", grouped(r.events), r.compactions,
        ms(r.p50), ms(r.p99), ms(r.max), ms(r.floorP50), ms(r.floorP99), ms(r.p50) / ms(r.floorP50),
        ms(r.p99) / ms(r.floorP99), thirds, beside, anon);
  }
  if (!results.bytes.empty()) {
    fmt::print(
        "\n| Items | Events | Compactions | Delta bytes | Base bytes (compactions) | Bytes per "
        "event | Full rewrite | Per event / full (target ≤ 1%) |\n");
    fmt::print("|---|---|---|---|---|---|---|---|\n");
  }
  for (const BytesRow& r : results.bytes) {
    const double perEvent = static_cast<double>(r.deltaBytes + r.baseBytesWritten) / r.events;
    fmt::print("| {} | {} | {} | {} | {} | {} | {} | {:.4f}% |\n", grouped(r.items),
               grouped(r.events), r.compactions, grouped(static_cast<double>(r.deltaBytes)),
               grouped(static_cast<double>(r.baseBytesWritten)), grouped(perEvent),
               grouped(static_cast<double>(r.fullRewrite)),
               100 * perEvent / static_cast<double>(r.fullRewrite));
  }
  if (!results.lookups.empty()) {
    fmt::print(
        "\n| Items | Keys looked up | Delta changes | Reps | Get hit base / pair | ratio | "
        "GetJSON hit base / pair | ratio | Get miss base / pair | ratio | Target | GetJSON on "
        "the delta image alone |\n");
    fmt::print("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  }
  for (const LookupRow& r : results.lookups) {
    fmt::print(
        "| {} | {} | {} | {} | {:.0f} / {:.0f} ns | {:.3f} | {:.0f} / {:.0f} ns | {:.3f} | "
        "{:.0f} / {:.0f} ns | {:.3f} | ≤ 1.10 | {:.0f} ns |\n",
        grouped(r.items), grouped(static_cast<double>(r.keys)), grouped(r.changes), r.reps,
        r.getBase, r.getPair, r.getRatio, r.jsonBase, r.jsonPair, r.jsonRatio, r.missBase,
        r.missPair, r.missRatio, r.deltaProbe);
  }
  if (!results.bursts.empty()) {
    fmt::print(
        "\n| Items | Arrivals | Bursts each | Delta events/s | Full events/s | Delta / full "
        "(target ≥ 1) | Writes per burst, delta / full | Compactions |\n");
    fmt::print("|---|---|---|---|---|---|---|---|\n");
  }
  for (const BurstRow& r : results.bursts) {
    fmt::print("| {} | {} | {} | {:.0f} | {:.0f} | {:.2f} | {:.0f} / {:.0f} | {} |\n",
               grouped(r.items), r.arrival, r.reps, r.deltaPerS, r.fullPerS, r.ratio, r.deltaWrites,
               r.fullWrites, r.compactions);
  }
}

// --- configuration ------------------------------------------------------------------

std::optional<Config> configFromEnv() {
  Config cfg;
  cfg.dir = std::filesystem::temp_directory_path().string();
  if (const char* d = std::getenv("DELTA_BENCH_DIR"); d != nullptr && *d != '\0') cfg.dir = d;
  bool ok = true;
  auto list = [&](const char* name, std::vector<int>& into, bool positive) {
    std::optional<std::vector<int>> v = bench::listFromEnv(name, into);
    if (!v || v->empty() ||
        (positive && std::any_of(v->begin(), v->end(), [](int x) { return x <= 0; }))) {
      fmt::print(stderr, "delta_bench: {}: want {} integers like 10000,100000\n", name,
                 positive ? "positive" : "non-negative");
      ok = false;
      return;
    }
    into = *v;
  };
  auto one = [&](const char* name, int& into, bool positive) {
    std::vector<int> v{into};
    list(name, v, positive);
    if (v.size() != 1) {
      fmt::print(stderr, "delta_bench: {}: want one integer\n", name);
      ok = false;
    }
    into = v.front();
  };
  list("DELTA_BENCH_SIZES", cfg.sizes, true);
  one("DELTA_BENCH_EVENTS", cfg.events, true);
  one("DELTA_BENCH_CYCLES", cfg.cycles, false);
  one("DELTA_BENCH_FULL_EVENTS", cfg.fullEvents, true);
  one("DELTA_BENCH_BYTES_ITEMS", cfg.bytesItems, true);
  one("DELTA_BENCH_BYTES_EVENTS", cfg.bytesEvents, true);
  one("DELTA_BENCH_LOOKUP_ITEMS", cfg.lookupItems, true);
  one("DELTA_BENCH_LOOKUP_REPS", cfg.lookupReps, true);
  list("DELTA_BENCH_BURST_SIZES", cfg.burstSizes, true);
  one("DELTA_BENCH_BURST_REPS", cfg.burstReps, true);
  one("DELTA_BENCH_ARRIVAL", cfg.arrival, true);
  one("DELTA_BENCH_GRACE_MS", cfg.graceMs, true);
  one("DELTA_BENCH_MAX_ANON_MB", cfg.maxAnonMiB, true);
  if (!ok) return std::nullopt;
  return cfg;
}

void registerAll(const Config& cfg) {
  for (int items : cfg.sizes) {
    for (bool delta : {true, false}) {
      bench::RegisterOnce(
          fmt::format("BM_EventLatency/{}/{}", items, delta ? "delta" : "full"),
          [&cfg, items, delta](benchmark::State& s) { BM_EventLatency(s, cfg, items, delta); });
    }
  }
  bench::RegisterOnce(fmt::format("BM_BytesPerEvent/{}", cfg.bytesItems),
                      [&cfg](benchmark::State& s) { BM_BytesPerEvent(s, cfg); });
  // A working set the last-level cache holds the records and index slots
  // of (L3-resident), and one four times as large, cold.
  for (size_t keys : {size_t{1} << 16, size_t{1} << 18}) {
    bench::RegisterOnce(fmt::format("BM_LayeredLookups/{}/keys:{}", cfg.lookupItems, keys),
                        [&cfg, keys](benchmark::State& s) { BM_LayeredLookups(s, cfg, keys); });
  }
  for (int items : cfg.burstSizes) {
    for (int perSecond : {cfg.arrival, 0}) {
      bench::RegisterOnce(
          fmt::format("BM_BurstDrain/{}/{}", items, perSecond > 0 ? "paced" : "at_once"),
          [&cfg, items, perSecond](benchmark::State& s) {
            BM_BurstDrain(s, cfg, items, perSecond);
          });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithTables(argc, argv, configFromEnv, registerAll, printTables);
}
