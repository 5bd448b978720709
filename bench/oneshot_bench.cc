// The command at size: one-shot runs of the real binary (wall time and peak
// memory of the child), and a tenant's rebuild after a one-item batch (time
// until the new snapshot serves, against one plain write+fsync+rename of the
// same bytes; the share of it spent under the write lock; the anonymous
// memory it adds at its peak), and what syncing the directory after the
// rename adds to such a rebuild.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "store/file_ops.h"
#include "store/format.h"
#include "store/holder.h"
#include "tenants/tenant_state.h"

namespace {

using bench::Clock;
using bench::rssAnonKiB;
using bench::ScratchDir;

// Runs the binary once in dir with its output discarded; gives the exit
// status and the child's peak resident set in KiB.
int runOnce(const std::string& dir, const std::vector<std::string>& args, long* maxRSSKiB) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  *maxRSSKiB = ru.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_OneShot(benchmark::State& state) {
  const std::string n = std::to_string(state.range(0));
  long peak = 0;
  for (auto _ : state) {
    ScratchDir dir;
    long rss = 0;
    int status = runOnce(dir.path(), {VESSAND_BIN, "-schemas", "none.json", "-n", n}, &rss);
    if (status != 0) state.SkipWithError("vessand failed");
    peak = std::max(peak, rss);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_OneShot)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

catalog::Projection item(int64_t i) {
  char sku[24];
  std::snprintf(sku, sizeof sku, "B%07lld", static_cast<long long>(i));
  catalog::Projection p;
  p.ID = std::string("sku:") + sku;
  p.SKU = sku;
  p.Title = std::string("Item ") + (sku + 1);
  p.PriceIncVat = 99 + i % 9000;
  p.Currency = "SEK";
  p.TaxClass = "standard";
  p.InventoryTracked = i % 2 == 0;
  p.DropShip = i % 8 == 0;
  p.Category = "c-" + std::to_string(i % 50);
  p.Brand = "Acme";
  p.UpdatedAt = 1700000000000 + i;
  return p;
}

// The floor for publishing a file: the same bytes, already in one buffer,
// one write + fsync + close + rename.
Clock::duration plainPublish(const std::string& dir, const std::string& bytes) {
  const std::string tmp = dir + "/plain.bin.tmp", dst = dir + "/plain.bin";
  const auto start = Clock::now();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (size_t off = 0; off < bytes.size();) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w <= 0) std::abort();
    off += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), dst.c_str()) != 0) std::abort();
  return Clock::now() - start;
}

