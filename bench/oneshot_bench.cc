// The command at size: one-shot runs of the real binary (wall time and peak
// memory of the child), and a tenant's rebuild after a one-item batch (time
// until the new snapshot serves, against one plain write+fsync of a file of
// the same size, and the share of it spent under the write lock).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "catalog/snapshot_manager.h"
#include "cmd/vessand/tenant_state.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vessand-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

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
    int status = runOnce(dir.path, {VESSAND_BIN, "-schemas", "none.json", "-n", n}, &rss);
    if (status != 0) state.SkipWithError("vessand failed");
    peak = std::max(peak, rss);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_OneShot)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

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

// One write+fsync+close of size bytes: the floor for publishing a file.
Clock::duration plainWrite(const std::string& path, size_t size) {
  std::string bytes(size, 'x');
  const auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (size_t off = 0; off < size;) {
    ssize_t w = ::write(fd, bytes.data() + off, size - off);
    if (w <= 0) std::abort();
    off += static_cast<size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
  return Clock::now() - start;
}

void BM_RebuildOneItemBatch(benchmark::State& state) {
  const int64_t n = state.range(0);
  ScratchDir dir;
  vessand::TenantState tenant("default", catalog::Schema{}, catalog::NewSnapshotHolder(std::chrono::seconds(30)),
                              dir.path + "/default.bin");
  for (int64_t i = 0; i < n; ++i) tenant.upsert(item(i));
  if (tenant.rebuild({})) state.SkipWithError("first rebuild failed");

  struct stat st {};
  ::stat(tenant.path.c_str(), &st);
  const size_t fileSize = static_cast<size_t>(st.st_size);

  double rebuildSec = 0, lockedSec = 0, plainSec = 0;
  int64_t round = 0;
  for (auto _ : state) {
    catalog::ProjectionUpdate u;
    static_cast<catalog::Projection&>(u) = item(round++ % n);
    u.Title = "changed " + std::to_string(round);
    vessand::RebuildTimes times;
    if (tenant.rebuild({u}, &times)) state.SkipWithError("rebuild failed");
    if (tenant.holder().Get(u.SKU)->Title != u.Title) state.SkipWithError("new snapshot not serving");
    rebuildSec += std::chrono::duration<double>(times.total).count();
    lockedSec += std::chrono::duration<double>(times.locked).count();
    state.PauseTiming();
    plainSec += std::chrono::duration<double>(plainWrite(dir.path + "/plain.bin", fileSize)).count();
    state.ResumeTiming();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["file_MiB"] = static_cast<double>(fileSize) / (1024.0 * 1024.0);
  state.counters["rebuild_ms"] = rebuildSec / iters * 1e3;
  state.counters["plain_write_fsync_ms"] = plainSec / iters * 1e3;
  state.counters["vs_plain"] = rebuildSec / plainSec;
  state.counters["lock_pct"] = 100.0 * lockedSec / rebuildSec;
}
BENCHMARK(BM_RebuildOneItemBatch)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
