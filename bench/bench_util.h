// What the benchmarks share besides their data (bench/bench_projection.h):
// durations as numbers, the quantile of samples, latencies against the
// floor, figures grouped by
// thousands, lists of numbers from the environment, a benchmark run once
// and the main of those that print tables,
// the thread's CPU time, this process's anonymous memory, a scratch
// directory, and the floor every durable publication of a file pays.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The q-quantile of samples by nearest rank (q = 0.5: the median); T{} of
// no samples.
template <class T>
T quantile(std::vector<T> samples, double q) {
  if (samples.empty()) return T{};
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[rank == 0 ? 0 : rank - 1];
}

// Events taken one at a time against the floor's samples taken beside
// them: p50, p99 and the slowest, the floor's p50 and p99.
struct Latencies {
  Clock::duration p50{}, p99{}, max{}, floorP50{}, floorP99{};

  static Latencies Of(const std::vector<Clock::duration>& samples,
                      const std::vector<Clock::duration>& floors) {
    return {quantile(samples, 0.5), quantile(samples, 0.99), quantile(samples, 1.0),
            quantile(floors, 0.5), quantile(floors, 0.99)};
  }
  // As the run's counters, in ms.
  void AddCounters(benchmark::State& state) const {
    state.counters["p50_ms"] = ms(p50);
    state.counters["p99_ms"] = ms(p99);
    state.counters["max_ms"] = ms(max);
    state.counters["floor_p50_ms"] = ms(floorP50);
    state.counters["floor_p99_ms"] = ms(floorP99);
  }
};

// v rounded to a whole number, its digits grouped by thousands with commas,
// as the tables of bench/README.md write figures.
inline std::string grouped(double v) {
  std::string digits = fmt::format("{:.0f}", v), out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A comma-separated list of non-negative integers from the environment, or
// def when the variable is unset; nothing when it is malformed.
inline std::optional<std::vector<int>> listFromEnv(const char* name, std::vector<int> def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  std::vector<int> out;
  for (const char* p = v;;) {
    char* end = nullptr;
    long n = std::strtol(p, &end, 10);
    if (end == p || n < 0 || n > 100'000'000) return std::nullopt;
    out.push_back(static_cast<int>(n));
    if (*end == '\0') return out;
    if (*end != ',') return std::nullopt;
    p = end + 1;
  }
}

// Registers fn as name, run once and reported in seconds of wall time: the
// benchmarks that take their own samples and print tables of them.
inline void RegisterOnce(const std::string& name, std::function<void(benchmark::State&)> fn) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(fn))
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
}

// The main of a benchmark configured from the environment (configure says
// what is wrong with it on stderr and gives nothing) that registers its
// benchmarks with the configuration and prints tables of their samples once
// they ran: 1 for a flag Google Benchmark does not know, 2 for a malformed
// environment.
template <class Config>
int RunWithTables(int argc, char** argv, std::optional<Config> (*configure)(),
                  void (*registerAll)(const Config&), void (*printTables)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Kept for the whole run: the registered benchmarks refer to it.
  static const std::optional<Config> cfg = configure();
  if (!cfg) return 2;
  registerAll(*cfg);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printTables();
  return 0;
}

// The calling thread's CPU time in ns. Paired halves are timed with it: on
// this shared machine a half timed on the wall clock now and then includes
// a whole time slice of another process, which lands on one side of the
// comparison at random.
inline double threadCPUNs() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// This process's anonymous resident memory in KiB.
inline long rssAnonKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return 0;
}

// A fresh directory name-XXXXXX below root, removed with its content.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& root = std::filesystem::temp_directory_path().string(),
                      const std::string& name = "vessand-bench") {
    std::string tmpl = root + "/" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The floor: one write+fsync+close+rename of a file of a given size in a
// directory, the least a durable publication of that much costs on its
// file system.
class FloorWriter {
 public:
  explicit FloorWriter(const std::string& dir)
      : tmp_(dir + "/floor.tmp"), dst_(dir + "/floor.bin") {}

  // One sample; nothing when a call failed.
  std::optional<Clock::duration> Once(size_t size) {
    // Sized (and its pages touched) before the clock starts.
    if (data_.size() != size) data_.assign(size, 'x');
    auto t0 = Clock::now();
    int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    for (size_t off = 0; off < data_.size();) {
      ssize_t n = ::write(fd, data_.data() + off, data_.size() - off);
      if (n <= 0) {
        ::close(fd);
        return std::nullopt;
      }
      off += static_cast<size_t>(n);
    }
    bool ok = ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp_.c_str(), dst_.c_str()) == 0;
    if (!ok) return std::nullopt;
    return Clock::now() - t0;
  }

  // samples samples appended to runs; false on a failure.
  bool Run(size_t size, int samples, std::vector<Clock::duration>& runs) {
    for (int i = 0; i < samples; i++) {
      auto d = Once(size);
      if (!d) return false;
      runs.push_back(*d);
    }
    return true;
  }

 private:
  std::string tmp_, dst_;
  std::string data_;
};

}  // namespace bench
