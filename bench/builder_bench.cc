// The projection builder under the default schema, on synthetic items and on
// items read from a file, and the cost of reading a large items file: time
// and the peak resident memory of a child process that does only that.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "catalog/builder.h"
#include "catalog/registry.h"
#include "catalog/source_items.h"

namespace {

// One item of about 250 bytes in the default schema's vocabulary; numbers
// are written as a JSON reader would see them in a tenant's export.
std::string itemJSON(int64_t i) {
  return fmt::format(
      R"({{"sku":"B{:07d}","title":"Item {:07d} stainless steel kettle","price_inc_vat":{},)"
      R"("currency":"SEK","tax_class":"standard","inventory_tracked":{},"drop_ship":false,)"
      R"("category":"c-{}","brand":"Acme","image":"https://cdn.example.com/i/B{:07d}.jpg",)"
      R"("updated_at":{}}})",
      i, i, 99 + i % 9000, i % 2 ? "true" : "false", i % 50, i, 1700000000000 + i);
}

// Writes {"default":[item, ...]} with n items to path, streaming, and gives
// its size in bytes.
size_t writeItemsFile(const std::string& path, int64_t n) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return 0;
  size_t size = 0;
  size += std::fprintf(f, "{\"default\":[\n");
  for (int64_t i = 0; i < n; ++i) {
    std::string line = itemJSON(i);
    line += i + 1 < n ? ",\n" : "\n";
    size += std::fwrite(line.data(), 1, line.size(), f);
  }
  size += std::fprintf(f, "]}\n");
  std::fclose(f);
  return size;
}

void BM_ApplySynthetic(benchmark::State& state) {
  catalog::Registry reg;
  auto sources = catalog::loadOrSynthesize("", {"default"}, state.range(0), 42, reg);
  const auto& items = sources->at("default");
  catalog::Schema s = reg.SchemaFor("default");
  for (auto _ : state) {
    for (const auto& item : items) benchmark::DoNotOptimize(catalog::Apply(s, item));
  }
  state.SetItemsProcessed(state.iterations() * items.size());
}
BENCHMARK(BM_ApplySynthetic)->Arg(10000);

void BM_ApplyFromFile(benchmark::State& state) {
  std::string json = "{\"default\":[";
  for (int64_t i = 0; i < state.range(0); ++i) json += (i ? "," : "") + itemJSON(i);
  json += "]}";
  auto sources = catalog::DecodeItems(catalog::SourceBytes::Copy(json), {"default"});
  const auto& items = sources->at("default");
  catalog::Schema s = catalog::DefaultSchema();
  for (auto _ : state) {
    for (const auto& item : items) benchmark::DoNotOptimize(catalog::Apply(s, item));
  }
  state.SetItemsProcessed(state.iterations() * items.size());
}
BENCHMARK(BM_ApplyFromFile)->Arg(10000);

// Reading a 1,000,000-item file through loadOrSynthesize, in a child process
// per iteration so that its peak resident size is its own.
void BM_ReadItemsFile(benchmark::State& state) {
  const std::string path = "/tmp/vessand_builder_bench_items.json";
  const int64_t n = state.range(0);
  const size_t size = writeItemsFile(path, n);
  long peakKB = 0;
  double childCPU = 0;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      catalog::Registry reg;
      auto got = catalog::loadOrSynthesize(path, {"default"}, 0, 0, reg);
      _exit(got && got->at("default").size() == static_cast<size_t>(n) ? 0 : 1);
    }
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("read failed");
    peakKB = std::max(peakKB, ru.ru_maxrss);
    childCPU += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                ru.ru_stime.tv_usec / 1e6;
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peakKB) * 1024 / 1e6;
  // The machine may be shared: the child's own CPU time is the steadier figure.
  state.counters["child_cpu_s"] = childCPU / static_cast<double>(state.iterations());
  state.counters["peak_per_file"] = static_cast<double>(peakKB) * 1024 / static_cast<double>(size);
}
BENCHMARK(BM_ReadItemsFile)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
