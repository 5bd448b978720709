// libvessand as a consumer uses it, through the shared library's C calls, on
// the projections snapshot_bench uses (10k, 100k and 1M, "B%07d" SKUs, every
// field set, ~270-byte JSON texts):
//   - a view lookup (vessand_snapshot_get) against tinycdb's find on the
//     same keys and values, paired in one run;
//   - a follower's lookup in its read scope against the bare lookup on the
//     same reader, paired, on one thread and on two;
//   - how long a snapshot renamed onto a followed path takes to answer
//     lookups, beside the time to open the same file.
#include <benchmark/benchmark.h>
#include <cdb.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_projection.h"
#include "bench/bench_util.h"
#include "catalog/projection.h"
#include "store/writer.h"
#include "vessand/vessand.h"

namespace {

using bench::threadCPUNs;
using catalog::Projection;

// Random hits per size; a paired block times blockLookups of them each way.
constexpr size_t lookupKeys = 4096;
constexpr size_t blockLookups = 1024;

const std::string& benchDir() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/vessand-libbench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

void checkOK(int rc, const char* what) {
  if (rc != VESSAND_OK) {
    std::fprintf(stderr, "%s: %s (%s)\n", what, vessand_strerror(rc), vessand_errmsg());
    std::abort();
  }
}

std::string encode(const Projection& p) {
  std::string text;
  catalog::AppendJSON(text, p);
  return text;
}

// Publishes skus/json (sorted by SKU) as dir/name, as vessand does: a
// temporary file written, flushed and renamed over the name.
void writeSnapshot(const std::vector<std::string>& skus, const std::vector<std::string>& json,
                   const std::string& dir, const std::string& name) {
  size_t blobBytes = 0;
  for (const std::string& j : json) blobBytes += j.size();
  store::SnapshotWriter w = store::NewSnapshotWriter().WithTenant("bench");
  w.Reserve(blobBytes, skus.size());
  for (size_t i = 0; i < skus.size(); ++i) {
    if (w.AppendEncoded(skus[i], json[i])) std::abort();
  }
  if (!w.Write(dir, name)) std::abort();
}

void buildCDB(const std::vector<std::string>& skus, const std::vector<std::string>& json,
              const std::string& path) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  struct cdb_make cm;
  cdb_make_start(&cm, fd);
  for (size_t i = 0; i < skus.size(); ++i) {
    cdb_make_add(&cm, skus[i].data(), static_cast<unsigned>(skus[i].size()), json[i].data(),
                 static_cast<unsigned>(json[i].size()));
  }
  if (cdb_make_finish(&cm) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
  if (::rename(tmp.c_str(), path.c_str()) != 0) std::abort();
}

// Everything one size needs, built once per process and kept: the snapshot
// opened as a file, a follower of the same path and a snapshot handle
// pinned from it (so the follower's lookups and the bare ones read one
// mapping and one key index, and differ only by what the follower adds),
// and the same keys and values in a tinycdb file.
struct Fixture {
  std::vector<std::string> skus;  // sorted, as the file keeps them
  std::vector<std::string> json;  // each projection's text
  std::string path;
  std::vector<std::string> hits;  // lookup order: random over all SKUs
  vessand_snapshot* snap = nullptr;
  vessand_follower* follower = nullptr;
  vessand_snapshot* pinned = nullptr;  // the follower's current snapshot
  std::string cdbPath;
};

Fixture& fixture(int n) {
  // The two-thread benchmarks call this from both threads at once.
  static std::mutex mu;
  static std::map<int, std::unique_ptr<Fixture>> all;
  std::lock_guard lock(mu);
  std::unique_ptr<Fixture>& slot = all[n];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  for (int i = 0; i < n; ++i) {
    Projection p = bench::MakeProjection(i);
    f.skus.push_back(p.SKU);
    f.json.push_back(encode(p));
  }
  const std::string dir = benchDir() + fmt::format("/n{}", n);
  std::filesystem::create_directories(dir);
  writeSnapshot(f.skus, f.json, dir, "shop.bin");
  f.path = dir + "/shop.bin";
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < lookupKeys; ++i) f.hits.push_back(f.skus[rng() % f.skus.size()]);
  checkOK(vessand_snapshot_open(f.path.c_str(), &f.snap), "vessand_snapshot_open");
  checkOK(vessand_follower_open(f.path.c_str(), 0, &f.follower), "vessand_follower_open");
  checkOK(vessand_follower_snapshot(f.follower, &f.pinned), "vessand_follower_snapshot");
  f.cdbPath = benchDir() + fmt::format("/cdb{}.cdb", n);
  buildCDB(f.skus, f.json, f.cdbPath);
  return f;
}

