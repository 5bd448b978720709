// The snapshot store at 10k, 100k and 1M projections ("B%07d" SKUs, every
// field set, ~270-byte blobs): publishing a file against one plain write and
// fsync of the same bytes, opening, lookups through the reader and the
// holder, and the same projections in LMDB and tinycdb with the same decoder.
#include <benchmark/benchmark.h>
#include <cdb.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_projection.h"
#include "bench/bench_util.h"
#include "catalog/projection.h"
#include "store/file_ops.h"
#include "store/holder.h"
#include "store/read_section.h"
#include "store/reader.h"
#include "store/reader_internal.h"
#include "store/writer.h"

namespace {

using bench::threadCPUNs;
using catalog::Projection;

const std::string& benchDir() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/vessand-snapbench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

// Everything one size needs, built once per process and kept.
struct Fixture {
  int n = 0;
  std::vector<std::string> skus;  // sorted, as the table keeps them
  std::vector<std::string> json;  // each projection's encoded text
  size_t blobBytes = 0;
  std::string path;               // the published snapshot
  std::string fileBytes;          // its exact content, for the plain write
  std::vector<std::string> hits;  // lookup order: random over all SKUs
  std::vector<std::string> misses;
  std::unique_ptr<store::SnapshotReader> reader;
  std::unique_ptr<store::SnapshotHolder> holder;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::string lmdbDir, cdbPath;
};

void writeSnapshot(const Fixture& f, const std::string& name) {
  store::SnapshotWriter w = store::NewSnapshotWriter().WithTenant("bench");
  w.Reserve(f.blobBytes, f.skus.size());
  for (size_t i = 0; i < f.skus.size(); ++i) {
    if (w.AppendEncoded(f.skus[i], f.json[i])) std::abort();
  }
  if (!w.Write(benchDir(), name)) std::abort();
}

void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    std::abort();
  }
}

MDB_env* openLMDB(const std::string& dir, size_t mapSize, MDB_dbi* dbi) {
  MDB_env* env;
  check(mdb_env_create(&env), "mdb_env_create");
  check(mdb_env_set_mapsize(env, mapSize), "mdb_env_set_mapsize");
  check(mdb_env_open(env, dir.c_str(), MDB_NOTLS, 0644), "mdb_env_open");
  MDB_txn* txn;
  check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
  check(mdb_dbi_open(txn, nullptr, 0, dbi), "mdb_dbi_open");
  check(mdb_txn_commit(txn), "mdb_txn_commit");
  return env;
}

void buildLMDB(const Fixture& f, const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  MDB_dbi dbi;
  MDB_env* env = openLMDB(dir, f.blobBytes * 3 + (64u << 20), &dbi);
  MDB_txn* txn;
  check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
  for (size_t i = 0; i < f.skus.size(); ++i) {
    MDB_val k{f.skus[i].size(), const_cast<char*>(f.skus[i].data())};
    MDB_val v{f.json[i].size(), const_cast<char*>(f.json[i].data())};
    check(mdb_put(txn, dbi, &k, &v, MDB_APPEND), "mdb_put");
  }
  check(mdb_txn_commit(txn), "mdb_txn_commit");
  check(mdb_env_sync(env, 1), "mdb_env_sync");
  mdb_env_close(env);
}

void buildCDB(const Fixture& f, const std::string& path) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  struct cdb_make cm;
  cdb_make_start(&cm, fd);
  for (size_t i = 0; i < f.skus.size(); ++i) {
    cdb_make_add(&cm, f.skus[i].data(), f.skus[i].size(), f.json[i].data(), f.json[i].size());
  }
  if (cdb_make_finish(&cm) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
  if (::rename(tmp.c_str(), path.c_str()) != 0) std::abort();
}

