// Watch mode end to end: the real vessand binary on a 10,000-item tenant,
// fed one-item update batches through the local test broker. Measures how
// fast events become served snapshots, against the floor every event pays:
// writing, flushing and renaming one file of the snapshot's size.
//
// Needs the private broker of scripts/broker (VESSAND_TEST_AMQP_URL in the
// environment).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "catalog/snapshot.h"
#include "rabbit/client.h"
#include "tests/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int items = 10000;
constexpr int events = 2000;
constexpr const char* sku = "B0000042";
constexpr const char* exchange = "vessand-watch-bench";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The inode of path, or 0: each published snapshot is a new file renamed
// into place, so a new inode means a new snapshot.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

off_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::string titleOf(const std::string& path) {
  auto r = catalog::ReadSnapshotFile(path);
  if (!r) return "";
  auto p = (*r)->Get(sku);
  return p ? p->Title : "";
}

// Polls the snapshot file until it serves the given title, looking at the
// file again only when a new one has been renamed into place.
bool waitServed(const std::string& path, const std::string& title, ino_t& seen, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    ino_t ino = inodeOf(path);
    if (ino != 0 && ino != seen) {
      seen = ino;
      if (titleOf(path) == title) return true;
    } else {
      // Short enough for sub-millisecond resolution, long enough not to take
      // a core away from the process being measured.
      std::this_thread::sleep_for(200us);
    }
  }
  return false;
}

// Times of creating, writing, fsyncing and renaming over a file of size
// bytes, appended to runs.
void writeFlushRename(const std::string& dir, size_t size, std::vector<Clock::duration>& runs) {
  const std::string tmp = dir + "/baseline.tmp", dst = dir + "/baseline.bin";
  std::string data(size, 'x');
  for (int i = 0; i < 31; i++) {
    auto t0 = Clock::now();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), dst.c_str());
    runs.push_back(Clock::now() - t0);
  }
}

std::string body(int i) {
  return R"({"id":"bench-)" + std::to_string(i) + R"(","meta":{"tenant":"shop"},"payload":[{"sku":")" + sku +
         R"(","title":"v)" + std::to_string(i) + R"(","price_inc_vat":1999,"currency":"SEK"}]})";
}

void BM_WatchEventsToServedSnapshot(benchmark::State& state) {
  const char* url = std::getenv("VESSAND_TEST_AMQP_URL");
  if (url == nullptr) {
    state.SkipWithError("VESSAND_TEST_AMQP_URL not set; start a broker with scripts/broker");
    return;
  }
  vessand::testing::TempDir dir;
  const std::string out = dir.path() + "/out", path = out + "/shop.bin";
  auto proc = vessand::testing::Process::Start(
      {VESSAND_BIN, "-schemas", dir.path() + "/none.json", "-out-dir", out, "-tenants", "shop", "-n",
       std::to_string(items), "-rabbit", url, "-exchange", exchange, "-probe-tick", "1h"});
  if (!proc->WaitForText(vessand::testing::Stream::out, "watching ", 60s)) {
    state.SkipWithError("vessand did not start watching");
    return;
  }
  auto conn = rabbit::Connection::Open(url, "vessand-bench");
  if (!conn) {
    state.SkipWithError(std::string(conn.error().Message()).c_str());
    return;
  }
  auto ch = (*conn)->OpenChannel();
  if (!ch) {
    state.SkipWithError(std::string(ch.error().Message()).c_str());
    return;
  }

  // The floor is measured before and after the events, so a change in the
  // machine's load during the run weighs on both sides.
  std::vector<Clock::duration> floorRuns;
  writeFlushRename(dir.path(), static_cast<size_t>(sizeOf(path)), floorRuns);

  std::vector<Clock::duration> latencies;
  Clock::duration burst{};
  for (auto _ : state) {
    ino_t seen = inodeOf(path);
    // Latency: one event at a time, from publishing to a reader of the file
    // finding the new title.
    latencies.clear();
    for (int i = 0; i < events; i++) {
      auto t0 = Clock::now();
      (void)(*ch)->Publish(exchange, "catalog.projection_published", body(i));
      if (!waitServed(path, "v" + std::to_string(i), seen, 10s)) {
        state.SkipWithError("an event was not served within 10s");
        return;
      }
      latencies.push_back(Clock::now() - t0);
    }
    // Throughput: the same number of events back to back; applied when the
    // last one is served (deliveries are handled in order).
    auto t0 = Clock::now();
    for (int i = events; i < 2 * events; i++) (void)(*ch)->Publish(exchange, "catalog.projection_published", body(i));
    if (!waitServed(path, "v" + std::to_string(2 * events - 1), seen, 300s)) {
      state.SkipWithError("the burst was not applied within 300s");
      return;
    }
    burst = Clock::now() - t0;
  }

  std::sort(latencies.begin(), latencies.end());
  const double perSecond = events / std::chrono::duration<double>(burst).count();
  writeFlushRename(dir.path(), static_cast<size_t>(sizeOf(path)), floorRuns);
  std::sort(floorRuns.begin(), floorRuns.end());
  const Clock::duration floor = floorRuns[floorRuns.size() / 2];
  const double floorPerSecond = 1.0 / std::chrono::duration<double>(floor).count();
  state.counters["events_per_s"] = perSecond;
  state.counters["p50_ms"] = ms(latencies[latencies.size() / 2]);
  state.counters["p99_ms"] = ms(latencies[latencies.size() * 99 / 100]);
  state.counters["max_ms"] = ms(latencies.back());
  state.counters["snapshot_bytes"] = static_cast<double>(sizeOf(path));
  state.counters["write_fsync_rename_ms"] = ms(floor);
  state.counters["floor_per_s"] = floorPerSecond;
  state.counters["vs_floor"] = perSecond / floorPerSecond;

  (void)(*conn)->Close();
  proc->Signal(SIGTERM);
  proc->Wait(30s);
}

BENCHMARK(BM_WatchEventsToServedSnapshot)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