// Times blockLookups hits from first on, in thread CPU time. lookup(sku)
// returns the JSON text's view; its first and last byte are read, so no
// contender can leave the value untouched.
template <typename Lookup>
double timeBlock(const Fixture& f, size_t first, Lookup lookup) {
  unsigned sum = 0;
  const double start = threadCPUNs();
  for (size_t k = 0; k < blockLookups; ++k) {
    const std::string_view v = lookup(f.hits[(first + k) % lookupKeys]);
    sum += static_cast<unsigned char>(v.front()) + static_cast<unsigned char>(v.back());
  }
  const double took = threadCPUNs() - start;
  benchmark::DoNotOptimize(sum);
  return took;
}

// --- view lookups against tinycdb ----------------------------------------------

// vessand_snapshot_get against cdb_find + cdb_getdata on the same keys and
// values (both files mapped and warm): each iteration times one block of
// hits each way, the order alternating between iterations. Counters: CPU ns
// per lookup each way and get_over_cdb, their ratio.
void BM_SnapshotGetOverCDB(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  int fd = ::open(f.cdbPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct cdb c;
  if (fd < 0 || cdb_init(&c, fd) != 0) std::abort();
  auto get = [&](const std::string& sku) {
    const char* json;
    size_t len;
    if (vessand_snapshot_get(f.snap, sku.data(), sku.size(), &json, &len) != VESSAND_OK)
      std::abort();
    return std::string_view(json, len);
  };
  auto find = [&](const std::string& sku) {
    if (cdb_find(&c, sku.data(), static_cast<unsigned>(sku.size())) <= 0) std::abort();
    return std::string_view(static_cast<const char*>(cdb_getdata(&c)), cdb_datalen(&c));
  };
  size_t first = 0;
  double getNs = 0, cdbNs = 0;
  bool cdbFirst = false;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      if ((pass == 0) == cdbFirst) {
        cdbNs += timeBlock(f, first, find);
      } else {
        getNs += timeBlock(f, first, get);
      }
    }
    cdbFirst = !cdbFirst;
    first += blockLookups;
  }
  cdb_free(&c);
  ::close(fd);
  const double lookups = static_cast<double>(state.iterations()) * blockLookups;
  state.counters["get_ns"] = getNs / lookups;
  state.counters["cdb_ns"] = cdbNs / lookups;
  state.counters["get_over_cdb"] = getNs / cdbNs;
}

// --- the follower against the bare snapshot -------------------------------------

// vessand_follower_get in a read scope of its own, as a consumer writes one
// lookup, against vessand_snapshot_get on the follower's own reader: blocks
// alternating as above. With two threads a barrier starts every block on
// both together, so both always run the same kind of lookup. Counters: CPU
// ns per lookup each way and follower_over_bare, their ratio (per thread,
// averaged). With scopePerBlock, one scope holds a whole block of follower
// lookups instead: what the lookup itself adds, without the scope's calls.
void BM_FollowerOverBare(benchmark::State& state, bool scopePerBlock) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  static std::barrier<> bothThreads(2);
  const bool twoThreads = state.threads() == 2;
  auto bare = [&](const std::string& sku) {
    const char* json;
    size_t len;
    if (vessand_snapshot_get(f.pinned, sku.data(), sku.size(), &json, &len) != VESSAND_OK)
      std::abort();
    return std::string_view(json, len);
  };
  // Here the view is read after the scope ends, which only this benchmark
  // may do (nothing swaps): a consumer reads it inside. Reading the two
  // bytes inside would change nothing measured.
  auto followed = [&](const std::string& sku) {
    const char* json;
    size_t len;
    vessand_read_begin();
    const int rc = vessand_follower_get(f.follower, sku.data(), sku.size(), &json, &len);
    vessand_read_end();
    if (rc != VESSAND_OK) std::abort();
    return std::string_view(json, len);
  };
  auto inScope = [&](const std::string& sku) {
    const char* json;
    size_t len;
    if (vessand_follower_get(f.follower, sku.data(), sku.size(), &json, &len) != VESSAND_OK)
      std::abort();
    return std::string_view(json, len);
  };
  size_t first = static_cast<size_t>(state.thread_index()) * 997;
  double bareNs = 0, followerNs = 0;
  bool followerFirst = false;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      if (twoThreads) bothThreads.arrive_and_wait();
      if ((pass == 0) != followerFirst) {
        bareNs += timeBlock(f, first, bare);
      } else if (scopePerBlock) {
        vessand_read_begin();
        followerNs += timeBlock(f, first, inScope);
        vessand_read_end();
      } else {
        followerNs += timeBlock(f, first, followed);
      }
    }
    followerFirst = !followerFirst;
    first += blockLookups;
  }
  const double lookups = static_cast<double>(state.iterations()) * blockLookups;
  using benchmark::Counter;
  state.counters["bare_ns"] = Counter(bareNs / lookups, Counter::kAvgThreads);
  state.counters["follower_ns"] = Counter(followerNs / lookups, Counter::kAvgThreads);
  state.counters["follower_over_bare"] = Counter(followerNs / bareNs, Counter::kAvgThreads);
}