Fixture& fixture(int n) {
  static std::map<int, std::unique_ptr<Fixture>> all;
  std::unique_ptr<Fixture>& slot = all[n];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  f.n = n;
  for (int i = 0; i < n; ++i) {
    Projection p = bench::MakeProjection(i);
    f.skus.push_back(p.SKU);
    std::string text;
    catalog::AppendJSON(text, p);
    f.blobBytes += text.size();
    f.json.push_back(std::move(text));
  }
  const std::string name = fmt::format("snap{}.bin", n);
  writeSnapshot(f, name);
  f.path = benchDir() + "/" + name;
  {
    std::FILE* in = std::fopen(f.path.c_str(), "rb");
    f.fileBytes.resize(std::filesystem::file_size(f.path));
    if (std::fread(f.fileBytes.data(), 1, f.fileBytes.size(), in) != f.fileBytes.size())
      std::abort();
    std::fclose(in);
  }
  std::mt19937_64 rng(42);
  for (int i = 0; i < 4096; ++i) {
    const int k = static_cast<int>(rng() % n);
    f.hits.push_back(f.skus[k]);
    f.misses.push_back(f.skus[k] + "x");  // between two stored keys
  }
  // The bare reader and the holder's reader share one mapping, so the two
  // lookups differ only by what the holder adds. The bare reader unmaps it;
  // the holder goes first (it is declared after the reader).
  base::Result<store::SnapshotBytes> mapped = store::loadSnapshotBytes(f.path);
  if (!mapped) std::abort();
  f.reader = std::move(*store::newSnapshotReader(mapped->data));
  store::internal::ReaderAccess::SetCloser(*f.reader, std::move(mapped->closer));
  f.holder = store::NewSnapshotHolder(std::chrono::seconds(30));
  f.holder->Set(std::move(*store::newSnapshotReader(mapped->data)));

  f.lmdbDir = benchDir() + fmt::format("/lmdb{}", n);
  buildLMDB(f, f.lmdbDir);
  f.env = openLMDB(f.lmdbDir, f.blobBytes * 3 + (64u << 20), &f.dbi);
  f.cdbPath = benchDir() + fmt::format("/cdb{}.cdb", n);
  buildCDB(f, f.cdbPath);
  return f;
}

// --- writing ------------------------------------------------------------------

// Publishing a writer that holds every projection already (it sorts once,
// then each Write writes the same content again).
void BM_Write(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  store::SnapshotWriter w = store::NewSnapshotWriter().WithTenant("bench");
  w.Reserve(f.blobBytes, f.skus.size());
  for (size_t i = 0; i < f.skus.size(); ++i) {
    if (w.AppendEncoded(f.skus[i], f.json[i])) std::abort();
  }
  for (auto _ : state) {
    if (!w.Write(benchDir(), "write.bin")) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.fileBytes.size()));
}

// The fixture's encoded texts as the ordered writer visits them.
class FixtureProjections final : public store::OrderedProjections {
 public:
  explicit FixtureProjections(const Fixture& f) : f_(f) {}
  size_t Count() const override { return f_.skus.size(); }
  size_t BlobBytes() const override { return f_.blobBytes; }
  void ForEach(
      const std::function<void(std::string_view, std::string_view)>& visit) const override {
    for (size_t i = 0; i < f_.skus.size(); ++i) visit(f_.skus[i], f_.json[i]);
  }

 private:
  const Fixture& f_;
};

// What a rebuild writes: the blobs gathered straight from where they are
// kept, the record section built on the way.
void BM_WriteOrdered(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  FixtureProjections items(f);
  for (auto _ : state) {
    if (!store::WriteOrderedSnapshot(store::RealFileOps(), "bench", items, benchDir(),
                                     "write.bin")) {
      std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.fileBytes.size()));
}

// A whole rebuild from encoded texts: sizing, appending, sorting check, Write.
void BM_AppendEncodedAndWrite(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) writeSnapshot(f, "write.bin");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.fileBytes.size()));
}

// The floor: the same bytes, already in one buffer, one write + fsync + rename.
void BM_PlainWriteFsync(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  const std::string tmp = benchDir() + "/plain.bin.tmp", dst = benchDir() + "/plain.bin";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t off = 0;
    while (off < f.fileBytes.size()) {
      ssize_t w = ::write(fd, f.fileBytes.data() + off, f.fileBytes.size() - off);
      if (w <= 0) std::abort();
      off += static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), dst.c_str()) != 0)
      std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.fileBytes.size()));
}

void BM_LMDBBuild(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) buildLMDB(f, benchDir() + "/lmdb-build");
}

void BM_CDBBuild(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) buildCDB(f, benchDir() + "/build.cdb");
}

// --- opening ------------------------------------------------------------------

void BM_ReadSnapshotFile(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = store::ReadSnapshotFile(f.path);
    benchmark::DoNotOptimize(r->get());
  }
}