// Samples rssAnonKiB every half millisecond while it lives; Peak() is the
// largest figure seen.
class AnonPeak {
 public:
  AnonPeak()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            long now = rssAnonKiB();
            long seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }) {}
  long Peak() {
    sampler_.request_stop();
    sampler_.join();
    return peak_.load();
  }

 private:
  std::atomic<long> peak_{0};
  std::jthread sampler_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_RebuildOneItemBatch(benchmark::State& state) {
  const int64_t n = state.range(0);
  ScratchDir dir;
  vessand::TenantState tenant("default", catalog::Schema{},
                              store::NewSnapshotHolder(std::chrono::seconds(30)),
                              dir.path() + "/default.bin");
  for (int64_t i = 0; i < n; ++i) tenant.upsert(item(i));
  if (tenant.rebuild({})) state.SkipWithError("first rebuild failed");

  std::string fileBytes;
  {
    std::ifstream in(tenant.path, std::ios::binary);
    fileBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Interleaved: each round one rebuild, then one plain publication of the
  // same bytes, so a change in the machine's load weighs on both.
  std::vector<double> rebuildMs, plainMs, ratios, lockPct, anonMiB;
  int64_t round = 0;
  for (auto _ : state) {
    catalog::ProjectionUpdate u;
    static_cast<catalog::Projection&>(u) = item(round++ % n);
    u.Title = "changed " + std::to_string(round);
    vessand::RebuildTimes times;
    const long before = rssAnonKiB();
    long peak;
    {
      AnonPeak sampler;
      if (tenant.rebuild({u}, &times)) state.SkipWithError("rebuild failed");
      peak = sampler.Peak();
    }
    if (tenant.holder().Get(u.SKU)->Title != u.Title)
      state.SkipWithError("new snapshot not serving");
    state.PauseTiming();
    const double plain =
        std::chrono::duration<double, std::milli>(plainPublish(dir.path(), fileBytes)).count();
    state.ResumeTiming();
    const double total = std::chrono::duration<double, std::milli>(times.total).count();
    rebuildMs.push_back(total);
    plainMs.push_back(plain);
    ratios.push_back(total / plain);
    lockPct.push_back(100.0 * std::chrono::duration<double, std::milli>(times.locked).count() /
                      total);
    anonMiB.push_back(static_cast<double>(std::max(0L, peak - before)) / 1024.0);
  }
  const double recordMiB = static_cast<double>(n) * store::recordSize / (1024.0 * 1024.0);
  state.counters["file_MiB"] = static_cast<double>(fileBytes.size()) / (1024.0 * 1024.0);
  state.counters["rebuild_ms"] = median(rebuildMs);
  state.counters["plain_publish_ms"] = median(plainMs);
  state.counters["vs_plain"] = median(ratios);
  state.counters["lock_pct"] = median(lockPct);
  state.counters["anon_peak_MiB"] = *std::max_element(anonMiB.begin(), anonMiB.end());
  state.counters["anon_target_MiB"] = 1.2 * recordMiB + 16;
}
BENCHMARK(BM_RebuildOneItemBatch)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

// File operations that publish without syncing the directory after the
// rename: the writer as it was before that sync.
class NoDirSyncOps final : public store::ForwardingFileOps {
 public:
  base::Error SyncDir(const std::string&) override { return {}; }
};

// What the directory sync after the rename costs a rebuild: two tenants of
// n items each, one publishing with the sync and one without, rebuilt in
// turn after a one-item batch (which goes first alternates by round), so
// that a change in the machine's load weighs on both. The ratio is taken
// round by round; its median is the figure.
void BM_DirectorySyncCost(benchmark::State& state) {
  const int64_t n = state.range(0);
  ScratchDir dir;
  NoDirSyncOps noSync;
  std::filesystem::create_directories(dir.path() + "/synced");
  std::filesystem::create_directories(dir.path() + "/unsynced");
  vessand::TenantState synced("default", catalog::Schema{},
                              store::NewSnapshotHolder(std::chrono::seconds(30)),
                              dir.path() + "/synced/default.bin");
  vessand::TenantState unsynced("default", catalog::Schema{},
                                store::NewSnapshotHolder(std::chrono::seconds(30)),
                                dir.path() + "/unsynced/default.bin", noSync);
  for (int64_t i = 0; i < n; ++i) {
    synced.upsert(item(i));
    unsynced.upsert(item(i));
  }
  if (synced.rebuild({}) || unsynced.rebuild({})) state.SkipWithError("first rebuild failed");

  std::vector<double> syncedMs, unsyncedMs, ratios;
  int64_t round = 0;
  auto rebuildMs = [&](vessand::TenantState& t, const catalog::ProjectionUpdate& u) {
    vessand::RebuildTimes times;
    if (t.rebuild({u}, &times)) state.SkipWithError("rebuild failed");
    return std::chrono::duration<double, std::milli>(times.total).count();
  };
  for (auto _ : state) {
    catalog::ProjectionUpdate u;
    static_cast<catalog::Projection&>(u) = item(round % n);
    u.Title = "changed " + std::to_string(round);
    double with = 0, without = 0;
    if (round++ % 2 == 0) {
      with = rebuildMs(synced, u);
      without = rebuildMs(unsynced, u);
    } else {
      without = rebuildMs(unsynced, u);
      with = rebuildMs(synced, u);
    }
    syncedMs.push_back(with);
    unsyncedMs.push_back(without);
    ratios.push_back(with / without);
  }
  state.counters["with_sync_ms"] = median(syncedMs);
  state.counters["without_sync_ms"] = median(unsyncedMs);
  state.counters["with_vs_without"] = median(ratios);
}
BENCHMARK(BM_DirectorySyncCost)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(201);

}  // namespace

BENCHMARK_MAIN();