// What a read scope costs by itself: vessand_read_begin and vessand_read_end,
// nothing between.
void BM_ReadScope(benchmark::State& state) {
  for (auto _ : state) {
    vessand_read_begin();
    vessand_read_end();
    benchmark::ClobberMemory();
  }
}

// The floor of any scope made of two calls into the shared library: two
// calls that do nothing (vessand_version returns a constant).
void BM_TwoLibraryCalls(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(vessand_version());
    benchmark::DoNotOptimize(vessand_version());
  }
}

// --- swaps ------------------------------------------------------------------------

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// From the rename of a new 10k-item snapshot onto a followed path to the
// first lookup that answers from it. Each iteration publishes once: one
// SKU's projection (its update time) differs in every file, written and
// flushed in a staging directory beside the followed one, then renamed
// onto the followed name, timed from just before the rename. A reader
// thread spins on vessand_follower_copy of that SKU and notes the time it
// first sees the new text. Then the same file is opened and closed with
// vessand_snapshot_open, timed, for what a swap cannot do faster: the
// follower opens the file the same way. A few publishes before the timed
// ones warm the follower up.
//
// With range(0) = 1, a plain inotify watch of the followed directory,
// read by a thread of its own, notes when the same rename wakes it: the
// floor the machine sets (on a busy machine a woken thread can wait
// milliseconds for a core), against which to judge the rest. With 0 no
// such thread competes with the follower's.
//
// Manual time: the swap latency. Counters (ms, wall time): swap_p50,
// swap_p99, open_p50 and open_p99 over the iterations; p50_over_open and
// p99_over_open, each swap quantile less open_p50 (target: at most 2 ms
// each); missed_p50 and missed_p99, from the rename to the start of the
// reader's last lookup that still missed the new text (the swap surely
// took that long: what the swap figures add to it is the reader's own
// time off the CPU, on this machine up to a few scheduler ticks); with the
// watch, wake_p50 and wake_p99.
void BM_SwapLatency(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr size_t warmUp = 3;
  const bool probeWake = state.range(0) != 0;
  const Fixture& base = fixture(10'000);
  const std::string followDir = benchDir() + "/follow", stageDir = benchDir() + "/stage";
  std::filesystem::create_directories(followDir);
  std::filesystem::create_directories(stageDir);
  const std::string followed = followDir + "/shop.bin", staged = stageDir + "/shop.bin";
  const size_t target = base.skus.size() / 2;
  const std::string& sku = base.skus[target];

  // Publish k carries text[k] under sku; publish 0 is there before the
  // follower opens. Fixed before the reader starts: it reads them.
  std::vector<std::string> text;
  const size_t publishes = warmUp + static_cast<size_t>(state.max_iterations);
  for (size_t k = 0; k <= publishes; ++k) {
    Projection p = bench::MakeProjection(static_cast<int>(target));
    p.UpdatedAt += static_cast<int64_t>(k) * 1000;
    text.push_back(encode(p));
  }
  std::vector<std::string> json = base.json;
  json[target] = text[0];
  writeSnapshot(base.skus, json, followDir, "shop.bin");
  vessand_follower* f;
  checkOK(vessand_follower_open(followed.c_str(), 0, &f), "vessand_follower_open");

  std::atomic<size_t> wanted{0};  // the publish the reader looks for
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  size_t answered = 0;         // guarded by mu: the last publish the reader saw
  Clock::time_point seenAt{};  // guarded by mu: when it saw it
  // guarded by mu: when the lookup before began, which still missed it: the
  // swap took at least until then, whatever kept the reader off the CPU
  // after it.
  Clock::time_point missedAt{};
  std::jthread reader([&] {
    char buf[1024];
    size_t seen = 0;
    Clock::time_point lastBefore{};  // when the previous lookup began
    while (!stop.load(std::memory_order_relaxed)) {
      const size_t k = wanted.load(std::memory_order_acquire);
      const Clock::time_point before = Clock::now();
      size_t len;
      const int rc = vessand_follower_copy(f, sku.data(), sku.size(), buf, sizeof buf, &len);
      if (k != seen && rc == VESSAND_OK && std::string_view(buf, len) == text[k]) {
        const Clock::time_point now = Clock::now();
        seen = k;
        std::lock_guard lock(mu);
        answered = k;
        seenAt = now;
        missedAt = lastBefore;
        cv.notify_one();
      }
      lastBefore = before;
    }
  });

  // The plain watch: every IN_MOVED_TO of the name stamps wokeAt.
  const int inotifyFd = probeWake ? ::inotify_init1(IN_CLOEXEC) : -1;
  if (probeWake && ::inotify_add_watch(inotifyFd, followDir.c_str(), IN_MOVED_TO) < 0) std::abort();
  std::atomic<int64_t> wokeAt{0};  // steady_clock ticks of the last wake
  std::jthread waker;
  if (probeWake) {
    waker = std::jthread([&] {
      alignas(inotify_event) char buf[4096];
      while (!stop.load(std::memory_order_relaxed)) {
        const ssize_t n = ::read(inotifyFd, buf, sizeof buf);  // blocks
        const Clock::time_point now = Clock::now();
        if (n > 0) wokeAt.store(now.time_since_epoch().count(), std::memory_order_release);
      }
    });
  }

  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  size_t k = 0;
  struct Times {
    double swap, missed, open, wake;
  };
  auto publish = [&]() -> Times {
    ++k;
    json[target] = text[k];
    writeSnapshot(base.skus, json, stageDir, "shop.bin");
    wanted.store(k, std::memory_order_release);
    const Clock::time_point start = Clock::now();
    if (::rename(staged.c_str(), followed.c_str()) != 0) std::abort();
    Clock::time_point seen, missed;
    {
      std::unique_lock lock(mu);
      if (!cv.wait_until(lock, start + std::chrono::seconds(10), [&] { return answered == k; })) {
        std::fprintf(stderr, "publish %zu not served within 10 s\n", k);
        std::abort();
      }
      seen = seenAt;
      missed = missedAt;
    }
    double wake = 0;
    if (probeWake) {
      int64_t woke;
      while ((woke = wokeAt.load(std::memory_order_acquire)) < start.time_since_epoch().count()) {
        std::this_thread::yield();
      }
      wake = ms(Clock::duration(woke) - start.time_since_epoch());
    }
    const Clock::time_point openStart = Clock::now();
    vessand_snapshot* snap;
    checkOK(vessand_snapshot_open(followed.c_str(), &snap), "vessand_snapshot_open");
    vessand_snapshot_close(snap);
    return {ms(seen - start), std::max(0.0, ms(missed - start)), ms(Clock::now() - openStart),
            wake};
  };
  for (size_t i = 0; i < warmUp; ++i) publish();
  std::vector<double> swapMs, missedMs, openMs, wakeMs;
  for (auto _ : state) {
    const Times t = publish();
    swapMs.push_back(t.swap);
    missedMs.push_back(t.missed);
    openMs.push_back(t.open);
    wakeMs.push_back(t.wake);
    state.SetIterationTime(t.swap / 1e3);
  }
  stop.store(true);
  reader.join();
  if (probeWake) {
    // One more event in the directory ends the watch's read.
    std::FILE* touch = std::fopen((followDir + "/stop").c_str(), "w");
    if (touch != nullptr) std::fclose(touch);
    if (::rename((followDir + "/stop").c_str(), (followDir + "/stopped").c_str()) != 0)
      std::abort();
    waker.join();
    ::close(inotifyFd);
  }
  if (vessand_follower_failures(f) != 0) std::abort();
  vessand_follower_close(f);
  const double swapP50 = quantile(swapMs, 0.5), swapP99 = quantile(swapMs, 0.99);
  const double openP50 = quantile(openMs, 0.5);
  state.counters["swap_p50_ms"] = swapP50;
  state.counters["swap_p99_ms"] = swapP99;
  state.counters["missed_p50_ms"] = quantile(missedMs, 0.5);
  state.counters["missed_p99_ms"] = quantile(missedMs, 0.99);
  state.counters["open_p50_ms"] = openP50;
  state.counters["open_p99_ms"] = quantile(openMs, 0.99);
  state.counters["p50_over_open_ms"] = swapP50 - openP50;
  state.counters["p99_over_open_ms"] = swapP99 - openP50;
  if (probeWake) {
    state.counters["wake_p50_ms"] = quantile(wakeMs, 0.5);
    state.counters["wake_p99_ms"] = quantile(wakeMs, 0.99);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {10'000, 100'000, 1'000'000}) b->Arg(n);
}

BENCHMARK(BM_SnapshotGetOverCDB)->Apply(sizes)->UseRealTime();
BENCHMARK_CAPTURE(BM_FollowerOverBare, scope_per_lookup, false)
    ->Apply(sizes)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FollowerOverBare, scope_per_block, true)
    ->Apply(sizes)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK(BM_ReadScope);
BENCHMARK(BM_TwoLibraryCalls);
BENCHMARK(BM_SwapLatency)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(benchDir(), ec);
  return 0;
}