// What the key index adds to opening, in one run: each iteration validates
// the mapped bytes once with and once without building the index (the order
// alternating), so the two see the same load. Counters: CPU ms per open each
// way, their difference and their ratio.
void BM_OpenIndexCost(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  base::Result<store::SnapshotBytes> mapped = store::loadSnapshotBytes(f.path);
  if (!mapped) std::abort();
  auto timeOpen = [&](uint64_t maxIndexed) {
    const double start = threadCPUNs();
    auto r = store::internal::ReaderAccess::Open(mapped->data, {.maxIndexed = maxIndexed});
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->get());
    return (threadCPUNs() - start) / 1e6;
  };
  double withMs = 0, withoutMs = 0;
  bool withFirst = false;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      if ((pass == 0) == withFirst) {
        withMs += timeOpen(store::KeyIndex::maxRecords);
      } else {
        withoutMs += timeOpen(0);
      }
    }
    withFirst = !withFirst;
  }
  (void)mapped->closer();
  const double n = static_cast<double>(state.iterations());
  state.counters["indexed_ms"] = withMs / n;
  state.counters["plain_ms"] = withoutMs / n;
  state.counters["index_ms"] = (withMs - withoutMs) / n;
  state.counters["indexed_over_plain"] = withMs / withoutMs;
}

// The real file operations, noting when the last fsync returned.
class FsyncClockOps final : public store::ForwardingFileOps {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point fsyncEnded{};

  base::Error Fsync(int fd, std::string_view path) override {
    base::Error err = ForwardingFileOps::Fsync(fd, path);
    fsyncEnded = Clock::now();
    return err;
  }
};

// path opened as ReadSnapshotFile opens it, indexed or not.
std::unique_ptr<store::SnapshotReader> openWith(const std::string& path,
                                                const store::internal::IndexOptions& opts) {
  base::Result<store::SnapshotBytes> mapped = store::loadSnapshotBytes(path);
  if (!mapped) std::abort();
  auto r = store::internal::ReaderAccess::Open(mapped->data, opts);
  if (!r) std::abort();
  store::internal::ReaderAccess::SetCloser(**r, std::move(mapped->closer));
  return std::move(*r);
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// What the key index adds to publishing a snapshot as a rebuild does: the
// ordered writer writes the file and the reader opens it beside the fsync.
// Each iteration publishes three ways, in an order that rotates so that
// each sees the same load: opened with the index, opened without it, and
// opened with the index only after the fsync (the order before the open
// moved beside it). Counters, medians over the iterations, wall time:
// publish_ms with the index; index_added_ms, with less without within each
// iteration, and index_added_pct of publish_ms; open_after_ms, the old
// order; open_ms, how long the indexed open took beside the fsync, and
// overhang_ms, how long it outlasted the fsync.
void BM_PublishIndexCost(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  FixtureProjections items(f);
  FsyncClockOps ops;
  using Clock = FsyncClockOps::Clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  enum Way { Indexed, Plain, OpenAfter };
  std::vector<double> indexed, added, after, opening, overhang;
  int round = 0;
  for (auto _ : state) {
    double took[3] = {};
    for (int k = 0; k < 3; ++k) {
      const auto way = static_cast<Way>((round + k) % 3);
      std::unique_ptr<store::SnapshotReader> r;
      Clock::time_point openStarted{}, openEnded{};
      const auto start = Clock::now();
      if (way == OpenAfter) {
        if (!store::WriteOrderedSnapshot(ops, "bench", items, benchDir(), "publish.bin"))
          std::abort();
        r = openWith(benchDir() + "/publish.bin", {});
      } else {
        const store::internal::IndexOptions opts =
            way == Indexed ? store::internal::IndexOptions{}
                           : store::internal::IndexOptions{.maxIndexed = 0};
        if (!store::WriteOrderedSnapshot(ops, "bench", items, benchDir(), "publish.bin",
                                         [&](const std::string& tmpPath) {
                                           openStarted = Clock::now();
                                           r = openWith(tmpPath, opts);
                                           openEnded = Clock::now();
                                         })) {
          std::abort();
        }
      }
      took[way] = ms(Clock::now() - start);
      if (way == Indexed) {
        opening.push_back(ms(openEnded - openStarted));
        overhang.push_back(std::max(0.0, ms(openEnded - ops.fsyncEnded)));
      }
      state.PauseTiming();
      r.reset();
      state.ResumeTiming();
    }
    indexed.push_back(took[Indexed]);
    added.push_back(took[Indexed] - took[Plain]);
    after.push_back(took[OpenAfter]);
    ++round;
  }
  state.counters["publish_ms"] = medianOf(indexed);
  state.counters["index_added_ms"] = medianOf(added);
  state.counters["index_added_pct"] = 100.0 * medianOf(added) / medianOf(indexed);
  state.counters["open_after_ms"] = medianOf(after);
  state.counters["open_ms"] = medianOf(opening);
  state.counters["overhang_ms"] = medianOf(overhang);
}

// Open plus the first lookup on the fresh mapping (its page faults included).
void BM_ReadSnapshotFileFirstGet(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    auto r = store::ReadSnapshotFile(f.path);
    benchmark::DoNotOptimize((*r)->Get(f.hits[i++ & 4095]));
  }
}

void BM_LMDBOpen(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    MDB_dbi dbi;
    MDB_env* env = openLMDB(f.lmdbDir, f.blobBytes * 3 + (64u << 20), &dbi);
    mdb_env_close(env);
  }
}

void BM_CDBOpen(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int fd = ::open(f.cdbPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct cdb c;
    if (cdb_init(&c, fd) != 0) std::abort();
    cdb_free(&c);
    ::close(fd);
  }
}

// --- lookups ------------------------------------------------------------------

void BM_GetHitDecode(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    auto p = f.reader->Get(f.hits[i++ & 4095]);
    if (!p) std::abort();
    benchmark::DoNotOptimize(p);
  }
}

void BM_GetHitDecodeThreads(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    auto p = f.reader->Get(f.hits[i++ & 4095]);
    if (!p) std::abort();
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetMiss(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    auto p = f.reader->Get(f.misses[i++ & 4095]);
    if (p) std::abort();
    benchmark::DoNotOptimize(p);
  }
}

void BM_HolderGetHitDecode(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    auto p = f.holder->Get(f.hits[i++ & 4095]);
    if (!p) std::abort();
    benchmark::DoNotOptimize(p);
  }
}

void BM_HolderGetHitDecodeThreads(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    auto p = f.holder->Get(f.hits[i++ & 4095]);
    if (!p) std::abort();
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// The holder against the bare reader in one run, for a machine too noisy for
// two separate rows to show a few percent: each iteration times a block of
// 256 lookups through the bare reader and the same 256 through the holder
// (the order alternating between iterations), so the two see the same load,
// the same caches and the same allocator state. With two threads a barrier
// starts every block on both threads together, so both always run the same
// kind of lookup and the holder's blocks show any contention between its
// two readers. Counters: ns per lookup each way, and holder_over_bare, the
// ratio of the two (per thread, averaged); for two threads its inverse is
// the holder's rate as a fraction of the bare reader's.
template <typename Lookup>
double timeBlock(const Fixture& f, size_t first, Lookup lookup) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t k = 0; k < 256; ++k) {
    auto p = lookup(f.hits[(first + k) & 4095]);
    if (!p) std::abort();
    benchmark::DoNotOptimize(p);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// timeBlock in the thread's CPU time (see threadCPUNs).
template <typename Lookup>
double cpuTimeBlock(const Fixture& f, size_t first, Lookup lookup) {
  const double start = threadCPUNs();
  for (size_t k = 0; k < 256; ++k) {
    auto p = lookup(f.hits[(first + k) & 4095]);
    if (!p) std::abort();
    benchmark::DoNotOptimize(p);
  }
  return threadCPUNs() - start;
}

void BM_HolderOverBare(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  static std::barrier<> bothThreads(2);
  const bool twoThreads = state.threads() == 2;
  auto bare = [&](const std::string& sku) { return f.reader->Get(sku); };
  auto held = [&](const std::string& sku) { return f.holder->Get(sku); };
  size_t first = static_cast<size_t>(state.thread_index()) * 997;
  double bareNs = 0, holderNs = 0;
  bool holderFirst = false;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      if (twoThreads) bothThreads.arrive_and_wait();
      if ((pass == 0) == holderFirst) {
        holderNs += timeBlock(f, first, held);
      } else {
        bareNs += timeBlock(f, first, bare);
      }
    }
    holderFirst = !holderFirst;
    first += 256;
  }
  const double lookups = static_cast<double>(state.iterations()) * 256;
  using benchmark::Counter;
  state.counters["bare_ns"] = Counter(bareNs / lookups, Counter::kAvgThreads);
  state.counters["holder_ns"] = Counter(holderNs / lookups, Counter::kAvgThreads);
  state.counters["holder_over_bare"] = Counter(holderNs / bareNs, Counter::kAvgThreads);
}

// What the holder adds to a lookup besides one atomic load: entering and
// leaving a read-side section (nothing shared is written).
void BM_ReadSection(benchmark::State& state) {
  for (auto _ : state) {
    store::ReadSection section;
    benchmark::ClobberMemory();
  }
}

void BM_LMDBGet(benchmark::State& state, bool decode) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  MDB_txn* txn;
  check(mdb_txn_begin(f.env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  size_t i = 0;
  for (auto _ : state) {
    const std::string& sku = f.hits[i++ & 4095];
    MDB_val k{sku.size(), const_cast<char*>(sku.data())}, v;
    check(mdb_get(txn, f.dbi, &k, &v), "mdb_get");
    if (decode) {
      auto p = catalog::DecodeProjection(
          std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
      if (!p) std::abort();
      benchmark::DoNotOptimize(p);
    } else {
      benchmark::DoNotOptimize(v.mv_data);
    }
  }
  mdb_txn_abort(txn);
}

void BM_CDBFind(benchmark::State& state, bool decode) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  int fd = ::open(f.cdbPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct cdb c;
  if (cdb_init(&c, fd) != 0) std::abort();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& sku = f.hits[i++ & 4095];
    if (cdb_find(&c, sku.data(), static_cast<unsigned>(sku.size())) <= 0) std::abort();
    const char* v = static_cast<const char*>(cdb_getdata(&c));
    if (decode) {
      auto p = catalog::DecodeProjection(std::string_view(v, cdb_datalen(&c)));
      if (!p) std::abort();
      benchmark::DoNotOptimize(p);
    } else {
      benchmark::DoNotOptimize(v);
    }
  }
  cdb_free(&c);
  ::close(fd);
}

// The reader against tinycdb in one run, for the same reason as
// BM_HolderOverBare: each iteration times a block of 256 hits through
// SnapshotReader::Get and the same 256 keys through cdb_find on the mapped
// tinycdb file plus DecodeProjection of the value, the order alternating
// between iterations, each block in CPU time. Counters: ns per lookup each
// way and get_over_cdb, the ratio of the two.
void BM_GetOverCDB(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  int fd = ::open(f.cdbPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct cdb c;
  if (cdb_init(&c, fd) != 0) std::abort();
  auto get = [&](const std::string& sku) { return f.reader->Get(sku); };
  auto find = [&](const std::string& sku) {
    if (cdb_find(&c, sku.data(), static_cast<unsigned>(sku.size())) <= 0) std::abort();
    const char* v = static_cast<const char*>(cdb_getdata(&c));
    return catalog::DecodeProjection(std::string_view(v, cdb_datalen(&c)));
  };
  size_t first = 0;
  double getNs = 0, cdbNs = 0;
  bool cdbFirst = false;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      if ((pass == 0) == cdbFirst) {
        cdbNs += cpuTimeBlock(f, first, find);
      } else {
        getNs += cpuTimeBlock(f, first, get);
      }
    }
    cdbFirst = !cdbFirst;
    first += 256;
  }
  cdb_free(&c);
  ::close(fd);
  const double lookups = static_cast<double>(state.iterations()) * 256;
  state.counters["get_ns"] = getNs / lookups;
  state.counters["cdb_ns"] = cdbNs / lookups;
  state.counters["get_over_cdb"] = getNs / cdbNs;
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {10'000, 100'000, 1'000'000}) b->Arg(n);
}

BENCHMARK(BM_Write)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteOrdered)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AppendEncodedAndWrite)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWriteFsync)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LMDBBuild)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CDBBuild)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadSnapshotFile)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSnapshotFileFirstGet)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenIndexCost)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PublishIndexCost)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->UseRealTime();
BENCHMARK(BM_LMDBOpen)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CDBOpen)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetHitDecode)->Apply(sizes);
BENCHMARK(BM_GetHitDecodeThreads)->Apply(sizes)->Threads(2)->UseRealTime();
BENCHMARK(BM_GetMiss)->Apply(sizes);
BENCHMARK(BM_HolderGetHitDecode)->Apply(sizes);
BENCHMARK(BM_HolderGetHitDecodeThreads)->Apply(sizes)->Threads(2)->UseRealTime();
BENCHMARK(BM_HolderOverBare)->Apply(sizes)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_ReadSection)->Threads(1)->Threads(2);
BENCHMARK_CAPTURE(BM_LMDBGet, get, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_LMDBGet, get_decode, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_CDBFind, find, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_CDBFind, find_decode, true)->Apply(sizes);
BENCHMARK(BM_GetOverCDB)->Apply(sizes)->UseRealTime();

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
